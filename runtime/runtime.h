// The launcher's text search: does a subject match a pattern of one of four
// kinds? 0 means it matches; 1 that it does not, or that the pattern is
// unusable or an argument is missing; a kind outside 0 to 3 answers 0.
#pragma once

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
// Every call compiles or translates afresh and frees all it allocated before
// it returns. Not re-entrant: one compiled-expression slot serves every call,
// and the pattern engine's stacks are process-wide.
int runtime_search(int type, const char *pattern, const char *subject);

// The script module's variant (_tolvanec.search): the same kinds and results,
// with its own static state. The two lengths are accepted and take no part:
// both texts are read up to their first zero byte. Its pattern kind translates
// into a tracked buffer of four times the subject's length and does not call
// match_release().
int search(int p_type, const char *pattern, int _bsize, const char *buffer, int _size);
