// The guard in front of TRE: expressions that TRE 0.8.0 would never return
// from, would read or write out past what memory holds, or would crash on are
// refused as not compiling, by a reading of the text alone.
#include "runtime/runtime_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>

namespace runtime {
namespace {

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

// TRE reads "[:name:]" inside a bracket expression up to the first ':' after
// "[:" and then steps two characters on, taking the second for the ']'. When
// that ':' is the text's last character, the step lands past the end and
// TRE reads on through memory that is not the expression, never returning
// ("[[:digit:", "a[[:]]x:"). And it turns the name back into bytes for
// wctype() with wcsrtombs(), whose failure on a character outside ASCII it
// does not look at: it then writes a zero byte just before its buffer and
// looks up the class by whatever the rest of the buffer held, so such an
// expression compiles or not from one call to the next ("[[:digit\xb3:]N]").
// No class name holds such a character. Both kinds are refused. The bracket
// expressions are read as TRE reads them: from a '[' outside them (a
// backslash there escapes the next character), a ']' after the first item
// closes, "x-y" with y not ']' is a range, "[:" starts a class name, any
// other character is one item (a backslash included).
bool class_name_trips_tre(const char *pattern)
{
    for (const char *p = pattern; *p;) {
        if (*p == '\\') {
            p += p[1] ? 2 : 1;
            continue;
        }
        if (*p != '[') {
            p++;
            continue;
        }
        p++;
        if (*p == '^')
            p++;
        const char *first = p;
        for (;;) {
            if (*p == '\0')
                return false;  // no closing ']': TRE refuses it
            if (*p == ']' && p > first) {
                p++;
                break;
            }
            if (p[1] == '-' && p[2] != ']' && p[2] != '\0') {
                p += 3;
            } else if (p[0] == '[' && p[1] == ':') {
                const char *colon = strchr(p + 2, ':');
                if (!colon)
                    return false;  // no class name: TRE refuses it
                if (colon[1] == '\0' ||
                    std::any_of(p + 2, colon, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
                    return true;
                p = colon + 2;
            } else {
                p++;
            }
        }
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

// TRE also keeps, for each position, the positions that may follow it, so
// a chain of optional items costs the square of its length: "a?{126}{127}"
// stays under the limit above in positions, yet asked for 8 GB. The pairs of
// positions that may follow each other are estimated from above too, and an
// expression with more is refused the same way (at about 8 bytes a pair,
// this is 128 MiB).
constexpr double max_follow_pairs = 16.0 * 1024 * 1024;

// A bound is plain when it is "{m}", "{m,}" or "{m,n}". Anything else after a
// '{' is either invalid or TRE's approximate-matching parameters ("{~1}",
// "{+2#1}"), and TRE 0.8.0 dereferences a null pointer when it copies an
// operand that carries such parameters ("a{~}{2}", "(a{+}){1,2}"). Such
// expressions are refused as not compiling, the approximate-matching syntax
// with them: it is no part of the extended expressions searched here.
struct plain_bound {
    double copies;    // how many copies of its operand TRE writes out, at least 1
    double required;  // how many of them the bound requires
    bool open;        // no largest count: the last copy repeats
};

// TRE refuses a count above 255 (RE_DUP_MAX), but reads the digits into an
// int without looking for overflow: "a{4294967297}" compiles as "a{1}", and
// "x{0000000000100004000000100000,126}" gets a smallest count of about
// -1.3 billion and asks for as many copies, until memory runs out. A bound
// whose counts TRE would refuse is refused here, before TRE reads it.
constexpr double tre_dup_max = 255;

// For a plain bound at `p`, moves `p` past it and returns it (the copies:
// the largest count, or the smallest plus one when there is no largest);
// otherwise (and for counts above tre_dup_max) nullopt.
std::optional<plain_bound> plain_bound_at(const char *&p)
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
    if (*q != '}' || low > tre_dup_max || high > tre_dup_max)
        return std::nullopt;
    p = q + 1;
    return plain_bound{std::max(1.0, high < 0 ? low + 1 : high), low, high < 0};
}

// The size of an expression written out, from above: its positions, how
// many of them may come first and last, the pairs of positions that may
// follow each other, and whether it may match the empty text.
struct expression_size {
    double positions = 0;
    double first = 0;
    double last = 0;
    double pairs = 0;
    bool nullable = true;
};

constexpr double size_cap = 1e30;  // far past both limits, and no infinity to multiply by 0

// `a` followed by `b`.
expression_size followed_by(const expression_size &a, const expression_size &b)
{
    expression_size both;
    both.positions = std::min(a.positions + b.positions, size_cap);
    both.first = std::min(a.first + (a.nullable ? b.first : 0), size_cap);
    both.last = std::min(b.last + (b.nullable ? a.last : 0), size_cap);
    both.pairs = std::min(a.pairs + b.pairs + a.last * b.first, size_cap);
    both.nullable = a.nullable && b.nullable;
    return both;
}

// `x` repeated: each copy may follow the one before it.
expression_size repeated(expression_size x)
{
    x.pairs = std::min(x.pairs + x.last * x.first, size_cap);
    return x;
}

// `x` under a plain bound: its copies one after the other, those past the
// required ones optional, the last one repeating when the bound has no end.
expression_size bounded(const expression_size &x, const plain_bound &bound)
{
    expression_size optional = x;
    optional.nullable = true;
    expression_size all;
    for (double copy = 0; copy < bound.copies; copy++) {
        all = followed_by(all, copy < bound.required ? x : optional);
        if (all.positions > max_expanded_positions || all.pairs > max_follow_pairs)
            break;  // refused already: no need to count on
    }
    return bound.open ? repeated(all) : all;
}

// The size of the sequence at `p`, up to the ')' that closes its group (left
// in place) or the end of the text. The reading is lexical, for sizing only:
// TRE itself decides what the expression means and whether it is valid. An
// alternation is counted as if its branches followed each other, which only
// counts more.
std::optional<expression_size> sequence_size(const char *&p, int depth)
{
    if (depth > max_group_depth)
        return std::nullopt;
    expression_size sequence;
    // Outside every group a ')' stands for itself.
    while (*p && !(*p == ')' && depth > 0)) {
        double weight = 2;
        expression_size atom;
        bool group = false;
        if (*p == '(') {
            ++p;
            std::optional<expression_size> inner = sequence_size(p, depth + 1);
            if (!inner)
                return std::nullopt;
            atom = *inner;
            group = true;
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
            weight = 2.0 * static_cast<double>(p - open) + 4;
            if (*p == ']')
                ++p;
        } else if (*p == '\\' && p[1]) {
            weight = 4;
            p += 2;
        } else if (*p == '{') {
            // A bound with nothing before it applies to an empty item.
            if (!plain_bound_at(p))
                return std::nullopt;
        } else {
            ++p;
        }
        if (!group) {
            // One item: its positions (a folded letter counts twice), each
            // of which may come first and last.
            atom.positions = weight;
            atom.first = atom.last = weight;
            atom.nullable = false;
        } else if (atom.positions < 1) {
            atom.positions = 1;  // an empty group still takes a position
        }
        // Postfix operators; only bounds copy their operand.
        while (*p == '*' || *p == '+' || *p == '?' || *p == '{') {
            if (*p == '{') {
                std::optional<plain_bound> bound = plain_bound_at(p);
                if (!bound)
                    return std::nullopt;
                atom = bounded(atom, *bound);
                continue;
            }
            if (*p != '?')
                atom = repeated(atom);
            if (*p != '+')
                atom.nullable = true;
            ++p;
        }
        sequence = followed_by(sequence, atom);
        if (sequence.positions > max_expanded_positions || sequence.pairs > max_follow_pairs)
            return std::nullopt;
    }
    return sequence;
}

bool expression_too_large_for_tre(const char *pattern)
{
    const char *p = pattern;
    std::optional<expression_size> size = sequence_size(p, 0);
    return !size || size->positions > max_expanded_positions || size->pairs > max_follow_pairs;
}

} // namespace

// Expressions handed to TRE only when it can compile them: none of the
// texts above.
bool tre_can_compile(const char *pattern)
{
    return !expression_hangs_tre(pattern) && !class_name_trips_tre(pattern) &&
           !expression_too_large_for_tre(pattern);
}

} // namespace runtime
