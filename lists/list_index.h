// Lists of address patterns indexed for fast verdicts. A list is the `ip`
// column of one `iplist` table, read in table order under one search type;
// its verdict for an address is the first row (lowest position) that matches.
//
// Under the glob type a row is matched by its kind (list_row_kind), and only
// the "other glob" rows are scanned, and only those whose literal start fits
// the address. An address is matched after its trailing white space is
// removed, as the glob search does; an IPv4-mapped IPv6 address
// ("::ffff:10.1.2.3") is also matched as its IPv4 address. Under the other
// search types every row is searched as the text search does.
// Tested by tests/list_index_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// How a row of a list is matched.
enum class list_row_kind : unsigned char {
    exact,    // text without glob metacharacters: equal to the address, letter case ignored
    prefix,   // such a text followed by one '*': the address starts with it, case ignored
    network,  // "address/length", IPv4 or IPv6 (host bits ignored): the address lies in it;
              // it still matches its own text, as the glob did
    address,  // an IPv6 address: equal to the address compared as addresses, so the
              // spelling does not matter; it still matches its own text as well
    glob,     // any other glob: the glob search, letter case ignored
    regex,    // search types 1 and 2: an expression searched in the address
    pattern,  // search type 3: the pattern language, anchored at the address's start
    any,      // a search type outside 0 to 3: every row matches, as the text search says
};

// The kind's name: "exact", "prefix", "network", "address", "glob", "regex",
// "pattern" or "any".
const char *list_row_kind_name(list_row_kind kind);

// The kind every row has under a search type other than the glob: regex
// (types 1 and 2), pattern (3) or any (a code outside 0 to 3).
list_row_kind searched_row_kind(int type);

// The kind of a row under the glob search type. Null for a NULL row.
std::optional<list_row_kind> classify_glob_row(const char *row);

// An address prepared for matching rows one at a time under the glob type,
// as the index matches them: its trailing white space removed, parsed as an
// IPv4 or IPv6 address where it is one, and for an IPv4-mapped IPv6 address
// also its IPv4 form. For a single pass over a list (the launcher's verdict)
// this costs less than building an index.
class list_address {
public:
    explicit list_address(const char *address);  // not null
    // The kind by which `row` matches the address, or none.
    std::optional<list_row_kind> match(const char *row) const;

private:
    struct form {
        std::string text;          // zero-terminated for the glob
        bool parsed = false;       // text is an IPv4 or IPv6 address
        bool v6 = false;
        unsigned char bytes[16] = {};
    };
    form forms_[2];
    int count_ = 0;
};

// The row that decided a verdict.
struct list_hit {
    uint32_t position;   // the row's place among the rows added, from 0
    list_row_kind kind;  // the rule that matched it
};

// One list under one search type. Rows are added in table order; the index
// copies them. Under the types other than glob, finding calls the text
// search (see find), which is not re-entrant; no index is for two threads.
class list_index {
public:
    explicit list_index(int type);
    ~list_index();
    list_index(list_index &&) noexcept;
    list_index &operator=(list_index &&) noexcept;

    // Adds the next row, read up to its first zero byte; null stands for a
    // NULL `ip`, which takes a position and never matches.
    void add(const char *row);

    // Makes room for `rows` rows in all, so a rebuild of a known size copies
    // nothing as it grows.
    void reserve(size_t rows);

    // The first row that matches `address`; none for a null address or when
    // no row matches. The first find after rows were added finishes the
    // index's tables. Under the types other than glob every row is searched
    // with runtime_search, in order, with no early stop, so a row that does
    // not compile writes its system-log line as the plain scan does.
    std::optional<list_hit> find(const char *address) const;

    // A row's text as added (empty for a NULL row; see is_null).
    std::string_view row(uint32_t position) const;
    bool is_null(uint32_t position) const;
    uint32_t size() const;
    int type() const;

    // Bytes held by the index, rows included (an estimate: the containers'
    // own bookkeeping is counted from their sizes).
    size_t memory_bytes() const;

private:
    struct tables;
    std::unique_ptr<tables> t_;
};
