// The configuration import: a libConfuse file of system settings, list
// entries, patterns, domains and dynamic destinations added to the store.
// The import only adds. Each duplicate check and each insert opens and closes
// its own file (count_in, exec_in), so a server running beside the import sees
// every row as soon as it is written, and a failure drops one statement only.
// Every value from the file is a bound parameter; integers are bound as
// integers, except in `config`, which holds every value as decimal text.
#include "database/database.h"

#include <confuse.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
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
        CFG_INT("transparent", 1, CFGF_NONE),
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

// A missing string option (an address, a client or server address, a
// pattern) is stored as SQL NULL. The duplicate checks compare with "is", for
// which NULL equals NULL, so importing such a section again adds no second
// row. NULL never matches in an address check or a destination lookup.

void import_system(const char *dir, cfg_t *section)
{
    for (const system_option &o : system_options) {
        if (o.integer) {
            long value = cfg_getint(section, o.name);
            if (o.rule == stored_when::nonzero && value == 0)
                continue;
            std::string text = std::to_string(value);
            exec_in(dir, "system", "insert into config (key, value) values (?, ?)", {o.name, text.c_str()});
        } else {
            const char *value = cfg_getstr(section, o.name);
            // An option without a default reads as null until the file sets it.
            if (!value)
                continue;
            exec_in(dir, "system", "insert into config (key, value) values (?, ?)", {o.name, value});
        }
    }
}

// Imports every section of one kind, in file order: a section whose key
// (`key_of`) the duplicate check `check` already finds in `database` is
// skipped; otherwise `insert` runs and the section counts as processed.
template <typename key_fn, typename insert_fn>
tally import_sections(const char *dir, cfg_t *cfg, const char *kind, const char *database, const char *check,
                      key_fn key_of, insert_fn insert)
{
    tally t;
    for (unsigned i = 0, n = cfg_size(cfg, kind); i < n; i++) {
        cfg_t *section = cfg_getnsec(cfg, kind, i);
        t.found++;
        const char *key = key_of(section);
        if (count_in(dir, database, check, {key}) != 0)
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

// The three dependency lists of a pattern and the `cond` each is stored as.
const struct {
    const char *option;
    int cond;
} dependency_lists[] = {{"and_match", 0}, {"or_match", 1}, {"not_match", 2}};

// Adds the dependency rows of pattern `id` that are not stored yet.
void import_dependencies(const char *dir, cfg_t *section, const char *id)
{
    for (const auto &list : dependency_lists) {
        for (unsigned k = 0, entries = cfg_size(section, list.option); k < entries; k++) {
            const char *entry = cfg_getnstr(section, list.option, k);
            if (count_in(dir, "patterns", "select count(*) from pdep where id is ? and cond_id is ? and cond = ?",
                         {id, entry, list.cond}) != 0)
                continue;
            exec_in(dir, "patterns", "insert into pdep (id, cond, cond_id) values (?, ?, ?)", {id, list.cond, entry});
        }
    }
}

// Imports the five list kinds in order, each followed by its summary line.
void import_lists(const char *dir, cfg_t *cfg)
{
    tally t = import_sections(dir, cfg, "whitelist", "whitelist", "select count(*) from iplist where ip is ?",
                              address_of, [&](cfg_t *, const char *address) {
        exec_in(dir, "whitelist", "insert into iplist (ip) values (?)", {address});
    });
    printf("Whitelist: %u found, %u processed\n", t.found, t.processed);

    t = import_sections(dir, cfg, "blacklist", "blacklist", "select count(*) from iplist where ip is ?",
                        address_of, [&](cfg_t *section, const char *address) {
        // the_string gets no value: the launcher leaves it empty.
        exec_in(dir, "blacklist", "insert into iplist (ip, stamp, reason) values (?, ?, ?)",
                {address, static_cast<long long>(time(nullptr)), cfg_title(section)});
    });
    printf("Blacklist: %u found, %u processed\n", t.found, t.processed);

    t = import_sections(dir, cfg, "domain", "patterns", "select count(*) from domains where Id is ?", cfg_title,
                        [&](cfg_t *section, const char *id) {
        exec_in(dir, "patterns", "insert into domains (Id, Ip, D_patt, D_class) values (?, ?, ?, ?)",
                {id, client_of(section), cfg_getstr(section, "pattern"), int_of(section, "class")});
    });
    printf("Domains: %u found, %u processed\n", t.found, t.processed);

    t = import_sections(dir, cfg, "pattern", "patterns", "select count(*) from patterns where id is ?", cfg_title,
                        [&](cfg_t *section, const char *id) {
        // A pattern text already stored under another id is dropped by the
        // unique index; its dependency rows are still added.
        exec_in(dir, "patterns", "insert into patterns (id, ip_patt, patt, op, enable) values (?, ?, ?, ?, ?)",
                {id, client_of(section), cfg_getstr(section, "pattern"), int_of(section, "operation"),
                 int_of(section, "enable")});
        import_dependencies(dir, section, id);
    });
    printf("Patterns: %u found, %u processed\n", t.found, t.processed);

    t = import_sections(dir, cfg, "dyn_dst", "dyn_dst", "select count(*) from dyn_dst where ip is ?", client_of,
                        [&](cfg_t *section, const char *client) {
        exec_in(dir, "dyn_dst", "insert into dyn_dst (ip, dst_ip, dst_port, transparent) values (?, ?, ?, ?)",
                {client, cfg_getstr(section, "serverip"), int_of(section, "serverport"),
                 int_of(section, "transparent")});
    });
    printf("Dyn_dst: %u found, %u processed\n", t.found, t.processed);
}

// Whether the parser can read `file`: it opens the same name, after the same
// "~" expansion, and its scanner ends the whole process when a read fails,
// which is what reading a directory does. So a directory is refused here,
// with the error a read would give. On failure errno tells why.
bool readable_file(const char *file)
{
    std::unique_ptr<char, malloc_deleter> expanded(cfg_tilde_expand(file));
    int fd = open(expanded ? expanded.get() : file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    int error = 0;
    if (fstat(fd, &st) != 0)
        error = errno;
    else if (S_ISDIR(st.st_mode))
        error = EISDIR;
    close(fd);
    errno = error;
    return error == 0;
}

} // namespace

int import_config_status(const char *directory, const char *file)
{
    option_table options;
    cfg_handle cfg(cfg_init(options.top.data(), CFGF_NOCASE));
    if (!cfg) {
        fprintf(stderr, "%s: %s\n", file, strerror(ENOMEM));
        return 101;
    }
    int rc = readable_file(file) ? cfg_parse(cfg.get(), file) : CFG_FILE_ERROR;
    if (rc == CFG_FILE_ERROR) {
        perror(file);
        return 100;
    }
    if (rc != CFG_SUCCESS) {
        // The parser has already said what and where on standard error.
        printf("Can't parse %s\n", file);
        fflush(stdout);
        return 101;
    }

    for (unsigned i = 0, n = cfg_size(cfg.get(), "system"); i < n; i++)
        import_system(directory, cfg_getnsec(cfg.get(), "system", i));
    import_lists(directory, cfg.get());
    fflush(stdout);
    return 0;
}

void import_config(const char *directory, const char *file)
{
    // Both failures end the run at once, before the interpreter has anything
    // of the store to finalise.
    int status = import_config_status(directory, file);
    if (status != 0)
        exit(status);
}
