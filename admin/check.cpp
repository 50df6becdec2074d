// `check FILE`: a configuration file read with the import's own option table
// and reported as "FILE:LINE: message" lines on standard output: the parser's
// errors, then what the import would take without a word (list entries that
// can never match, expressions that do not compile or patterns that do not
// translate under the store's search type, content patterns whose text never
// works as written, dependencies naming no pattern, every repeated title of a
// kind, destinations without a server or port), then the stored content
// patterns that never work ("<patterns.db>: message"), then a rehearsal of
// the import against the store. Changes and locks nothing, and needs only
// read access to the store.
//
// Also the rule for entries that can never match, which `list load` and
// `list add` apply as well.
#include "admin/admin.h"
#include "kit/statuses.h"

#include "engine/pattern.h"
#include "engine/pattern_review.h"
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
    // The matcher reads a pattern up to its first NUL byte.
    return engine::pattern_review(id, text.substr(0, text.find('\0')));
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

// The titled section kinds, each told apart by its title.
const char *const titled_kinds[] = {"whitelist", "blacklist", "dyn_dst", "pattern", "domain"};

// Each titled section as the parser finished it, in file order: its title as
// written and the line where it ends. The parser merges a second section of
// a title into the first one's place (titles compared without regard to
// case), so afterwards only the sections' places remain; this record keeps
// every one. Filled while one check parses, as parser_findings.
struct parsed_section {
    const char *kind;
    std::string title;
    int line;
};

// A section's place in the parsed configuration as the last call saw it.
struct section_place {
    int line;
    const char *title;  // the library's own title text, replaced when a section merges in

    bool operator==(const section_place &) const = default;
};

struct section_watch {
    std::vector<parsed_section> sections;
    std::map<std::string, std::vector<section_place>> places;  // by kind
};

section_watch *watched = nullptr;

// The library's validation callback, called on the enclosing configuration
// each time a section of kind opt->name ends: a new title takes a new place
// at the end; a title already seen takes the place of its first section,
// whose line moves to the parser's line and whose title is written anew.
int note_section(cfg_t *parent, cfg_opt_t *opt)
{
    if (!watched || !parent || !opt)
        return 0;
    std::vector<section_place> &before = watched->places[opt->name];
    const unsigned n = cfg_opt_size(opt);
    if (n == 0)
        return 0;
    std::vector<section_place> now;
    for (unsigned i = 0; i < n; i++) {
        cfg_t *section = cfg_opt_getnsec(opt, i);
        now.push_back({section->line, cfg_title(section)});
    }
    unsigned place = n - 1;
    if (n <= before.size()) {
        // A repeated title: the place that ends on this line, preferring the
        // one that changed (several sections may end on one line).
        bool found = false;
        for (unsigned i = 0; i < n && !found; i++)
            if (now[i].line == parent->line && !(before[i] == now[i])) {
                place = i;
                found = true;
            }
        for (unsigned i = 0; i < n && !found; i++)
            if (now[i].line == parent->line) {
                place = i;
                found = true;
            }
    }
    before = now;
    const char *kind = opt->name;
    for (const char *k : titled_kinds)
        if (strcasecmp(k, opt->name) == 0)
            kind = k;
    watched->sections.push_back({kind, now[place].title ? now[place].title : "", parent->line});
    return 0;
}

void watch_sections(cfg_t *cfg)
{
    for (const char *kind : titled_kinds)
        (void)cfg_set_validate_func(cfg, kind, note_section);
}

// Parses `file` as the import does, with the parser's diagnostics collected
// into `findings` and each titled section noted in `sections`. Returns the
// parse's status (0, 100, 101).
int parse_collecting(const std::string &file, import_config_handle &cfg, std::vector<check_problem> &findings,
                     section_watch &sections)
{
    parser_findings = &findings;
    watched = &sections;
    import_parse_options how;
    how.on_error = collect_parser_error;
    how.before_parse = watch_sections;
    int status = import_parse(file.c_str(), cfg, how);
    parser_findings = nullptr;
    watched = nullptr;
    return status;
}

// Every section after the first of its kind and title (compared as the
// parser compares them, without regard to case).
void check_duplicate_titles(const section_watch &watch, std::vector<check_problem> &findings)
{
    std::set<std::pair<std::string, std::string>> seen;
    for (const parsed_section &section : watch.sections) {
        std::string folded = section.title;
        for (char &c : folded)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        if (!seen.emplace(section.kind, folded).second)
            findings.push_back({section.line, "found duplicate title '" + section.title + "'"});
    }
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
        for (const std::string &warning : import_pattern_warnings(section))
            findings.push_back({section->line, warning});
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

// The warnings for the patterns already stored, which act in the mail proxy
// whatever the file says, each as "<patterns.db>: warning" naming the
// pattern by its id. A stored pattern whose id and text a section of the file
// repeats is left to that section's own finding. The search reads a text up
// to its first NUL byte, and so does this review.
std::vector<std::string> stored_pattern_warnings(const std::string &directory, cfg_t *cfg)
{
    std::set<std::pair<std::string, std::string>> in_file;
    for (unsigned i = 0, n = cfg_size(cfg, "pattern"); i < n; i++) {
        cfg_t *section = cfg_getnsec(cfg, "pattern", i);
        if (const char *text = cfg_getstr(section, "pattern"))
            in_file.emplace(cfg_title(section), text);
    }
    std::vector<std::string> warnings;
    std::string error;
    database_handle db = admin_open(directory, "patterns", false, error);
    if (!db)
        return warnings;  // the dry run names a store it cannot read
    const std::string where = database_path(directory.c_str(), "patterns") + ": ";
    (void)each_row_read(db.get(), "select id, patt from patterns order by rowid", {}, [&](sqlite3_stmt *row) {
        const auto *id = reinterpret_cast<const char *>(sqlite3_column_text(row, 0));
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(row, 1));
        const std::string name = id ? id : "";
        if (!text) {
            warnings.push_back(where + "pattern '" + name + "' has no pattern text: it never matches");
            return;
        }
        if (in_file.count({name, text}))
            return;
        for (const std::string &warning : engine::pattern_review(name, text))
            warnings.push_back(where + warning);
    });
    return warnings;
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
    section_watch sections;
    int status = parse_collecting(file, cfg, findings, sections);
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
    check_duplicate_titles(sections, findings);
    check_sections(request.directory, cfg.get(), findings);
    print_findings(file, findings);
    const std::vector<std::string> stored = stored_pattern_warnings(request.directory, cfg.get());
    for (const std::string &warning : stored)
        printf("%s\n", warning.c_str());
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
    return findings.empty() && stored.empty() ? ADMIN_OK : ADMIN_PROBLEM;
}
