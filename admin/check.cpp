// `check FILE`: a configuration file read with the import's own option table
// and reported as "FILE:LINE: message" lines on standard output: the parser's
// errors, then what the import would take without a word (list entries that
// can never match, expressions that do not compile or patterns that do not
// translate under the store's search type, dependencies naming no pattern,
// two sections of one kind with one title, destinations without a server or
// port), then a dry run of the import against the store. Changes nothing.
//
// Also the rule for entries that can never match, which `list load` and
// `list add` apply as well.
#include "admin/admin.h"
#include "kit/statuses.h"

#include "engine/pattern.h"
#include "lists/list_index.h"
#include "runtime/runtime.h"

#include <confuse.h>

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <strings.h>

namespace {

// Where a translation stopped or failed, or none when the whole pattern
// translates. The compiled pattern itself is only measured and thrown away.
std::optional<std::string> pattern_problem(std::string_view pattern)
{
    const std::string text(pattern);
    int position = 0;
    void *(*saved)(size_t) = alloc_hook;
    alloc_hook = malloc;
    std::unique_ptr<unsigned char, decltype(&free)> code(
        patran_cb(static_cast<int>(std::min<size_t>(text.size(), 0x7fffffff)), text.c_str(), &position), free);
    alloc_hook = saved;
    const int status = pat_status;
    if (!code)
        return "pattern does not translate (error " + std::to_string(status) + " at position " +
               std::to_string(position) + ")";
    if (static_cast<size_t>(position) < text.size())
        return "pattern does not translate (text left over at position " + std::to_string(position) + ")";
    return std::nullopt;
}

} // namespace

std::vector<std::string> pattern_findings(std::string_view id, std::string_view text)
{
    std::vector<std::string> found;
    // The matcher reads a pattern up to its first NUL byte.
    const std::string_view used = text.substr(0, text.find('\0'));
    if (std::optional<std::string> problem = pattern_problem(used))
        found.push_back("pattern '" + std::string(id) + "' " + problem->substr(strlen("pattern ")));
    return found;
}

std::optional<std::string> entry_problem(std::string_view entry, int type)
{
    switch (type) {
    case SEARCH_GLOB:
        for (unsigned char c : entry)
            if (c < 0x20 || c == 0x7F || c == ' ')
                return std::string("control character or blank in the entry: it can never match an address");
        if (entry.find('/') != std::string_view::npos &&
            classify_glob_row(std::string(entry).c_str()) != list_row_kind::network)
            return std::string("\"/\" in an entry that is not a network: it can never match an address");
        return std::nullopt;
    case SEARCH_REGEX:
    case SEARCH_WREGEX:
        // The search reads up to the first NUL byte; one inside the entry
        // would leave the rest of it unused.
        if (entry.find('\0') != std::string_view::npos)
            return std::string("NUL byte in the entry");
        switch (search_expression_refusal(type, std::string(entry).c_str())) {
        case expression_refusal::none:
            return std::nullopt;
        case expression_refusal::back_reference:
            // The search refuses it too: it would never match.
            return std::string("regular expression with a back-reference (\\1 to \\9): its matching time "
                               "has no bound, so the search refuses it");
        default:
            return std::string("regular expression does not compile");
        }
    case SEARCH_PATTERN:
        if (entry.find('\0') != std::string_view::npos)
            return std::string("NUL byte in the entry");
        return pattern_problem(entry);
    default:
        return std::nullopt;  // every row matches under a type outside 0 to 3
    }
}

namespace {

// One finding: its line in the file and what is wrong.
struct check_problem {
    int line;
    std::string message;
};

// The parser's diagnostics for the run in progress. The library's error
// function takes no context of the caller's, so one check's findings are
// collected here while it parses; one check runs per process.
std::vector<check_problem> *parser_findings = nullptr;

void collect_parser_error(cfg_t *cfg, const char *format, va_list args)
{
    char text[1024];
    vsnprintf(text, sizeof text, format, args);
    if (parser_findings)
        parser_findings->push_back({cfg ? cfg->line : 0, text});
}

// Parses `file` as the import does, with the parser's diagnostics collected
// into `findings`. Returns the parse's status (0, 100, 101).
int parse_collecting(const std::string &file, import_config_handle &cfg, bool refuse_duplicate_titles,
                     std::vector<check_problem> &findings)
{
    parser_findings = &findings;
    import_parse_options how;
    how.refuse_duplicate_titles = refuse_duplicate_titles;
    how.on_error = collect_parser_error;
    int status = import_parse(file.c_str(), cfg, how);
    parser_findings = nullptr;
    return status;
}

// The search type the lists will be searched under: the store's `pattern`
// setting, else the first the file sets (the import stores it), else 0.
int check_search_type(const std::string &directory, cfg_t *cfg)
{
    std::string error;
    if (std::optional<int> stored = admin_search_type(directory, error)) {
        database_handle db = admin_open(directory, "system", false, error);
        bool present = db && count_on(db.get(), "select count(*) from config where key = 'pattern'") != 0;
        if (present)
            return *stored;
    }
    if (cfg_size(cfg, "system") > 0)
        return static_cast<int>(cfg_getint(cfg_getnsec(cfg, "system", 0), "pattern"));
    return SEARCH_GLOB;
}

// The ids of the patterns a dependency may name: the file's pattern sections
// and the patterns already stored.
std::set<std::string> pattern_ids(const std::string &directory, cfg_t *cfg)
{
    std::set<std::string> ids;
    for (unsigned i = 0, n = cfg_size(cfg, "pattern"); i < n; i++)
        ids.insert(cfg_title(cfg_getnsec(cfg, "pattern", i)));
    std::string error;
    if (database_handle db = admin_open(directory, "patterns", false, error))
        // A store without patterns.db leaves only the file's ids.
        (void)each_row_read(db.get(), "select id from patterns", {}, [&](sqlite3_stmt *row) {
            if (const auto *id = reinterpret_cast<const char *>(sqlite3_column_text(row, 0)))
                ids.insert(id);
        });
    return ids;
}

// What the import would take without a word, in the parsed file.
void check_sections(const std::string &directory, cfg_t *cfg, std::vector<check_problem> &findings)
{
    const int type = check_search_type(directory, cfg);
    for (const char *kind : {"whitelist", "blacklist"}) {
        for (unsigned i = 0, n = cfg_size(cfg, kind); i < n; i++) {
            cfg_t *section = cfg_getnsec(cfg, kind, i);
            const char *address = cfg_getstr(section, "address");
            const std::string where = std::string(kind) + " \"" + cfg_title(section) + "\": ";
            if (!address)
                findings.push_back({section->line, where + "no address"});
            else if (std::optional<std::string> problem = entry_problem(address, type))
                findings.push_back({section->line, where + *problem});
        }
    }
    const std::set<std::string> ids = pattern_ids(directory, cfg);
    for (unsigned i = 0, n = cfg_size(cfg, "pattern"); i < n; i++) {
        cfg_t *section = cfg_getnsec(cfg, "pattern", i);
        for (const char *option : {"and_match", "or_match", "not_match"})
            for (unsigned k = 0, entries = cfg_size(section, option); k < entries; k++) {
                const char *name = cfg_getnstr(section, option, k);
                if (name && ids.count(name) == 0)
                    findings.push_back({section->line, std::string("pattern \"") + cfg_title(section) + "\": " +
                                                           option + " names no pattern: \"" + name + "\""});
            }
    }
    for (unsigned i = 0, n = cfg_size(cfg, "dyn_dst"); i < n; i++) {
        cfg_t *section = cfg_getnsec(cfg, "dyn_dst", i);
        const std::string where = std::string("dyn_dst \"") + cfg_title(section) + "\": ";
        const char *server = cfg_getstr(section, "serverip");
        if (!server || !*server)
            findings.push_back({section->line, where + "no server (serverip)"});
        if (cfg_getint(section, "serverport") == 0)
            findings.push_back({section->line, where + "port 0 (serverport)"});
    }
}

void print_findings(const std::string &file, std::vector<check_problem> &findings)
{
    std::stable_sort(findings.begin(), findings.end(),
                     [](const check_problem &a, const check_problem &b) { return a.line < b.line; });
    for (const check_problem &p : findings)
        printf("%s:%d: %s\n", file.c_str(), p.line, p.message.c_str());
}

} // namespace

int admin_check(const admin_request &request)
{
    command_words words;
    std::string hint;
    if (!split_words(request.words, {"--verbose"}, {}, words, hint))
        return admin_usage("check: " + hint);
    if (words.operands.size() != 1)
        return admin_usage("check takes one configuration file");
    const std::string &file = words.operands[0];

    std::vector<check_problem> findings;
    import_config_handle cfg;
    int status = parse_collecting(file, cfg, false, findings);
    if (status == STATUS_CONFIG_UNREADABLE) {
        // Not readable at all (the reason is on standard error already).
        admin_error("check: cannot read " + file);
        return ADMIN_PROBLEM;
    }
    if (status != 0) {
        if (findings.empty())
            findings.push_back({0, "the file does not parse"});
        print_findings(file, findings);
        return ADMIN_PROBLEM;
    }
    // The parser keeps the later of two sections with one title; a second
    // parse that refuses them says where the first such pair is.
    import_config_handle strict;
    if (parse_collecting(file, strict, true, findings) != 0 && findings.empty())
        findings.push_back({0, "two sections of one kind with one title"});
    check_sections(request.directory, cfg.get(), findings);
    print_findings(file, findings);
    fflush(stdout);

    std::string error;
    for (const char *name : {"system", "whitelist", "blacklist", "patterns", "dyn_dst"})
        if (!admin_file_exists(request.directory, name, error)) {
            admin_error("check: " + error);
            return ADMIN_STORE;
        }
    const bool verbose = words.has("--verbose");
    int dry = import_dry_run(request.directory.c_str(), cfg.get(), [&](const char *kind, const char *key, bool added) {
        if (verbose)
            printf("%s %s %s\n", added ? "would add" : "would skip", kind, key ? key : "(none)");
    });
    if (dry != 0) {
        admin_error("check: the store cannot be read for the dry run");
        return ADMIN_STORE;
    }
    return findings.empty() ? ADMIN_OK : ADMIN_PROBLEM;
}
