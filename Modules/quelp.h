/* quelp: approximate matching of a short byte pattern with at most k differences
 * (an inserted, deleted or substituted byte each). A filter marks candidate regions
 * around places where one of the pattern's k + 1 blocks occurs unchanged; each region
 * runs through a bit-parallel automaton, and a bounded backward search fixes the start
 * and end of every match it reports. Built as libquelp.a; plain C can include this
 * header and link the archive with the C compiler alone. The object needs nothing but
 * malloc, realloc and free from the C library, and add_ends from the linking program.
 * Tested by tests/quelp_test.cpp and tests/quelp_c_link.c. */
#ifndef TOLVANE_QUELP_H
#define TOLVANE_QUELP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One match: text positions of its first and last byte, both inclusive. */
struct int_pair {
    int start;
    int end;
};

/* The matches of one search, built by add_ends. */
struct int_pair_list {
    int npairs;             /* pairs held */
    int maxpairs;           /* capacity of pairs, in pairs */
    struct int_pair *pairs; /* from malloc/realloc; owned with the list by the caller */
};

typedef int boolean;

/* Byte width of one automaton state word. Informative only: the matcher never reads it. */
extern int INT_BYTES;

/* A compiled pattern. Pattern position j is the bit 0x80000000 >> j of a word; in the
 * automaton's state words a 0 bit marks an active position. The pattern's tail is cut
 * into k + 1 blocks of m = M / (k + 1) bytes counted from its end; the first
 * M - m * (k + 1) bytes belong to no block. */
struct param_struct {
    uint8_t SHIFT[256];   /* filter skip per byte value: least distance to a block's end */
    uint8_t MEMBER[8192]; /* 1 at the hash of each block's last min(m, 3) bytes */
    uint32_t Mask[256];   /* per byte value: bit of position j is 0 iff pattern byte j equals it */
    uint32_t endposition; /* the bit of the last pattern position */
    int32_t shift_1;      /* filter skip after each hash probe, 1 ... m */
    int8_t NErrors;       /* the error limit k */
};

/* Compiles pattern (patlen bytes, any values) for searches with at most nerrors
 * differences. Returns a new record that the caller releases with free(), or NULL when
 * the arguments are outside the limits (pattern NULL, patlen not in 1 ... 32,
 * nerrors not in 0 ... 20, patlen < nerrors + 1) or the allocation fails. */
struct param_struct *quelp_compile(const char *pattern, int patlen, int nerrors);

/* Searches text[0 ... text_len - 1] with the record parampt, compiled from the M bytes
 * of pat (the same pattern, zero-terminated, so it holds no zero byte). Calls add_ends
 * once per match, in text order, and returns the list the last call gave back, its
 * pairs array resized to npairs + 1 entries (maxpairs is set to match; if that resize
 * fails the list is returned with its array unchanged). Reported pairs may overlap
 * when k >= 1. With gotoends each pair is stretched over the pattern bytes left
 * unmatched at either side; such bounds are not clamped and may lie outside the text.
 * Returns NULL when nothing matched, and also, without calling add_ends, when an
 * argument is outside the limits (a NULL pointer, text_len negative or above
 * INT_MAX - 512, M not the record's length, a zero byte among pat's first M bytes, a
 * record whose k or shift_1 is out of range) or the search's working memory cannot be
 * had.
 * Any number of candidate regions is handled. The text is read only at positions
 * 0 ... text_len - 1: where the automaton consumes the byte at text_len (a region of
 * odd length ending there) it takes a zero byte without reading it, so the text need
 * not be zero-terminated. The record is only read: one record may serve concurrent
 * searches if add_ends allows it. */
struct int_pair_list *exec_quelp(const char *pat, int M, const char *text, int text_len,
                                 boolean gotoends, const struct param_struct *parampt);

/* The backward search for one match end, as exec_quelp runs it: walks pattern patn
 * (zero-terminated) from position patend and text (zero-terminated) from position
 * textend leftwards with at most max_errs differences. Returns the leftmost text
 * position matched and writes the rightmost one through firstok (-1 and textend when
 * nothing matched); gotoends stretches both as exec_quelp does. Positions before 0, at
 * or after the text's terminating zero, or at or after the pattern's end never match
 * and are never read. Needs 0 <= max_errs <= 20 and -1 <= patend <= 31; otherwise,
 * or when its working memory cannot be had, it searches nothing, returns textend and
 * writes -1 through firstok (firstok may not be NULL). */
int find_start_pos(const char *patn, int patend, const char *text, int textend, int max_errs,
                   int *firstok, boolean gotoends);

/* The recursive core of the backward search, with every cell exposed: lastpatok (the
 * least pattern position matched anywhere within the limit), nerrors, firstok and
 * firstpatok are read and written; lastok is the leftmost position matched so far.
 * Plain recursion: its cost grows as 3 to the power of the error budget. Reads follow
 * find_start_pos's rules, and it needs the same limits on max_errs and patend; outside
 * them, or with a NULL pointer, it returns lastok and touches nothing. */
int find_start_pos_main(const char *patn, int patend, const char *text, int textend,
                        int *lastpatok, int lastok, int max_errs, int *nerrors, int *firstok,
                        int *firstpatok);

/* The first error level L in 0 ... D whose state word R[L] has an active position
 * beyond the unbroken run that starts at L; failing that, the first level whose
 * positions 0 ... L are all active; failing that, -1. Bit1 is the top bit 0x80000000
 * for the automaton's words. R holds D + 1 words. */
int count_errors(const unsigned *R, int D, unsigned Bit1);

/* The pattern position of the least significant zero bit of bits (the furthest active
 * position), 0 ... 31, or -1 when every bit is 1. */
int furthest_zero(unsigned bits);

/* Supplied by the program that links the matcher: appends the pair (start, end) to
 * matches, creating the list when matches is NULL, and returns the list to use from
 * then on. Its pairs array must come from malloc or realloc. */
struct int_pair_list *add_ends(int start, int end, struct int_pair_list *matches);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_QUELP_H */
