// Command-line parsing with the C library's getopt_long: grouping, attached
// arguments and unambiguous abbreviations of long options come from it. Every
// option may be given once; the texts printed here are fixed.
#include "launcher/options.h"

#include "kit/statuses.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace {

// Turns the command line into a launcher_options record, driven by one table whose rows hold an
// option's letter, long name, help line and the record fields it fills. parse_command_line builds
// both getopt_long inputs from that table, then looks up the row of each returned letter to set
// its flag and copy its argument. Help, version and errors end the process inside the parser, so a
// return means the whole line was accepted. The record owns its argument strings until
// free_command_line releases them.
const char package_name[] = "tolvane";
const char package_version[] = "1.0";

// The member pointers let the parsing loop store an option without a case of its own, so a new
// option needs a row here and its fields in launcher_options.
struct option_entry {
    char letter;
    const char *long_name;
    int has_arg;
    const char *help_line;
    int launcher_options::*flag;
    char *launcher_options::*argument;  // null for options without argument
};

// In this order the options are listed in the help and given to getopt_long.
const option_entry option_table[] = {
    {'h', "help", no_argument, "   -h         --help             Print help and exit\n", &launcher_options::help_given, nullptr},
    {'V', "version", no_argument, "   -V         --version          Print version and exit\n", &launcher_options::version_given, nullptr},
    {'d', "database", required_argument, "   -dSTRING   --database=STRING  Database path (default='/opt/tolvane/db')\n", &launcher_options::database_given, &launcher_options::database_arg},
    {'i', "init", no_argument, "   -i         --init             Initialize database\n", &launcher_options::init_given, nullptr},
    {'f', "file", required_argument, "   -fSTRING   --file=STRING      Load configration file\n", &launcher_options::file_given, &launcher_options::file_arg},
    {'S', "start", no_argument, "   -S         --start            Start   TOLVANE server\n", &launcher_options::start_given, nullptr},
    {'H', "stop", no_argument, "   -H         --stop             Stop    TOLVANE server\n", &launcher_options::stop_given, nullptr},
    {'R', "restart", no_argument, "   -R         --restart          Restart TOLVANE server\n", &launcher_options::restart_given, nullptr},
    {'C', "status", no_argument, "   -C         --status           Check the status of the TOLVANE server\n", &launcher_options::status_given, nullptr},
    {'F', "verify", no_argument, "   -F         --verify           Check IP address against white/black lists\n", &launcher_options::verify_given, nullptr},
    {'E', "investigate", no_argument, "   -E         --investigate      Investigate IP address\n", &launcher_options::investigate_given, nullptr},
    {'s', "spam", no_argument, "   -s         --spam             Verify content of the e-mail message\n", &launcher_options::spam_given, nullptr},
    {'I', "ip", required_argument, "   -ISTRING   --ip=STRING        IP address for checking\n", &launcher_options::ip_given, &launcher_options::ip_arg},
    {'c', "conf", no_argument, "   -c         --conf             Display system configuration\n", &launcher_options::conf_given, nullptr},
    {'B', "blacklist", no_argument, "   -B         --blacklist        Show blacklist\n", &launcher_options::blacklist_given, nullptr},
    {'W', "whitelist", no_argument, "   -W         --whitelist        Show whitelist\n", &launcher_options::whitelist_given, nullptr},
};
constexpr size_t option_count = sizeof option_table / sizeof option_table[0];

// Null for a letter outside the table, which covers the '?' that getopt_long returns for an
// unknown option or a missing argument.
const option_entry *find_entry(int letter)
{
    for (const option_entry &entry : option_table)
        if (entry.letter == letter)
            return &entry;
    return nullptr;
}

} // namespace

void print_version()
{
    printf("%s %s\n", package_name, package_version);
}

void print_help()
{
    print_version();
    printf("\nPurpose:\n  Tolvane is intelligent application proxy\n\nUsage: %s [OPTIONS]...\n", package_name);
    for (const option_entry &entry : option_table)
        fputs(entry.help_line, stdout);
}

void free_command_line(launcher_options *options)
{
    free(options->database_arg);
    free(options->file_arg);
    free(options->ip_arg);
    // Nulled so that a second call frees nothing twice; the flags keep their values.
    options->database_arg = options->file_arg = options->ip_arg = nullptr;
}

int parse_command_line(int argc, char **argv, launcher_options *options)
{
    // This drops old pointers without freeing them, so a record parsed before must first go
    // through free_command_line.
    memset(options, 0, sizeof *options);
    // A heap copy, because -d and free_command_line both pass this pointer to free.
    options->database_arg = strdup("/opt/tolvane/db");

    // Room for a letter and a colon per option plus the final NUL: 16 rows give 33 bytes. The
    // first five rows produce "hVd:if:".
    char short_options[2 * option_count + 1];
    char *p = short_options;
    struct option long_options[option_count + 1];
    for (size_t i = 0; i < option_count; i++) {
        const option_entry &entry = option_table[i];
        *p++ = entry.letter;
        if (entry.has_arg == required_argument)
            *p++ = ':';
        // With a null flag pointer getopt_long returns the letter for the long form too, so
        // --file=x and -f x take the same path below.
        long_options[i] = {entry.long_name, entry.has_arg, nullptr, entry.letter};
    }
    *p = '\0';
    long_options[option_count] = {nullptr, 0, nullptr, 0};

    // getopt_long keeps its position in globals. Starting at 1 skips the program name, and opterr
    // set to 1 lets it print its own diagnostics.
    optarg = nullptr;
    optind = 1;
    opterr = 1;
    optopt = '?';

    for (;;) {
        int letter = getopt_long(argc, argv, short_options, long_options, nullptr);
        if (letter == -1)
            break;
        // Acted on as soon as it is met: "-h -d a -d b" prints the help and never reaches the
        // repeated -d.
        if (letter == 'h') {
            print_help();
            exit(STATUS_DONE);
        }
        if (letter == 'V') {
            print_version();
            exit(STATUS_DONE);
        }
        const option_entry *entry = find_entry(letter);
        if (!entry)
            exit(STATUS_USAGE);  // getopt_long has written its diagnostic
        // The flag, not the pointer, tells whether an option was given, since database_arg already
        // holds the default before any -d.
        if (options->*entry->flag) {
            fprintf(stderr, "%s: `--%s' (`-%c') option given more than once\n", package_name,
                    entry->long_name, entry->letter);
            exit(STATUS_USAGE);
        }
        options->*entry->flag = 1;
        if (entry->argument) {
            // Releases the default path on the first -d; for -f and -I the pointer is still null
            // here.
            free(options->*entry->argument);
            options->*entry->argument = optarg ? strdup(optarg) : nullptr;
        }
    }
    return 0;
}
