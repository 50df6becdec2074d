// Tests of the approximate matcher: the compiled tables, the bit helpers, searches with
// known pairs, the error-free search against a plain search, texts with more candidate
// regions than the filter holds at once, the fast backward search against the plain
// recursion, and arguments outside the limits.
#include "Modules/quelp.h"
#include "testing/quelp_add_ends.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};
using compiled = std::unique_ptr<param_struct, free_deleter>;

struct list_deleter {
    void operator()(int_pair_list *l) const { quelp_list_free(l); }
};
using pair_list = std::unique_ptr<int_pair_list, list_deleter>;

using pairs = std::vector<std::pair<int, int>>;

compiled compile(const std::string &pattern, int k)
{
    return compiled(quelp_compile(pattern.data(), static_cast<int>(pattern.size()), k));
}

// Runs one search; the text lies in a block of exactly its own size, without the
// terminating zero, so a read past its end is caught by the address checker.
pairs search(const std::string &pattern, int k, const std::string &text, bool gotoends = false)
{
    compiled rec = compile(pattern, k);
    EXPECT_NE(rec, nullptr);
    if (!rec)
        return {};
    std::unique_ptr<char[]> exact(new char[text.size()]);
    std::memcpy(exact.get(), text.data(), text.size());
    pair_list list(exec_quelp(pattern.c_str(), static_cast<int>(pattern.size()), exact.get(),
                              static_cast<int>(text.size()), gotoends, rec.get()));
    pairs out;
    if (list) {
        EXPECT_GT(list->npairs, 0);
        EXPECT_EQ(list->maxpairs, list->npairs + 1);
        for (int i = 0; i < list->npairs; ++i)
            out.emplace_back(list->pairs[i].start, list->pairs[i].end);
    }
    return out;
}

// The slow reference for searches without errors: the leftmost occurrence, then the
// next one starting after it ends.
pairs plain_occurrences(const std::string &pattern, const std::string &text)
{
    pairs out;
    for (size_t i = 0; i + pattern.size() <= text.size();) {
        if (text.compare(i, pattern.size(), pattern) == 0) {
            out.emplace_back(static_cast<int>(i), static_cast<int>(i + pattern.size() - 1));
            i += pattern.size();
        } else {
            ++i;
        }
    }
    return out;
}

std::string random_text(std::mt19937 &rng, size_t length, const std::string &alphabet)
{
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string s(length, ' ');
    for (auto &c : s)
        c = alphabet[pick(rng)];
    return s;
}

TEST(quelp, compiles_tables_for_hello_with_one_error)
{
    compiled rec = compile("hello", 1);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->NErrors, 1);
    for (int c = 0; c < 256; ++c) {
        SCOPED_TRACE(c);
        const int expected = c == 'l' || c == 'o' || c == 0 ? 0 : c == 'e' ? 1 : 2;
        EXPECT_EQ(rec->SHIFT[c], expected);
    }
    EXPECT_EQ(rec->shift_1, 1);
    std::vector<int> members;
    for (int h = 0; h < 8192; ++h)
        if (rec->MEMBER[h])
            members.push_back(h);
    EXPECT_EQ(members, (std::vector<int>{533, 552}));
    EXPECT_EQ(rec->endposition, 0x08000000u);
    EXPECT_EQ(rec->Mask['l'], 0xCFFFFFFFu);
    EXPECT_EQ(rec->Mask['h'], 0x7FFFFFFFu);
    EXPECT_EQ(rec->Mask['z'], 0xFFFFFFFFu);
}

TEST(quelp, compiles_bytes_as_unsigned_values)
{
    // Bytes above 127 index the tables by their unsigned value, and the hash of three
    // such bytes stays inside MEMBER.
    const std::string pattern = "\xff\xfe\xfd\xfc\xfb\xfa";
    compiled rec = compile(pattern, 1);
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Mask[0xff], 0x7FFFFFFFu);
    EXPECT_EQ(rec->SHIFT[0xfa], 0);
    EXPECT_EQ(rec->SHIFT[0xfd], 0);
    EXPECT_EQ(rec->SHIFT[0xfb], 1);
    EXPECT_EQ(rec->MEMBER[16 * 0xfa + 4 * 0xfb + 0xfc], 1);
    EXPECT_EQ(rec->MEMBER[16 * 0xfd + 4 * 0xfe + 0xff], 1);
    EXPECT_EQ(search(pattern, 1, "ab\xff\xfe\xfd\xfc\xfb\xfa" "cd"), (pairs{{2, 7}}));
}

TEST(quelp, furthest_zero_finds_least_significant_zero)
{
    const struct {
        unsigned bits;
        int position;
    } cases[] = {
        {0xFFFFFFFEu, 31}, {0xF7FFFFFFu, 4}, {0x3FFFFFFFu, 1}, {0x7FFFFFFFu, 0},
        {0xFFFFFFFFu, -1}, {0x00000000u, 31}, {0xFFFFFFF3u, 29}, {0xFFFF7FFFu, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(furthest_zero(c.bits), c.position);
    }
}

TEST(quelp, count_errors_finds_first_level_past_its_run)
{
    const struct {
        unsigned level0, level1;
        int expected;
    } cases[] = {
        {0x7FFFFFFFu, 0x3FFFFFFFu, 0},  // only the runs from each level's start
        {0xFFFFFFFFu, 0x5FFFFFFFu, 1},  // level 1 active beyond its run
        {0xFFFFFFFFu, 0x7FFFFFFFu, -1}, // level 1's run does not start at position 1
        {0xF7FFFFFFu, 0xFFFFFFFFu, 0},  // level 0 active at position 4 alone
        {0xFFFFFFFFu, 0xFFFFFFFFu, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        const unsigned R[2] = {c.level0, c.level1};
        EXPECT_EQ(count_errors(R, 1, 0x80000000u), c.expected);
    }
}

struct search_case {
    const char *pattern;
    int k;
    const char *text;
    bool gotoends;
    pairs expected;
};

const search_case search_cases[] = {
    {"abc", 0, "xxabcxx", false, {{2, 4}}},
    {"ab", 0, "abab", false, {{0, 1}, {2, 3}}},
    {"aaa", 0, "aaaa", false, {{0, 2}}},
    {"hello", 1, "hello", false, {{0, 4}}},
    {"hello", 1, "say hellxo now", false, {{4, 7}}},
    {"hello", 1, "say hellxo now", true, {{4, 8}}},
    {"hello", 1, "a jello b", false, {{3, 6}}},
    {"hello", 1, "a jello b", true, {{2, 6}}},
    {"abcd", 1, "xxxx", false, {}},
    {"abcd", 1, "", false, {}},
    {"cabc", 2, "ccacabbcaacb", false, {{1, 3}, {3, 5}, {3, 7}, {7, 10}}},
    // Matches touching the text's first and last bytes.
    {"abc", 0, "abcxxxxxxxxxxxxxxxxxxxabc", false, {{0, 2}, {22, 24}}},
    {"a", 0, "a", false, {{0, 0}}},
    {"hello", 1, "ello", false, {{0, 3}}},
    {"hello", 1, "ello", true, {{-1, 3}}},
    {"hello", 1, "hell", false, {{0, 3}}},
    {"hello", 1, "hell", true, {{0, 4}}},
};

TEST(quelp, finds_known_pairs)
{
    for (const auto &c : search_cases) {
        SCOPED_TRACE(std::string(c.pattern) + " k=" + std::to_string(c.k) + " in \"" + c.text +
                     "\"" + (c.gotoends ? " gotoends" : ""));
        const long calls = quelp_add_ends_calls;
        EXPECT_EQ(search(c.pattern, c.k, c.text, c.gotoends), c.expected);
        EXPECT_EQ(quelp_add_ends_calls - calls, static_cast<long>(c.expected.size()));
    }
}

TEST(quelp, without_errors_finds_what_a_plain_search_finds)
{
    std::mt19937 rng(9);
    const std::string alphabets[] = {"ab", "abc", "abcd", "abcdefghijklmnopqrstuvwxyz"};
    for (int round = 0; round < 400; ++round) {
        const std::string &alphabet = alphabets[round % 4];
        const size_t patlen = 1 + rng() % 32;
        const std::string pattern = random_text(rng, patlen, alphabet);
        std::string text = random_text(rng, rng() % 3000, alphabet);
        // Plant the pattern now and then, at the ends too, so that occurrences exist
        // whatever the alphabet.
        for (size_t at = 0; at + patlen <= text.size(); at += 1 + rng() % 200)
            text.replace(at, patlen, pattern);
        if (text.size() >= patlen && round % 2)
            text.replace(text.size() - patlen, patlen, pattern);
        SCOPED_TRACE(pattern + " in " + text);
        ASSERT_EQ(search(pattern, 0, text), plain_occurrences(pattern, text));
    }
}

TEST(quelp, many_regions_give_the_same_pairs_as_few)
{
    // Each segment holds one match and enough bytes the filter skips to stand alone
    // as a candidate region; several thousand segments pass the filter's table size
    // more than once. From the second segment on the search carries the same state
    // into every segment, so each one's pairs are the second one's, shifted.
    const struct {
        const char *pattern;
        int k;
        const char *match;
    } cases[] = {
        {"hello", 1, "say hellxo"},
        {"cabc", 2, "ccacabbcaacb"},
        {"abcdefgh", 0, "abcdefgh"},
        {"quickbrownfox", 3, "the quikc brwnfox"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern);
        const std::string segment = std::string(c.match) + std::string(70, '.');
        const int segments = 5000;
        std::string text;
        for (int s = 0; s < segments; ++s)
            text += segment;
        const pairs all = search(c.pattern, c.k, text);
        pairs second;
        for (const auto &p : all)
            if (p.first >= static_cast<int>(segment.size()) &&
                p.first < 2 * static_cast<int>(segment.size()))
                second.push_back(p);
        ASSERT_FALSE(second.empty());
        pairs expected;
        for (const auto &p : all)
            if (p.first < static_cast<int>(segment.size()))
                expected.push_back(p);
        for (int s = 1; s < segments; ++s)
            for (const auto &p : second) {
                const int shift = (s - 1) * static_cast<int>(segment.size());
                expected.emplace_back(p.first + shift, p.second + shift);
            }
        EXPECT_EQ(all, expected);
    }
}

TEST(quelp, fast_backward_search_equals_plain_recursion)
{
    std::mt19937 rng(17);
    for (int round = 0; round < 3000; ++round) {
        const std::string pattern = random_text(rng, 1 + rng() % 12, "abc");
        const std::string text = random_text(rng, rng() % 24, "abc");
        const int max_errs = static_cast<int>(rng() % 4);
        const int patend = static_cast<int>(rng() % (pattern.size() + 2)) - 1;
        const int textend = static_cast<int>(rng() % (text.size() + 6)) - 2;
        const bool gotoends = rng() % 2;
        SCOPED_TRACE(pattern + " / " + text + " patend " + std::to_string(patend) + " textend " +
                     std::to_string(textend) + " errors " + std::to_string(max_errs));

        int lastpatok = patend, nerrors = 0, firstok = -1, firstpatok = -1;
        int start = find_start_pos_main(pattern.c_str(), patend, text.c_str(), textend,
                                        &lastpatok, textend, max_errs, &nerrors, &firstok,
                                        &firstpatok);
        if (gotoends) {
            firstok = static_cast<int>(pattern.size()) - firstpatok + firstok - 1;
            start -= lastpatok;
        }
        int fast_end = 0;
        const int fast_start = find_start_pos(pattern.c_str(), patend, text.c_str(), textend,
                                              max_errs, &fast_end, gotoends);
        ASSERT_EQ(fast_start, start);
        ASSERT_EQ(fast_end, firstok);
    }
}

TEST(quelp, backward_search_stays_inside_the_text)
{
    // Both entry points stop at the text's terminating zero and before position 0;
    // the strings live in blocks of their exact size.
    const std::string text = "xxhelo";
    std::unique_ptr<char[]> exact(new char[text.size() + 1]);
    std::memcpy(exact.get(), text.c_str(), text.size() + 1);
    int end = 0;
    EXPECT_EQ(find_start_pos("hello", 4, exact.get(), 5, 1, &end, false), 2);
    EXPECT_EQ(end, 5);
    EXPECT_EQ(find_start_pos("hello", 4, exact.get(), 40, 3, &end, false), 40);
    EXPECT_EQ(end, -1);
    int lastpatok = 4, nerrors = 0, firstok = -1, firstpatok = -1;
    EXPECT_EQ(find_start_pos_main("hello", 4, exact.get(), 1000, &lastpatok, 1000, 2, &nerrors,
                                  &firstok, &firstpatok),
              1000);
    EXPECT_EQ(firstok, -1);
    EXPECT_EQ(find_start_pos("hello", 4, exact.get(), -3, 2, &end, true), -3 - 4);
}

TEST(quelp, high_error_limits_finish)
{
    // With the most errors allowed almost every byte ends a match; each backward
    // search must stay cheap for the search to finish at all.
    std::mt19937 rng(3);
    const std::string pattern = random_text(rng, 21, "abcdefgh");
    const std::string text = random_text(rng, 4000, "abcdefgh");
    const pairs found = search(pattern, 20, text);
    EXPECT_FALSE(found.empty());
    for (size_t i = 1; i < found.size(); ++i)
        EXPECT_LE(found[i - 1].first, found[i].first + 64);
}

TEST(quelp, refuses_arguments_outside_the_limits)
{
    const struct {
        const char *pattern;
        int patlen;
        int k;
    } bad_compiles[] = {
        {nullptr, 3, 0},
        {"abc", 0, 0},
        {"abc", -1, 0},
        {"abcdefghijklmnopqrstuvwxyz0123456", 33, 0},
        {"abc", 3, -1},
        {"abcdefghijklmnopqrstuvwxyz", 26, 21},
        {"abc", 3, 3},
        {"abc", 3, 256 + 1}, // only the low 8 bits would be kept
    };
    for (const auto &c : bad_compiles) {
        SCOPED_TRACE(std::to_string(c.patlen) + " " + std::to_string(c.k));
        EXPECT_EQ(quelp_compile(c.pattern, c.patlen, c.k), nullptr);
    }

    compiled rec = compile("hello", 1);
    ASSERT_NE(rec, nullptr);
    const char *text = "hello hello";
    const long calls = quelp_add_ends_calls;
    EXPECT_EQ(exec_quelp(nullptr, 5, text, 11, false, rec.get()), nullptr);
    EXPECT_EQ(exec_quelp("hello", 5, nullptr, 11, false, rec.get()), nullptr);
    EXPECT_EQ(exec_quelp("hello", 5, text, 11, false, nullptr), nullptr);
    EXPECT_EQ(exec_quelp("hello", 5, text, -1, false, rec.get()), nullptr);
    EXPECT_EQ(exec_quelp("hell", 4, text, 11, false, rec.get()), nullptr);
    EXPECT_EQ(exec_quelp("hello!", 6, text, 11, false, rec.get()), nullptr);
    EXPECT_EQ(exec_quelp("he\0lo", 5, text, 11, false, rec.get()), nullptr);
    param_struct forged = *rec;
    forged.NErrors = 25;
    EXPECT_EQ(exec_quelp("hello", 5, text, 11, false, &forged), nullptr);
    forged.NErrors = -1;
    EXPECT_EQ(exec_quelp("hello", 5, text, 11, false, &forged), nullptr);
    forged = *rec;
    forged.shift_1 = 0; // would never move the filter on
    EXPECT_EQ(exec_quelp("hello", 5, text, 11, false, &forged), nullptr);
    EXPECT_EQ(quelp_add_ends_calls, calls);
    // The same search with sound arguments finds both words.
    pair_list sound(exec_quelp("hello", 5, text, 11, false, rec.get()));
    ASSERT_NE(sound, nullptr);
    EXPECT_EQ(sound->npairs, 2);

    int end = 7;
    EXPECT_EQ(find_start_pos("hello", 4, text, 4, 21, &end, false), 4);
    EXPECT_EQ(end, -1);
    EXPECT_EQ(find_start_pos("hello", 32, text, 4, 1, &end, false), 4);
    int lastpatok = 4, nerrors = 0, firstok = -1, firstpatok = -1;
    EXPECT_EQ(find_start_pos_main("hello", -2, text, 4, &lastpatok, 9, 1, &nerrors, &firstok,
                                  &firstpatok),
              9);
    EXPECT_EQ(find_start_pos_main("hello", 4, text, 4, nullptr, 9, 1, &nerrors, &firstok,
                                  &firstpatok),
              9);
    EXPECT_EQ(lastpatok, 4);
    EXPECT_EQ(firstok, -1);
}

} // namespace
