// The guard in front of TRE: expressions that TRE 0.8.0 would never return
// from, would read or write out past what memory holds, or would crash on are
// refused as not compiling, by a reading of the text alone.
#include "runtime/runtime_internal.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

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
// ("[[:digit:", "a[[:]]x:"). Such an expression is refused. The bracket
// expressions are read as TRE reads them: from a '[' outside them (a
// backslash there escapes the next character), a ']' after the first item
// closes, "x-y" with y not ']' is a range, "[:" starts a class name, any
// other character is one item (a backslash included).
bool class_name_runs_off_the_end(const char *pattern)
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
                if (colon[1] == '\0')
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

} // namespace

// Expressions handed to TRE only when it can compile them: none of the
// texts above.
bool tre_can_compile(const char *pattern)
{
    return !expression_hangs_tre(pattern) && !class_name_runs_off_the_end(pattern) &&
           !expression_too_large_for_tre(pattern);
}

} // namespace runtime
