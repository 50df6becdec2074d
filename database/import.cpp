// The configuration import: a libConfuse file of system settings, list
// entries, patterns, domains and dynamic destinations added to the store.
// The import only adds. Each database file it writes gets one connection and
// one transaction for the whole import, committed at the end: a reader sees
// either none of the import's rows in a file or all of them, a killed import
// leaves every file as it was, and a file that cannot be written is rolled
// back and reported while the others keep their rows.
// Every value from the file is a bound parameter; integers are bound as
// integers, except in `config`, which holds every value as decimal text.
#include "database/database.h"

#include "engine/pattern_review.h"

#include "kit/kit.h"
#include "kit/statuses.h"

#include <confuse.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

struct cfg_deleter {
    void operator()(cfg_t *cfg) const { cfg_free(cfg); }
};
using cfg_handle = std::unique_ptr<cfg_t, cfg_deleter>;

struct malloc_deleter {
    void operator()(char *p) const { free(p); }
};

struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};

// When a `system` option is written to `config`.
enum class stored_when {
    present,   // only when the file sets it
    always,    // its value or its default
    nonzero,   // when its value (or default) is not 0
};

struct system_option {
    const char *name;           // key in `config`, spelled as stored
    bool integer;               // integer option, else string
    const char *text_default;   // string default; null: none
    long number_default;        // integer default
    stored_when rule;
};

// The `system` options in the order they are stored.
const system_option system_options[] = {
    {"public_ip", false, nullptr, 0, stored_when::present},
    {"sys_path", false, "/opt/tolvane", 0, stored_when::always},
    {"bin_path", false, "/opt/tolvane/bin", 0, stored_when::always},
    {"db_path", false, "/opt/tolvane/db", 0, stored_when::always},
    {"module", false, nullptr, 0, stored_when::present},
    {"server", false, "proxy", 0, stored_when::always},
    {"PYTHONPATH", false, nullptr, 0, stored_when::present},
    {"user", false, nullptr, 0, stored_when::present},
    {"port", true, nullptr, 0, stored_when::nonzero},
    {"timeout", true, nullptr, 60, stored_when::always},
    {"policy", true, nullptr, 0, stored_when::always},
    {"pattern", true, nullptr, 0, stored_when::always},
    {"transparent", true, nullptr, 1, stored_when::always},
    {"max_conn", true, nullptr, 2, stored_when::always},
    {"session_alarm", true, nullptr, 900, stored_when::always},
    {"buffer_size", true, nullptr, 4096, stored_when::always},
    {"max_buffer", true, nullptr, 25600, stored_when::always},
    {"enable_rbl", true, nullptr, 1, stored_when::always},
    {"enable_dul", true, nullptr, 1, stored_when::always},
    {"enable_rss", true, nullptr, 1, stored_when::always},
    {"deep_scan", true, nullptr, 0, stored_when::always},
};

// The option table handed to the parser. libConfuse copies it in cfg_init, so
// the arrays live only as long as that call.
struct option_table {
    std::vector<cfg_opt_t> system;
    std::vector<cfg_opt_t> list = {
        CFG_STR("address", nullptr, CFGF_NONE),
        CFG_END(),
    };
    std::vector<cfg_opt_t> dyn_dst = {
        CFG_STR("clientip", nullptr, CFGF_NONE),
        CFG_STR("serverip", nullptr, CFGF_NONE),
        CFG_INT("serverport", 0, CFGF_NONE),
        // No default, so a section that leaves it out has no value here
        // (cfg_size 0) and its row stores NULL.
        CFG_INT("transparent", 0, CFGF_NODEFAULT),
        CFG_END(),
    };
    std::vector<cfg_opt_t> pattern = {
        CFG_STR("clientip", nullptr, CFGF_NONE),
        CFG_STR("pattern", nullptr, CFGF_NONE),
        CFG_INT("operation", 0, CFGF_NONE),
        CFG_INT("enable", 1, CFGF_NONE),
        CFG_STR_LIST("and_match", nullptr, CFGF_NONE),
        CFG_STR_LIST("or_match", nullptr, CFGF_NONE),
        CFG_STR_LIST("not_match", nullptr, CFGF_NONE),
        CFG_END(),
    };
    std::vector<cfg_opt_t> domain = {
        CFG_STR("clientip", nullptr, CFGF_NONE),
        CFG_STR("pattern", nullptr, CFGF_NONE),
        CFG_INT("class", 0, CFGF_NONE),
        CFG_END(),
    };
    std::vector<cfg_opt_t> top;

    option_table()
    {
        for (const system_option &o : system_options)
            system.push_back(o.integer ? cfg_opt_t CFG_INT(o.name, o.number_default, CFGF_NONE)
                                       : cfg_opt_t CFG_STR(o.name, o.text_default, CFGF_NONE));
        system.push_back(cfg_opt_t CFG_END());
        const int titled = CFGF_MULTI | CFGF_TITLE;
        top = {
            CFG_SEC("whitelist", list.data(), titled),
            CFG_SEC("blacklist", list.data(), titled),
            CFG_SEC("dyn_dst", dyn_dst.data(), titled),
            CFG_SEC("pattern", pattern.data(), titled),
            CFG_SEC("domain", domain.data(), titled),
            CFG_SEC("system", system.data(), CFGF_MULTI),
            CFG_END(),
        };
    }
};

// One section kind's summary counts.
struct tally {
    unsigned found = 0;
    unsigned processed = 0;
};

// The five databases the import writes, each in one transaction of its own,
// committed together at the end of the import.
struct import_databases {
    database_transaction system, whitelist, blacklist, patterns, dyn_dst;

    explicit import_databases(const char *dir, transaction_kind kind = transaction_kind::write)
        : system(dir, "system", kind), whitelist(dir, "whitelist", kind), blacklist(dir, "blacklist", kind),
          patterns(dir, "patterns", kind), dyn_dst(dir, "dyn_dst", kind)
    {
    }

    // Commits each file in turn; a file that fails is rolled back alone and
    // named with SQLite's reason on standard error and in the system log.
    // True when every file kept its rows.
    bool commit_all()
    {
        bool stored = true;
        for (database_transaction *t : {&system, &whitelist, &blacklist, &patterns, &dyn_dst}) {
            if (t->commit())
                continue;
            stored = false;
            fprintf(stderr, "Can't import into %s: %s\n", t->path().c_str(), t->error().c_str());
            system_log(LOG_ERR, "Can't import into %s: %s", t->path().c_str(), t->error().c_str());
        }
        return stored;
    }
};

// A missing string option (an address, a client or server address, a
// pattern) is stored as SQL NULL. The duplicate checks compare with "is", for
// which NULL equals NULL, so importing such a section again adds no second
// row. NULL never matches in an address check or a destination lookup.

void import_system(database_transaction &db, cfg_t *section)
{
    for (const system_option &o : system_options) {
        if (o.integer) {
            long value = cfg_getint(section, o.name);
            if (o.rule == stored_when::nonzero && value == 0)
                continue;
            std::string text = std::to_string(value);
            db.run("insert into config (key, value) values (?, ?)", {o.name, text.c_str()});
        } else {
            const char *value = cfg_getstr(section, o.name);
            // An option without a default reads as null until the file sets it.
            if (!value)
                continue;
            db.run("insert into config (key, value) values (?, ?)", {o.name, value});
        }
    }
}

// Imports every section of one kind, in file order: a section whose key
// (`key_of`) the duplicate check `check` already finds in `db` is skipped;
// otherwise `insert` runs and the section counts as processed. Once the
// database has failed, the sections are still found but none is processed.
// `on_entry`, when set, hears of each section as added or skipped.
template <typename key_fn, typename insert_fn>
tally import_sections(database_transaction &db, cfg_t *cfg, const char *kind, const char *check, key_fn key_of,
                      insert_fn insert, const import_entry_observer &on_entry)
{
    tally t;
    for (unsigned i = 0, n = cfg_size(cfg, kind); i < n; i++) {
        cfg_t *section = cfg_getnsec(cfg, kind, i);
        t.found++;
        const char *key = key_of(section);
        const bool skip = db.count(check, {key}) != 0 || db.failed();
        if (on_entry)
            on_entry(kind, key, !skip);
        if (skip)
            continue;
        insert(section, key);
        t.processed++;
    }
    return t;
}

const char *address_of(cfg_t *section)
{
    return cfg_getstr(section, "address");
}

const char *client_of(cfg_t *section)
{
    return cfg_getstr(section, "clientip");
}

long long int_of(cfg_t *section, const char *option)
{
    return cfg_getint(section, option);
}

// An integer option without a default, as bound: NULL when the section
// does not name it.
sql_param optional_int_of(cfg_t *section, const char *option)
{
    if (cfg_size(section, option) == 0)
        return nullptr;
    return int_of(section, option);
}

// The three dependency lists of a pattern and the `cond` each is stored as.
const struct {
    const char *option;
    int cond;
} dependency_lists[] = {{"and_match", 0}, {"or_match", 1}, {"not_match", 2}};

// Adds the dependency rows of pattern `id` that are not stored yet.
void import_dependencies(database_transaction &db, cfg_t *section, const char *id)
{
    for (const auto &list : dependency_lists) {
        for (unsigned k = 0, entries = cfg_size(section, list.option); k < entries; k++) {
            const char *entry = cfg_getnstr(section, list.option, k);
            if (db.count("select count(*) from pdep where id is ? and cond_id is ? and cond = ?",
                         {id, entry, list.cond}) != 0)
                continue;
            db.run("insert into pdep (id, cond, cond_id) values (?, ?, ?)", {id, list.cond, entry});
        }
    }
}

// Imports the five list kinds in order into their transactions. The summary
// lines wait for the commit: a kind whose database failed reports nothing
// processed, since none of its rows was kept.
void import_lists(import_databases &dbs, cfg_t *cfg, tally (&tallies)[5], const import_entry_observer &on_entry)
{
    tallies[0] = import_sections(dbs.whitelist, cfg, "whitelist", "select count(*) from iplist where ip is ?",
                                 address_of, [&](cfg_t *, const char *address) {
        dbs.whitelist.run("insert into iplist (ip) values (?)", {address});
    }, on_entry);

    const long long now = time(nullptr);
    tallies[1] = import_sections(dbs.blacklist, cfg, "blacklist", "select count(*) from iplist where ip is ?",
                                 address_of, [&](cfg_t *section, const char *address) {
        // the_string gets no value: the launcher leaves it empty.
        dbs.blacklist.run("insert into iplist (ip, stamp, reason) values (?, ?, ?)",
                          {address, now, cfg_title(section)});
    }, on_entry);

    tallies[2] = import_sections(dbs.patterns, cfg, "domain", "select count(*) from domains where Id is ?", cfg_title,
                                 [&](cfg_t *section, const char *id) {
        dbs.patterns.run("insert into domains (Id, Ip, D_patt, D_class) values (?, ?, ?, ?)",
                         {id, client_of(section), cfg_getstr(section, "pattern"), int_of(section, "class")});
    }, on_entry);

    tallies[3] = import_sections(dbs.patterns, cfg, "pattern", "select count(*) from patterns where id is ?",
                                 cfg_title, [&](cfg_t *section, const char *id) {
        // A pattern text already stored under another id is dropped by the
        // unique index; its dependency rows are still added.
        dbs.patterns.run("insert into patterns (id, ip_patt, patt, op, enable) values (?, ?, ?, ?, ?)",
                         {id, client_of(section), cfg_getstr(section, "pattern"), int_of(section, "operation"),
                          int_of(section, "enable")});
        import_dependencies(dbs.patterns, section, id);
    }, on_entry);

    // A destination's `transparent` is NULL unless its section names it: the
    // mail proxy then follows its own `transparent` setting for the row.
    tallies[4] = import_sections(dbs.dyn_dst, cfg, "dyn_dst", "select count(*) from dyn_dst where ip is ?", client_of,
                                 [&](cfg_t *section, const char *client) {
        dbs.dyn_dst.run("insert into dyn_dst (ip, dst_ip, dst_port, transparent) values (?, ?, ?, ?)",
                        {client, cfg_getstr(section, "serverip"), int_of(section, "serverport"),
                         optional_int_of(section, "transparent")});
    }, on_entry);
}

void print_summary(const import_databases &dbs, tally (&tallies)[5])
{
    const struct {
        const char *label;
        const database_transaction &db;
    } kinds[] = {{"Whitelist", dbs.whitelist}, {"Blacklist", dbs.blacklist}, {"Domains", dbs.patterns},
                 {"Patterns", dbs.patterns},   {"Dyn_dst", dbs.dyn_dst}};
    for (size_t i = 0; i < std::size(kinds); i++)
        printf("%s: %u found, %u processed\n", kinds[i].label, tallies[i].found,
               kinds[i].db.failed() ? 0 : tallies[i].processed);
}

// Reads the configuration file whole, refusing what the parser cannot be
// trusted with: anything but a regular file (a FIFO or a device would block
// or never end; a directory makes the parser's scanner end the process) and
// a file holding a NUL byte (the parser cuts a quoted value at it and takes
// time growing with the square of their number). The file is opened once,
// without waiting for a writer, and parsed from this copy, so what was
// checked is what is parsed. `path` is `file` after the parser's "~"
// expansion; errors of the file system name `file`, a NUL byte is placed as
// the parser places its errors. Returns 0, or the import's status with the
// reason already on standard error.
// The largest configuration file read.
constexpr long long max_config_bytes = 256LL << 20;

int read_config_file(const char *file, const char *path, std::string &text)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        perror(file);
        return STATUS_CONFIG_UNREADABLE;
    }
    struct stat st;
    int error = fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
    if (error == 0 && !S_ISREG(st.st_mode)) {
        close(fd);
        fprintf(stderr, "%s: not a regular file\n", file);
        return STATUS_CONFIG_UNREADABLE;
    }
    // The copy and the parser's tree each take a multiple of the file: a
    // file past any real configuration would end in an allocation failure.
    // The bound is checked as the file is read too, since it may grow.
    if (error == 0 && st.st_size > max_config_bytes) {
        close(fd);
        fprintf(stderr, "%s: larger than %lld MB, not a configuration file\n", file, max_config_bytes >> 20);
        return STATUS_CONFIG_UNREADABLE;
    }
    char buffer[65536];
    for (ssize_t got; error == 0 && (got = read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno != EINTR)
            error = errno;
        else if (got > 0)
            text.append(buffer, static_cast<size_t>(got));
        if (error == 0 && static_cast<long long>(text.size()) > max_config_bytes) {
            close(fd);
            fprintf(stderr, "%s: larger than %lld MB, not a configuration file\n", file, max_config_bytes >> 20);
            return STATUS_CONFIG_UNREADABLE;
        }
    }
    close(fd);
    if (error != 0) {
        errno = error;
        perror(file);
        return STATUS_CONFIG_UNREADABLE;
    }
    if (const void *nul = memchr(text.data(), '\0', text.size())) {
        const char *at = static_cast<const char *>(nul);
        long line = 1 + std::count(text.c_str(), at, '\n');
        fprintf(stderr, "%s:%ld: NUL byte in the file\n", path, line);
        return STATUS_CONFIG_UNPARSABLE;
    }
    return STATUS_DONE;
}

// Parses `text` as the file `name`: diagnostics name the file and line as a
// parse of the file itself would.
int parse_config(cfg_t *cfg, const char *name, std::string &text)
{
    free(cfg->filename);
    cfg->filename = strdup(name);
    if (text.empty())
        text.push_back('\n');  // a memory stream needs at least one byte; an empty line parses as nothing
    std::unique_ptr<FILE, file_closer> stream(fmemopen(text.data(), text.size(), "r"));
    if (!cfg->filename || !stream)
        return CFG_PARSE_ERROR;
    return cfg_parse_fp(cfg, stream.get());
}

} // namespace

void import_config_deleter::operator()(cfg_t *cfg) const
{
    cfg_free(cfg);
}

int import_parse(const char *file, import_config_handle &cfg, const import_parse_options &how)
{
    option_table options;
    cfg.reset(cfg_init(options.top.data(), CFGF_NOCASE));
    if (!cfg) {
        fprintf(stderr, "%s: %s\n", file, strerror(ENOMEM));
        return STATUS_CONFIG_UNPARSABLE;
    }
    if (how.on_error)
        (void)cfg_set_error_function(cfg.get(), how.on_error);  // answers the function replaced
    if (how.before_parse)
        how.before_parse(cfg.get());
    // The parser would open the same name after the same "~" expansion.
    std::unique_ptr<char, malloc_deleter> expanded(cfg_tilde_expand(file));
    const char *path = expanded ? expanded.get() : file;
    std::string text;
    int status = read_config_file(file, path, text);
    if (status == STATUS_DONE && parse_config(cfg.get(), path, text) != CFG_SUCCESS)
        status = STATUS_CONFIG_UNPARSABLE;  // the parser has already said what and where
    if (status != STATUS_DONE)
        cfg.reset();
    return status;
}

std::vector<std::string> import_pattern_warnings(cfg_t *section)
{
    const char *title = cfg_title(section);
    const char *text = cfg_getstr(section, "pattern");
    if (!text)
        return {std::string("pattern '") + (title ? title : "") + "' has no pattern text: it never matches"};
    return engine::pattern_review(title ? title : "", text);
}

bool import_setting_known(const char *key)
{
    return std::any_of(std::begin(system_options), std::end(system_options),
                       [&](const system_option &o) { return strcmp(o.name, key) == 0; });
}

namespace {

// The import of a parsed file into the five transactions, which the caller
// commits or lets roll back.
void import_walk(import_databases &dbs, cfg_t *cfg, tally (&tallies)[5], const import_entry_observer &on_entry)
{
    for (unsigned i = 0, n = cfg_size(cfg, "system"); i < n; i++)
        import_system(dbs.system, cfg_getnsec(cfg, "system", i));
    import_lists(dbs, cfg, tallies, on_entry);
}

// A pattern whose text does not work as written is still stored (the import
// only adds what the file says), and said in the system log, where the
// import's other warnings go: its standard output stays the summary lines.
void log_pattern_warnings(const char *file, cfg_t *cfg)
{
    for (unsigned i = 0, n = cfg_size(cfg, "pattern"); i < n; i++) {
        cfg_t *section = cfg_getnsec(cfg, "pattern", i);
        for (const std::string &warning : import_pattern_warnings(section))
            system_log(LOG_WARNING, "%s:%d: %s", file, section->line, warning.c_str());
    }
}

} // namespace

int import_dry_run(const char *directory, cfg_t *cfg, const import_entry_observer &on_entry)
{
    import_databases dbs(directory, transaction_kind::rehearsal);
    tally tallies[5];
    import_walk(dbs, cfg, tallies, on_entry);
    bool read = true;
    for (const database_transaction *t : {&dbs.system, &dbs.whitelist, &dbs.blacklist, &dbs.patterns, &dbs.dyn_dst}) {
        if (!t->failed())
            continue;
        read = false;
        fprintf(stderr, "Can't read %s: %s\n", t->path().c_str(), t->error().c_str());
    }
    print_summary(dbs, tallies);
    fflush(stdout);
    // The copies go with `dbs`: nothing is stored.
    return read ? STATUS_DONE : STATUS_CONFIG_NOT_STORED;
}

int import_config_status(const char *directory, const char *file)
{
    import_config_handle cfg;
    int status = import_parse(file, cfg);
    if (status == STATUS_CONFIG_UNPARSABLE) {
        printf("Can't parse %s\n", file);
        fflush(stdout);
    }
    if (status != STATUS_DONE)
        return status;
    log_pattern_warnings(file, cfg.get());

    import_databases dbs(directory);
    tally tallies[5];
    import_walk(dbs, cfg.get(), tallies, nullptr);
    bool stored = dbs.commit_all();
    print_summary(dbs, tallies);
    fflush(stdout);
    return stored ? STATUS_DONE : STATUS_CONFIG_NOT_STORED;
}

void import_config(const char *directory, const char *file)
{
    // Both failures end the run at once, before the interpreter has anything
    // of the store to finalise.
    int status = import_config_status(directory, file);
    if (status != STATUS_DONE)
        exit(status);
}
