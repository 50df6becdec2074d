// tolvane-admin: the store checked, explained and edited without the sqlite3
// shell. Each command is one function over the parsed command line; they share
// the statuses below, the rule for list entries that can never match, and the
// store's files opened as the launcher opens them (busy timeout included).
// Writes go through database_transaction: one file, one immediate
// transaction, so a concurrent `tolvane -F` sees a list before or after a
// change, never half of it.
// Tested by tests/admin_test.cpp, tests/e2e/test_admin.py and
// tests/e2e/test_list_export.py.
#pragma once

#include "database/database.h"

#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

// Exit statuses of every command.
enum admin_status {
    ADMIN_OK = 0,       // done
    ADMIN_PROBLEM = 1,  // a check found problems, an entry or key is absent, an input file is unusable
    ADMIN_USAGE = 2,    // the command line is wrong (hint and usage on standard error)
    ADMIN_STORE = 3,    // the store cannot be opened, read or written (the reason on standard error)
};

// What every command receives: the global options and the command's own words
// (the command name excluded).
struct admin_request {
    std::string directory;           // -d DIR, default /opt/tolvane/db
    bool json = false;               // --json
    std::vector<std::string> words;  // the command's arguments and options
};

// A command's words split into operands and options.
struct command_words {
    std::vector<std::string> operands;
    std::vector<std::pair<std::string, std::string>> options;  // name, value ("" for a flag), in order

    bool has(const char *name) const;
    // The value of the last `name` given; `fallback` when none.
    std::string value(const char *name, const char *fallback) const;
};

// Splits `words`: `flags` take no value, `valued` take the next word or
// "=VALUE"; every word after "--" is an operand. Any other word starting with
// '-' (but "-" itself) is a usage error: false with the hint in `hint`.
bool split_words(const std::vector<std::string> &words, std::initializer_list<const char *> flags,
                 std::initializer_list<const char *> valued, command_words &out, std::string &hint);

// ---- Commands (one file each) ---------------------------------------------
int admin_check(const admin_request &request);    // check.cpp
int admin_explain(const admin_request &request);  // explain.cpp
int admin_list(const admin_request &request);     // list.cpp
int admin_config(const admin_request &request);   // config.cpp
int admin_doctor(const admin_request &request);   // doctor.cpp
int admin_quarantine(const admin_request &request);  // quarantine.cpp

// ---- Shared (store_access.cpp) --------------------------------------------

// Writes "tolvane-admin: " and the text as one line on standard error.
void admin_error(const std::string &text);

// The usage text.
void admin_print_usage(FILE *out);

// A usage error: the hint and the usage on standard error; ADMIN_USAGE.
int admin_usage(const std::string &hint);

// The text as a JSON string, quotes included. Bytes that do not form valid
// UTF-8 are written as \u00XX of their value, so the output is always JSON.
std::string json_string(std::string_view text);

// Opens "<directory>/<name>.db" of an existing store, without creating
// anything, with the store's busy timeout. Null with the reason in `error`
// ("<path>: <SQLite's reason>").
database_handle admin_open(const std::string &directory, const char *name, bool writable, std::string &error);

// Whether "<directory>/<name>.db" exists; else `error` names it. Checked before
// a write, since a transaction would create a missing file.
bool admin_file_exists(const std::string &directory, const char *name, std::string &error);

// The search type of the lists: the `pattern` setting of system.db read as
// `tolvane -F` reads it (decimal text, default 0). None when system.db cannot
// be read (`error` says why).
std::optional<int> admin_search_type(const std::string &directory, std::string &error);

// ---- The black list as a DNS list (rbldnsd.cpp) ---------------------------

// What a DNS list can hold of a black-list row: the addresses it covers, as
// one network in the text rbldnsd's ip4trie or ip6trie reads.
struct dns_list_network {
    std::string text;  // "192.0.2.7", "10.66.0.0/16", "2001:db8::1", "2001:db8::/32"
    bool v6 = false;

    bool operator==(const dns_list_network &) const = default;
};

// The network a row (read up to its first zero byte, as the lists read it)
// covers under the glob search type, when a DNS list can say the same: an
// IPv4 or IPv6 address, a network (host bits cleared), or a prefix of whole
// IPv4 octets ("10.66.*": 10.66.0.0/16). An IPv4-mapped address or network
// is given in its IPv4 form, the one the proxy looks such a client up by.
// None for a null row and every other row: names, other globs, a prefix that
// ends inside an octet ("10.6*").
std::optional<dns_list_network> dns_list_network_of(const char *row);

// A black-list reason as the TXT text of an rbldnsd entry: control
// characters become blanks, blanks at both ends go, "$" and a leading "="
// are doubled (rbldnsd reads them as a substitution and a template marker),
// and whole characters are kept while the written text fits in 254 bytes,
// the longest text rbldnsd answers whole.
// Empty when nothing is left.
std::string rbldnsd_txt(std::string_view reason);

// The black list as an rbldnsd "combined" dataset: an ip4trie and an ip6trie
// dataset, both at the zone's base, whose entries answer 127.0.0.2 with the
// row's reason as TXT text, or a fixed text for a row without one. Rows are
// added in table order; a network added again keeps its first row's text.
// Under a search type other than the glob every row is an expression, and
// none is exported.
class rbldnsd_dataset {
public:
    explicit rbldnsd_dataset(int type);
    // `row` null for a NULL entry.
    void add(const char *row, std::string_view reason);
    std::string text() const;
    // "N rows exported, M skipped (why)".
    std::string summary() const;
    size_t exported() const { return exported_; }
    size_t skipped() const { return skipped_; }

private:
    int type_;
    std::string v4_, v6_;  // the entries' lines
    std::unordered_set<std::string> seen_;
    size_t exported_ = 0, skipped_ = 0;
};

// ---- Entries that can never match (check.cpp) -----------------------------

// Why a list entry can never match an address under search type `type`, or
// none when it can: under the glob, a control character or a blank inside it,
// or a "/" in an entry that is not a network; under the expression types an
// expression that does not compile; under the pattern type a pattern that does
// not translate (with the position). `length` counts every byte, so a NUL byte
// inside the entry is seen.
std::optional<std::string> entry_problem(std::string_view entry, int type);

// What is wrong with one pattern (`id` and its text, the `pattern` of a
// pattern section or the `patt` of a patterns.db row), each problem as one
// message naming the pattern; empty when nothing is. Every command that
// judges a pattern (`doctor` on the store's rows) asks here, so each rule
// about a pattern is written once.
std::vector<std::string> pattern_findings(std::string_view id, std::string_view text);
