// Tests of match(): pattern texts run through the translator against subjects,
// hand-made compiled patterns for what the translator never writes, deep
// backtracking across stack segments, and the -2 path.
#include "engine/format.h"
#include "engine/match_internal.h"
#include "engine/pattern.h"
#include "engine/stacks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define MATCH_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MATCH_TEST_SANITIZED 1
#endif
#endif

// Makes segment allocations fail on request (see the -2 test); forwards every
// other request to the C library's allocator. Not used under AddressSanitizer,
// which owns malloc itself.
#ifndef MATCH_TEST_SANITIZED
extern "C" void *__libc_malloc(size_t size);
static bool fail_segment_allocation = false;
extern "C" void *malloc(size_t size)
{
    if (fail_segment_allocation && size == sizeof(engine::segment))
        return nullptr;
    return __libc_malloc(size);
}
#endif

namespace {

struct free_deleter {
    void operator()(unsigned char *p) const { free(p); }
};
using compiled = std::unique_ptr<unsigned char, free_deleter>;

compiled translate(const std::string &text)
{
    compiled code(patran_new(text.c_str()));
    EXPECT_TRUE(code) << "pattern " << text << " does not translate: " << pat_status;
    return code;
}

struct outcome {
    int result;
    int end;  // the position after the call
    bool operator==(const outcome &) const = default;
};

std::ostream &operator<<(std::ostream &os, const outcome &o)
{
    return os << "{" << o.result << ", " << o.end << "}";
}

// Runs one match and checks what every call must leave: pat_status equal to
// the result, the position unchanged unless the result is 1, and both stacks
// at the heights they had before.
outcome run_match(const unsigned char *code, const std::string &subject, int start, int length)
{
    const engine::seg_stack a = engine::stack_a, b = engine::stack_b;
    int position = start;
    int result = match(length, subject.data(), &position, code);
    EXPECT_EQ(pat_status, result);
    if (result != 1) {
        EXPECT_EQ(position, start);
    }
    EXPECT_EQ(engine::stack_a.top, a.top);
    EXPECT_EQ(engine::stack_a.used, a.used);
    EXPECT_EQ(engine::stack_b.top, b.top);
    EXPECT_EQ(engine::stack_b.used, b.used);
    return {result, position};
}

outcome run_match(const unsigned char *code, const std::string &subject, int start = 0)
{
    return run_match(code, subject, start, static_cast<int>(subject.size()));
}

outcome run_text(const std::string &pattern, const std::string &subject, int start = 0)
{
    compiled code = translate(pattern);
    return code ? run_match(code.get(), subject, start) : outcome{-99, -99};
}

struct match_case {
    const char *pattern;
    const char *subject;
    int start;
    outcome expected;  // result, and the position after the call
};

void run_cases(const std::vector<match_case> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("pattern ") + c.pattern + " subject \"" + c.subject + "\" start " +
                     std::to_string(c.start));
        EXPECT_EQ(run_text(c.pattern, c.subject, c.start), c.expected);
    }
}

TEST(match, anchoring_and_positions)
{
    run_cases({
        {"\"b\"", "ab", 0, {0, 0}},
        {"\"b\"", "ab", 1, {1, 2}},
        {"\"a\"", "ab", 0, {1, 1}},  // need not reach the end
        {"\"a\" END", "ab", 0, {0, 0}},
        {"\"a\" END", "a", 0, {1, 1}},
        {"", "", 0, {1, 0}},
        {"", "abc", 2, {1, 2}},
        {"\"\"", "x", 0, {1, 0}},
        // Start positions outside the subject are clamped; a result other
        // than 1 leaves the position as it was passed.
        {"END", "ab", 5, {1, 2}},
        {"ANY", "ab", 5, {0, 5}},
        {"ANY", "ab", -3, {1, 1}},
        {"\"c\"", "ab", -3, {0, -3}},
    });
}

TEST(match, primitives)
{
    run_cases({
        {"ANY", "", 0, {0, 0}},
        {"ANY ANY", "xy", 0, {1, 2}},
        {"\"abc\"", "abd", 0, {0, 0}},
        {"\"ab\" \"cd\"", "abcd", 0, {1, 4}},
        {"<AbC>", "aBc", 0, {1, 3}},
        {"<abc>", "ab", 0, {0, 0}},
        {"\"a^Ab\"", "a\001b", 0, {1, 3}},
        {"\"\xC3\xA9x\"", "\xC3\xA9x", 0, {1, 3}},  // exact chunk: bytes of 128 and above
        {"\"\xC3\xA9x\"", "\xC3\xA8x", 0, {0, 0}},
        {"{abc}", "b", 0, {1, 1}},
        {"{abc}", "d", 0, {0, 0}},
        {"{}", "a", 0, {0, 0}},
        {"{^@z}", "z", 0, {1, 1}},
        {"+", "  \t x", 0, {1, 4}},
        {"\"a\" + \"b\"", "a \t b", 0, {1, 5}},
        {"+", "x", 0, {0, 0}},
        {"# U W L C", "5Aab1", 0, {1, 5}},
        {"#", "x", 0, {0, 0}},
        {"U", "a", 0, {0, 0}},
        {"W", "A", 0, {0, 0}},
        {"L", "1", 0, {0, 0}},
        {"C", "_", 0, {0, 0}},
        {"NL", "\n", 0, {0, 0}},  // no line source: never matches
        {"END", "", 0, {1, 0}},
    });
}

TEST(match, break_between_words)
{
    run_cases({
        {"\"a\" _ \"b\"", "a b", 0, {1, 3}},
        {"\"a\" _ \"b\"", "ab", 0, {0, 0}},
        {"\"a\" _", "a", 0, {1, 1}},        // at the end of the subject
        {"\"a\" _ \"-\"", "a-", 0, {1, 2}},  // between a letter and a punctuation mark
        {"_ \"a\"", "a", 0, {1, 1}},        // at offset 0
        {"_", "ab", 1, {0, 1}},             // from a later start the character before counts
        {"_", "-b", 1, {1, 1}},
        {"_", "a  b", 1, {1, 3}},
    });
}

TEST(match, alternatives_and_groups)
{
    run_cases({
        {"(\"a\" | \"ab\")", "abc", 0, {1, 1}},
        {"(\"a\" | \"ab\") \"c\"", "abc", 0, {1, 3}},
        {"(\"x\" ! \"y\" OR \"z\")", "z", 0, {1, 1}},
        {"(\"x\" | \"y\")", "w", 0, {0, 0}},
        {"( | \"a\") \"b\"", "ab", 0, {1, 2}},  // an empty alternative first
        {"[\"a\"] \"b\"", "b", 0, {1, 1}},
        {"[\"a\"] \"b\"", "ab", 0, {1, 2}},
        {"((\"a\" | \"b\") (\"c\" | \"d\")) END", "bd", 0, {1, 2}},
        {"(\"a\" (\"b\" | \"bc\") | \"abcd\") \"d\"", "abcd", 0, {1, 4}},
        {"(2\"a\" \"b\" | \"aac\")", "aac", 0, {1, 3}},
    });
}

TEST(match, repetitions_and_counts)
{
    run_cases({
        {"*\"a\"", "aaa", 0, {1, 0}},
        {"$\"a\"", "aaa", 0, {1, 3}},
        {"$\"a\" \"a\"", "aaa", 0, {1, 3}},
        {"$\"a\" \"x\"", "aab", 0, {0, 0}},
        {"*\"a\" \"b\"", "aaab", 0, {1, 4}},
        {"*ANY \"c\"", "abcabc", 0, {1, 3}},  // fewest first
        {"$ANY \"c\"", "abcabc", 0, {1, 6}},  // most first, then give back
        {"$(\"a\" | \"ab\") \"c\"", "abc", 0, {1, 3}},  // give back into an earlier iteration's choice
        {"*(\"a\" | \"ab\") \"c\"", "abc", 0, {1, 3}},
        {"*2\"ab\"", "ababab", 0, {1, 0}},
        {"$2\"ab\"", "ababab", 0, {1, 4}},
        {"3\"a\"", "aaaa", 0, {1, 3}},
        {"3\"a\"", "aa", 0, {0, 0}},
        {"0<ab> \"c\"", "c", 0, {1, 1}},
        {"2(\"a\" | \"ab\") \"c\"", "aabc", 0, {1, 4}},
        {"2(\"ab\" | \"a\") \"b\"", "aab", 0, {1, 3}},
        {"2(\"a\" | \"ab\") END", "aba", 0, {1, 3}},  // back into the first iteration
        {"64\"a\"", std::string(64, 'a').c_str(), 0, {1, 64}},
        {"1000ANY", std::string(999, 'a').c_str(), 0, {0, 0}},
    });
}

TEST(match, arb)
{
    run_cases({
        {"ARB", "abc", 0, {1, 0}},
        {"ARB \"c\"", "abc", 0, {1, 3}},
        {"ARB \"c\" ARB \"c\"", "acbc", 0, {1, 4}},
        {"ARB \"x\"", "abc", 0, {0, 0}},
        {"\"b\" ARB END", "abc", 1, {1, 3}},
    });
}

TEST(match, not_and_noempty)
{
    run_cases({
        {"^\"a\" ANY", "b", 0, {1, 1}},
        {"^\"a\" ANY", "a", 0, {0, 0}},
        {"NOT \"ab\" ANY", "ac", 0, {1, 1}},
        {"^^\"a\"", "a", 0, {1, 0}},  // double negation: look-ahead
        {"^^\"a\"", "b", 0, {0, 0}},
        {"(^\"a\" | \"a\")", "a", 0, {1, 1}},  // a failed NOT leaves the group's next alternative
        {"^(ARB \"x\") ANY", "abc", 0, {1, 1}},
        {"^(ARB \"x\") ANY", "abx", 0, {0, 0}},
        {"?*\"a\"", "b", 0, {0, 0}},
        {"?*\"a\"", "ab", 0, {1, 1}},
        {"?[\"a\"] \"b\"", "b", 0, {0, 0}},
        {"?(ARB) \"c\"", "abc", 0, {1, 3}},
        {"$?[\"a\"]", "aab", 0, {1, 2}},
    });
}

TEST(match, fence)
{
    run_cases({
        {"(\"ab\" | \"a\") : \"b\"", "ab", 0, {0, 0}},
        {"(\"ab\" | \"a\") \"b\"", "ab", 0, {1, 2}},
        {"(\"a\" : \"x\" | \"ab\")", "ab", 0, {1, 2}},  // the next alternative is still tried
        {"(ARB : \"b\" | \"ac\")", "ac", 0, {1, 2}},
        {"ARB FENCE \"c\"", "abc", 0, {0, 0}},
        {"ARB \"a\" (ARB : \"c\")", "abac", 0, {1, 4}},
        // After a greedy repetition every iteration is final, and so is the
        // loop once it ends.
        {"$\"a\" : \"a\"", "aaa", 0, {0, 0}},
        {"$\"a\" :", "aaa", 0, {1, 3}},
        {"$(\"a\" | \"ab\") : \"c\"", "abc", 0, {0, 0}},
        {"$(\"ab\" | \"a\") : \"c\"", "abc", 0, {1, 3}},
        // After a lazy one the fence is passed over at zero iterations and
        // makes each further iteration final.
        {"*\"a\" : \"b\"", "b", 0, {1, 1}},
        {"*\"a\" : \"b\"", "aab", 0, {1, 3}},
        {"*(\"a\" | \"ab\") : \"c\"", "abc", 0, {0, 0}},
        {"*(\"a\" | \"ab\") : \"c\"", "aac", 0, {1, 3}},
    });
}

TEST(match, success_and_failure_end_everything)
{
    run_cases({
        {"\"a\" ^S \"z\"", "ab", 0, {1, 1}},  // SUCCESS inside NOT
        {"(\"a\" SUCCESS | \"b\") \"z\"", "ab", 0, {1, 1}},
        {"(\"a\" F | \"ab\")", "ab", 0, {0, 0}},
        {"$(\"a\" FAILURE) | ANY", "ab", 0, {0, 0}},
        {"(\"x\" F | \"y\")", "y", 0, {1, 1}},  // not reached: no effect
    });
}

TEST(match, label_calls)
{
    run_cases({
        {"x> (\"a\" x | \"b\")", "aab", 0, {1, 3}},
        {"x> (\"a\" x | \"b\")", "aac", 0, {0, 0}},
        {"x> \"a\" 0x \"b\"", "ab", 0, {1, 2}},  // a call under count 0 still needs what follows
        {"x> \"a\" 0x \"b\"", "aa", 0, {0, 0}},
        {"\"-\" x x> <ab>", "-ABab", 0, {1, 5}},  // a forward call
        {"p> (\"(\" $p \")\" | \"a\")", "((a)a)", 0, {1, 6}},
        {"p> (\"(\" $p \")\" | \"a\")", "((a)a", 0, {0, 0}},
        {"x> 2\"ab\" x", "abababab", 0, {1, 8}},  // the call repeats the prefixes as well
    });
}

// A repetition whose operand can match the empty string although the
// translator flags it as consuming ends when an iteration consumes nothing;
// a lazy one fails that path, since the rest of the pattern has already
// failed at that position.
TEST(match, empty_iterations_end_the_repetition)
{
    run_cases({
        {"$ARB", "abc", 0, {1, 0}},
        {"$ARB \"c\"", "abc", 0, {1, 3}},
        {"*ARB \"c\"", "abc", 0, {1, 3}},
        {"$ARB \"x\"", "abc", 0, {0, 0}},
        {"*ARB \"x\"", "abc", 0, {0, 0}},
        {"$:", "ab", 0, {1, 0}},
        {"*: \"b\"", "ab", 0, {0, 0}},
        {"$(ARB | \"a\") \"b\"", "aab", 0, {1, 3}},
        {"x> [\"a\"] $x", "aab", 0, {1, 2}},
        {"x> [\"a\"] *x \"b\"", "aab", 0, {1, 3}},
        {"x> [\"a\"] *x \"b\"", "ac", 0, {0, 0}},
        {"3ARB \"c\"", "abc", 0, {1, 3}},
        {"$(ARB :) \"b\"", "ab", 0, {0, 0}},
    });
}

// A call that would recurse at the position where the same item's call began,
// with nothing consumed in between, would never end; that path fails.
TEST(match, left_recursion_fails_that_path)
{
    run_cases({
        {"x> (x \"a\" | \"b\")", "baa", 0, {1, 2}},
        {"x> (x \"a\" | \"b\")", "c", 0, {0, 0}},
        {"x> ([\"-\"] x | \"b\")", "--b", 0, {1, 3}},
        {"x> (y> (x \"c\" | \"d\") \"a\" | \"b\")", "dab", 0, {1, 2}},
        {"x> (\"a\" | x)", "b", 0, {0, 0}},
    });
}

TEST(match, digit_radix)
{
    struct radix_case {
        int radix;
        const char *subject;
        int result;
    };
    const radix_case cases[] = {
        {8, "7", 1}, {8, "8", 0}, {2, "1", 1}, {2, "2", 0},
        {16, "f", 1}, {16, "F", 1}, {16, "g", 0}, {36, "Z", 1}, {16, "9", 1},
    };
    compiled code = translate("#");
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.radix) + " " + c.subject);
        digit_radix = c.radix;
        EXPECT_EQ(run_match(code.get(), c.subject).result, c.result);
    }
    digit_radix = 10;
}

TEST(match, negative_length_is_an_empty_subject)
{
    compiled end = translate("END"), any = translate("ANY");
    EXPECT_EQ(run_match(end.get(), "abc", 0, -5), (outcome{1, 0}));
    EXPECT_EQ(run_match(any.get(), "abc", 0, -5), (outcome{0, 0}));
    EXPECT_EQ(run_match(end.get(), "abc", 2, -1), (outcome{1, 0}));
}

TEST(match, literal_longer_than_a_chunk)
{
    std::string text(300, 'q');
    text[299] = 'r';
    EXPECT_EQ(run_text("\"" + text + "\"", text + "s"), (outcome{1, 300}));
    EXPECT_EQ(run_text("<" + text + ">", text), (outcome{1, 300}));
    EXPECT_EQ(run_text("\"" + text + "\"", text.substr(0, 299) + "q"), (outcome{0, 0}));
}

// Hand-made compiled patterns: what the translator never writes.
TEST(match, invalid_codes_give_minus_one)
{
    for (int code = 0xCF; code <= 0xF2; code++) {
        SCOPED_TRACE(code);
        const unsigned char direct[] = {0x61, static_cast<unsigned char>(code), 0xFD};
        EXPECT_EQ(run_match(direct, "ab", 0), (outcome{PAT_EBADCODE, 0}));
        // Also where it is only skipped: in an alternative left behind.
        const unsigned char skipped[] = {0xFF, 0x61, 0xFE, static_cast<unsigned char>(code), 0xFD, 0xFD};
        EXPECT_EQ(run_match(skipped, "a", 0), (outcome{PAT_EBADCODE, 0}));
    }
    // OP_EXTERN would need a name hook that resolves to a compiled pattern;
    // none is offered.
    const unsigned char external[] = {0xF7, 0, 0, 0, 0, 0xFD};
    EXPECT_EQ(run_match(external, "a", 0), (outcome{PAT_EBADCODE, 0}));
}

TEST(match, unexpected_frames_give_minus_sixteen)
{
    // A group's end where a repetition is open: no translator writes it.
    const unsigned char stray_close[] = {0xFC, 0xFD};
    EXPECT_EQ(run_match(stray_close, "a", 0), (outcome{PAT_EFRAME, 0}));
}

TEST(match, capture_prefix_without_hooks_is_transparent)
{
    const unsigned char capture[] = {0xF4, 0, 0, 0, 0, 0x61, 0x62, 0xFD};
    EXPECT_EQ(run_match(capture, "ab", 0), (outcome{1, 2}));
}

// Deep backtracking: far more than one segment of history, and the stacks
// back at their heights afterwards (run_match checks them); the segments stay
// linked until match_release().
TEST(match, deep_backtracking_across_segments)
{
    const std::string many(100000, 'a');
    struct deep_case {
        const char *pattern;
        std::string subject;
        outcome expected;
        bool deep;  // needs more than one segment of a stack
    };
    const deep_case cases[] = {
        {"$ANY \"x\"", many + "x", {1, 100001}, true},
        {"$ANY \"x\"", many, {0, 0}, true},
        {"*ANY \"x\"", many + "x", {1, 100001}, true},
        {"ARB \"x\"", many + "x", {1, 100001}, false},
        {"$(\"a\" | \"b\") \"x\"", many, {0, 0}, true},
        {"x> (\"a\" x | \"b\")", many + "b", {1, 100001}, true},
        {"x> (\"a\" x | \"b\")", many, {0, 0}, true},
        {"100000\"a\" END", many, {1, 100000}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        match_release();
        compiled code = translate(c.pattern);
        EXPECT_EQ(run_match(code.get(), c.subject), c.expected);
        EXPECT_EQ(engine::stack_extra_segments(engine::stack_a) + engine::stack_extra_segments(engine::stack_b) > 0,
                  c.deep);
        match_release();
        EXPECT_EQ(engine::stack_extra_segments(engine::stack_a), 0u);
        EXPECT_EQ(engine::stack_extra_segments(engine::stack_b), 0u);
    }
}

TEST(match, tens_of_thousands_of_alternatives)
{
    std::string pattern = "(";
    for (int i = 0; i < 30000; i++)
        pattern += (i ? " | \"w" : "\"w") + std::to_string(i) + "\"";
    pattern += ") END";
    compiled code = translate(pattern);
    EXPECT_EQ(run_match(code.get(), "w29999"), (outcome{1, 6}));
    EXPECT_EQ(run_match(code.get(), "w0"), (outcome{1, 2}));
    EXPECT_EQ(run_match(code.get(), "w30000"), (outcome{0, 0}));
    match_release();
}

TEST(match, segment_allocation_failure_gives_minus_two)
{
#ifdef MATCH_TEST_SANITIZED
    GTEST_SKIP() << "AddressSanitizer owns malloc";
#else
    compiled code = translate("$ANY \"x\"");
    const std::string subject(50000, 'a');
    match_release();
    fail_segment_allocation = true;
    outcome failed = run_match(code.get(), subject, 7);
    fail_segment_allocation = false;
    EXPECT_EQ(failed, (outcome{PAT_ENOMEM, 7}));
    EXPECT_EQ(engine::stack_extra_segments(engine::stack_a), 0u);
    EXPECT_EQ(engine::stack_extra_segments(engine::stack_b), 0u);
    // The engine works normally afterwards.
    EXPECT_EQ(run_match(code.get(), subject + "x"), (outcome{1, 50001}));
    match_release();
#endif
}

// A slow matcher that is plainly right, kept to check match() against: it
// walks the same compiled pattern by recursion with continuations, trying the
// choices of the language in their order. It knows no FENCE, SUCCESS or
// FAILURE (their cut has no simple form here; the tables above cover them).
// It follows match()'s two rules for operands that consume nothing: an empty
// iteration ends a greedy repetition and fails a lazy one, and a call of an
// item whose call began at the same position, still open, fails.
class reference_matcher {
public:
    reference_matcher(const unsigned char *pattern, const std::string &subject)
        : pat_(pattern), s_(subject) {}

    // The end of the first match from start, or -1; -2 when the search
    // takes more than budget steps (its work grows exponentially with nested
    // repetitions).
    int run(int start, long budget = 200000)
    {
        steps_left_ = budget;
        int r = group(pat_, start, [](int end) { return end; });
        return steps_left_ < 0 ? -2 : r;
    }

private:
    using cont = std::function<int(int)>;

    static bool literal(unsigned c) { return c - 1u < 0x7Fu; }

    // The item after the one at p (prefixes with their operand).
    static const unsigned char *next(const unsigned char *p)
    {
        for (;;) {
            unsigned c = *p;
            if (literal(c)) {
                while (literal(*p))
                    p++;
                return p;
            }
            if ((c >= 0x80 && c < 0xC0) || c == OP_NOEMPTY || c == OP_NOT || c == OP_LAZY || c == OP_GREEDY) {
                p++;
                continue;
            }
            if (c == OP_COUNT32) {
                p += 5;
                continue;
            }
            switch (c) {
            case OP_ICASE: case OP_EXACT: return p + 3 + p[1];
            case OP_SET: return p + 3 + p[2];
            case OP_CALL: return p + 5;
            case OP_OPEN:
                for (p++; *p != OP_CLOSE;)
                    p = *p == OP_OR ? p + 1 : next(p);
                return p + 1;
            default: return p + 1;
            }
        }
    }

    // The alternatives of the group whose first alternative starts at p.
    int group(const unsigned char *p, int pos, const cont &k)
    {
        for (;;) {
            int r = sequence(p, pos, k);
            if (r >= 0)
                return r;
            while (*p != OP_OR && *p != OP_CLOSE)
                p = next(p);
            if (*p == OP_CLOSE)
                return -1;
            p++;
        }
    }

    int sequence(const unsigned char *p, int pos, const cont &k)
    {
        if (*p == OP_OR || *p == OP_CLOSE)
            return k(pos);
        return item(p, pos, [&](int q) { return sequence(next(p), q, k); });
    }

    bool in(int pos) const { return pos < static_cast<int>(s_.size()); }
    unsigned char at(int pos) const { return static_cast<unsigned char>(s_[pos]); }

    int item(const unsigned char *p, int pos, const cont &k)
    {
        if (--steps_left_ < 0)
            return -1;
        unsigned c = *p;
        if (literal(c)) {
            for (; literal(*p); p++, pos++)
                if (!in(pos) || at(pos) != *p)
                    return -1;
            return k(pos);
        }
        if ((c >= 0x80 && c < 0xC0) || c == OP_COUNT32) {
            uint32_t n = c == OP_COUNT32 ? static_cast<uint32_t>(engine::field_value(p + 1)) : c - OP_COUNT;
            const unsigned char *operand = p + (c == OP_COUNT32 ? 5 : 1);
            std::function<int(uint32_t, int)> times = [&](uint32_t i, int q) {
                return i == n ? k(q) : item(operand, q, [&](int r) { return times(i + 1, r); });
            };
            return times(0, pos);
        }
        switch (c) {
        case OP_EMPTY: return k(pos);
        case OP_END: return in(pos) ? -1 : k(pos);
        case OP_ANY: return in(pos) ? k(pos + 1) : -1;
        case OP_BLANK: {
            int q = pos;
            while (in(q) && (at(q) == ' ' || at(q) == '\t'))
                q++;
            return q > pos ? k(q) : -1;
        }
        case OP_DIGIT: return in(pos) && isdigit(at(pos)) ? k(pos + 1) : -1;
        case OP_UCL: return in(pos) && isupper(at(pos)) ? k(pos + 1) : -1;
        case OP_LCL: return in(pos) && islower(at(pos)) ? k(pos + 1) : -1;
        case OP_LETTER: return in(pos) && isalpha(at(pos)) ? k(pos + 1) : -1;
        case OP_CHARACTER: return in(pos) && isalnum(at(pos)) ? k(pos + 1) : -1;
        case OP_BREAK: {
            if (!in(pos))
                return k(pos);
            int q = pos;
            while (in(q) && (at(q) == ' ' || at(q) == '\t'))
                q++;
            if (q > pos)
                return k(q);
            if (pos > 0 && isalnum(at(pos)) && isalnum(at(pos - 1)))
                return -1;
            return k(pos);
        }
        case OP_NL: return -1;
        case OP_ICASE: case OP_EXACT: {
            int n = p[1] + 1;
            for (int i = 0; i < n; i++) {
                if (!in(pos + i))
                    return -1;
                unsigned char ch = c == OP_ICASE ? static_cast<unsigned char>(tolower(at(pos + i))) : at(pos + i);
                if (ch != p[2 + i])
                    return -1;
            }
            return k(pos + n);
        }
        case OP_SET: {
            if (!in(pos))
                return -1;
            unsigned ch = at(pos), index = (ch >> 3) - p[1];
            return index < p[2] && ((p[3 + index] >> (ch & 7)) & 1) ? k(pos + 1) : -1;
        }
        case OP_ARB:
            for (int e = pos; e <= static_cast<int>(s_.size()); e++) {
                int r = k(e);
                if (r >= 0)
                    return r;
            }
            return -1;
        case OP_CALL: {
            const unsigned char *target = p + 1 + engine::field_bytes + engine::field_value(p + 1);
            std::pair<const unsigned char *, int> call{target, pos};
            for (const auto &open : open_calls_)
                if (open == call)
                    return -1;
            open_calls_.push_back(call);
            int r = item(target, pos, [&](int q) {
                // The call is complete while what follows runs.
                auto it = std::find(open_calls_.begin(), open_calls_.end(), call);
                open_calls_.erase(it);
                int result = k(q);
                open_calls_.push_back(call);
                return result;
            });
            open_calls_.erase(std::find(open_calls_.begin(), open_calls_.end(), call));
            return r;
        }
        case OP_NOEMPTY:
            return item(p + 1, pos, [&](int q) { return q == pos ? -1 : k(q); });
        case OP_NOT:
            return item(p + 1, pos, [](int) { return 0; }) >= 0 ? -1 : k(pos);
        case OP_GREEDY: {
            std::function<int(int)> more = [&](int q) {
                int r = item(p + 1, q, [&](int e) { return e == q ? k(e) : more(e); });
                return r >= 0 ? r : k(q);
            };
            return more(pos);
        }
        case OP_LAZY: {
            std::function<int(int)> more = [&](int q) {
                int r = k(q);
                return r >= 0 ? r : item(p + 1, q, [&](int e) { return e == q ? -1 : more(e); });
            };
            return more(pos);
        }
        case OP_OPEN: return group(p + 1, pos, k);
        default: ADD_FAILURE() << "reference matcher: code " << c; return -1;
        }
    }

    const unsigned char *pat_;
    const std::string &s_;
    std::vector<std::pair<const unsigned char *, int>> open_calls_;
    long steps_left_ = 0;
};

// Random patterns of every construct the reference knows, nested a few
// levels, with a label x on the first item and calls of x anywhere.
class pattern_generator {
public:
    explicit pattern_generator(unsigned seed) : rng_(seed) {}

    std::string pattern()
    {
        std::string text = "x> " + item(3);
        int more = pick(4);
        for (int i = 0; i < more; i++)
            text += " " + item(3);
        if (pick(4) == 0)
            text += " | " + item(2);
        return text;
    }

    std::string subject()
    {
        static const char chars[] = {'a', 'b', ' ', 'A'};
        std::string s;
        int n = pick(7);
        for (int i = 0; i < n; i++)
            s += chars[pick(4)];
        return s;
    }

    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

private:
    std::string item(int depth)
    {
        static const char *leaves[] = {"\"a\"", "\"b\"", "\"ab\"", "\"\"", "ANY", "ARB", "{a }", "<A>", "_",
                                       "END", "+", "L", "U", "x", "\"a\" \"b\""};
        int choice = depth > 0 ? pick(24) : pick(15);
        if (choice < 15)
            return leaves[choice];
        switch (choice) {
        case 15: case 16: {
            std::string g = choice == 15 ? "(" : "[";
            int alternatives = 1 + pick(3);
            for (int i = 0; i < alternatives; i++) {
                if (i)
                    g += " | ";
                int items = pick(3);
                for (int j = 0; j < items; j++)
                    g += item(depth - 1) + " ";
            }
            return g + (choice == 15 ? ")" : "]");
        }
        case 17: case 18: return "$" + item(depth - 1);
        case 19: return "*" + item(depth - 1);
        case 20: return std::to_string(pick(4)) + " " + item(depth - 1);
        case 21: return "^" + item(depth - 1);
        case 22: return "?" + item(depth - 1);
        default: return item(depth - 1) + " " + item(depth - 1);
        }
    }

    std::mt19937 rng_;
};

TEST(match, agrees_with_the_reference_matcher)
{
    pattern_generator gen(20261214);
    int compared = 0, matched = 0;
    for (int i = 0; i < 4000; i++) {
        std::string text = gen.pattern();
        compiled code(patran_new(text.c_str()));
        if (!code)
            continue;  // e.g. a repetition of a nullable item
        for (int j = 0; j < 4; j++) {
            std::string subject = gen.subject();
            int start = gen.pick(static_cast<int>(subject.size()) + 1);
            SCOPED_TRACE("pattern " + text + " subject \"" + subject + "\" start " + std::to_string(start));
            int expected_end = reference_matcher(code.get(), subject).run(start);
            if (expected_end == -2)
                continue;
            outcome expected = expected_end >= 0 ? outcome{1, expected_end} : outcome{0, start};
            matched += expected_end >= 0;
            ASSERT_EQ(run_match(code.get(), subject, start), expected);
            compared++;
        }
    }
    EXPECT_GT(compared, 4000);
    if (getenv("MATCH_TEST_VERBOSE"))
        printf("%d comparisons, %d matches\n", compared, matched);
}

// The fuel budget that the fuzz driver sets ends a long match early.
TEST(match, fuel_bounds_the_work)
{
    compiled code = translate("$(?$\"a\") \"b\"");
    engine::match_fuel = 1000;
    EXPECT_EQ(run_match(code.get(), std::string(30, 'a')).result, engine::match_out_of_fuel);
    engine::match_fuel = 0;
    EXPECT_EQ(run_match(code.get(), std::string(10, 'a')).result, 0);
}

// Items that pass over many subject bytes at once pay for them (a unit per
// KiB): ARB looking ahead for the literal after it, BLANK taking a run of
// blanks. Each case takes few steps (one per backtrack) but scans its
// subject once per step, some N squared over two bytes: billions, seconds of
// work, on a budget of a quarter of a million steps.
TEST(match, fuel_covers_long_scans)
{
    struct {
        const char *pattern;
        std::string subject;
    } cases[] = {
        {"ARB \"a\" ARB \"b\" END", std::string(100000, 'a')},
        {"$ANY BLANK \"x\"", std::string(40000, ' ')},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        compiled code = translate(c.pattern);
        engine::match_fuel = 250000;
        EXPECT_EQ(run_match(code.get(), c.subject).result, engine::match_out_of_fuel);
        engine::match_fuel = 0;
        // On a short subject the same pattern runs to its answer well within
        // the budget: short scans cost nothing extra.
        engine::match_fuel = 250000;
        EXPECT_EQ(run_match(code.get(), c.subject.substr(0, 300)).result, 0);
        EXPECT_GT(engine::match_fuel, 249000u);
        engine::match_fuel = 0;
    }
}

// The runs of single-byte items every match passes through: the first where
// the match begins, later ones anywhere after; nothing when the top level has
// alternatives; only the first when a SUCCESS anywhere may end the match
// before the rest.
TEST(match, fixed_runs_read_from_the_top_level)
{
    // A run written as text: a letter or digit for an exact byte, '~' and the
    // byte for a folded one, '?' for any byte; runs separated by '/'.
    auto render = [](const std::vector<std::vector<engine::fixed_byte>> &runs) {
        std::string text;
        for (size_t i = 0; i < runs.size(); i++) {
            if (i)
                text += '/';
            for (const engine::fixed_byte &b : runs[i])
                text += b.kind == engine::fixed_byte::any ? std::string("?")
                        : b.kind == engine::fixed_byte::folded ? "~" + std::string(1, static_cast<char>(b.byte))
                                                               : std::string(1, static_cast<char>(b.byte));
        }
        return text;
    };
    struct {
        const char *pattern;
        const char *runs;  // nullptr: none
    } cases[] = {
        {"\"10.1\" END", "10.1"},
        {"\"10.\" $DIGIT \".\" DIGIT", "10./.?"},
        {"<Ab> \"c\"", "~a~bc"},
        {"ANY LETTER % \"x\"", "???x"},
        {"ANY [\"ab\"] \"x\"", "?/x"},
        {"$DIGIT \"x\"", "/x"},
        {": \"a\" \"\" \"b\"", "ab"},
        {"\"a\" | \"b\"", nullptr},
        {"(\"a\" | \"b\") \"c\"", "/c"},
        {"\"a\" S \"b\"", "a"},
        {"\"a\" NOT S \"b\"", "a"},
        {"\"a\" BLANK \"b\" ARB \"cd\"", "a/b/cd"},
        {"F \"a\"", "/a"},
        {"\"a\" x> (\"b\" | S) \"c\"", "a"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        compiled code = translate(c.pattern);
        ASSERT_TRUE(code);
        std::vector<std::vector<engine::fixed_byte>> runs = engine::fixed_runs(code.get());
        if (!c.runs) {
            EXPECT_TRUE(runs.empty()) << render(runs);
        } else {
            EXPECT_EQ(render(runs), c.runs);
        }
    }
}

// Former bugs.

// Thirty thousand empty iterations at one position, each ending in a label
// call: the check for endless recursion scanned all that history once per
// call without charging the budget, so a budgeted match ran for seconds.
TEST(match, fuel_covers_the_recursion_check)
{
    compiled code = translate("30432$i >YGI>i YGi");
    engine::match_fuel = 200000;
    EXPECT_EQ(run_match(code.get(), "").result, engine::match_out_of_fuel);
    engine::match_fuel = 0;
}

} // namespace
