// The text search, both variants: one table of (kind, pattern, subject) with
// the answer of each variant, run with the system log captured and tracked
// memory counted, then the argument checks, memory exhaustion and the
// absence of growth over many calls; the module variant's cache of compiled
// searches, the pattern kind's step budget and the stacks given back after a
// deep search.
#include "runtime/runtime.h"

#include "engine/match_internal.h"
#include "engine/pattern.h"
#include "engine/stacks.h"
#include "kit/kit.h"
#include "runtime/search_cache.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <memory>
#include <cstdio>
#include <iterator>
#include <cstdlib>
#include <malloc.h>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <syslog.h>
#include <vector>

using namespace std::string_literals;
using namespace std::string_view_literals;

namespace {

struct log_line {
    int priority;
    std::string text;
};
std::vector<log_line> captured_log;

void capture_log(int priority, const char *text)
{
    captured_log.push_back({priority, text});
}

// Routes the system log into captured_log for the test's duration.
class runtime_search_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        captured_log.clear();
        system_log_hook = capture_log;
    }
    void TearDown() override { system_log_hook = nullptr; }
};

// Both variants with one signature; the module's two lengths are the views'
// whole sizes, text after a zero byte included, and must take no part.
int run_runtime(int type, std::string_view pattern, std::string_view subject)
{
    return runtime_search(type, pattern.data(), subject.data());
}
int run_module(int type, std::string_view pattern, std::string_view subject)
{
    return search(type, pattern.data(), static_cast<int>(pattern.size()), subject.data(),
                  static_cast<int>(subject.size()));
}

struct search_case {
    int type;
    std::string_view pattern;  // read up to its first zero byte
    std::string_view subject;  // read up to its first zero byte
    int runtime_result;        // runtime_search
    int module_result;         // search
    bool logs_compile_failure = false;
};

const std::string long_alternative = "\"abc\" | \"" + std::string(40, 'x') + "\"";
const std::string roomy_subject = "abc" + std::string(40, ' ');

const search_case cases[] = {
    // Shell wildcards: case folded, trailing white space of the subject
    // ignored but not leading, '*' and '?' across slashes and leading dots.
    {SEARCH_GLOB, "ABC*", "abcdef", 0, 0},
    {SEARCH_GLOB, "10.0.0.*", "10.0.0.7 \n", 0, 0},
    {SEARCH_GLOB, "10.0.0.*", " 10.0.0.7", 1, 1},
    {SEARCH_GLOB, "abc", "abc \t", 0, 0},
    {SEARCH_GLOB, "abc ", "abc", 1, 1},  // only the subject is cropped
    {SEARCH_GLOB, "a*c", "a/b/c", 0, 0},
    {SEARCH_GLOB, "a?c", "a/c", 0, 0},
    {SEARCH_GLOB, "*rc", ".bashrc", 0, 0},
    {SEARCH_GLOB, "a\\*", "a*", 0, 0},
    {SEARCH_GLOB, "a\\*", "ab", 1, 1},
    {SEARCH_GLOB, "10.66.*", "10.67.0.1", 1, 1},
    {SEARCH_GLOB, "*d", "abc\0d"sv, 1, 1},
    {SEARCH_GLOB, "ab\0*"sv, "abc", 1, 1},

    // Expressions over bytes: unanchored, case folded, newline-sensitive, on
    // the subject as passed in (trailing white space included).
    {SEARCH_REGEX, "^abc$", "abc ", 1, 1},
    {SEARCH_REGEX, "^abc$", "ABC", 0, 0},
    {SEARCH_REGEX, "B\\.C", "a.b.c.d", 0, 0},
    {SEARCH_REGEX, "B\\.C", "abcd", 1, 1},
    {SEARCH_REGEX, "^b", "a\nb", 0, 0},
    {SEARCH_REGEX, "a.b", "a\nb", 1, 1},
    {SEARCH_REGEX, "^10\\.66\\.", "10.66.1.2", 0, 0},
    {SEARCH_REGEX, "[[:digit:]]+$", "port 25", 0, 0},
    {SEARCH_REGEX, "d", "abc\0d"sv, 1, 1},
    {SEARCH_REGEX, "^abc$", "abc\0d"sv, 0, 0},
    {SEARCH_REGEX, "^h.llo$", "h\xc3\xa4llo", 1, 1},  // two bytes, two characters
    {SEARCH_REGEX, "(", "anything", 1, 1, true},
    {SEARCH_REGEX, "a{1,2", "a", 1, 1, true},
    {SEARCH_REGEX, "a)", "a)", 0, 0},             // a ')' outside groups is itself
    {SEARCH_REGEX, "^([0-9]{1,3}[.]){3}[0-9]{1,3}$", "10.66.1.2", 0, 0},
    {SEARCH_REGEX, "^(a{4}){20}$", "aaaa", 1, 1},
    {SEARCH_REGEX, "a\\\\\\)", "a\\)", 0, 0},     // escaped backslash, escaped ')'
    // Back-references are refused (their matching time has no bound), the
    // first one here although it would match; inside a bracket expression
    // or after an escaped backslash a digit is no back-reference.
    {SEARCH_REGEX, "(a)\\1", "aa", 1, 1, true},
    {SEARCH_REGEX, "(a*)*\\1b", "aaaaaaaaaaaaaaaaaaaaaaaaaa", 1, 1, true},
    {SEARCH_REGEX, "[\\1]x", "1x", 0, 0},
    // Near the class names TRE reads off the end, and still fine: a class
    // closed, a ':' as a member, a range ending in '['.
    {SEARCH_REGEX, "[[:digit:]]:", "7:", 0, 0},
    {SEARCH_REGEX, "[:]x:", ":x:", 0, 0},
    {SEARCH_REGEX, "[!-[]:", "[:", 0, 0},
    {SEARCH_REGEX, "^\\\\1$", "\\1", 0, 0},

    // Wide expressions: the texts decoded as UTF-8, a byte that starts no
    // valid sequence standing for itself.
    {SEARCH_WREGEX, "^h.llo$", "h\xc3\xa4llo", 0, 0},
    {SEARCH_WREGEX, "^\xc3\xa4{2}$", "\xc3\xa4\xc3\xa4", 0, 0},
    {SEARCH_WREGEX, "^.$", "\xf0\x9f\x98\x80", 0, 0},          // one four-byte character
    {SEARCH_WREGEX, "^.$", "\xff", 0, 0},                      // a byte no sequence uses
    {SEARCH_WREGEX, "^.{2}$", "\xc3(", 0, 0},                  // lead without continuation
    {SEARCH_WREGEX, "^.{2}$", "\xe2\x82", 0, 0},               // cut short by the end
    {SEARCH_WREGEX, "^.{2}$", "\xc0\x80", 0, 0},               // overlong
    {SEARCH_WREGEX, "^.{3}$", "\xed\xa0\x80", 0, 0},           // surrogate
    {SEARCH_WREGEX, "^.{4}$", "\xf4\x90\x80\x80", 0, 0},       // beyond U+10FFFF
    {SEARCH_WREGEX, "^\xe4$", "\xc3\xa4", 0, 0},               // lone 0xE4 is U+00E4 too
    {SEARCH_WREGEX, "^abc$", "ABC", 0, 0},
    {SEARCH_WREGEX, "^abc$", "abc ", 1, 1},
    {SEARCH_WREGEX, "^b", "a\nb", 0, 0},
    {SEARCH_WREGEX, "d", "abc\0d"sv, 1, 1},
    {SEARCH_WREGEX, "(", "anything", 1, 1, true},
    {SEARCH_WREGEX, "(\xff", "anything", 1, 1, true},
    {SEARCH_WREGEX, "([0-9a-f:]*)*\\1x", "2001:db8:85a3:8d3:1319:8a2e:370", 1, 1, true},

    // The pattern language: anchored at the subject's start, on the subject
    // as passed in. The module's translation must fit four bytes per subject
    // byte.
    {SEARCH_PATTERN, "<ABC>", "abcdef", 0, 0},
    {SEARCH_PATTERN, "\"abc\"", "xabc", 1, 1},
    {SEARCH_PATTERN, "\"abc\" END", "abc", 0, 0},
    {SEARCH_PATTERN, "\"abc\" END", "abc ", 1, 1},
    {SEARCH_PATTERN, "\"abc\" END", "abc\0def"sv, 0, 0},
    {SEARCH_PATTERN, "\"abc\"\0 | \"xyz\""sv, "xyz", 1, 1},
    {SEARCH_PATTERN, "\"abc", "abc", 1, 1},  // not translatable: no log line
    {SEARCH_PATTERN, "END", "", 0, 1},       // empty subject: no room to translate
    {SEARCH_PATTERN, long_alternative, "abc", 0, 1},
    {SEARCH_PATTERN, long_alternative, roomy_subject, 0, 0},

    // Codes outside 0 to 3: no matching at all, whatever the pattern.
    {7, "(", "x", 0, 0},
    {-1, "nothing like it", "x", 0, 0},
    {4, "", "", 0, 0},
    {INT_MIN, "\"", "x", 0, 0},
};

// Checks every row of the table through one variant: the launcher's, or the
// module's with its cache as the earlier calls left it.
void expect_table_answers(bool module, const char *label)
{
    for (const search_case &c : cases) {
            SCOPED_TRACE(testing::Message() << label << " type " << c.type
                                            << " pattern '" << c.pattern << "' subject '" << c.subject << "'");
            captured_log.clear();
            size_t blocks = mem_outstanding_blocks();
            int result = module ? run_module(c.type, c.pattern, c.subject) : run_runtime(c.type, c.pattern, c.subject);
            EXPECT_EQ(result, module ? c.module_result : c.runtime_result);
            EXPECT_EQ(mem_outstanding_blocks(), blocks);
            if (c.logs_compile_failure) {
                ASSERT_EQ(captured_log.size(), 1u);
                EXPECT_EQ(captured_log[0].priority, LOG_ERR);
                EXPECT_EQ(captured_log[0].text,
                          "Can't compile regular expression '" + std::string(c.pattern.data()) + "'");
            } else {
                EXPECT_TRUE(captured_log.empty()) << captured_log[0].text;
            }
    }
}

// The module variant answers alike whether its cache is empty (every pattern
// compiled), warm (every pattern that compiled found again) or has just
// evicted everything; a pattern that failed is tried and logged every time.
TEST_F(runtime_search_test, answers_each_kind)
{
    expect_table_answers(false, "runtime_search");
    search_cache_clear();
    expect_table_answers(true, "search, cache empty");
    expect_table_answers(true, "search, cache warm");
    for (size_t i = 0; i < search_cache_capacity(); i++)
        search(SEARCH_REGEX, ("^filler" + std::to_string(i)).c_str(), 0, "x", 1);
    expect_table_answers(true, "search, after eviction");
}

// A compiled search answers as runtime_search does, row by row of the table,
// run on a plain subject or on a prepared one; compiling writes the failure
// line runtime_search writes, and running writes nothing more.
TEST_F(runtime_search_test, compiled_searches_answer_as_runtime_search)
{
    for (const search_case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " pattern '" << c.pattern << "' subject '"
                                        << c.subject << "'");
        captured_log.clear();
        size_t blocks = mem_outstanding_blocks();
        {
            std::unique_ptr<compiled_search> form = compiled_search::compile(c.type, c.pattern.data());
            EXPECT_EQ(captured_log.size(), c.logs_compile_failure ? 1u : 0u);
            if (!form) {
                EXPECT_EQ(c.runtime_result, 1);
            } else {
                EXPECT_EQ(form->type(), c.type);
                EXPECT_EQ(form->pattern(), std::string(c.pattern.data()));
                EXPECT_EQ(form->matches(c.subject.data()), c.runtime_result == 0);
                search_subject prepared(c.subject.data());
                EXPECT_EQ(form->matches(prepared), c.runtime_result == 0);
                EXPECT_EQ(form->matches(prepared), c.runtime_result == 0);  // the decoding kept
            }
        }
        EXPECT_EQ(mem_outstanding_blocks(), blocks);
        if (c.logs_compile_failure) {
            EXPECT_EQ(captured_log.size(), 1u);
        } else {
            EXPECT_TRUE(captured_log.empty()) << captured_log[0].text;
        }
    }
    captured_log.clear();
    EXPECT_FALSE(compiled_search::compile(SEARCH_REGEX, nullptr));
    EXPECT_FALSE(compiled_search::compile(SEARCH_REGEX, "(", false));  // not logged when asked
    EXPECT_TRUE(captured_log.empty());
}

// Why an expression is refused, as the tools that check entries ask.
TEST(search_expression_refusal, tells_invalid_from_back_reference)
{
    struct {
        int type;
        const char *pattern;
        expression_refusal refusal;
    } cases[] = {
        {SEARCH_REGEX, "^10\\.", expression_refusal::none},
        {SEARCH_WREGEX, "^h\xc3\xa4", expression_refusal::none},
        {SEARCH_REGEX, "(", expression_refusal::invalid},
        {SEARCH_REGEX, "a\\\\)", expression_refusal::invalid},
        {SEARCH_REGEX, "(a)\\1", expression_refusal::back_reference},
        {SEARCH_WREGEX, "(x)(y)\\2", expression_refusal::back_reference},
        {SEARCH_REGEX, "(x)[\\1]", expression_refusal::none},
        {SEARCH_GLOB, "x", expression_refusal::invalid},
        {SEARCH_PATTERN, "\"x\"", expression_refusal::invalid},
        {SEARCH_REGEX, nullptr, expression_refusal::invalid},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pattern ? c.pattern : "(null)");
        EXPECT_EQ(search_expression_refusal(c.type, c.pattern), c.refusal);
        EXPECT_EQ(search_expression_compiles(c.type, c.pattern), c.refusal == expression_refusal::none);
    }
}

// The runs a compiled search says every match contains, written as text:
// '?' for any byte, '^' before an anchored run, runs separated by '/';
// nullptr for none.
std::string render_runs(const std::vector<search_run> &runs)
{
    std::string text;
    for (size_t i = 0; i < runs.size(); i++) {
        if (i)
            text += '/';
        if (runs[i].anchored)
            text += '^';
        for (char c : runs[i].bytes)
            text += c ? c : '?';
    }
    return text;
}

TEST(compiled_search, required_runs)
{
    struct {
        int type;
        const char *pattern;
        const char *runs;  // nullptr: none
    } cases[] = {
        {SEARCH_REGEX, "^10\\.1\\.2\\.3$", "^10.1.2.3"},
        {SEARCH_REGEX, "10.0.0.1", "10?0?0?1"},
        {SEARCH_REGEX, "13.0.?1.*", "13?0/1"},
        {SEARCH_REGEX, "^MAIL\\.", "^mail."},
        {SEARCH_REGEX, "\\.Example\\.org$", ".example.org"},
        {SEARCH_REGEX, "[[:digit:]]{1,3}\\.9\\.", ".9."},
        {SEARCH_REGEX, "a[]b]c|x", nullptr},
        {SEARCH_REGEX, "a[]b]c", "a?c"},
        {SEARCH_REGEX, "a[^]b]c", "a?c"},
        {SEARCH_REGEX, "a[[:alpha:]-]c", "a?c"},
        {SEARCH_REGEX, "(10|11)\\.5\\.", ".5."},
        {SEARCH_REGEX, "^(ab)?cd", "cd"},
        {SEARCH_REGEX, "^*ab", "ab"},
        {SEARCH_REGEX, "x^ab", "x/ab"},
        {SEARCH_REGEX, ")x", ")x"},
        {SEARCH_REGEX, "ab*c", "a/c"},
        {SEARCH_REGEX, "a{2}b", "b"},
        {SEARCH_REGEX, "\\bmail\\b", "mail"},
        {SEARCH_REGEX, "\\d\\.7\\w", "?.7?"},
        {SEARCH_REGEX, "a\\tb", "a\tb"},
        {SEARCH_REGEX, "a\\{b", "a{b"},
        {SEARCH_REGEX, "\\x41b", nullptr},
        {SEARCH_REGEX, "(?i)abc", nullptr},
        {SEARCH_REGEX, "a[[]b", nullptr},
        {SEARCH_REGEX, "a(b[)]c)d", "a/d"},
        {SEARCH_REGEX, "\xc3\xa4x", "x"},
        {SEARCH_REGEX, "", nullptr},
        {SEARCH_WREGEX, "^h.llo$", "^h?llo"},
        {SEARCH_PATTERN, "\"10.1.2.3\" END", "^10.1.2.3"},
        {SEARCH_PATTERN, "<MAIL.> ARB \".org\"", "^mail./.org"},
        {SEARCH_PATTERN, "\"a\" | \"b\"", nullptr},
        {SEARCH_PATTERN, "$DIGIT \".\" ANY", ".?"},
        {SEARCH_GLOB, "10.*", nullptr},
        {7, "x", nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " pattern '" << c.pattern << "'");
        std::unique_ptr<compiled_search> form = compiled_search::compile(c.type, c.pattern);
        ASSERT_TRUE(form);
        std::vector<search_run> runs = form->required_runs();
        if (!c.runs) {
            EXPECT_TRUE(runs.empty()) << render_runs(runs);
        } else {
            EXPECT_EQ(render_runs(runs), c.runs);
        }
    }
}

TEST_F(runtime_search_test, missing_arguments_answer_one_for_every_code)
{
    for (int type : {INT_MIN, -1, 0, 1, 2, 3, 4, 7, INT_MAX}) {
        SCOPED_TRACE(type);
        size_t blocks = mem_outstanding_blocks();
        EXPECT_EQ(runtime_search(type, nullptr, "x"), 1);
        EXPECT_EQ(runtime_search(type, "x", nullptr), 1);
        EXPECT_EQ(runtime_search(type, nullptr, nullptr), 1);
        EXPECT_EQ(search(type, nullptr, 0, "x", 1), 1);
        EXPECT_EQ(search(type, "x", 1, nullptr, 0), 1);
        EXPECT_EQ(mem_outstanding_blocks(), blocks);
    }
    EXPECT_TRUE(captured_log.empty());
}

// The module variant keeps what compiled, per kind and pattern, and nothing
// else: not a glob (nothing to compile), not a failure.
TEST_F(runtime_search_test, cache_keeps_compiled_searches_per_kind_and_pattern)
{
    struct step {
        int type;
        const char *pattern;
        std::string subject;
        int result;
        size_t cached_after;  // entries in the cache after the call
        size_t log_lines;
    } steps[] = {
        {SEARCH_REGEX, "^10\\.66\\.", "10.66.1.2", 0, 1, 0},
        {SEARCH_REGEX, "^10\\.66\\.", "10.67.1.2", 1, 1, 0},    // hit, another subject
        {SEARCH_WREGEX, "^10\\.66\\.", "10.66.1.2", 0, 2, 0},   // same bytes, another kind
        {SEARCH_GLOB, "10.66.*", "10.66.1.2", 0, 2, 0},
        {SEARCH_REGEX, "(", "x", 1, 2, 1},                      // failures: logged each time
        {SEARCH_REGEX, "(", "x", 1, 2, 1},
        {SEARCH_WREGEX, "(", "x", 1, 2, 1},
        {SEARCH_PATTERN, "\"unclosed", "unclosed", 1, 2, 0},
        // The translation must fit four bytes per subject byte, cached or not.
        {SEARCH_PATTERN, long_alternative.c_str(), "abc", 1, 2, 0},
        {SEARCH_PATTERN, long_alternative.c_str(), roomy_subject, 0, 3, 0},
        {SEARCH_PATTERN, long_alternative.c_str(), "abc", 1, 3, 0},
        {SEARCH_PATTERN, long_alternative.c_str(), "abc" + std::string(40, 'x'), 0, 3, 0},
        {SEARCH_PATTERN, "END", "", 1, 3, 0},
        {SEARCH_PATTERN, "END", "x", 1, 4, 0},
        {SEARCH_PATTERN, "END", "", 1, 4, 0},
        // Text after a zero byte is no part of the key.
        {SEARCH_REGEX, "^10\\.66\\.\0ignored", "10.66.1.2", 0, 4, 0},
    };
    search_cache_clear();
    for (const step &c : steps) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " pattern '" << c.pattern << "' subject '"
                                        << c.subject << "'");
        captured_log.clear();
        EXPECT_EQ(search(c.type, c.pattern, 0, c.subject.c_str(), 0), c.result);
        EXPECT_EQ(search_cache_size(), c.cached_after);
        EXPECT_EQ(captured_log.size(), c.log_lines);
    }
    // Bounded: the oldest entries go.
    for (size_t i = 0; i < 2 * search_cache_capacity(); i++)
        EXPECT_EQ(search(SEARCH_REGEX, ("^f" + std::to_string(i)).c_str(), 0, ("f" + std::to_string(i)).c_str(), 0), 0);
    EXPECT_EQ(search_cache_size(), search_cache_capacity());
    EXPECT_EQ(search(SEARCH_REGEX, "^10\\.66\\.", 0, "10.66.1.2", 0), 0);
}

// A glob has nothing to compile: its compiled search is the cheapest entry.
std::unique_ptr<compiled_search> entry_for(int type, const char *pattern)
{
    return compiled_search::compile(type, pattern);
}

// Least recently used first out; a lookup counts as a use.
TEST(search_cache, evicts_the_least_recently_used)
{
    search_cache cache(3, 8);
    for (const char *pattern : {"a", "b", "c"}) {
        auto entry = entry_for(SEARCH_GLOB, pattern);
        EXPECT_TRUE(cache.insert(entry));
        EXPECT_FALSE(entry);
    }
    ASSERT_NE(cache.find(SEARCH_GLOB, "a"), nullptr);  // now b is the oldest
    auto d = entry_for(SEARCH_GLOB, "d");
    EXPECT_TRUE(cache.insert(d));
    EXPECT_EQ(cache.size(), 3u);
    EXPECT_EQ(cache.find(SEARCH_GLOB, "b"), nullptr);
    for (const char *kept : {"a", "c", "d"})
        EXPECT_NE(cache.find(SEARCH_GLOB, kept), nullptr) << kept;
    EXPECT_EQ(cache.find(SEARCH_REGEX, "a"), nullptr);  // the kind is part of the key

    // Not taken over: a key already present, a pattern too long to keep.
    auto again = entry_for(SEARCH_GLOB, "a");
    EXPECT_FALSE(cache.insert(again));
    EXPECT_TRUE(again);
    auto long_one = entry_for(SEARCH_GLOB, "123456789");
    EXPECT_FALSE(cache.keeps(long_one->pattern()));
    EXPECT_FALSE(cache.insert(long_one));
    EXPECT_TRUE(long_one);
    EXPECT_EQ(cache.size(), 3u);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.find(SEARCH_GLOB, "a"), nullptr);
}

// Steps match() takes for a translated pattern, counted with the matcher's
// own work budget set far beyond reach.
uint64_t steps_taken(const std::string &pattern, const std::string &subject, int *result)
{
    std::unique_ptr<unsigned char, decltype(&free)> code(patran_new(pattern.c_str()), free);
    EXPECT_TRUE(code) << pattern;
    if (!code)
        return 0;
    const uint64_t plenty = uint64_t{1} << 62;
    engine::match_fuel = plenty;
    int position = 0;
    *result = match(static_cast<int>(subject.size()), subject.data(), &position, code.get());
    uint64_t used = plenty - engine::match_fuel;
    engine::match_fuel = 0;
    match_release();
    return used;
}

std::string domains_alternation()
{
    std::string pattern = "(";
    for (int i = 0; i < 50; i++)
        pattern += (i ? " | \"mail" : "\"mail") + std::to_string(i) + ".example-domain.org\"";
    return pattern + ") END";
}

// Real patterns, as the tests and benchmarks use them, stay far below their
// budget (under a hundredth of it) and match through both variants.
TEST_F(runtime_search_test, real_patterns_stay_far_below_the_step_budget)
{
    std::string line;
    while (line.size() < 1000)
        line += "some ordinary words of a mail header line, ";
    line.resize(1000);
    line += "needle";
    // The module's translation must fit four bytes per subject byte, which
    // the alternation of domains does not.
    struct { std::string pattern; std::string subject; int module_result; } real[] = {
        {"\"10.\" $DIGIT \".\" $DIGIT \".\" $DIGIT", "10.123.45.67", 0},
        {"\"10.\" $ (DIGIT | \".\") END", "10.66.1.2", 0},
        {"\"10.66.\" END", "10.66.", 0},
        {"<MAIL.>", "mail.example.org", 0},
        {domains_alternation(), "mail42.example-domain.org", 1},
        {"ARB \"needle\"", line, 0},
        {"$(ANY | \"a\") \"b\"", "aab", 0},
        {"ARB \"a\" ARB \"b\" END", std::string(2000, 'a') + "b", 0},
    };
    for (const auto &c : real) {
        SCOPED_TRACE(c.pattern.substr(0, 60));
        int result = 0;
        uint64_t used = steps_taken(c.pattern, c.subject, &result);
        EXPECT_EQ(result, 1);
        EXPECT_LT(used * 100, search_step_budget(c.pattern.size(), c.subject.size())) << used;
        EXPECT_EQ(runtime_search(SEARCH_PATTERN, c.pattern.c_str(), c.subject.c_str()), 0);
        EXPECT_EQ(search(SEARCH_PATTERN, c.pattern.c_str(), 0, c.subject.c_str(), 0), c.module_result);
    }
    EXPECT_TRUE(captured_log.empty());
}

// The budget a search runs under: the size-based budget, at most the cap,
// which a subject of a megabyte reaches with any pattern.
TEST(search_step_limit, is_the_budget_up_to_the_cap)
{
    EXPECT_EQ(search_step_limit(14, 24), search_step_budget(14, 24));
    EXPECT_EQ(search_step_limit(16, 10000), search_step_budget(16, 10000));
    EXPECT_LT(search_step_budget(16, 10000), search_step_cap);
    EXPECT_GT(search_step_budget(0, size_t{1} << 20), search_step_cap);
    EXPECT_EQ(search_step_limit(0, size_t{1} << 20), search_step_cap);
    EXPECT_EQ(search_step_limit(SIZE_MAX, SIZE_MAX), search_step_cap);
}

TEST(search_step_budget, grows_with_pattern_and_subject_and_saturates)
{
    EXPECT_EQ(search_step_budget(0, 0), 1000000u + 64);
    EXPECT_EQ(search_step_budget(14, 24), 1000000u + 64 * 15 * 25);
    EXPECT_GT(search_step_budget(15, 24), search_step_budget(14, 24));
    EXPECT_GT(search_step_budget(14, 25), search_step_budget(14, 24));
    EXPECT_EQ(search_step_budget(SIZE_MAX, 2), UINT64_MAX);
    EXPECT_EQ(search_step_budget(size_t{1} << 31, size_t{1} << 31), UINT64_MAX);
}

// A pattern whose backtracking doubles with every subject character gives up
// at its budget in both variants: no match, one log line naming the pattern,
// and the matcher left unlimited for other callers.
TEST_F(runtime_search_test, exponential_pattern_gives_up_at_its_budget)
{
    // Every character can be taken two ways, and "b" never comes.
    const std::string on_letters = "$(ANY | \"a\") \"b\"";
    const std::string on_addresses = "$(ANY | DIGIT | \".\") \"b\"";
    struct { const std::string &pattern; std::string subject; } cases[] = {
        {on_letters, std::string(24, 'a')},
        {on_addresses, "10.166.111.111.111.11.11"},
        {on_letters, std::string(10000, 'a')},
    };
    for (const auto &c : cases) {
        const std::string &exponential = c.pattern;
        const std::string &subject = c.subject;
        for (bool module : {false, true}) {
            SCOPED_TRACE(testing::Message() << (module ? "search" : "runtime_search") << " on "
                                            << subject.size() << " bytes");
            captured_log.clear();
            size_t blocks = mem_outstanding_blocks();
            int result = module ? search(SEARCH_PATTERN, exponential.c_str(), 0, subject.c_str(), 0)
                                : runtime_search(SEARCH_PATTERN, exponential.c_str(), subject.c_str());
            EXPECT_EQ(result, 1);
            ASSERT_EQ(captured_log.size(), 1u);
            EXPECT_EQ(captured_log[0].priority, LOG_ERR);
            EXPECT_EQ(captured_log[0].text, "Pattern '" + exponential + "' needs more steps than its budget");
            EXPECT_EQ(engine::match_fuel, 0u);
            EXPECT_EQ(mem_outstanding_blocks(), blocks);
        }
    }
}

// After a search that needed megabytes of stack, the module variant keeps
// only its reserve of spare segments (1 MiB for both stacks); the launcher
// variant keeps none.
TEST_F(runtime_search_test, deep_search_gives_its_stacks_back)
{
    const size_t reserve_segments = (size_t{1} << 20) / engine::segment_data_bytes;
    const std::string subject(10000, 'x');
    for (bool module : {false, true}) {
        SCOPED_TRACE(module ? "search" : "runtime_search");
        // A million iterations of ARB leave some 13 MB of history.
        int result = module ? search(SEARCH_PATTERN, "1000000 ARB", 0, subject.c_str(), 0)
                            : runtime_search(SEARCH_PATTERN, "1000000 ARB", subject.c_str());
        EXPECT_EQ(result, 0);
        size_t spare = engine::stack_extra_segments(engine::stack_a) + engine::stack_extra_segments(engine::stack_b);
        if (module) {
            EXPECT_LE(spare, reserve_segments);
        } else {
            EXPECT_EQ(spare, 0u);
        }
    }
    EXPECT_TRUE(captured_log.empty());
}

#if defined(__SANITIZE_ADDRESS__)
#define TOLVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVANE_ASAN 1
#endif
#endif

#ifndef TOLVANE_ASAN
// Pages of address space the process holds now.
size_t address_space_bytes()
{
    unsigned long pages = 0;
    if (FILE *statm = fopen("/proc/self/statm", "r")) {
        if (fscanf(statm, "%lu", &pages) != 1)
            pages = 0;
        fclose(statm);
    }
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// In a child process: a subject too large to copy under a tight address-space
// limit. Every code, the ones outside 0 to 3 included, answers 1; a short
// subject under the same limit still matches. Exits with the answers as bits.
[[noreturn]] void search_without_memory()
{
    const size_t big = size_t(256) << 20;
    std::string subject(big, 'a');
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = address_space_bytes() + (size_t(64) << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        _exit(100);
    int status = 0;
    int bit = 0;
    for (int type : {0, 1, 2, 3, 7}) {
        status |= runtime_search(type, "*", subject.c_str()) << bit++;
        status |= search(type, "*", 1, subject.c_str(), static_cast<int>(big)) << bit++;
    }
    bool short_matches = runtime_search(SEARCH_GLOB, "a*", "abc") == 0 && search(7, "*", 1, "abc", 3) == 0;
    _exit(status == (1 << bit) - 1 && short_matches ? 0 : 1);
}

TEST(runtime_search_memory, answers_one_when_the_working_copy_cannot_be_made)
{
    EXPECT_EXIT(search_without_memory(), testing::ExitedWithCode(0), "");
}

// Former bugs.

// Peak resident size of this process so far, in KiB.
long peak_kib()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Expressions that TRE cannot cope with: with an escaped backslash before a
// ')' outside every group it loops for ever, allocating until memory runs out;
// a class name whose ':' ends the text sends it reading past the end for ever;
// nested bounds make it write out millions of copies, gigabytes of them, and
// a few hundred thousand positions overflow the stack when it runs; copying
// an operand with approximate-matching parameters reads a null pointer. In a
// child with a bounded address space (where TRE would give up at the bound)
// each must be refused as not compiling, with its log line, without the
// process ever coming near the bound.
[[noreturn]] void search_expressions_tre_cannot_compile()
{
    captured_log.clear();
    system_log_hook = capture_log;
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = address_space_bytes() + (size_t(512) << 20);
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        _exit(100);
    const std::string deep = std::string(1200, '(') + "a" + std::string(1200, ')');
    const char *refused[] = {"a\\\\)", "x|\\\\)", "\\\\).", "[[:digit:", "a[[:]]x:", "[^a[:b:",
                             // A class name outside ASCII: TRE's lookup reads what its buffer held.
                             "[[:digit\xb3:]N]", "x[[:dig\xc3\xa9t:]]",
                             // Counts past an int: TRE reads them wrapped round.
                             "a{4294967297}", "x{0000000000100004000000100000,0126}",
                             "((a{255}){255}){255}",
                             "(((a{1,255}){1,255}){1,255}){1,255}", "x|[)]{2}((b{200,}){200}){4}",
                             "((a{255}){255})z(a{255}){255}){255}", "(a{255}){255}(b{255}){128}",
                             "a{~}{2}", "(a{+}){1,2}", "x|{~}{2}", "((a/255}){255+}){255}",
                             // Few positions, but each may follow all before it.
                             "```?{126}{127}", "(a?){8000}", "(x|y?)*{3000}", "a?{3000}",
                             deep.c_str()};
    long before = peak_kib();
    bool all_refused = true;
    for (const char *pattern : refused) {
        all_refused &= runtime_search(SEARCH_REGEX, pattern, "a") == 1;
        all_refused &= search(SEARCH_WREGEX, pattern, 0, "a", 0) == 1;
    }
    bool logged = captured_log.size() == 2 * std::size(refused);
    _exit(all_refused && logged && peak_kib() - before < 64 * 1024 ? 0 : 1);
}

TEST(runtime_search_memory, refuses_what_tre_cannot_compile)
{
    EXPECT_EXIT(search_expressions_tre_cannot_compile(), testing::ExitedWithCode(0), "");
}

// The C library's own count of bytes in use: patran_new's blocks and TRE's
// compiled expressions are not tracked by the kit, so their release shows here.
size_t heap_in_use()
{
    return mallinfo2().uordblks;
}

TEST(runtime_search_memory, does_not_grow_over_many_calls)
{
    struct kind_case {
        int type;
        const char *pattern;
        const char *subject;
    } kinds[] = {
        {SEARCH_GLOB, "10.66.*", "10.66.1.2"},
        {SEARCH_REGEX, "^10\\.(66|67)\\.[0-9]+", "10.66.1.2"},
        {SEARCH_REGEX, "(", "10.66.1.2"},
        {SEARCH_WREGEX, "^10\\.(66|67)\\.\xc3\xa4", "10.66.\xc3\xa4"},
        {SEARCH_PATTERN, "\"10.\" $ (DIGIT | \".\") END", "10.66.1.2"},
        {SEARCH_PATTERN, "\"unclosed", "10.66.1.2"},
    };
    system_log_hook = [](int, const char *) {};
    for (const kind_case &k : kinds) {
        SCOPED_TRACE(k.pattern);
        // Warm up once so that lazily made engine state is not counted.
        runtime_search(k.type, k.pattern, k.subject);
        search(k.type, k.pattern, 0, k.subject, 0);
        size_t before = heap_in_use();
        for (int i = 0; i < 20000; i++) {
            runtime_search(k.type, k.pattern, k.subject);
            search(k.type, k.pattern, 0, k.subject, 0);
        }
        EXPECT_LT(heap_in_use(), before + 4096);
    }
    system_log_hook = nullptr;
}
#endif

} // namespace
