// What every subject a compiled search matches must contain, for the list
// index's lookups (search_run): runs of single characters at the top level of
// an expression, read from its text the way TRE's parser reads it, and the
// runs of single-byte items of a translated pattern, from the engine. Only a
// reading that is certain yields runs: whatever this file does not follow
// exactly (a "(?" extension, an escape it does not know, a bracket
// expression with collating elements or a '[' of its own) gives none at all,
// which only costs the index a row it has to search every time.
#include "runtime/runtime_internal.h"

#include "engine/match_internal.h"

#include <cstring>

namespace runtime {
namespace {

unsigned char fold(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool is_ascii_alnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A bracket expression from just after its '[': the position after its
// closing ']', or null when the reading is not certain. TRE reads the items
// in this order: a ']' other than the first item closes; "x-y" with y not
// ']' is a range; "[:name:]" a class; "[." and "[=" are refused; anything
// else one character. A '[' anywhere but in a class name is left alone here.
// A character outside ASCII never reads as ']', '[' or '-', so reading bytes
// finds the same end as reading the characters they encode.
const char *skip_bracket(const char *p)
{
    if (*p == '^')
        p++;
    const char *first = p;
    for (;;) {
        const char c = *p;
        if (c == '\0')
            return nullptr;
        if (c == ']' && p > first)
            return p + 1;
        if (p[1] == '-' && p[2] != ']' && p[2] != '\0') {
            if (c == '[' || p[2] == '[')
                return nullptr;
            p += 3;
            continue;
        }
        if (c == '[') {
            if (p[1] != ':')
                return nullptr;
            const char *name_end = p + 2;
            while (*name_end >= 'a' && *name_end <= 'z')
                name_end++;
            if (name_end == p + 2 || name_end[0] != ':' || name_end[1] != ']')
                return nullptr;
            p = name_end + 2;
            continue;
        }
        p++;
    }
}

// A group from just after its '(': the position after the ')' that closes
// it, or null when the reading is not certain. Inside, an escape takes the
// character after it, a bracket expression is read whole (a parenthesis in
// it is a member) and groups nest.
const char *skip_group(const char *p)
{
    unsigned depth = 1;
    while (*p) {
        const char c = *p;
        if (c == '\\') {
            if (p[1] == '\0' || p[1] == 'Q')  // \Q quotes up to \E, parentheses too
                return nullptr;
            p += 2;
        } else if (c == '[') {
            p = skip_bracket(p + 1);
            if (!p)
                return nullptr;
        } else if (c == '(') {
            if (p[1] == '?')
                return nullptr;
            depth++;
            p++;
        } else if (c == ')') {
            p++;
            if (--depth == 0)
                return p;
        } else {
            p++;
        }
    }
    return nullptr;
}

// The postfix operators at p ('*', '+', '?' and plain bounds, as the guard
// in front of TRE lets through): the position after them, with `any` set
// when there was one; null for a bound that does not read.
const char *skip_postfix(const char *p, bool &any)
{
    any = false;
    for (;;) {
        if (*p == '*' || *p == '+' || *p == '?') {
            p++;
        } else if (*p == '{') {
            const char *q = p + 1;
            while (*q >= '0' && *q <= '9')
                q++;
            if (*q == ',') {
                q++;
                while (*q >= '0' && *q <= '9')
                    q++;
            }
            if (*q != '}')
                return nullptr;
            p = q + 1;
        } else {
            return p;
        }
        any = true;
    }
}

// The single character an escape stands for, for the escapes TRE reads as
// one: \t \n \r \f \a \e, and a punctuation character or blank standing for
// itself (0 for the classes \w \W \s \S \d \D: any character). False for
// assertions (\b \B \< \>) and for escapes this reading does not follow
// (hexadecimal \x, back-references, \Q, other letters, bytes outside ASCII);
// `stops` tells which.
bool escape_character(unsigned char e, unsigned char &value, bool &stops)
{
    stops = false;
    switch (e) {
    case 't': value = '\t'; return true;
    case 'n': value = '\n'; return true;
    case 'r': value = '\r'; return true;
    case 'f': value = '\f'; return true;
    case 'a': value = '\a'; return true;
    case 'e': value = '\033'; return true;
    case 'w': case 'W': case 's': case 'S': case 'd': case 'D': value = 0; return true;
    case 'b': case 'B': case '<': case '>': return false;
    default:
        if (e >= 0x80 || is_ascii_alnum(e)) {
            stops = true;
            return false;
        }
        value = e;
        return true;
    }
}

} // namespace

std::vector<search_run> expression_runs(const char *pattern)
{
    std::vector<search_run> runs;
    search_run current;
    auto end_run = [&] {
        if (!current.bytes.empty())
            runs.push_back(std::move(current));
        current = search_run{};
    };
    for (const char *p = pattern; *p;) {
        const auto c = static_cast<unsigned char>(*p);
        bool single = false;      // one character, which `value` gives (0: any)
        unsigned char value = 0;
        const char *next = p + 1;
        if (c == '|') {
            return {};  // an alternative at the top level: nothing is certain
        } else if (c == '(') {
            if (p[1] == '?')
                return {};
            next = skip_group(p + 1);
        } else if (c == '[') {
            next = skip_bracket(p + 1);
            single = true;
        } else if (c == '.') {
            single = true;
        } else if (c == '^' || c == '$') {
            // Assertions; "^" first of all anchors the first run.
        } else if (c == '\\') {
            bool stops;
            single = escape_character(static_cast<unsigned char>(p[1]), value, stops);
            if (stops || p[1] == '\0')
                return {};
            next = p + 2;
        } else if (c == '*' || c == '+' || c == '?' || c == '{') {
            next = p;  // an empty item, which these repeat
        } else if (c >= 0x80) {
            while (static_cast<unsigned char>(*next) >= 0x80)
                next++;
        } else {
            single = true;
            value = fold(c);
        }
        if (!next)
            return {};
        bool repeated;
        const char *after = skip_postfix(next, repeated);
        if (!after)
            return {};
        if (c == '^' && p == pattern && !repeated) {
            current.anchored = true;
        } else if (single && !repeated) {
            current.bytes.push_back(static_cast<char>(value));
        } else {
            end_run();
        }
        p = after;
    }
    end_run();
    return runs;
}

std::vector<search_run> translation_runs(const unsigned char *code)
{
    std::vector<search_run> runs;
    const std::vector<std::vector<engine::fixed_byte>> fixed = engine::fixed_runs(code);
    for (size_t i = 0; i < fixed.size(); i++) {
        search_run run;
        run.anchored = i == 0;
        for (const engine::fixed_byte &b : fixed[i]) {
            // A byte outside ASCII, and a folded one that tolower() may have
            // made from an ASCII letter in some locale, stand for any byte.
            const bool known = b.kind != engine::fixed_byte::any && b.byte < 0x80;
            run.bytes.push_back(static_cast<char>(known ? fold(b.byte) : 0));
        }
        if (!run.bytes.empty())
            runs.push_back(std::move(run));
    }
    return runs;
}

} // namespace runtime
