// A store's lists as indexes that follow their files: verdicts, changes made
// through other connections (also those left in the write-ahead log, and one
// whose file event comes before readers can see it), writes in progress that
// never stop a verdict, a change of search type, files that cannot be read
// and the recovery afterwards, an older store's locked file, and a fork.
#include "database/database.h"
#include "tests/store_fixture.h"
#include "lists/store_lists.h"
#include "runtime/runtime.h"
#include "testing/write_holder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

class store_lists_test : public store_fixture {
protected:
    std::string verdict(store_lists &lists, const char *address)
    {
        if (!lists.refresh())
            return "error: " + lists.failure_path() + ": " + lists.failure();
        list_verdict v = lists.check(address);
        return v.list ? std::string(v.verdict) + " " + v.row : v.verdict;
    }

    // The verdict once the change just made has reached the object: file
    // events arrive on another thread a moment after the change, so a
    // verdict asked for at once may still come from the state before it.
    std::string eventually(store_lists &lists, const char *address, const std::string &expected)
    {
        std::string got;
        for (int attempt = 0; attempt < 200; attempt++) {
            if ((got = verdict(lists, address)) == expected)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return got;
    }

};

TEST_F(store_lists_test, black_list_first_then_white_list)
{
    execute("blacklist", "insert into iplist (ip) values ('10.66.0.0/16'), ('2001:DB8::1')");
    execute("whitelist", "insert into iplist (ip) values ('10.*')");
    store_lists lists(root_);
    EXPECT_EQ(verdict(lists, "10.66.1.1"), "BLACKLIST 10.66.0.0/16");
    EXPECT_EQ(verdict(lists, "10.1.1.1"), "WHITELIST 10.*");
    EXPECT_EQ(verdict(lists, "127.0.0.1 "), "WHITELIST 127.0.0.1");
    EXPECT_EQ(verdict(lists, "2001:db8:0::1"), "BLACKLIST 2001:DB8::1");
    EXPECT_EQ(verdict(lists, "192.0.2.1"), "NONE");
    EXPECT_EQ(lists.check(nullptr).verdict, std::string("NONE"));
}

TEST_F(store_lists_test, follows_changes_made_by_other_connections)
{
    store_lists lists(root_);
    EXPECT_EQ(verdict(lists, "10.0.0.1"), "NONE");
    // Changes in quick succession, each seen by the next verdict.
    for (int round = 0; round < 20; round++) {
        std::string row = "10.0.0." + std::to_string(round);
        execute("blacklist", "insert into iplist (ip) values ('" + row + "')");
        EXPECT_EQ(eventually(lists, row.c_str(), "BLACKLIST " + row), "BLACKLIST " + row);
        execute("blacklist", "delete from iplist");
        EXPECT_EQ(eventually(lists, row.c_str(), "NONE"), "NONE");
    }
    // The search type: the pattern row of system.db.
    execute("whitelist", "insert into iplist (ip) values ('^192\\.0\\.2\\.')");
    EXPECT_EQ(verdict(lists, "192.0.2.7"), "NONE");
    execute("system", "insert into config (key, value) values ('pattern', '1')");
    EXPECT_EQ(eventually(lists, "192.0.2.7", "WHITELIST ^192\\.0\\.2\\."), "WHITELIST ^192\\.0\\.2\\.");
    EXPECT_EQ(lists.search_type(), 1);
    // A file made anew (as -i does) is read again.
    testing::internal::CaptureStderr();
    ASSERT_EQ(create_databases(root_.c_str()), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(eventually(lists, "192.0.2.7", "NONE"), "NONE");
    EXPECT_EQ(lists.search_type(), 0);
}

TEST_F(store_lists_test, a_file_that_cannot_be_read_fails_until_it_reads)
{
    std::string blacklist = root_ + "/blacklist.db";
    store_lists lists(root_);
    EXPECT_EQ(verdict(lists, "127.0.0.1"), "WHITELIST 127.0.0.1");
    fs::rename(blacklist, blacklist + ".saved");
    std::string missing = "error: " + blacklist + ": unable to open database file";
    EXPECT_EQ(eventually(lists, "127.0.0.1", missing), missing);
    {
        FILE *damaged = fopen(blacklist.c_str(), "wb");
        fputs("this is not a database, not at all, and it is long enough to have a header\n", damaged);
        fclose(damaged);
    }
    std::string damaged = "error: " + blacklist + ": file is not a database";
    EXPECT_EQ(eventually(lists, "127.0.0.1", damaged), damaged);
    // Asked again with no change in between: still an error, never a verdict.
    EXPECT_EQ(verdict(lists, "127.0.0.1"), "error: " + blacklist + ": file is not a database");
    fs::rename(blacklist + ".saved", blacklist);
    EXPECT_EQ(eventually(lists, "127.0.0.1", "WHITELIST 127.0.0.1"), "WHITELIST 127.0.0.1");
}

TEST_F(store_lists_test, a_write_in_progress_never_stops_a_verdict)
{
    // A shared lock, a spilled cache (in rollback-journal mode the writer
    // takes the exclusive lock for that) and an exclusive transaction: the
    // verdict comes at once from the list before the change, and the
    // commit, left in the log, is seen afterwards.
    const std::vector<std::vector<std::string>> writers = {
        {"begin immediate", "insert into iplist (ip) values ('10.9.*')"},
        {"pragma cache_size = 2", "begin",
         "with recursive n(i) as (select 0 union all select i + 1 from n where i < 4999) "
         "insert into iplist (ip) select printf('10.8.%d.%d', i / 250, i % 250) from n",
         "insert into iplist (ip) values ('10.9.*')"},
        {"begin exclusive", "insert into iplist (ip) values ('10.9.*')"},
    };
    for (const auto &statements : writers) {
        SCOPED_TRACE(statements[statements.size() - 2]);
        execute("blacklist", "delete from iplist");
        store_lists lists(root_);
        EXPECT_EQ(verdict(lists, "10.9.9.9"), "NONE");
        write_holder writer(root_ + "/blacklist.db", statements);
        ASSERT_TRUE(writer.holding());
        EXPECT_EQ(verdict(lists, "10.9.9.9"), "NONE");
        store_lists fresh(root_);  // one that must read every file now
        EXPECT_EQ(verdict(fresh, "10.9.9.9"), "NONE");
        EXPECT_EQ(verdict(fresh, "127.0.0.1"), "WHITELIST 127.0.0.1");
        EXPECT_TRUE(writer.commit());
        EXPECT_EQ(eventually(lists, "10.9.9.9", "BLACKLIST 10.9.*"), "BLACKLIST 10.9.*");
        EXPECT_EQ(eventually(fresh, "10.9.9.9", "BLACKLIST 10.9.*"), "BLACKLIST 10.9.*");
    }
}

TEST_F(store_lists_test, an_older_store_locked_past_the_wait_fails_then_the_list_reads)
{
    // A file of a store made before the write-ahead log, still in
    // rollback-journal mode: a reader waits for an exclusive lock and fails
    // past its wait, never answering from a list it has not read.
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((root_ + "/blacklist.db").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "pragma journal_mode = delete", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    store_lists lists(root_);
    write_holder writer(root_ + "/blacklist.db", {"begin exclusive", "insert into iplist (ip) values ('10.9.*')"});
    ASSERT_TRUE(writer.holding());
    EXPECT_EQ(verdict(lists, "10.9.9.9"), "error: " + root_ + "/blacklist.db: database is locked");
    EXPECT_TRUE(writer.commit());
    EXPECT_EQ(eventually(lists, "10.9.9.9", "BLACKLIST 10.9.*"), "BLACKLIST 10.9.*");
}

// A VFS that is the default one but for the sync of a write-ahead log, which
// waits, while the gate is closed, until it opens. A commit in WAL mode
// writes its frames, syncs the log and only then records the commit in the
// log index, so a closed gate holds a commit whose file event has come and
// which readers cannot see yet.
struct sync_gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false, waiting = false;
    int (*real_sync)(sqlite3_file *, int) = nullptr;
    int (*real_open)(sqlite3_vfs *, sqlite3_filename, sqlite3_file *, int, int *) = nullptr;
    sqlite3_io_methods methods{};
    sqlite3_vfs vfs{};
};

sync_gate gate;

int gated_sync(sqlite3_file *file, int flags)
{
    std::unique_lock<std::mutex> lock(gate.mutex);
    gate.waiting = gate.closed;
    gate.changed.notify_all();
    gate.changed.wait(lock, [] { return !gate.closed; });
    gate.waiting = false;
    lock.unlock();
    return gate.real_sync(file, flags);
}

int gated_open(sqlite3_vfs *vfs, sqlite3_filename name, sqlite3_file *file, int flags, int *out)
{
    int rc = gate.real_open(vfs, name, file, flags, out);
    if (rc == SQLITE_OK && (flags & SQLITE_OPEN_WAL) && file->pMethods) {
        std::lock_guard<std::mutex> lock(gate.mutex);
        if (!gate.real_sync) {
            gate.methods = *file->pMethods;
            gate.real_sync = gate.methods.xSync;
            gate.methods.xSync = gated_sync;
        }
        file->pMethods = &gate.methods;
    }
    return rc;
}

const char *gated_vfs()
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        gate.vfs = *sqlite3_vfs_find(nullptr);
        gate.real_open = gate.vfs.xOpen;
        gate.vfs.zName = "tolvane-sync-gate";
        gate.vfs.xOpen = gated_open;
        sqlite3_vfs_register(&gate.vfs, 0);
    });
    return gate.vfs.zName;
}

TEST_F(store_lists_test, a_commit_seen_by_its_file_event_before_readers_see_it_is_not_missed)
{
    store_lists lists(root_);
    EXPECT_EQ(verdict(lists, "10.5.5.5"), "NONE");
    sqlite3 *writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2((root_ + "/blacklist.db").c_str(), &writer, SQLITE_OPEN_READWRITE, gated_vfs()),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "pragma journal_mode = wal", nullptr, nullptr, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "pragma synchronous = full", nullptr, nullptr, nullptr), SQLITE_OK);
    // A first commit starts the log (its header is written and synced before
    // the frames), so the next one syncs once, right before its record.
    ASSERT_EQ(sqlite3_exec(writer, "insert into iplist (ip) values ('10.4.0.0/16')", nullptr, nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(eventually(lists, "10.4.4.4", "BLACKLIST 10.4.0.0/16"), "BLACKLIST 10.4.0.0/16");
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.closed = true;
    }
    std::thread commit([writer] {
        (void)sqlite3_exec(writer, "insert into iplist (ip) values ('10.5.0.0/16')", nullptr, nullptr, nullptr);
    });
    {
        std::unique_lock<std::mutex> lock(gate.mutex);
        ASSERT_TRUE(gate.changed.wait_for(lock, std::chrono::seconds(30), [] { return gate.waiting; }));
    }
    // The log was written and its file event raised; the verdicts in this
    // moment take the event, read the list before the commit, and take the
    // events of their own reading (closing the log) until none is left.
    for (int settle = 0; settle < 3; settle++) {
        EXPECT_EQ(verdict(lists, "10.5.5.5"), "NONE");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.closed = false;
    }
    gate.changed.notify_all();
    commit.join();
    // No file event follows the commit's record in the log index; the list
    // must follow all the same. The writer stays open, so no checkpoint
    // writes the file meanwhile.
    EXPECT_EQ(eventually(lists, "10.5.5.5", "BLACKLIST 10.5.0.0/16"), "BLACKLIST 10.5.0.0/16");
    sqlite3_close(writer);
}

TEST_F(store_lists_test, a_forked_child_follows_changes_too)
{
#if defined(__SANITIZE_ADDRESS__)
    // Under AddressSanitizer a thread started in a child forked from a
    // process with threads of its own has been seen never to run (the
    // sanitizer's run-time copied mid-use from the parent), so the case runs
    // in the plain build only.
    GTEST_SKIP() << "threads in a forked child are unreliable under AddressSanitizer";
#endif
    store_lists lists(root_);
    EXPECT_EQ(verdict(lists, "10.7.7.7"), "NONE");
    pid_t child = fork();
    if (child == 0) {
        // The parent's event thread does not exist here.
        EXPECT_EQ(verdict(lists, "10.7.7.7"), "NONE");
        execute("blacklist", "insert into iplist (ip) values ('10.7.0.0/16')");
        std::string got = eventually(lists, "10.7.7.7", "BLACKLIST 10.7.0.0/16");
        if (got != "BLACKLIST 10.7.0.0/16")
            fprintf(stderr, "the child saw: %s\n", got.c_str());
        _exit(got == "BLACKLIST 10.7.0.0/16" ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(eventually(lists, "10.7.7.7", "BLACKLIST 10.7.0.0/16"), "BLACKLIST 10.7.0.0/16");
}

TEST_F(store_lists_test, reading_a_commit_leaves_the_locks_of_other_connections_alone)
{
    // A connection of this process uses the black list's log index and so
    // holds SQLite's claim on it, a read lock on one byte of the "-shm"
    // file, which tells other processes that the index is in use. A close
    // of any descriptor of that file would drop it, and the next process to
    // open the log would truncate the index under the connection.
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open((root_ + "/blacklist.db").c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "select count(*) from iplist", nullptr, nullptr, nullptr), SQLITE_OK);
    store_lists lists(root_);
    EXPECT_EQ(verdict(lists, "10.4.4.4"), "NONE");
    execute("blacklist", "insert into iplist (ip) values ('10.4.*')");
    EXPECT_EQ(eventually(lists, "10.4.4.4", "BLACKLIST 10.4.*"), "BLACKLIST 10.4.*");
    EXPECT_EQ(verdict(lists, "10.4.4.4"), "BLACKLIST 10.4.*");
    // The byte after SQLite's eight locks of the index, which begin at 120.
    constexpr off_t in_use_byte = 128;
    pid_t child = fork();
    if (child == 0) {
        int fd = open((root_ + "/blacklist.db-shm").c_str(), O_RDWR);
        struct flock probe {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = in_use_byte;
        probe.l_len = 1;
        bool claimed = fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_RDLCK;
        _exit(claimed ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the index is no longer claimed: " << status;
    sqlite3_close(db);
}

TEST_F(store_lists_test, list_find_on_finds_the_first_row_in_query_order)
{
    // Many rows; the first match of each address lies at another depth, and
    // an earlier row of another kind must still win. The rows are numbered
    // with three digits, so text order is number order.
    execute("blacklist", "with recursive n(i) as (select 0 union all select i + 1 from n where i < 9999) "
                         "insert into iplist (ip) select printf('10.%03d.%03d.*', i / 250, i % 250) from n");
    execute("blacklist", "insert into iplist (ip) values ('192.0.2.0/24'), ('192.0.2.7'), ('^192')");
    database_handle db = open_for_statement(root_.c_str(), "blacklist");
    struct {
        int type;
        const char *address;
        int position;
        const char *row;
    } cases[] = {
        {SEARCH_GLOB, "10.000.000.1", 0, "10.000.000.*"},
        {SEARCH_GLOB, "10.016.099.3", 4099, "10.016.099.*"},
        {SEARCH_GLOB, "10.039.249.3", 9999, "10.039.249.*"},
        {SEARCH_GLOB, "192.0.2.7", 10000, "192.0.2.0/24"},
        {SEARCH_GLOB, "192.0.3.7", -1, ""},
        {SEARCH_REGEX, "192.0.2.7", 10001, "192.0.2.7"},  // the row read as an expression
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        std::optional<list_hit> hit;
        std::string row;
        ASSERT_TRUE(list_find_on(db.get(), c.type, c.address, hit, row));
        // Positions count in the query's order (SQLite reads the column
        // from its unique index, so in text order).
        EXPECT_EQ(hit ? static_cast<int>(hit->position) : -1, c.position);
        EXPECT_EQ(row, c.row);
    }
    // The handle still works after a search stopped early.
    std::optional<list_hit> hit;
    std::string row;
    EXPECT_TRUE(list_find_on(db.get(), SEARCH_GLOB, "10.039.249.3", hit, row));
    EXPECT_TRUE(hit.has_value());
    EXPECT_FALSE(list_find_on(nullptr, SEARCH_GLOB, "10.000.000.1", hit, row));
    execute("blacklist", "drop table iplist");
    EXPECT_FALSE(list_find_on(db.get(), SEARCH_GLOB, "10.0.0.1", hit, row));
}

} // namespace
