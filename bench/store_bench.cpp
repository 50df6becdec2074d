// The configuration import against its floor: libConfuse parsing the same
// file, plus the same rows inserted, with statements prepared once, on one
// connection and in one transaction per database file. What the import adds
// on top is its duplicate check per row. The parser alone is timed at two
// sizes (its check for a repeated section title grows with the number of
// sections of a kind), so its share of the import shows.
//
// Databases live under $TMPDIR (default /tmp); the commit waits for the disk
// there, not on tmpfs (TMPDIR=/dev/shm).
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
constexpr int small_size = 1000;  // the parser at a tenth of the size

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

// Parses the bench file with list sections shaped as the import's option
// table has them; false when the parse fails or loses sections.
bool parse_lists(const bench_store &store, int size)
{
    cfg_opt_t list[] = {CFG_STR("address", nullptr, CFGF_NONE), CFG_END()};
    cfg_opt_t top[] = {CFG_SEC("whitelist", list, CFGF_MULTI | CFGF_TITLE),
                       CFG_SEC("blacklist", list, CFGF_MULTI | CFGF_TITLE), CFG_END()};
    cfg_t *cfg = cfg_init(top, CFGF_NOCASE);
    bool parsed = cfg_parse(cfg, store.conf()) == CFG_SUCCESS && cfg_size(cfg, "blacklist") == static_cast<unsigned>(size);
    cfg_free(cfg);
    return parsed;
}

// Inserts rows `make(i)` for i below `size` on a connection of its own, in one
// transaction, through one prepared statement.
template <typename bind_fn>
void insert_all(const bench_store &store, const char *name, const char *statement, int size, bind_fn bind)
{
    database_handle db = open_for_statement(store.dir(), name);
    exec_on(db.get(), "begin immediate");
    sqlite3_stmt *raw = nullptr;
    sqlite3_prepare_v2(db.get(), statement, -1, &raw, nullptr);
    statement_handle insert(raw);
    for (int i = 0; i < size; i++) {
        bind(insert.get(), i);
        sqlite3_step(insert.get());
        sqlite3_reset(insert.get());
    }
    insert.reset();
    exec_on(db.get(), "commit");
}

// The floor: the parse, then the same rows on one connection and in one
// transaction per file.
void BM_floor(benchmark::State &state)
{
    time_fill(state, [&](const bench_store &store, int size) {
        if (!parse_lists(store, size))
            state.SkipWithError("parse failed");
        insert_all(store, "whitelist", "insert into iplist (ip) values (?)", size, [](sqlite3_stmt *stmt, int i) {
            std::string ip = address(0, i);
            sqlite3_bind_text(stmt, 1, ip.c_str(), -1, SQLITE_TRANSIENT);
        });
        const long long now = time(nullptr);
        insert_all(store, "blacklist", "insert into iplist (ip, stamp, reason) values (?, ?, ?)", size,
                   [now](sqlite3_stmt *stmt, int i) {
            std::string ip = address(1, i), reason = "b" + std::to_string(i);
            sqlite3_bind_text(stmt, 1, ip.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(stmt, 2, now);
            sqlite3_bind_text(stmt, 3, reason.c_str(), -1, SQLITE_TRANSIENT);
        });
    });
}

void BM_parser(benchmark::State &state)
{
    const int size = static_cast<int>(state.range(0));
    bench_store store(size);
    for (auto _ : state)
        if (!parse_lists(store, size))
            state.SkipWithError("parse failed");
    report_rows(state, 2 * size);
}

BENCHMARK(BM_import_config)->Arg(full_size)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_floor)->Arg(full_size)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_parser)->Arg(full_size)->Arg(small_size)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
