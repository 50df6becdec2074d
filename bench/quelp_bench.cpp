// Throughput of the approximate matcher beside TRE's approximate matcher
// (tre_reganexec with the same maximum cost) on the same texts in the same run:
// random lower-case letters and English-like words, patterns of 8, 16 and 32 bytes
// taken from the text, k = 0 ... 3. Two pairs of measurements:
// - bm_quelp / bm_tre: every match. For TRE only without errors (k = 0): with errors
//   allowed it returns the lowest-cost match and reads on to the text's end to be
//   sure, so collecting every match by repeated calls reads the text over and over
//   (hours for English-like text).
// - bm_quelp_scan / bm_tre_scan, k >= 1: the pattern's first byte replaced by one
//   that never occurs, so no match is free of errors and TRE reads the whole text
//   once in its one call: its plain reading speed, beside the matcher finding every
//   match of the same pattern.
// The text size in megabytes comes from QUELP_BENCH_MB (default 4, so a plain run
// stays short; the figures quoted are with 64).
#include "Modules/quelp.h"
#include "testing/quelp_add_ends.h"

#include <benchmark/benchmark.h>
#include <tre/tre.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

size_t text_bytes()
{
    const char *mb = std::getenv("QUELP_BENCH_MB");
    const long n = mb ? std::atol(mb) : 4;
    return static_cast<size_t>(n > 0 ? n : 4) << 20;
}

std::string random_letters(size_t length)
{
    std::mt19937 rng(1);
    std::string s(length, ' ');
    for (auto &c : s)
        c = static_cast<char>('a' + rng() % 26);
    return s;
}

// Words drawn with Zipf-like frequencies from a list of common English words, with
// the odd comma and full stop.
std::string english_like(size_t length)
{
    static const char *const words[] = {
        "the", "of", "and", "to", "a", "in", "is", "you", "that", "it", "he", "was", "for",
        "on", "are", "as", "with", "his", "they", "at", "be", "this", "have", "from", "or",
        "one", "had", "by", "word", "but", "not", "what", "all", "were", "we", "when", "your",
        "can", "said", "there", "use", "an", "each", "which", "she", "do", "how", "their",
        "if", "will", "up", "other", "about", "out", "many", "then", "them", "these", "so",
        "some", "her", "would", "make", "like", "him", "into", "time", "has", "look", "two",
        "more", "write", "go", "see", "number", "no", "way", "could", "people", "my", "than",
        "first", "water", "been", "call", "who", "oil", "its", "now", "find", "long", "down",
        "day", "did", "get", "come", "made", "may", "part", "message", "server", "address",
        "delivery", "received", "mailbox", "domain", "sender", "recipient", "subject",
        "attachment", "between", "because", "through", "something", "different", "question",
    };
    const size_t count = sizeof words / sizeof words[0];
    std::vector<double> weights(count);
    for (size_t i = 0; i < count; ++i)
        weights[i] = 1.0 / static_cast<double>(i + 1);
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    std::mt19937 rng(2);
    std::string s;
    s.reserve(length + 16);
    while (s.size() < length) {
        s += words[pick(rng)];
        const unsigned r = rng() % 20;
        s += r == 0 ? ", " : r == 1 ? ". " : " ";
    }
    s.resize(length);
    return s;
}

const std::string &text_of(int kind)
{
    static const std::string letters = random_letters(text_bytes());
    static const std::string english = english_like(text_bytes());
    return kind == 0 ? letters : english;
}

// A pattern that occurs in the text at least once, away from its ends; or, with
// altered, the same with a first byte that occurs nowhere.
std::string pattern_of(const std::string &text, int length, bool altered = false)
{
    std::string p = text.substr(text.size() / 3 + 7, static_cast<size_t>(length));
    if (altered)
        p[0] = '#';
    return p;
}

void run_quelp(benchmark::State &state, bool altered)
{
    const std::string &text = text_of(static_cast<int>(state.range(0)));
    const std::string pattern = pattern_of(text, static_cast<int>(state.range(1)), altered);
    const int k = static_cast<int>(state.range(2));
    std::unique_ptr<param_struct, decltype(&std::free)> rec(
        quelp_compile(pattern.data(), static_cast<int>(pattern.size()), k), &std::free);
    if (!rec) {
        state.SkipWithError("quelp_compile failed");
        return;
    }
    long matches = 0;
    for (auto _ : state) {
        int_pair_list *list = exec_quelp(pattern.c_str(), static_cast<int>(pattern.size()),
                                         text.data(), static_cast<int>(text.size()), 0, rec.get());
        matches = list ? list->npairs : 0;
        quelp_list_free(list);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["matches"] = static_cast<double>(matches);
}

struct tre_pattern {
    regex_t re;
    bool ok;
    explicit tre_pattern(const std::string &p) : ok(tre_regcomp(&re, p.c_str(), REG_EXTENDED) == REG_OK) {}
    ~tre_pattern()
    {
        if (ok)
            tre_regfree(&re);
    }
};

void bm_quelp(benchmark::State &state) { run_quelp(state, false); }
void bm_quelp_scan(benchmark::State &state) { run_quelp(state, true); }

// Every match, or with one_call only the first call's (lowest-cost) match.
void run_tre(benchmark::State &state, bool altered, bool one_call)
{
    const std::string &text = text_of(static_cast<int>(state.range(0)));
    const std::string pattern = pattern_of(text, static_cast<int>(state.range(1)), altered);
    const int k = static_cast<int>(state.range(2));
    tre_pattern compiled(pattern);
    if (!compiled.ok) {
        state.SkipWithError("tre_regcomp failed");
        return;
    }
    regaparams_t params;
    tre_regaparams_default(&params);
    params.cost_ins = params.cost_del = params.cost_subst = 1;
    params.max_cost = k;
    params.max_err = k;
    long matches = 0;
    for (auto _ : state) {
        matches = 0;
        size_t pos = 0;
        while (pos < text.size()) {
            regmatch_t pm;
            regamatch_t match = {};
            match.nmatch = 1;
            match.pmatch = &pm;
            if (tre_reganexec(&compiled.re, text.data() + pos, text.size() - pos, &match, params,
                              pos ? REG_NOTBOL : 0) != REG_OK)
                break;
            ++matches;
            if (one_call)
                break;
            pos += pm.rm_eo > 0 ? static_cast<size_t>(pm.rm_eo) : 1;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
    state.counters["matches"] = static_cast<double>(matches);
}

void bm_tre(benchmark::State &state) { run_tre(state, false, false); }
void bm_tre_scan(benchmark::State &state) { run_tre(state, true, true); }

void arguments_for(benchmark::internal::Benchmark *b, int first_k, int last_k)
{
    b->ArgNames({"text", "len", "k"})->Unit(benchmark::kMillisecond);
    for (int kind = 0; kind < 2; ++kind)
        for (int length : {8, 16, 32})
            for (int k = first_k; k <= last_k; ++k)
                b->Args({kind, length, k});
}
void arguments(benchmark::internal::Benchmark *b) { arguments_for(b, 0, 3); }
void exact_arguments(benchmark::internal::Benchmark *b) { arguments_for(b, 0, 0); }
// Without errors allowed TRE sees at once that the altered pattern cannot occur.
void scan_arguments(benchmark::internal::Benchmark *b) { arguments_for(b, 1, 3); }

BENCHMARK(bm_quelp)->Apply(arguments);
BENCHMARK(bm_tre)->Apply(exact_arguments);
BENCHMARK(bm_quelp_scan)->Apply(scan_arguments);
BENCHMARK(bm_tre_scan)->Apply(scan_arguments);

} // namespace

BENCHMARK_MAIN();
