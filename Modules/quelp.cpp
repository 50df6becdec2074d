// The approximate matcher: compiling a pattern into its filter and automaton tables,
// the search over a text (filter, then automaton over the candidate regions), and the
// backward search that fixes each match's bounds. Written in C++ for its type checks
// only: no allocation but malloc/realloc/free, no exceptions, no run-time type data, no
// guarded statics, so a C program links libquelp.a with the C compiler alone.
// This file's external interface is the functions declared in Modules/quelp.h.
#include "Modules/quelp.h"

#include <limits.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#include <utility> // integer sequences only: templates, nothing from the run-time

extern "C" {
int INT_BYTES = 4;
}

namespace {

constexpr int max_pattern = 32;         // one state word
constexpr int max_errors = 20;          // 21 state words per array
constexpr int candidate_slots = 2048;   // regions held before they are verified
constexpr int max_text = INT_MAX - 512; // positions computed past the text's end still fit
constexpr uint32_t top_bit = 0x80000000u;
constexpr uint32_t all_inactive = 0xFFFFFFFFu;

// Table builder behind quelp_compile; the arguments are within the limits.
void prep(const unsigned char *pattern, int M, int D, param_struct *rec)
{
    const int m = M / (D + 1);
    const int r = M - m * (D + 1);
    const auto block_end = [M, m](int b) { return M - 1 - b * m; };

    rec->NErrors = static_cast<int8_t>(D);

    // A byte skips by its least distance to the end of a block holding it.
    for (int c = 0; c < 256; ++c)
        rec->SHIFT[c] = c == 0 ? 0 : static_cast<uint8_t>(m);
    for (int i = M - 1; i >= r; --i) {
        const int distance = (M - 1 - i) % m;
        if (distance < rec->SHIFT[pattern[i]])
            rec->SHIFT[pattern[i]] = static_cast<uint8_t>(distance);
    }

    // After a probe the filter may move on by the least j at which some block's byte
    // j before its end equals some block's last byte.
    rec->shift_1 = m;
    for (int j = 1; j < m && rec->shift_1 == m; ++j)
        for (int b = 0; b <= D && rec->shift_1 == m; ++b)
            for (int b2 = 0; b2 <= D; ++b2)
                if (pattern[block_end(b) - j] == pattern[block_end(b2)]) {
                    rec->shift_1 = j;
                    break;
                }

    // The block's last byte weighs 16, the one before 4, the one before that 1.
    memset(rec->MEMBER, 0, sizeof rec->MEMBER);
    const int b_size = m < 3 ? m : 3;
    for (int b = 0; b <= D; ++b) {
        int h = 0;
        for (int t = 0; t < b_size; ++t)
            h = 4 * h + pattern[block_end(b) - t];
        rec->MEMBER[h] = 1;
    }

    rec->endposition = top_bit >> (M - 1);
    for (int c = 0; c < 256; ++c)
        rec->Mask[c] = all_inactive;
    for (int j = 0; j < M; ++j)
        rec->Mask[pattern[j]] &= ~(top_bit >> j);
}

// ---------------------------------------------------------------------------------
// Backward search. From a match end it walks pattern and text leftwards; a matching
// byte pair is always taken, and at a mismatch the three alternatives are tried (text
// byte extra, substituted, pattern byte missing), each spending one error. The first
// matched byte pair of a path resets its error count to the pattern bytes after it. The
// best alternative has the fewest errors, then the smaller result, then the smaller
// first match; on a full tie the earlier one stays. lastpatok, the least pattern
// position matched anywhere within the limit, is shared by every alternative.

struct back_context {
    const unsigned char *pat;
    int plen;                  // pattern positions at or after plen never match
    const unsigned char *text;
    int text_len;              // text positions before 0 or from text_len on never match
    int max_errs;
    int *lastpatok;
};

inline bool bytes_match(const back_context &c, int patend, int textend)
{
    return patend >= 0 && patend < c.plen && textend >= 0 && textend < c.text_len &&
           c.text[textend] == c.pat[patend];
}

inline void note_pattern_position(const back_context &c, int patend)
{
    if (patend < *c.lastpatok)
        *c.lastpatok = patend;
}

// The alternatives at a mismatch, in the order tried: (pattern, text) steps for a text
// byte extra, a byte substituted, a pattern byte missing.
constexpr int moves[3][2] = {{0, 1}, {1, 1}, {1, 0}};

struct back_outcome {
    int result;
    int errors;
    int firstok;
    int firstpatok;
};

// Whether alternative a beats the best so far: fewer errors, then a smaller result,
// then a smaller first match.
inline bool better(const back_outcome &a, const back_outcome &best)
{
    return a.errors < best.errors ||
           (a.errors == best.errors &&
            (a.result < best.result || (a.result == best.result && a.firstok < best.firstok)));
}

// The recursion exactly as described above, with every cell exposed.
int back_plain(const back_context &c, int patend, int textend, int lastok, int *nerrors,
               int *firstok, int *firstpatok)
{
    if (patend == -1 || *nerrors > c.max_errs)
        return lastok;
    if (bytes_match(c, patend, textend)) {
        if (textend > *firstok) {
            *firstok = textend;
            *firstpatok = patend;
            *nerrors = c.plen - patend - 1;
        }
        note_pattern_position(c, patend);
        return back_plain(c, patend - 1, textend - 1, textend, nerrors, firstok, firstpatok);
    }
    back_outcome best{};
    for (int a = 0; a < 3; ++a) {
        back_outcome alt{0, *nerrors + 1, *firstok, *firstpatok};
        alt.result = back_plain(c, patend - moves[a][0], textend - moves[a][1], lastok,
                                &alt.errors, &alt.firstok, &alt.firstpatok);
        if (a == 0 || better(alt, best))
            best = alt;
    }
    *nerrors = best.errors;
    *firstok = best.firstok;
    *firstpatok = best.firstpatok;
    return best.result;
}

// The same search from the start exec_quelp and find_start_pos use (no match yet,
// nerrors 0, lastok = the start position), remembered per state so that it costs
// polynomial rather than exponential time in the error budget. Two kinds of state:
// "open" before the path's first matched byte (firstok, firstpatok and lastok are
// still the start values) and "tail" after it (firstok and firstpatok are fixed, and
// lastok only passes through unless a later byte matches, always left of it). Either
// state's outcome depends only on (patend, textend, nerrors), so the remembered
// outcome equals the recomputed one, and lastpatok already holds what the subtree
// would note again.
struct memo_entry {
    uint32_t stamp;     // equals the run's stamp when this entry is filled
    int8_t result_off;  // origin - result, or pass_through
    int8_t errors;
    int8_t firstok_off; // origin - firstok, or -1 for none
    int8_t firstpatok;
};

constexpr int pass_through = -1; // tail result: nothing more matched

struct back_memo {
    memo_entry *table = nullptr;
    int levels = 0;        // nerrors 0 ... max_errs
    int pattern_slots = 0; // patend 0 ... pattern_slots - 1
    int open_span = 0, tail_span = 0; // origin - textend ranges
    uint32_t stamp = 0;

    // Room for every state reachable with this error limit from patend below
    // pattern_slots: before the first match each text step costs an error; after it,
    // at most max_errs more errors and one step per pattern byte.
    bool init(int max_errs, int slots)
    {
        levels = max_errs + 1;
        pattern_slots = slots < 1 ? 1 : slots > max_pattern ? max_pattern : slots;
        open_span = max_errs + 1;
        tail_span = 2 * max_errs + pattern_slots + 3;
        const size_t bytes = static_cast<size_t>(open_span + tail_span) * pattern_slots *
                             levels * sizeof(memo_entry);
        table = static_cast<memo_entry *>(malloc(bytes));
        if (table)
            memset(table, 0, bytes); // stamp 0: no entry filled yet
        return table != nullptr;
    }
    void release() { free(table); table = nullptr; }

    // The entry of a state, or null when it lies outside the table (then the state
    // is simply computed again, with the same outcome).
    memo_entry *at(bool tail, int offset, int patend, int nerrors) const
    {
        const int span = tail ? tail_span : open_span;
        if (offset < 0 || offset >= span || patend < 0 || patend >= pattern_slots ||
            nerrors < 0 || nerrors >= levels)
            return nullptr;
        const int base = tail ? open_span : 0;
        return &table[(static_cast<size_t>(base + offset) * pattern_slots + patend) * levels +
                      nerrors];
    }
};


struct back_run {
    back_context c;
    back_memo *memo;
    int origin; // the start position: lastok before the first match

    back_outcome tail(int patend, int textend, int nerrors);
    back_outcome open(int patend, int textend, int nerrors);
};

back_outcome back_run::tail(int patend, int textend, int nerrors)
{
    if (patend == -1 || nerrors > c.max_errs)
        return {pass_through, nerrors, 0, 0};
    memo_entry *e = memo->at(true, origin - textend, patend, nerrors);
    if (e && e->stamp == memo->stamp)
        return {e->result_off == pass_through ? pass_through : origin - e->result_off,
                e->errors, 0, 0};
    back_outcome out;
    if (bytes_match(c, patend, textend)) {
        note_pattern_position(c, patend);
        out = tail(patend - 1, textend - 1, nerrors);
        if (out.result == pass_through)
            out.result = textend;
    } else {
        for (int a = 0; a < 3; ++a) {
            back_outcome alt = tail(patend - moves[a][0], textend - moves[a][1], nerrors + 1);
            // A result passed through is the caller's lastok, which lies right of any
            // position matched further on.
            if (alt.result == pass_through)
                alt.result = INT_MAX;
            if (a == 0 || better(alt, out))
                out = alt;
        }
        if (out.result == INT_MAX)
            out.result = pass_through;
    }
    if (e) {
        e->stamp = memo->stamp;
        e->result_off = static_cast<int8_t>(out.result == pass_through ? pass_through
                                                                       : origin - out.result);
        e->errors = static_cast<int8_t>(out.errors);
    }
    return out;
}

back_outcome back_run::open(int patend, int textend, int nerrors)
{
    if (patend == -1 || nerrors > c.max_errs)
        return {origin, nerrors, -1, -1};
    memo_entry *e = memo->at(false, origin - textend, patend, nerrors);
    if (e && e->stamp == memo->stamp)
        return {origin - e->result_off, e->errors,
                e->firstok_off < 0 ? -1 : origin - e->firstok_off, e->firstpatok};
    back_outcome out;
    if (bytes_match(c, patend, textend)) {
        note_pattern_position(c, patend);
        const back_outcome rest = tail(patend - 1, textend - 1, c.plen - patend - 1);
        out = {rest.result == pass_through ? textend : rest.result, rest.errors, textend, patend};
    } else {
        for (int a = 0; a < 3; ++a) {
            const back_outcome alt =
                open(patend - moves[a][0], textend - moves[a][1], nerrors + 1);
            if (a == 0 || better(alt, out))
                out = alt;
        }
    }
    if (e) {
        e->stamp = memo->stamp;
        e->result_off = static_cast<int8_t>(origin - out.result);
        e->errors = static_cast<int8_t>(out.errors);
        e->firstok_off = static_cast<int8_t>(out.firstok < 0 ? -1 : origin - out.firstok);
        e->firstpatok = static_cast<int8_t>(out.firstpatok);
    }
    return out;
}

// One backward search from (patend, textend) with nothing matched yet. Returns the
// start and writes the end, firstpatok and lastpatok (which the caller initialises).
int back_search(const back_context &c, back_memo &memo, int patend, int textend,
                int *firstok, int *firstpatok)
{
    ++memo.stamp;
    back_run run{c, &memo, textend};
    const back_outcome out = run.open(patend, textend, 0);
    *firstok = out.firstok;
    *firstpatok = out.firstpatok;
    return out.result;
}

// ---------------------------------------------------------------------------------
// Search.

struct region {
    int start;
    int end;
};

struct search_state {
    const unsigned char *pat;
    int M;
    const unsigned char *text;
    int text_len;
    int k;
    boolean gotoends;
    const param_struct *rec;
    int furthest = -1;           // never lowered during the search
    int_pair_list *matches = nullptr;
    back_memo memo;
    bool failed = false;         // the backward search's memory could not be had
};

// One automaton step over byte x's mask, for K + 1 levels: new[0] advances on a
// matching byte; a higher level also takes the lower level's old state (extra text
// byte) and its old and new states shifted (substituted and missing pattern byte).
template <int K>
inline void step(const uint32_t *old, uint32_t *now, uint32_t X)
{
    now[0] = (old[0] >> 1) | X;
    for (int L = 0; L < K; ++L)
        now[L + 1] = ((old[L + 1] >> 1) | X) & old[L] & ((old[L] & now[L]) >> 1);
}

// A match ends near position i - 1, which S has just consumed.
void report(search_state &st, const uint32_t *S, int i)
{
    const int n = count_errors(S, st.k, top_bit);
    const int f = furthest_zero(S[st.k]);
    if (f > st.furthest)
        st.furthest = f;
    // Search up to k + 1 bytes further on, so that a fuller match ending a little
    // later is found.
    const int s = (i - 1) + (st.k - n);
    // The automaton's level k holds no active position beyond M - 1 + k, so no
    // backward search starts further into the pattern than that.
    if (!st.memo.table && !st.memo.init(st.k, st.M + st.k)) {
        st.failed = true;
        return;
    }
    int lastpatok = st.furthest, firstpatok = -1, end = -1;
    const back_context c{st.pat, st.M, st.text, st.text_len, st.k, &lastpatok};
    int start = back_search(c, st.memo, st.furthest, s, &end, &firstpatok);
    if (st.gotoends) {
        end = st.M - firstpatok + end - 1;
        start = start - lastpatok;
    }
    st.matches = add_ends(start, end, st.matches);
}

// The automaton over one region, with the error limit K fixed at compile time so that
// the state words stay in registers.
template <int K>
void verify_region(search_state &st, region reg)
{
    const int e = reg.end < st.text_len ? reg.end : st.text_len;
    int i = reg.start > 0 ? reg.start : 0;
    const uint32_t endposition = st.rec->endposition;
    const uint32_t *mask = st.rec->Mask;
    uint32_t R1[K + 1], R2[K + 1];
    R1[0] = R2[0] = all_inactive;
    for (int L = 1; L <= K; ++L)
        R1[L] = R2[L] = all_inactive >> L;
    // One byte from old into now, then the test; false when the search must stop.
    const auto consume = [&](const uint32_t *old, uint32_t *now, unsigned byte) {
        step<K>(old, now, mask[byte]);
        ++i;
        if ((now[K] & endposition) != 0)
            return true;
        report(st, now, i);
        for (int L = 0; L <= K; ++L)
            R1[L] = R2[L] = all_inactive;
        return !st.failed;
    };
    // Two bytes per round, the arrays swapping roles. A region of odd length also
    // consumes the byte at its end; at the text's end that is the zero byte a
    // zero-terminated text has there, supplied here without reading past the text.
    while (i < e) {
        if (!consume(R2, R1, st.text[i]))
            return;
        if (!consume(R1, R2, i < st.text_len ? st.text[i] : 0))
            return;
    }
}

using verify_function = void (*)(search_state &, region);

// verify_by_limit::table[k] is verify_region<k>, for k = 0 ... max_errors.
template <typename Limits>
struct verify_dispatch;
template <int... Ks>
struct verify_dispatch<std::integer_sequence<int, Ks...>> {
    static constexpr verify_function table[] = {&verify_region<Ks>...};
};
using verify_by_limit = verify_dispatch<std::make_integer_sequence<int, max_errors + 1>>;

void verify_regions(search_state &st, const region *regions, int count)
{
    const verify_function verify = verify_by_limit::table[st.k];
    for (int r = 0; r < count && !st.failed; ++r)
        verify(st, regions[r]);
}

// Filter: skip through the text and open or grow candidate regions around places where
// a block may end; the table is verified and emptied whenever it is full and a new
// region must begin, which gives the same results as one table of any size because
// regions are verified in text order and never change once the next one begins.
void filter_and_verify(search_state &st)
{
    const param_struct *rec = st.rec;
    const unsigned char *text = st.text;
    const int text_len = st.text_len;
    const int M = st.M, k = st.k;
    const int m = M / (k + 1);
    const int b = m < 3 ? m : 3;
    const int shift_1 = rec->shift_1;

    region candidates[candidate_slots];
    int cdx = 0;
    candidates[0] = {0, 0};

    int p = 0;
    int skip = m - 1;
    for (;;) {
        p += skip;
        if (p >= text_len)
            break;
        const unsigned c = text[p];
        skip = rec->SHIFT[c];
        if (skip != 0)
            continue;
        unsigned h = c;
        for (int j = 1; j < b; ++j)
            h = 4 * h + text[p - j];
        if (rec->MEMBER[h]) {
            if (p - M - k - 10 > candidates[cdx].end) {
                if (cdx == candidate_slots - 1) {
                    verify_regions(st, candidates, candidate_slots);
                    if (st.failed)
                        return;
                    cdx = 0;
                } else {
                    ++cdx;
                }
                candidates[cdx].start = p - M - k - 2;
            }
            candidates[cdx].end = p + M + k;
        }
        skip = shift_1;
    }
    verify_regions(st, candidates, cdx + 1);
}

} // namespace

extern "C" {

struct param_struct *quelp_compile(const char *pattern, int patlen, int nerrors)
{
    if (!pattern || patlen < 1 || patlen > max_pattern || nerrors < 0 || nerrors > max_errors ||
        patlen < nerrors + 1)
        return nullptr;
    auto *rec = static_cast<param_struct *>(malloc(sizeof(param_struct)));
    if (!rec)
        return nullptr;
    prep(reinterpret_cast<const unsigned char *>(pattern), patlen, nerrors, rec);
    return rec;
}

struct int_pair_list *exec_quelp(const char *pat, int M, const char *text, int text_len,
                                 boolean gotoends, const struct param_struct *parampt)
{
    if (!pat || !text || !parampt || text_len < 0 || text_len > max_text)
        return nullptr;
    const int k = parampt->NErrors;
    if (k < 0 || k > max_errors || M < k + 1 || M > max_pattern ||
        parampt->endposition != top_bit >> (M - 1) || parampt->shift_1 < 1 ||
        parampt->shift_1 > max_pattern || memchr(pat, 0, M) != nullptr)
        return nullptr;
    if (text_len == 0)
        return nullptr;

    search_state st;
    st.pat = reinterpret_cast<const unsigned char *>(pat);
    st.M = M;
    st.text = reinterpret_cast<const unsigned char *>(text);
    st.text_len = text_len;
    st.k = k;
    st.gotoends = gotoends;
    st.rec = parampt;
    filter_and_verify(st);
    st.memo.release();

    // The backward search's memory is had before the first report, so a failure
    // leaves nothing behind.
    if (st.failed || !st.matches)
        return nullptr;
    int_pair_list *list = st.matches;
    if (list->npairs >= 0) {
        const size_t slots = static_cast<size_t>(list->npairs) + 1;
        void *pairs = realloc(list->pairs, slots * sizeof(int_pair));
        // On failure the list keeps its old array, which still holds every pair.
        if (pairs) {
            list->pairs = static_cast<int_pair *>(pairs);
            list->maxpairs = slots <= INT_MAX ? static_cast<int>(slots) : INT_MAX;
        }
    }
    return list;
}

int find_start_pos_main(const char *patn, int patend, const char *text, int textend,
                        int *lastpatok, int lastok, int max_errs, int *nerrors, int *firstok,
                        int *firstpatok)
{
    if (!patn || !text || !lastpatok || !nerrors || !firstok || !firstpatok || max_errs < 0 ||
        max_errs > max_errors || patend < -1 || patend >= max_pattern || textend < -max_text)
        return lastok;
    const size_t plen = strlen(patn);
    const size_t tlen = textend < 0 ? 0 : strnlen(text, static_cast<size_t>(textend) + 1);
    const back_context c{reinterpret_cast<const unsigned char *>(patn),
                         plen > INT_MAX ? INT_MAX : static_cast<int>(plen),
                         reinterpret_cast<const unsigned char *>(text), static_cast<int>(tlen),
                         max_errs, lastpatok};
    return back_plain(c, patend, textend, lastok, nerrors, firstok, firstpatok);
}

int find_start_pos(const char *patn, int patend, const char *text, int textend, int max_errs,
                   int *firstok, boolean gotoends)
{
    if (!firstok)
        return textend;
    *firstok = -1;
    if (!patn || !text || max_errs < 0 || max_errs > max_errors || patend < -1 ||
        patend >= max_pattern || textend < -max_text)
        return textend;
    back_memo memo;
    if (!memo.init(max_errs, patend + 1))
        return textend;
    const size_t plen = strlen(patn);
    const size_t tlen = textend < 0 ? 0 : strnlen(text, static_cast<size_t>(textend) + 1);
    int lastpatok = patend, firstpatok = -1;
    const back_context c{reinterpret_cast<const unsigned char *>(patn),
                         plen > INT_MAX ? INT_MAX : static_cast<int>(plen),
                         reinterpret_cast<const unsigned char *>(text), static_cast<int>(tlen),
                         max_errs, &lastpatok};
    int result = back_search(c, memo, patend, textend, firstok, &firstpatok);
    memo.release();
    if (gotoends) {
        *firstok = c.plen - firstpatok + *firstok - 1;
        result = result - lastpatok;
    }
    return result;
}

int count_errors(const unsigned *R, int D, unsigned Bit1)
{
    if (!R)
        return -1;
    int noted = -1;
    unsigned T = Bit1;
    for (int L = 0; L <= D; ++L) {
        // Active positions, those below L dropped, then the unbroken run from L.
        uint32_t w = L < 32 ? static_cast<uint32_t>(~R[L]) << L : 0;
        while (w & Bit1)
            w <<= 1;
        if (w != 0)
            return L;
        if (noted < 0 && (R[L] & T) == 0)
            noted = L;
        T = (T >> 1) | Bit1;
    }
    return noted;
}

int furthest_zero(unsigned bits)
{
    // The word in groups of four bits from the least significant end: group g counted
    // from the top, t the place of the lowest zero inside the group.
    for (int g = 7; g >= 0; --g) {
        const unsigned group = (bits >> (4 * (7 - g))) & 0xFu;
        if (group == 0xFu)
            continue;
        int t = 3;
        for (unsigned low = group; low & 1u; low >>= 1)
            --t;
        return 4 * g + t;
    }
    return -1;
}

} // extern "C"
