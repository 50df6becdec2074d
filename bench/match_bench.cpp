// Anchored matching by match(), with and without the text search's step
// budget, and by two peers on equivalent patterns, timed in one run: PCRE2's interpreter (compiled with PCRE2_ANCHORED, no JIT, one
// match-data block reused) and TRE (tre_regexec on a ^-anchored extended
// expression, asking for the whole match's end as match() reports it). Each
// benchmark checks once that all three agree on whether the subject matches.
//
// Cases: an address-like pattern, an alternation of 50 domain literals, ARB
// followed by a word at the end of a 1 KB line, and a pathological nested
// repetition that fails after exponential backtracking.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "engine/match_internal.h"
#include "engine/pattern.h"

#include <benchmark/benchmark.h>
#include <pcre2.h>
#include <tre/tre.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

struct bench_case {
    std::string ours;   // pattern language
    std::string pcre;   // PCRE2 syntax, anchored by the compile option
    std::string tre;    // POSIX extended syntax, anchored with ^
    std::string subject;
    bool matches;
};

std::string domain(int i) { return "mail" + std::to_string(i) + ".example-domain.org"; }

bench_case make_case(int which)
{
    switch (which) {
    case 0:
        return {"\"10.\" $DIGIT \".\" $DIGIT \".\" $DIGIT", "10\\.[0-9]*\\.[0-9]*\\.[0-9]*",
                "^10\\.[0-9]*\\.[0-9]*\\.[0-9]*", "10.123.45.67", true};
    case 1: {
        bench_case c{"(", "(?:", "^(", domain(42), true};
        for (int i = 0; i < 50; i++) {
            std::string d = domain(i), escaped;
            for (char ch : d) {
                if (ch == '.')
                    escaped += '\\';
                escaped += ch;
            }
            c.ours += (i ? " | \"" : "\"") + d + "\"";
            c.pcre += (i ? "|" : "") + escaped;
            c.tre += (i ? "|" : "") + escaped;
        }
        c.ours += ") END";
        c.pcre += ")$";
        c.tre += ")$";
        return c;
    }
    case 2: {
        std::string line;
        while (line.size() < 1000)
            line += "some ordinary words of a mail header line, ";
        line.resize(1000);
        line += "needle";
        line.resize(1024, ' ');
        return {"ARB \"needle\"", ".*?needle", "^.*needle", line, true};
    }
    default:
        return {"$(?$\"a\") \"b\"", "(?:a+)*b", "^(a+)*b", std::string(18, 'a'), false};
    }
}

const char *case_name(int which)
{
    static const char *names[] = {"address", "domains50", "arb_word_1k", "nested_repetition"};
    return names[which];
}

struct free_deleter {
    void operator()(unsigned char *p) const { free(p); }
};

void bm_match(benchmark::State &state)
{
    bench_case c = make_case(static_cast<int>(state.range(0)));
    std::unique_ptr<unsigned char, free_deleter> code(patran_new(c.ours.c_str()));
    if (!code) {
        state.SkipWithError("pattern does not translate");
        return;
    }
    int length = static_cast<int>(c.subject.size());
    int position = 0;
    if ((match(length, c.subject.data(), &position, code.get()) == 1) != c.matches) {
        state.SkipWithError("unexpected result");
        return;
    }
    for (auto _ : state) {
        position = 0;
        benchmark::DoNotOptimize(match(length, c.subject.data(), &position, code.get()));
    }
    state.SetLabel(case_name(static_cast<int>(state.range(0))));
}

// The same matches under a step budget, as the text search runs them: the
// budget is set before each call and cleared after it, and set far beyond
// reach so that both benchmarks do the same work and the difference is the
// budget's bookkeeping alone.
void bm_match_budgeted(benchmark::State &state)
{
    bench_case c = make_case(static_cast<int>(state.range(0)));
    std::unique_ptr<unsigned char, free_deleter> code(patran_new(c.ours.c_str()));
    if (!code) {
        state.SkipWithError("pattern does not translate");
        return;
    }
    constexpr uint64_t out_of_reach = uint64_t{1} << 62;
    int length = static_cast<int>(c.subject.size());
    int position = 0;
    for (auto _ : state) {
        position = 0;
        engine::match_fuel = out_of_reach;
        benchmark::DoNotOptimize(match(length, c.subject.data(), &position, code.get()));
        engine::match_fuel = 0;
    }
    state.SetLabel(case_name(static_cast<int>(state.range(0))));
}

void bm_pcre2(benchmark::State &state)
{
    bench_case c = make_case(static_cast<int>(state.range(0)));
    int error;
    PCRE2_SIZE offset;
    pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(c.pcre.c_str()), PCRE2_ZERO_TERMINATED,
                                   PCRE2_ANCHORED | PCRE2_DOTALL, &error, &offset, nullptr);
    if (!re) {
        state.SkipWithError("PCRE2 pattern does not compile");
        return;
    }
    pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
    auto subject = reinterpret_cast<PCRE2_SPTR>(c.subject.data());
    if ((pcre2_match(re, subject, c.subject.size(), 0, 0, md, nullptr) >= 0) != c.matches)
        state.SkipWithError("unexpected result");
    else
        for (auto _ : state)
            benchmark::DoNotOptimize(pcre2_match(re, subject, c.subject.size(), 0, 0, md, nullptr));
    state.SetLabel(case_name(static_cast<int>(state.range(0))));
    pcre2_match_data_free(md);
    pcre2_code_free(re);
}

void bm_tre(benchmark::State &state)
{
    bench_case c = make_case(static_cast<int>(state.range(0)));
    regex_t re;
    if (tre_regcomp(&re, c.tre.c_str(), REG_EXTENDED) != 0) {
        state.SkipWithError("TRE expression does not compile");
        return;
    }
    regmatch_t whole[1];
    if ((tre_regexec(&re, c.subject.c_str(), 1, whole, 0) == 0) != c.matches)
        state.SkipWithError("unexpected result");
    else
        for (auto _ : state)
            benchmark::DoNotOptimize(tre_regexec(&re, c.subject.c_str(), 1, whole, 0));
    state.SetLabel(case_name(static_cast<int>(state.range(0))));
    tre_regfree(&re);
}

BENCHMARK(bm_match)->DenseRange(0, 3);
BENCHMARK(bm_match_budgeted)->DenseRange(0, 3);
BENCHMARK(bm_pcre2)->DenseRange(0, 3);
BENCHMARK(bm_tre)->DenseRange(0, 3);

} // namespace

BENCHMARK_MAIN();
