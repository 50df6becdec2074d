// The text search in both of its variants: the launcher's runtime_search and
// the script module's search. They share one core (argument check, working
// copy, the glob and both regular-expression kinds, the log line, allocation
// discipline) and differ only in the pattern kind's translate-and-release step
// and in owning separate static state. Every block a call allocates is held by
// an owner that frees it on every return path. Tested by tests/runtime_test.cpp.
#include "runtime/runtime.h"

#include "engine/pattern.h"
#include "kit/kit.h"

// TRE's own interface only: glibc's <regex.h> declares the same type names
// with another layout, so the two must never meet in this unit.
#include <tre/tre.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <memory>
#include <syslog.h>
#include <wchar.h>

namespace {

// Both regular-expression kinds compile with these flags and no others.
constexpr int regex_flags = REG_EXTENDED | REG_ICASE | REG_NEWLINE | REG_NOSUB;
static_assert(regex_flags == 15, "the expression kinds compile with flags 15");
static_assert(FNM_CASEFOLD == 16, "the glob kind folds case with flag 16 alone");
static_assert(sizeof(wchar_t) == 4, "wide expressions are 32-bit characters");

constexpr size_t match_records = 32;

// One variant's static state. Nothing in it has meaning between calls: the
// expression is compiled and freed within one call, and the match records are
// handed to the executor and never read (sub-match reporting is off).
struct search_slot {
    regex_t preg;                       // compiled expression of the current call
    regmatch_t pmatch[match_records];   // the executor's match records
};

search_slot runtime_slot;  // runtime_search
search_slot module_slot;   // search

// Owner of a block from the kit's tracked allocator.
struct tracked_release {
    void operator()(void *block) const { mem_free(block); }
};
template <class T>
using tracked_ptr = std::unique_ptr<T, tracked_release>;

// Owner of a translated pattern from patran_new, which allocates with malloc.
struct malloc_release {
    void operator()(unsigned char *block) const { free(block); }
};

// Frees a successfully compiled expression when the call leaves its scope.
class compiled_expression {
public:
    explicit compiled_expression(regex_t &preg) : preg_(preg) {}
    compiled_expression(const compiled_expression &) = delete;
    compiled_expression &operator=(const compiled_expression &) = delete;
    ~compiled_expression() { tre_regfree(&preg_); }

private:
    regex_t &preg_;
};

// The engine takes lengths as int; a text longer than INT_MAX bytes is seen
// up to INT_MAX bytes rather than with a wrapped, negative length.
int engine_length(size_t length)
{
    return length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

// Length of the UTF-8 sequence that starts at `text`, or 0 when none does:
// a stray continuation byte, a lead byte that no sequence uses, an overlong
// form, a surrogate, a value beyond U+10FFFF or a sequence cut short (by the
// zero byte too, which is never a continuation byte).
size_t utf8_sequence(const unsigned char *text, char32_t *value)
{
    unsigned char lead = text[0];
    if (lead < 0x80) {
        *value = lead;
        return 1;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    char32_t code;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;   // overlong below U+0800
        else if (lead == 0xED)
            high = 0x9F;  // surrogates U+D800 to U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;   // overlong below U+10000
        else if (lead == 0xF4)
            high = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; i++) {
        unsigned char byte = text[i];
        if (i == 1 ? (byte < low || byte > high) : (byte < 0x80 || byte > 0xBF))
            return 0;
        code = (code << 6) | (byte & 0x3F);
    }
    *value = code;
    return length;
}

// Decodes 8-bit text as UTF-8 into a new tracked wide string ended by a zero
// character. A byte that does not start a valid sequence becomes one wide
// character of its own value and decoding goes on at the next byte, so every
// text decodes and nothing is read beyond its zero byte. Null when memory is
// exhausted.
tracked_ptr<wchar_t> decode_utf8(const char *text)
{
    size_t length = strlen(text);
    if (length >= SIZE_MAX / sizeof(wchar_t))
        return nullptr;
    // A byte never yields more than one wide character.
    tracked_ptr<wchar_t> wide(static_cast<wchar_t *>(mem_alloc((length + 1) * sizeof(wchar_t))));
    if (!wide)
        return wide;
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    wchar_t *out = wide.get();
    while (*in) {
        char32_t value;
        size_t used = utf8_sequence(in, &value);
        if (used == 0) {
            value = *in;
            used = 1;
        }
        *out++ = static_cast<wchar_t>(value);
        in += used;
    }
    *out = L'\0';
    return wide;
}

int log_compile_failure(const char *pattern)
{
    system_log(LOG_ERR, "Can't compile regular expression '%s'", pattern);
    return 1;
}

// TRE 0.8.0 never returns from compiling an expression in which a ')' outside
// every group follows an escaped backslash, as in "\\)": it takes the ')' for
// the end of a group, makes an empty item without moving on and reads the same
// ')' again, allocating each time until memory runs out. Such an expression is
// refused as one that does not compile. The check is on the text alone: any
// ')' after an even run of backslashes counts, so the rare expressions where
// that ')' closes a group or stands in a bracket expression ("(a|\\)",
// "[\\)]") are refused too. After an odd run the ')' is escaped and harmless.
// Decoding to wide characters keeps every ASCII byte and makes no other byte
// ASCII, so the same check serves both expression kinds.
bool expression_hangs_tre(const char *pattern)
{
    for (const char *p = strchr(pattern, ')'); p; p = strchr(p + 1, ')')) {
        size_t backslashes = 0;
        while (p - backslashes > pattern && p[-1 - static_cast<ptrdiff_t>(backslashes)] == '\\')
            backslashes++;
        if (backslashes > 0 && backslashes % 2 == 0)
            return true;
    }
    return false;
}

// TRE writes a bounded repetition x{m,n} out as n copies of x, so nested
// bounds multiply: "((a{255}){255}){255}" asks for sixteen million copies,
// many gigabytes, and ends the process when memory runs out. Its executor
// then keeps per-position state on the call stack, so an expression of some
// 170,000 character positions (a folded letter counts twice) already
// overflows an 8 MiB stack. The size of the written-out expression is
// therefore estimated from above, in positions: 2 per character or '.', 4 per
// escape, 2 per character of a bracket expression plus 4, each operand times
// the largest count of its bound. An expression above this limit, a fifth of
// the overflow, is refused as one that does not compile; address patterns
// stay far below it ("^([0-9]{1,3}[.]){3}[0-9]{1,3}$" is 138).
constexpr double max_expanded_positions = 32768;
// Groups nested deeper than this are refused too, which bounds the recursion
// below.
constexpr int max_group_depth = 1000;

// A bound is plain when it is "{m}", "{m,}" or "{m,n}". Anything else after a
// '{' is either invalid or TRE's approximate-matching parameters ("{~1}",
// "{+2#1}"), and TRE 0.8.0 dereferences a null pointer when it copies an
// operand that carries such parameters ("a{~}{2}", "(a{+}){1,2}"). Such
// expressions are refused as not compiling, the approximate-matching syntax
// with them: it is no part of the extended expressions searched here.
//
// For a plain bound at `p`, moves `p` past it and returns how many copies of
// its operand TRE writes out (the largest count, or the smallest plus one when
// there is no largest; at least 1); otherwise returns -1.
double plain_bound_copies(const char *&p)
{
    const char *q = p + 1;
    double low = 0, high = -1;
    while (*q >= '0' && *q <= '9')
        low = std::min(low * 10 + (*q++ - '0'), max_expanded_positions + 1);
    if (*q == ',') {
        ++q;
        if (*q >= '0' && *q <= '9') {
            high = 0;
            while (*q >= '0' && *q <= '9')
                high = std::min(high * 10 + (*q++ - '0'), max_expanded_positions + 1);
        }
    } else {
        high = low;
    }
    if (*q != '}')
        return -1;
    p = q + 1;
    return std::max(1.0, high < 0 ? low + 1 : high);
}

// Positions that the sequence at `p` writes out to, up to the ')' that closes
// its group (left in place) or the end of the text. The reading is lexical,
// for sizing only: TRE itself decides what the expression means and whether
// it is valid.
double expanded_positions(const char *&p, int depth)
{
    constexpr double refused = max_expanded_positions + 1;
    if (depth > max_group_depth)
        return refused;
    double positions = 0;
    // Outside every group a ')' stands for itself.
    while (*p && !(*p == ')' && depth > 0)) {
        double atom = 2;
        if (*p == '(') {
            ++p;
            atom = std::max(1.0, expanded_positions(p, depth + 1));
            if (*p == ')')
                ++p;
        } else if (*p == '[') {
            // A bracket expression counts by its length. A ']' right after
            // "[" or "[^" is a member; "[:", "[=" and "[." open a name closed
            // by ":]", "=]" or ".]".
            const char *open = p++;
            if (*p == '^')
                ++p;
            if (*p == ']')
                ++p;
            while (*p && *p != ']') {
                if (*p == '[' && (p[1] == ':' || p[1] == '=' || p[1] == '.')) {
                    const char close[3] = {p[1], ']', '\0'};
                    const char *end = strstr(p + 2, close);
                    p = end ? end + 2 : p + strlen(p);
                } else {
                    ++p;
                }
            }
            atom = 2.0 * static_cast<double>(p - open) + 4;
            if (*p == ']')
                ++p;
        } else if (*p == '\\' && p[1]) {
            atom = 4;
            p += 2;
        } else if (*p == '{') {
            // A bound with nothing before it applies to an empty item.
            if (plain_bound_copies(p) < 0)
                return refused;
        } else {
            ++p;
        }
        // Postfix operators; only bounds copy their operand.
        while (*p == '*' || *p == '+' || *p == '?' || *p == '{') {
            if (*p != '{') {
                ++p;
                continue;
            }
            double copies = plain_bound_copies(p);
            if (copies < 0)
                return refused;
            atom = std::min(atom * copies, refused);
        }
        positions = std::min(positions + atom, refused);
    }
    return positions;
}

bool expression_too_large_for_tre(const char *pattern)
{
    const char *p = pattern;
    return expanded_positions(p, 0) > max_expanded_positions;
}

// Expressions handed to TRE only when it can compile them: neither of the two
// texts above.
bool tre_can_compile(const char *pattern)
{
    return !expression_hangs_tre(pattern) && !expression_too_large_for_tre(pattern);
}

// SEARCH_REGEX: compiled afresh, run unanchored on the subject as passed in.
int regex_search(search_slot &slot, const char *pattern, const char *subject)
{
    if (!tre_can_compile(pattern) || tre_regcomp(&slot.preg, pattern, regex_flags) != REG_OK)
        return log_compile_failure(pattern);
    compiled_expression compiled(slot.preg);
    return tre_regexec(&slot.preg, subject, match_records, slot.pmatch, 0) == REG_OK ? 0 : 1;
}

// SEARCH_WREGEX: both texts decoded to wide characters first. Memory for the
// decoding that cannot be had gives 1 without a log line: the expression
// itself was never tried.
int wide_regex_search(search_slot &slot, const char *pattern, const char *subject)
{
    if (!tre_can_compile(pattern))
        return log_compile_failure(pattern);
    tracked_ptr<wchar_t> wide_pattern = decode_utf8(pattern);
    if (!wide_pattern)
        return 1;
    tracked_ptr<wchar_t> wide_subject = decode_utf8(subject);
    if (!wide_subject)
        return 1;
    if (tre_regwcomp(&slot.preg, wide_pattern.get(), regex_flags) != REG_OK)
        return log_compile_failure(pattern);
    compiled_expression compiled(slot.preg);
    return tre_regwexec(&slot.preg, wide_subject.get(), match_records, slot.pmatch, 0) == REG_OK ? 0 : 1;
}

// The one step the variants do differently: translate the pattern in the
// pattern language, match it anchored at the subject's start, release what
// the translation took. 0 for a match, 1 otherwise.
using pattern_kind_fn = int (*)(const char *pattern, const char *subject);

// Launcher variant: a whole-pattern translation into a new block, then the
// engine's extra stack segments and the block are released.
int runtime_pattern_kind(const char *pattern, const char *subject)
{
    std::unique_ptr<unsigned char, malloc_release> code(patran_new(pattern));
    if (!code)
        return 1;
    int sptr = 0;
    int found = match(engine_length(strlen(subject)), subject, &sptr, code.get());
    match_release();
    return found == 1 ? 0 : 1;
}

// Module variant: the translation goes into a tracked buffer of four bytes
// per subject byte (capped at INT_MAX, the most the translator can be told),
// so a pattern whose translation needs more gives 1; an empty subject leaves
// no room at all. The engine's stacks are left as they are.
int module_pattern_kind(const char *pattern, const char *subject)
{
    size_t subject_length = strlen(subject);
    int psiz = subject_length > static_cast<size_t>(INT_MAX / 4) ? INT_MAX : static_cast<int>(subject_length * 4);
    tracked_ptr<unsigned char> smatch(static_cast<unsigned char *>(mem_alloc(static_cast<size_t>(psiz))));
    if (!smatch)
        return 1;
    int sptr = 0;
    if (patran(engine_length(strlen(pattern)), pattern, &sptr, smatch.get(), &psiz) != 1)
        return 1;
    sptr = 0;
    return match(engine_length(subject_length), subject, &sptr, smatch.get()) == 1 ? 0 : 1;
}

// The shared core. The working copy of the subject, with its trailing white
// space removed, is made for every kind but only the glob kind reads it; the
// others see the subject exactly as passed in.
//
// When the working copy cannot be allocated the answer is 1 for every code,
// the ones outside 0 to 3 included: a search that could not be carried out is
// never reported as a match, so an address verification under memory
// exhaustion counts the row as not matching instead of listing the address.
int search_with(search_slot &slot, pattern_kind_fn pattern_kind, int type, const char *pattern,
                const char *subject)
{
    if (!pattern || !subject)
        return 1;
    tracked_ptr<char> bcp(mem_strdup(subject));
    if (!bcp)
        return 1;
    strcrop(bcp.get());

    switch (type) {
    case SEARCH_GLOB:
        return fnmatch(pattern, bcp.get(), FNM_CASEFOLD) == 0 ? 0 : 1;
    case SEARCH_REGEX:
        return regex_search(slot, pattern, subject);
    case SEARCH_WREGEX:
        return wide_regex_search(slot, pattern, subject);
    case SEARCH_PATTERN:
        return pattern_kind(pattern, subject);
    default:
        return 0;  // no kind to match with: a code outside 0 to 3 answers 0
    }
}

} // namespace

int runtime_search(int type, const char *pattern, const char *subject)
{
    return search_with(runtime_slot, runtime_pattern_kind, type, pattern, subject);
}

int search(int p_type, const char *pattern, int /*_bsize*/, const char *buffer, int /*_size*/)
{
    return search_with(module_slot, module_pattern_kind, p_type, pattern, buffer);
}
