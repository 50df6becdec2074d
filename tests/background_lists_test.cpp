// A store's lists read on their own thread: verdicts come from the last
// complete read and never wait for a file (a locked list of an older store,
// a damaged one); a first read that fails leaves no verdict; indexes handed
// out stay whole while newer ones replace them; threads check while lists
// are rebuilt; a forked child reads on.
#include "database/database.h"
#include "tests/store_fixture.h"
#include "lists/background_lists.h"
#include "testing/write_holder.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class background_lists_test : public store_fixture {
protected:
    static std::string verdict(const list_indexes &indexes, const char *address)
    {
        list_verdict v = indexes.check(address);
        return v.list ? std::string(v.verdict) + " " + v.row : v.verdict;
    }

    static std::string verdict(background_lists &lists, const char *address)
    {
        auto indexes = lists.current();
        return indexes ? verdict(*indexes, address) : "no lists";
    }

    // A file of a store made before the write-ahead log, which a writer's
    // exclusive lock keeps from every reader.
    void make_older(const char *name)
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open((root_ + "/" + name + ".db").c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, "pragma journal_mode = delete", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

};

TEST_F(background_lists_test, verdicts_never_wait_for_a_locked_list)
{
    make_older("blacklist");
    background_lists lists(root_);
    lists.wait_first_read();
    EXPECT_EQ(verdict(lists, "10.9.9.9"), "NONE");
    // Changed and locked: the writer's cache spills into the file under its
    // exclusive lock, the thread sees the file change, waits for the lock
    // and fails past its busy timeout; verdicts meanwhile come at once from
    // the lists before.
    write_holder writer(root_ + "/blacklist.db",
                        {"pragma cache_size = 2", "begin exclusive",
                         "with recursive n(i) as (select 0 union all select i + 1 from n where i < 4999) "
                         "insert into iplist (ip) select printf('10.8.%d.%d', i / 250, i % 250) from n",
                         "insert into iplist (ip) values ('10.9.*')"});
    ASSERT_TRUE(writer.holding());
    EXPECT_EQ(lists.refresh(10s), background_lists::outcome::failed);
    EXPECT_EQ(lists.state().failure_path, root_ + "/blacklist.db");
    EXPECT_EQ(lists.state().failure, "database is locked");
    // The next read waits for the lock again, longer than this caller does.
    EXPECT_EQ(lists.refresh(100ms), background_lists::outcome::timed_out);
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(verdict(lists, "10.9.9.9"), "NONE");
    EXPECT_EQ(verdict(lists, "127.0.0.1"), "WHITELIST 127.0.0.1");
    // Far below the busy timeout of three seconds that a read waits.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
    EXPECT_TRUE(writer.commit());
    EXPECT_EQ(lists.refresh(10s), background_lists::outcome::read);
    EXPECT_EQ(verdict(lists, "10.9.9.9"), "BLACKLIST 10.9.*");
    EXPECT_EQ(lists.state().failure, "");
}

TEST_F(background_lists_test, a_damaged_list_keeps_the_verdicts_read_before_it)
{
    const std::string blacklist = root_ + "/blacklist.db";
    execute("blacklist", "insert into iplist (ip) values ('10.66.0.0/16')");
    background_lists lists(root_);
    EXPECT_EQ(lists.refresh(10s), background_lists::outcome::read);
    fs::rename(blacklist, blacklist + ".saved");
    {
        FILE *damaged = fopen(blacklist.c_str(), "wb");
        fputs("this is not a database, not at all, and it is long enough to have a header\n", damaged);
        fclose(damaged);
    }
    EXPECT_EQ(lists.refresh(10s), background_lists::outcome::failed);
    EXPECT_EQ(lists.state().failure, "file is not a database");
    EXPECT_EQ(verdict(lists, "10.66.1.1"), "BLACKLIST 10.66.0.0/16");
    fs::rename(blacklist + ".saved", blacklist);
    EXPECT_EQ(lists.refresh(10s), background_lists::outcome::read);
    EXPECT_EQ(verdict(lists, "10.66.1.1"), "BLACKLIST 10.66.0.0/16");
}

TEST_F(background_lists_test, a_first_read_that_fails_leaves_no_verdict_until_one_reads)
{
    const std::string whitelist = root_ + "/whitelist.db";
    fs::rename(whitelist, whitelist + ".saved");
    background_lists lists(root_);
    lists.wait_first_read();
    EXPECT_EQ(lists.current(), nullptr);
    EXPECT_EQ(lists.state().reads, 0u);
    EXPECT_EQ(lists.state().failure_path, whitelist);
    EXPECT_EQ(lists.state().failure, "unable to open database file");
    // The thread retries by itself.
    fs::rename(whitelist + ".saved", whitelist);
    for (int attempt = 0; attempt < 400 && !lists.current(); attempt++)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(verdict(lists, "127.0.0.1"), "WHITELIST 127.0.0.1");
}

TEST_F(background_lists_test, indexes_handed_out_stay_as_they_were_read)
{
    background_lists lists(root_);
    ASSERT_EQ(lists.refresh(10s), background_lists::outcome::read);
    std::shared_ptr<const list_indexes> before = lists.current();
    execute("blacklist", "insert into iplist (ip) values ('10.7.*')");
    ASSERT_EQ(lists.refresh(10s), background_lists::outcome::read);
    EXPECT_EQ(verdict(*before, "10.7.7.7"), "NONE");
    EXPECT_EQ(verdict(lists, "10.7.7.7"), "BLACKLIST 10.7.*");
    std::shared_ptr<const list_indexes> after = lists.current();
    // A new search type rebuilds both lists.
    execute("system", "insert into config (key, value) values ('pattern', '3')");
    ASSERT_EQ(lists.refresh(10s), background_lists::outcome::read);
    EXPECT_EQ(lists.current()->type, 3);
    EXPECT_NE(lists.current()->white, after->white);
}

TEST_F(background_lists_test, threads_check_while_the_lists_are_rebuilt)
{
    // Rows under the pattern search type, which checks release the
    // interpreter lock for: each verdict is one of a list's two states.
    execute("system", "insert into config (key, value) values ('pattern', '1')");
    execute("blacklist",
            "with recursive n(i) as (select 0 union all select i + 1 from n where i < 1999) "
            "insert into iplist (ip) select printf('^172\\.%d\\.%d\\.', i / 250, i % 250) from n");
    background_lists lists(root_);
    lists.wait_first_read();
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0}, checks{0};
    std::vector<std::thread> checkers;
    for (int t = 0; t < 3; t++) {
        checkers.emplace_back([&] {
            while (!done.load()) {
                std::string got = verdict(lists, "10.5.5.5");
                if (got != "BLACKLIST ^10\\.5\\.5\\." && got != "NONE")
                    wrong++;
                checks++;
            }
        });
    }
    for (int round = 0; round < 10; round++) {
        execute("blacklist", round % 2 ? "insert into iplist (ip) values ('^10\\.5\\.5\\.')"
                                       : "delete from iplist where ip = '^10\\.5\\.5\\.'");
        EXPECT_EQ(lists.refresh(10s), background_lists::outcome::read);
        EXPECT_EQ(verdict(lists, "10.5.5.5"), round % 2 ? "BLACKLIST ^10\\.5\\.5\\." : "NONE");
    }
    done = true;
    for (auto &checker : checkers)
        checker.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(checks.load(), 0);
}

TEST_F(background_lists_test, a_forked_child_reads_on)
{
#if defined(__SANITIZE_ADDRESS__)
    // As for store_lists: a thread started in a forked child of a process
    // with threads has been seen never to run under AddressSanitizer.
    GTEST_SKIP() << "threads in a forked child are unreliable under AddressSanitizer";
#endif
    background_lists lists(root_);
    ASSERT_EQ(lists.refresh(10s), background_lists::outcome::read);
    pid_t child = fork();
    if (child == 0) {
        // The indexes came along; the reading thread did not, and starts anew.
        bool ok = verdict(lists, "10.7.7.7") == "NONE";
        execute("blacklist", "insert into iplist (ip) values ('10.7.0.0/16')");
        ok = ok && lists.refresh(10s) == background_lists::outcome::read &&
             verdict(lists, "10.7.7.7") == "BLACKLIST 10.7.0.0/16";
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    EXPECT_EQ(lists.refresh(10s), background_lists::outcome::read);
    EXPECT_EQ(verdict(lists, "10.7.7.7"), "BLACKLIST 10.7.0.0/16");
}

} // namespace
