// tolvane-admin's command line: the global options (-d DIR, --json), then a
// command from the table below with its own words. The global options may
// also follow the command; the command reads its own options, and takes every
// word after "--" as it stands.
#include "admin/admin.h"

#include <cstdio>
#include <cstring>

namespace {

struct admin_command {
    const char *name;
    int (*run)(const admin_request &request);
};

const admin_command commands[] = {
    {"check", admin_check},
    {"explain", admin_explain},
    {"list", admin_list},
    {"config", admin_config},
    {"doctor", admin_doctor},
    {"quarantine", admin_quarantine},
};

} // namespace

int main(int argc, char **argv)
{
    admin_request request;
    request.directory = "/opt/tolvane/db";
    const admin_command *command = nullptr;
    bool directory_given = false;
    for (int i = 1; i < argc; i++) {
        const std::string word = argv[i];
        if (word == "--") {
            // Everything after it is the command's (an entry may start with '-').
            if (!command)
                return admin_usage("no command given");
            for (; i < argc; i++)
                request.words.push_back(argv[i]);
            break;
        }
        if (word == "-d" || word == "--database") {
            if (i + 1 >= argc)
                return admin_usage("option " + word + " needs a directory");
            if (directory_given)
                return admin_usage("option " + word + " given more than once");
            directory_given = true;
            request.directory = argv[++i];
        } else if (word.starts_with("--database=") || (word.starts_with("-d") && word.size() > 2 && word[1] == 'd')) {
            if (directory_given)
                return admin_usage("option -d given more than once");
            directory_given = true;
            request.directory = word.substr(word[1] == 'd' ? 2 : strlen("--database="));
        } else if (word == "--json") {
            request.json = true;
        } else if (word == "-h" || word == "--help") {
            admin_print_usage(stdout);
            return ADMIN_OK;
        } else if (!command) {
            for (const admin_command &c : commands)
                if (word == c.name)
                    command = &c;
            if (!command)
                return admin_usage(word.starts_with("-") ? "unknown option " + word : "unknown command " + word);
        } else {
            request.words.push_back(word);
        }
    }
    if (!command)
        return admin_usage("no command given");
    if (request.directory.empty())
        return admin_usage("option -d needs a directory");
    int status = command->run(request);
    if (fflush(stdout) != 0 && status == ADMIN_OK) {
        admin_error("standard output: write failed");
        status = ADMIN_PROBLEM;
    }
    return status;
}
