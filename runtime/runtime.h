// The launcher's text search: does a subject match a pattern of one of four
// kinds? 0 means it matches; 1 that it does not, or that the pattern is
// unusable or an argument is missing; a kind outside 0 to 3 answers 0.
#pragma once

#include <cstddef>
#include <cstdint>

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
// (the library's approximate-matching syntax, on which it can crash). The
// wide kind decodes both texts as UTF-8, a byte that starts no valid sequence
// standing for itself. The pattern kind is anchored at the subject's start.
// When memory for the working copy of the subject cannot be had, every code
// answers 1.
//
// The pattern kind runs under a step budget (search_step_budget): a search
// whose backtracking would take more steps gives up, answers 1 and logs
// "Pattern '%s' needs more steps than its budget" at LOG_ERR with the
// pattern. The budget is cleared again before the call returns.
//
// This variant compiles or translates afresh on every call and frees all it
// allocated before it returns. Not re-entrant: one compiled-expression slot
// serves every call, and the pattern engine's stacks are process-wide.
int runtime_search(int type, const char *pattern, const char *subject);

// Whether an expression of kind SEARCH_REGEX or SEARCH_WREGEX compiles, as
// runtime_search would compile it (the same flags, the same refusals of what
// the library cannot compile safely); nothing is logged. False for any other
// kind and for a null pattern. For tools that check patterns before storing them.
bool search_expression_compiles(int type, const char *pattern);

// The script module's variant (_tolvanec.search): the same kinds, results,
// log lines and step budget, with its own static state. The two lengths are
// accepted and take no part: both texts are read up to their first zero
// byte. Its pattern kind translates into a tracked buffer of four times the
// subject's length (a translation that needs more answers 1) and does not
// call match_release(); it frees stack segments beyond a reserve of 1 MiB
// instead. Compiled expressions and translations are kept in a bounded cache
// keyed by kind and pattern bytes, and only those that succeeded: a pattern
// that does not compile is tried and logged on every call. Answers are those
// of compiling afresh. Not re-entrant: the cache and the engine's stacks are
// process-wide, so calls must not overlap (the interpreter's lock sees to it).
int search(int p_type, const char *pattern, int _bsize, const char *buffer, int _size);

// Steps a pattern-kind search of a subject of `subject_bytes` with a pattern
// of `pattern_bytes` may take (a step: one backtracking step, one further
// iteration of a repetition or count, one label call): 1,000,000 plus 64 per
// pattern byte and subject byte pair, ((pattern_bytes + 1) x (subject_bytes +
// 1)). Grows with both, saturating instead of wrapping.
uint64_t search_step_budget(size_t pattern_bytes, size_t subject_bytes);

// Drops every compiled search the module variant keeps; for tests.
void search_cache_clear();
// Number of compiled searches the module variant keeps now, and at most.
size_t search_cache_size();
size_t search_cache_capacity();
