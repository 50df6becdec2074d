// The list index on a black list of a million rows (40% exact addresses,
// 30% prefixes, 20% networks, 10% other globs), against its floor:
//   read_rows      reading the rows from the file, each row's text touched
//   build          reading the lists of the store into new indexes
//   rebuild        reading the black list again into an index of known length
//   find           one verdict, for addresses of which about half are listed
//   find_type      one index's verdict under each search type, on the mixed
//                  entries written in that type's syntax (typed_row), for
//                  10^3, 10^5 and 10^6 rows (10^5 under the expression types,
//                  whose compiled rows hold about 2 KB each); the build's
//                  time and the index's memory per row are counters
// The index's memory per row is a counter of build (its own estimate, and
// the growth of the process's resident size).
//   bench/lists_bench [--benchmark_filter=...]
#include "database/database.h"
#include "lists/store_lists.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int rows = 1000000;

// The mixed row for number i; every kind covers part of 10.0.0.0/8.
std::string mixed_row(int i)
{
    const int a = i % 250, b = (i / 250) % 250, c = i / 62500;
    switch (i % 10) {
    case 0: case 1: case 2: case 3:
        return "10." + std::to_string(c) + "." + std::to_string(b) + "." + std::to_string(a);
    case 4: case 5: case 6:
        return "11." + std::to_string(c) + "." + std::to_string(b) + ".*";
    case 7: case 8:
        return "12." + std::to_string(c) + "." + std::to_string(b) + ".0/24";
    default:
        return "13." + std::to_string(c) + ".?" + std::to_string(b % 10) + ".*";
    }
}

// The mixed row for number i in the syntax of a search type: the same exact
// addresses, prefixes, /24 networks and one-character wildcards written as
// expressions (types 1 and 2) or patterns (type 3).
std::string typed_row(int type, int i)
{
    if (type == 0)
        return mixed_row(i);
    const std::string a = std::to_string(i % 250), b = std::to_string((i / 250) % 250), c = std::to_string(i / 62500);
    const std::string d = std::to_string((i / 250) % 250 % 10);
    const bool pattern = type == 3;
    switch (i % 10) {
    case 0: case 1: case 2: case 3:
        return pattern ? "\"10." + c + "." + b + "." + a + "\" END" : "^10\\." + c + "\\." + b + "\\." + a + "$";
    case 4: case 5: case 6:
        return pattern ? "\"11." + c + "." + b + ".\"" : "^11\\." + c + "\\." + b + "\\.";
    case 7: case 8:
        return pattern ? "\"12." + c + "." + b + ".\" DIGIT $DIGIT END" : "^12\\." + c + "\\." + b + "\\.[0-9]+$";
    default:
        return pattern ? "\"13." + c + ".\" ANY \"" + d + ".\"" : "^13\\." + c + "\\.." + d + "\\.";
    }
}

long resident_kib()
{
    long pages = 0, resident = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (statm) {
        if (fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(statm);
    }
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class bench_store {
public:
    bench_store()
    {
        std::string pattern = (fs::temp_directory_path() / "lists-bench-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        // The creation's progress dots would land in the benchmark's table.
        fflush(stderr);
        int saved = dup(STDERR_FILENO), null = open("/dev/null", O_WRONLY);
        dup2(null, STDERR_FILENO);
        create_databases(dir_.c_str());
        dup2(saved, STDERR_FILENO);
        close(null);
        close(saved);
        database_handle db = open_for_statement(dir_.c_str(), "blacklist");
        each_row_on(db.get(), "begin", {}, nullptr);
        sqlite3_stmt *raw = nullptr;
        sqlite3_prepare_v2(db.get(), "insert into iplist (ip) values (?)", -1, &raw, nullptr);
        for (int i = 0; i < rows; i++) {
            std::string row = mixed_row(i);
            sqlite3_bind_text(raw, 1, row.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(raw);
            sqlite3_reset(raw);
        }
        sqlite3_finalize(raw);
        each_row_on(db.get(), "commit", {}, nullptr);
    }
    ~bench_store() { fs::remove_all(dir_); }
    const std::string &dir() const { return dir_; }

private:
    std::string dir_;
};

bench_store &store()
{
    static bench_store instance;
    return instance;
}

void BM_read_rows(benchmark::State &state)
{
    std::string path = database_path(store().dir().c_str(), "blacklist");
    for (auto _ : state) {
        sqlite3 *raw = nullptr;
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
        database_handle db(raw);
        size_t bytes = 0;
        each_row_on(db.get(), "select ip from iplist", {}, [&](sqlite3_stmt *row) {
            const unsigned char *text = sqlite3_column_text(row, 0);
            bytes += text ? strlen(reinterpret_cast<const char *>(text)) : 0;
        });
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

void BM_build(benchmark::State &state)
{
    long before = resident_kib(), after = before;
    for (auto _ : state) {
        store_lists lists(store().dir());
        if (!lists.refresh())
            state.SkipWithError(lists.failure().c_str());
        // The first verdict finishes the index's tables.
        benchmark::DoNotOptimize(lists.check("192.0.2.1").verdict);
        after = std::max(after, resident_kib());
    }
    state.counters["resident_bytes_per_row"] = static_cast<double>(after - before) * 1024 / rows;
    list_index index(0);
    for (int i = 0; i < rows; i++)
        index.add(mixed_row(i).c_str());
    state.counters["index_bytes_per_row"] = static_cast<double>(index.memory_bytes()) / rows;
    state.SetItemsProcessed(state.iterations() * rows);
}

// A rebuild as store_lists makes it after a change: the rows read again into
// an index given the previous length.
void BM_rebuild(benchmark::State &state)
{
    std::string path = database_path(store().dir().c_str(), "blacklist");
    for (auto _ : state) {
        sqlite3 *raw = nullptr;
        sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
        database_handle db(raw);
        list_index index(0);
        index.reserve(rows);
        each_row_on(db.get(), "select ip from iplist", {}, [&](sqlite3_stmt *row) {
            index.add(reinterpret_cast<const char *>(sqlite3_column_text(row, 0)));
        });
        benchmark::DoNotOptimize(index.find("192.0.2.1"));
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

// The index alone, from rows already in memory.
void BM_index_only(benchmark::State &state)
{
    static std::vector<std::string> texts;
    if (texts.empty())
        for (int i = 0; i < rows; i++)
            texts.push_back(mixed_row(i));
    for (auto _ : state) {
        list_index index(0);
        for (const std::string &text : texts)
            index.add(text.c_str());
        benchmark::DoNotOptimize(index.find("192.0.2.1"));
    }
    state.SetItemsProcessed(state.iterations() * rows);
}

void BM_find(benchmark::State &state)
{
    static store_lists lists(store().dir());
    if (!lists.refresh())
        state.SkipWithError(lists.failure().c_str());
    std::mt19937 rng(7);
    std::vector<std::string> addresses;
    for (int i = 0; i < 1024; i++)
        addresses.push_back(std::to_string(10 + rng() % 5) + "." + std::to_string(rng() % 20) + "." +
                            std::to_string(rng() % 250) + "." + std::to_string(rng() % 256));
    size_t at = 0, listed = 0;
    for (auto _ : state) {
        list_verdict v = lists.check(addresses[at++ % addresses.size()].c_str());
        listed += v.list != nullptr;
    }
    state.counters["listed_share"] = static_cast<double>(listed) / static_cast<double>(state.iterations());
}

// One verdict of an index of typed rows held in memory, without the store.
// The list keeps each text once, as the store's unique key does.
void BM_find_type(benchmark::State &state)
{
    const int type = static_cast<int>(state.range(0));
    const int count = static_cast<int>(state.range(1));
    std::vector<std::string> texts;
    for (int i = 0; i < count; i++) {
        std::string text = typed_row(type, i);
        if (texts.empty() || std::find(texts.end() - std::min<size_t>(texts.size(), 100), texts.end(), text) ==
                                 texts.end())
            texts.push_back(std::move(text));
    }
    const auto start = std::chrono::steady_clock::now();
    list_index index(type);
    for (const std::string &text : texts)
        index.add(text.c_str());
    (void)index.find("192.0.2.1");  // finishes a glob index's tables
    const double build = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::mt19937 rng(7);
    std::vector<std::string> addresses;
    for (int i = 0; i < 1024; i++)
        addresses.push_back(std::to_string(10 + rng() % 5) + "." + std::to_string(rng() % 20) + "." +
                            std::to_string(rng() % 250) + "." + std::to_string(rng() % 256));
    size_t at = 0, listed = 0;
    for (auto _ : state)
        listed += index.find(addresses[at++ % addresses.size()].c_str()).has_value();
    state.counters["rows"] = static_cast<double>(texts.size());
    state.counters["build_s"] = build;
    state.counters["index_bytes_per_row"] = static_cast<double>(index.memory_bytes()) / static_cast<double>(texts.size());
    state.counters["listed_share"] = static_cast<double>(listed) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_read_rows)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_build)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_rebuild)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_index_only)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_find)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_find_type)
    ->Unit(benchmark::kNanosecond)
    ->ArgsProduct({{0, 3}, {1000, 100000, 1000000}})
    ->ArgsProduct({{1, 2}, {1000, 100000}});

} // namespace

BENCHMARK_MAIN();
