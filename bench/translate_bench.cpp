// Translation throughput of patran, beside its peer: compiling the equivalent
// POSIX regular expression with TRE, the library behind the text search's
// other kinds. Two workloads: list entries of 10 to 40 bytes (address
// patterns), and one 10 KB pattern (an alternation of 240 addresses).
// Reports translations per second (items_per_second) and MB/s of pattern text.
//
//   build/bench/translate_bench
#include "engine/pattern.h"

#include <benchmark/benchmark.h>
#include <tre/tre.h>

#include <string>
#include <vector>

namespace {

// One workload item in both notations, so the two translators are timed on the same job. An edit
// to one member needs the matching edit to the other.
struct pair {
    std::string pattern;  // in the pattern language
    std::string regex;    // the same language as an extended regular expression
};

// Built once on the first call and never changed afterwards, so pointers to its strings stay valid
// for the whole run.
const std::vector<pair> &list_entries()
{
    static const std::vector<pair> entries = {
        {"\"10.0.\" $# \".\" $#", "^10\\.0\\.[0-9]*\\.[0-9]*"},
        {"(\"192.168.\" | \"172.16.\") ARB END", "^(192\\.168\\.|172\\.16\\.).*$"},
        {"<postmaster@> ARB <.example.org> END", "^postmaster@.*\\.example\\.org$"},
        {"$CHARACTER \"@\" <mail.example.com>", "^[[:alnum:]]*@mail\\.example\\.com"},
        {"\"127.0.0.1\" END", "^127\\.0\\.0\\.1$"},
        {"3# \".\" 3# \".\" *ANY", "^[0-9]{3}\\.[0-9]{3}\\..*"},
        {"<abuse@> {abcdef} ARB", "^abuse@[abcdef].*"},
        {"NOT \"10.\" $ANY", "^(10\\.)?.*"},  // no negation in POSIX; the nearest shape
    };
    return entries;
}

const pair &ten_kilobytes()
{
    static const pair big = [] {
        pair p;
        p.regex = "^(";
        for (int i = 0; p.pattern.size() < 10 * 1024; i++) {
            const std::string user = "user" + std::to_string(i) + "@mail" + std::to_string(i % 17);
            p.pattern += (i ? " | <" : "(<") + user + ".example.com>";
            p.regex += (i ? "|" : "") + user + "\\.example\\.com";
        }
        p.pattern += ") END";
        p.regex += ")$";
        return p;
    }();
    return big;
}

// Both counts are for one pass over the whole set: with 8 list entries, 1000 iterations report
// 8000 items. Bytes are counted in each translator's own notation, so items per second is the
// fairer comparison between the two.
void report(benchmark::State &state, size_t bytes_per_round, size_t items_per_round)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * items_per_round));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_round));
}

void translate_all(benchmark::State &state, const std::vector<const std::string *> &patterns)
{
    // Allocated once, outside the timed loop, and overwritten by every translation.
    std::vector<unsigned char> buffer(64 * 1024);
    size_t bytes = 0;
    for (const std::string *p : patterns)
        bytes += p->size();
    for (auto _ : state) {
        for (const std::string *p : patterns) {
            // Both variables are passed by address, so they are set afresh for each call and
            // nothing carries over from the previous pattern.
            int position = 0;
            int capacity = static_cast<int>(buffer.size());
            const int rc = patran(static_cast<int>(p->size()), p->data(), &position, buffer.data(), &capacity);
            if (rc != 1)
                state.SkipWithError("patran failed");
            benchmark::DoNotOptimize(buffer.data());
        }
    }
    report(state, bytes, patterns.size());
}

void regcomp_all(benchmark::State &state, const std::vector<const std::string *> &regexes)
{
    size_t bytes = 0;
    for (const std::string *r : regexes)
        bytes += r->size();
    for (auto _ : state) {
        for (const std::string *r : regexes) {
            regex_t preg;
            if (tre_regcomp(&preg, r->c_str(), REG_EXTENDED | REG_ICASE | REG_NOSUB) != REG_OK) {
                state.SkipWithError("tre_regcomp failed");
                // A failed compilation leaves nothing in preg to free, so tre_regfree must be
                // passed over.
                continue;
            }
            tre_regfree(&preg);
        }
    }
    report(state, bytes, regexes.size());
}

// Returns pointers into the static tables, not copies. The callers evaluate it as an argument, so
// building the tables falls outside the timed loop.
std::vector<const std::string *> patterns_of(bool regex, bool big)
{
    std::vector<const std::string *> out;
    if (big) {
        out.push_back(regex ? &ten_kilobytes().regex : &ten_kilobytes().pattern);
    } else {
        for (const pair &e : list_entries())
            out.push_back(regex ? &e.regex : &e.pattern);
    }
    return out;
}

void BM_patran_list_entry(benchmark::State &state) { translate_all(state, patterns_of(false, false)); }
void BM_tre_regcomp_list_entry(benchmark::State &state) { regcomp_all(state, patterns_of(true, false)); }
void BM_patran_10k(benchmark::State &state) { translate_all(state, patterns_of(false, true)); }
void BM_tre_regcomp_10k(benchmark::State &state) { regcomp_all(state, patterns_of(true, true)); }

BENCHMARK(BM_patran_list_entry);
BENCHMARK(BM_tre_regcomp_list_entry);
BENCHMARK(BM_patran_10k);
BENCHMARK(BM_tre_regcomp_10k);

} // namespace

BENCHMARK_MAIN();
