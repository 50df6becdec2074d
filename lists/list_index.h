// Lists of address patterns indexed for fast verdicts. A list is the `ip`
// column of one `iplist` table, read in table order under one search type;
// its verdict for an address is the first row (lowest position) that matches.
//
// Under the glob type a row is matched by its kind (list_row_kind), and only
// the "other glob" rows are scanned, and only those whose literal start fits
// the address. An address is matched after its trailing white space is
// removed, as the glob search does; an IPv4-mapped IPv6 address
// ("::ffff:10.1.2.3") is also matched as its IPv4 address. Under the other
// search types each row is compiled once, as it is added (compiled_search),
// and an address is searched with the compiled rows that can match it, with
// runtime_search's answers.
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
// copies them, and under the types other than glob compiles each one.
//
// Threads: an index is for one thread at a time until settle() (or its
// first find) has finished its tables; after that, for any number of
// threads finding at once. Its finds need nothing the rest of the process
// shares: each row's compiled search is the index's own and is only read,
// TRE's executor keeps its state per call and the pattern engine's stacks and
// step budget are each thread's own. So one thread may build an index or
// find in it while other threads search (runtime_search, search(), other
// indexes); only search()'s cache asks its callers not to overlap with each
// other. System-log lines may come from any of them.
class list_index {
public:
    explicit list_index(int type);
    ~list_index();
    list_index(list_index &&) noexcept;
    list_index &operator=(list_index &&) noexcept;

    // Adds the next row, read up to its first zero byte; null stands for a
    // NULL `ip`, which takes a position and never matches. Under the types
    // other than glob the row is compiled here: an expression that does not
    // compile (runtime_search's refusals, a back-reference among them) writes
    // runtime_search's "Can't compile regular expression '%s'" line now, once
    // for this index, and never matches, as a pattern that does not
    // translate never matches.
    void add(const char *row);

    // Makes room for `rows` rows in all, so a rebuild of a known size copies
    // nothing as it grows.
    void reserve(size_t rows);

    // Finishes a glob index's tables (what the first find would do). After
    // it, finds write nothing, so several threads may find at once.
    void settle();

    // The first row that matches `address`; none for a null address or when
    // no row matches. The first find after rows were added finishes a glob
    // index's tables. Under the other types the answer is the first row for
    // which runtime_search(type, row, address) answers 0; only the rows that
    // can match are searched (a key of bytes each of them requires, see
    // list_index.cpp; every row for an address with a byte of 0x80 or more),
    // so a row passed over writes no line, not even a pattern's step-budget
    // line, and compiling writes none here.
    std::optional<list_hit> find(const char *address) const;

    // A row's text as added (empty for a NULL row; see is_null).
    std::string_view row(uint32_t position) const;
    bool is_null(uint32_t position) const;
    uint32_t size() const;
    int type() const;

    // Bytes held by the index, rows included (an estimate: the containers'
    // own bookkeeping is counted from their sizes, and TRE's compiled
    // automata, about 1.5 to 4 KB per expression row, are not counted).
    size_t memory_bytes() const;

private:
    struct tables;
    std::unique_ptr<tables> t_;
};
