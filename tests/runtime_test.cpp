// The text search, both variants: one table of (kind, pattern, subject) with
// the answer of each variant, run with the system log captured and tracked
// memory counted, then the argument checks, memory exhaustion and the
// absence of growth over many calls.
#include "runtime/runtime.h"

#include "kit/kit.h"

#include <gtest/gtest.h>

#include <climits>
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

TEST_F(runtime_search_test, answers_each_kind)
{
    for (int variant = 0; variant < 2; variant++) {
        for (const search_case &c : cases) {
            SCOPED_TRACE(testing::Message() << (variant ? "search" : "runtime_search") << " type " << c.type
                                            << " pattern '" << c.pattern << "' subject '" << c.subject << "'");
            captured_log.clear();
            size_t blocks = mem_outstanding_blocks();
            int result = variant ? run_module(c.type, c.pattern, c.subject) : run_runtime(c.type, c.pattern, c.subject);
            EXPECT_EQ(result, variant ? c.module_result : c.runtime_result);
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
    const char *refused[] = {"a\\\\)", "x|\\\\)", "\\\\).", "((a{255}){255}){255}",
                             "(((a{1,255}){1,255}){1,255}){1,255}", "x|[)]{2}((b{200,}){200}){4}",
                             "((a{255}){255})z(a{255}){255}){255}", "(a{255}){255}(b{255}){128}",
                             "a{~}{2}", "(a{+}){1,2}", "x|{~}{2}", "((a/255}){255+}){255}",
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
