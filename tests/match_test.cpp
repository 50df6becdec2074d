// Tests of match(): pattern texts run through the translator against subjects,
// hand-made compiled patterns for what the translator never writes, deep
// backtracking across stack segments, and the -2 path.
#include "engine/match_internal.h"
#include "engine/pattern.h"
#include "engine/stacks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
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

// The fuel budget that the fuzz driver sets ends a long match early.
TEST(match, fuel_bounds_the_work)
{
    compiled code = translate("$(?$\"a\") \"b\"");
    engine::match_fuel = 1000;
    EXPECT_EQ(run_match(code.get(), std::string(30, 'a')).result, engine::match_out_of_fuel);
    engine::match_fuel = 0;
    EXPECT_EQ(run_match(code.get(), std::string(10, 'a')).result, 0);
}

} // namespace
