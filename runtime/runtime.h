// The launcher's text search: does a subject match a pattern of one of four
// kinds? 0 means it matches; 1 that it does not, or that the pattern is
// unusable or an argument is missing; a kind outside 0 to 3 answers 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum search_type {
    SEARCH_GLOB = 0,     // shell wildcard pattern, letter case ignored
    SEARCH_REGEX = 1,    // POSIX extended expression over bytes, case ignored
    SEARCH_WREGEX = 2,   // the same over wide characters (text decoded as UTF-8)
    SEARCH_PATTERN = 3,  // the pattern language
};

// Tests `subject` against `pattern` of kind `type`; both texts are read up to
// their first zero byte and never written. A null pattern or subject answers
// 1, for every code. The glob kind ignores the subject's trailing white space;
// the other kinds see the subject as passed in. The expression kinds are
// unanchored and newline-sensitive, and log "Can't compile regular expression
// '%s'" at LOG_ERR for an expression that does not compile. Expressions the
// library cannot compile safely count as such: one with an escaped backslash
// before a ')', "\\)" (it never returns); one whose bounds would write it out
// to more than 32,768 positions or that nests groups more than 1,000 deep
// (memory and stack run out); one with a bound other than {m}, {m,} or {m,n}
// (the library's approximate-matching syntax, on which it can crash). So does
// an expression with a back-reference (\1 to \9): the library matches those
// by backtracking, whose time grows exponentially with the subject ("(a*)*\1b"
// takes seconds on 26 characters), and no bound on the subject's length both
// keeps such a search short and leaves room for an IPv6 address. The wide
// kind decodes both texts as UTF-8, a byte that starts no valid sequence
// standing for itself. The pattern kind is anchored at the subject's start.
// When memory for the working copy of the subject cannot be had, every code
// answers 1.
//
// The pattern kind runs under a step budget (search_step_limit): a search
// whose backtracking would take more steps gives up, answers 1 and logs
// "Pattern '%s' needs more steps than its budget" at LOG_ERR with the
// pattern. The budget is cleared again before the call returns.
//
// This variant compiles or translates afresh on every call (a compiled_search
// made and dropped within the call) and frees all it allocated before it
// returns. It keeps no state between calls: calls on several threads may
// overlap (the pattern engine's stacks are each thread's own).
int runtime_search(int type, const char *pattern, const char *subject);

// Why an expression of kind SEARCH_REGEX or SEARCH_WREGEX is refused, as
// runtime_search would refuse it; nothing is logged.
enum class expression_refusal {
    none,            // it compiles
    invalid,         // not an expression, or one the library cannot compile safely
    back_reference,  // valid, but with a back-reference, whose matching time has no bound
};
expression_refusal search_expression_refusal(int type, const char *pattern);

// Whether an expression of kind SEARCH_REGEX or SEARCH_WREGEX compiles, as
// runtime_search would compile it (the same flags, the same refusals of what
// the library cannot compile safely and of back-references); nothing is
// logged. False for any other kind and for a null pattern. For tools that
// check patterns before storing them.
bool search_expression_compiles(int type, const char *pattern);

// A subject prepared for searching with many compiled searches: its length,
// and for the wide kind its decoding, made on first use and kept. It views
// `text`, which must outlive it; one object serves one thread.
class search_subject {
public:
    explicit search_subject(const char *text);  // not null
    ~search_subject();
    search_subject(const search_subject &) = delete;
    search_subject &operator=(const search_subject &) = delete;

    const char *text() const { return text_; }
    size_t length() const { return length_; }
    // The text decoded as the wide kind decodes it; null when memory for the
    // decoding cannot be had.
    const wchar_t *wide() const;

private:
    const char *text_;
    size_t length_;
    mutable wchar_t *wide_ = nullptr;  // a tracked block
    mutable bool decoded_ = false;
};

// A stretch of text that every subject a compiled search matches contains,
// one entry per subject byte: an ASCII byte in lower case (the subject's byte
// there, lower-cased, is that byte) or 0 (any byte). It holds for subjects of
// ASCII bytes only: in some locales a letter outside ASCII folds to an ASCII
// one ("K", U+212A, to "k"), so a subject with a byte of 0x80 or more has to
// be searched without this help.
struct search_run {
    std::string bytes;
    // The run begins where every match begins: at the subject's start (the
    // pattern kind), or at the start of a line, which is the subject's start
    // or just after a '\n' (the expression kinds, "^" at the expression's
    // start). Otherwise it may lie anywhere.
    bool anchored = false;
};

// A search of one kind and pattern compiled once and run on many subjects:
// the compiled expression or translated pattern runtime_search makes, owned
// by this object and freed with it. The module variant keeps these in its
// cache; the list index holds one per row.
//
// A compiled search holds no state of its own while it runs: matches() is
// const and may run on several threads at once, on one object or on many,
// beside runtime_search and search() on other threads. (The expression
// library's executor only reads a compiled expression; the pattern engine's
// stacks and step budget belong to the calling thread.)
class compiled_search {
public:
    // The form runtime_search compiles `pattern` (up to its first zero byte)
    // into for kind `type`. Null for a null pattern, for an expression that
    // does not compile (logged at LOG_ERR as runtime_search logs it, unless
    // `log` is false), for a pattern that does not translate (not logged, as
    // runtime_search does not) and when memory is exhausted. The glob kind
    // and codes outside 0 to 3 have nothing to compile and always give one.
    static std::unique_ptr<compiled_search> compile(int type, const char *pattern, bool log = true);

    ~compiled_search();
    compiled_search(const compiled_search &) = delete;
    compiled_search &operator=(const compiled_search &) = delete;

    int type() const { return type_; }
    const std::string &pattern() const { return pattern_; }

    // True exactly when runtime_search(type(), pattern(), subject) answers 0,
    // with the same log line for a pattern that runs out of steps. One
    // difference under memory exhaustion: runtime_search first copies the
    // subject and answers 1 for every kind when it cannot; a compiled search
    // copies only for the glob kind (and decodes for the wide kind), so it
    // can still answer a match for the other kinds. False for a null subject.
    bool matches(const char *subject) const;
    bool matches(const search_subject &subject) const;

    // Runs every subject this search matches contains, in the order they
    // appear, for subjects of ASCII bytes (see search_run); none when nothing
    // is certain (alternatives at the top level, a construct not read here).
    // Read from the expression's text or from the translated pattern; the
    // glob kind and codes outside 0 to 3 give none.
    std::vector<search_run> required_runs() const;

    // Bytes this object holds, not counting the expression library's own
    // compiled automaton (about 1.5 to 4 KB for an address expression).
    size_t memory_bytes() const;

private:
    friend struct compiled_search_access;
    compiled_search(int type, std::string pattern);

    int type_;
    std::string pattern_;
    struct expression;
    std::unique_ptr<expression> expression_;  // the expression kinds
    std::vector<unsigned char> code_;         // the pattern kind: the translated pattern
};

// The script module's variant (_tolvanec.search): the same kinds, results,
// log lines and step budget, with its own static state. The two lengths are
// accepted and take no part: both texts are read up to their first zero
// byte. Its pattern kind translates into a tracked buffer of four times the
// subject's length (a translation that needs more answers 1), reads a
// pattern only up to where its translation stops (text left over is
// ignored) and does not call match_release(); it frees stack segments beyond
// a reserve of 1 MiB instead. Compiled searches (compiled_search) are kept in a
// bounded cache keyed by kind and pattern bytes, and only those that
// succeeded: a pattern that does not compile is tried and logged on every
// call. Answers are those of compiling afresh. Not re-entrant: the cache is
// process-wide, so calls must not overlap (the interpreter's lock sees to
// it); they may overlap with runtime_search and compiled searches on other
// threads.
int search(int p_type, const char *pattern, int _bsize, const char *buffer, int _size);

// Steps a pattern-kind search of a subject of `subject_bytes` with a pattern
// of `pattern_bytes` may take by its size (a step: one backtracking step, one
// further iteration of a repetition or count, one label call, and one per KiB
// an ARB or BLANK passes over at once): 1,000,000 plus 64 per pattern byte and
// subject byte pair, ((pattern_bytes + 1) x (subject_bytes + 1)). Grows with
// both, saturating instead of wrapping.
uint64_t search_step_budget(size_t pattern_bytes, size_t subject_bytes);

// The most steps any one search may take, whatever its sizes: about half a
// second of matching on the machine the figure was measured on (50 to 60
// million steps a second). Without it a subject of a megabyte allowed a
// billion steps, some 20 seconds.
constexpr uint64_t search_step_cap = 30000000;

// The budget a pattern-kind search runs under: search_step_budget, at most
// search_step_cap.
uint64_t search_step_limit(size_t pattern_bytes, size_t subject_bytes);

// Drops every compiled search the module variant keeps; for tests.
void search_cache_clear();
// Number of compiled searches the module variant keeps now, and at most.
size_t search_cache_size();
size_t search_cache_capacity();
