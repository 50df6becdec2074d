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

int runtime_search(int type, const char *pattern, const char *subject);

// The script module's variant (_tolvanec.search): the same kinds and results,
// with its own static state. The two lengths are accepted and take no part:
// both texts are read up to their first zero byte. Its pattern kind translates
// into a tracked buffer of four times the subject's length and does not call
// match_release().
int search(int p_type, const char *pattern, int _bsize, const char *buffer, int _size);
