// The configuration import against its floor. The import opens and closes a
// database file for every duplicate check and every insert, and each insert
// commits on its own; the floor inserts the same rows on one connection in one
// transaction. The breakdown runs measure, per row, the parts the import adds
// on top of the floor, at a smaller size:
//   parser             libConfuse reading the file (at both sizes: it is not linear)
//   open_check_close   one open, duplicate check and close per row, no insert
//   autocommit         check and insert per row on one open connection, each
//                      insert its own transaction (what each commit costs)
//
// Databases live under $TMPDIR (default /tmp): on a disk each commit waits
// for the disk twice; on tmpfs (TMPDIR=/dev/shm) that wait disappears.
//   bench/store_bench [--benchmark_filter=...]
#include "database/database.h"
#include "kit/kit.h"

#include <benchmark/benchmark.h>
#include <confuse.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr int full_size = 10000;   // white-list and black-list sections each
constexpr int breakdown_size = 500;

std::string address(int list, int i)
{
    return std::to_string(10 + list) + "." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

// A store directory with fresh databases and a configuration of `size`
// white-list and `size` black-list sections.
class bench_store {
public:
    explicit bench_store(int size)
    {
        std::string pattern = (fs::temp_directory_path() / "store-bench-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        dir_ = root_ + "/db";
        fs::create_directory(dir_);
        conf_ = root_ + "/tolvane.conf";
        std::ofstream out(conf_);
        for (int i = 0; i < size; i++)
            out << "whitelist w" << i << " { address = \"" << address(0, i) << "\" }\n";
        for (int i = 0; i < size; i++)
            out << "blacklist b" << i << " { address = \"" << address(1, i) << "\" }\n";
    }
    ~bench_store() { fs::remove_all(root_); }

    void recreate() const
    {
        quiet q(STDERR_FILENO);
        create_databases(dir_.c_str());
    }
    const char *dir() const { return dir_.c_str(); }
    const char *conf() const { return conf_.c_str(); }

    // Sends one standard stream to /dev/null while it lives.
    class quiet {
    public:
        explicit quiet(int fd) : fd_(fd), saved_(dup(fd))
        {
            fflush(nullptr);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, fd_);
            close(null);
        }
        ~quiet()
        {
            fflush(nullptr);
            dup2(saved_, fd_);
            close(saved_);
        }

    private:
        int fd_, saved_;
    };

private:
    std::string root_, dir_, conf_;
};

void report_rows(benchmark::State &state, int rows)
{
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * rows);
    state.counters["per_row"] = benchmark::Counter(
        rows, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// Times `fill` on freshly created databases (the creation untimed), then
// checks that the black list holds all `size` rows.
template <typename fill_fn>
void time_fill(benchmark::State &state, fill_fn fill)
{
    const int size = static_cast<int>(state.range(0));
    bench_store store(size);
    for (auto _ : state) {
        state.PauseTiming();
        store.recreate();
        state.ResumeTiming();
        fill(store, size);
    }
    if (count_in(store.dir(), "blacklist", "select count(*) from iplist") != size)
        state.SkipWithError("rows missing");
    report_rows(state, 2 * size);
}

void BM_import_config(benchmark::State &state)
{
    time_fill(state, [&](const bench_store &store, int) {
        bench_store::quiet q(STDOUT_FILENO);
        if (import_config_status(store.dir(), store.conf()) != 0)
            state.SkipWithError("import failed");
    });
}

// The same rows, prepared once and inserted on one connection (the black
// list attached) inside one transaction.
void BM_floor_one_transaction(benchmark::State &state)
{
    time_fill(state, [](const bench_store &store, int size) {
        database_handle db = open_for_statement(store.dir(), "whitelist");
        std::string blacklist = database_path(store.dir(), "blacklist");
        exec_on(db.get(), "attach database ? as black", {blacklist.c_str()});
        exec_on(db.get(), "begin");
        sqlite3_stmt *white = nullptr, *black = nullptr;
        sqlite3_prepare_v2(db.get(), "insert into main.iplist (ip) values (?)", -1, &white, nullptr);
        sqlite3_prepare_v2(db.get(), "insert into black.iplist (ip, stamp, reason) values (?, ?, ?)", -1, &black,
                           nullptr);
        for (int i = 0; i < size; i++) {
            std::string ip = address(0, i);
            sqlite3_bind_text(white, 1, ip.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(white);
            sqlite3_reset(white);
        }
        for (int i = 0; i < size; i++) {
            std::string ip = address(1, i), reason = "b" + std::to_string(i);
            sqlite3_bind_text(black, 1, ip.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(black, 2, time(nullptr));
            sqlite3_bind_text(black, 3, reason.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(black);
            sqlite3_reset(black);
        }
        sqlite3_finalize(white);
        sqlite3_finalize(black);
        exec_on(db.get(), "commit");
    });
}

// The parser alone on the same file, with list sections shaped as the
// import's option table has them.
void BM_parser(benchmark::State &state)
{
    const int size = static_cast<int>(state.range(0));
    bench_store store(size);
    cfg_opt_t list[] = {CFG_STR("address", nullptr, CFGF_NONE), CFG_END()};
    cfg_opt_t top[] = {CFG_SEC("whitelist", list, CFGF_MULTI | CFGF_TITLE),
                       CFG_SEC("blacklist", list, CFGF_MULTI | CFGF_TITLE), CFG_END()};
    for (auto _ : state) {
        cfg_t *cfg = cfg_init(top, CFGF_NOCASE);
        if (cfg_parse(cfg, store.conf()) != CFG_SUCCESS || cfg_size(cfg, "blacklist") != static_cast<unsigned>(size))
            state.SkipWithError("parse failed");
        cfg_free(cfg);
    }
    report_rows(state, 2 * size);
}

void BM_open_check_close(benchmark::State &state)
{
    const int size = static_cast<int>(state.range(0));
    bench_store store(size);
    store.recreate();
    for (auto _ : state)
        for (int i = 0; i < size; i++) {
            std::string ip = address(0, i);
            benchmark::DoNotOptimize(
                count_in(store.dir(), "whitelist", "select count(*) from iplist where ip is ?", {ip.c_str()}));
        }
    report_rows(state, size);
}

// Check and insert per row on one connection, every insert committing on its
// own; the black list is filled too, so the row count matches the floor's.
void BM_autocommit(benchmark::State &state)
{
    time_fill(state, [](const bench_store &store, int size) {
        for (const char *name : {"whitelist", "blacklist"}) {
            database_handle db = open_for_statement(store.dir(), name);
            for (int i = 0; i < size; i++) {
                std::string ip = address(0, i);
                if (count_on(db.get(), "select count(*) from iplist where ip is ?", {ip.c_str()}) == 0)
                    exec_on(db.get(), "insert into iplist (ip) values (?)", {ip.c_str()});
            }
        }
    });
}

BENCHMARK(BM_import_config)->Arg(full_size)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_floor_one_transaction)->Arg(full_size)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_parser)->Arg(full_size)->Arg(breakdown_size)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_open_check_close)->Arg(breakdown_size)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_autocommit)->Arg(breakdown_size)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
