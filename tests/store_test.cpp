// The store: database creation, the statement helpers, the configuration
// import, process records and the destination lookup. Every test works on a
// fresh database directory and reads results back with plain SQLite calls.
#include "database/database.h"
#include "kit/kit.h"
#include "kit/statuses.h"
#include "testing/write_holder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

using rows = std::vector<std::vector<std::string>>;

// System-log lines seen while a log_capture lives.
std::vector<std::string> log_lines;
// The integer argument is ignored, so tests that compare log_lines check the wording of a message
// and nothing else.
void capture_log(int, const char *text) { log_lines.push_back(text); }

// Installs the hook for one scope. The constructor empties log_lines, so a capture made inside a
// loop starts each round with no lines. The destructor sets the hook to null and not to whatever
// was there before, so captures must not be nested: the end of the inner one would silence the
// outer one.
struct log_capture {
    log_capture()
    {
        log_lines.clear();
        system_log_hook = capture_log;
    }
    ~log_capture() { system_log_hook = nullptr; }
};

// Exit statuses the store asked for, while an exit_capture lives; the store
// goes on after the call returns, which the operations must survive.
std::vector<int> exit_statuses;
// Stands in for exit and returns to its caller, which lets a test count the requests and also
// check what the store did after asking to end.
void capture_exit(int status) { exit_statuses.push_back(status); }

// Replaces the global store_exit for one scope and puts plain exit back at the end. While none is
// alive, a refused operation really ends the process, which is what the EXPECT_EXIT tests rely on.
struct exit_capture {
    exit_capture()
    {
        exit_statuses.clear();
        store_exit = capture_exit;
    }
    ~exit_capture() { store_exit = exit; }
};

// Every value read back as text; NULL reads as "NULL".
rows query(const std::string &path, const std::string &sql)
{
    rows result;
    database_handle db;
    sqlite3 *raw = nullptr;
    // Opened read only, so looking at a result cannot create a missing file or change the store
    // under test.
    int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // The handle goes to its owner before rc is checked, because SQLite may hand out a handle even
    // when the open fails, and that handle must still be closed.
    db.reset(raw);
    if (rc != SQLITE_OK)
        ADD_FAILURE() << "cannot open " << path;
    // ADD_FAILURE does not leave the function, so this line is reached after a failed open too;
    // the test is then already marked as failed, whatever rows come back.
    each_row_on(db.get(), sql.c_str(), {}, [&](sqlite3_stmt *row) {
        std::vector<std::string> values;
        for (int i = 0; i < sqlite3_column_count(row); i++) {
            // SQLite returns a null pointer for an SQL NULL, and a text pointer is good only until
            // the next step, so the value is copied into a string here. A stored text 'NULL' would
            // look the same as a real NULL; tests that care about the type select typeof() as
            // well.
            const unsigned char *text = sqlite3_column_text(row, i);
            values.push_back(text ? reinterpret_cast<const char *>(text) : "NULL");
        }
        result.push_back(values);
    });
    return result;
}

// Runs one or more statements separated by semicolons on a connection of its own, closed on
// return. The ASSERT leaves only this helper: the calling test is marked as failed but goes on
// with its next line.
void execute(const std::string &path, const std::string &sql)
{
    sqlite3 *raw = nullptr;
    sqlite3_open(path.c_str(), &raw);
    database_handle db(raw);
    char *error = nullptr;
    ASSERT_EQ(sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << error;
}

// A fresh database directory with the seven files, removed afterwards.
class store : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string and not
        // a literal. The unique name keeps test processes running at the same time out of each
        // other's files.
        std::string pattern = (fs::temp_directory_path() / "store-test-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        // The databases get a subdirectory, so configuration files, FIFOs and other things a test
        // puts in root_ do not lie among them, while removing root_ still clears everything.
        dir_ = root_ + "/db";
        fs::create_directory(dir_);
        // create_databases writes a progress line to standard error; it is captured and thrown
        // away here so that it does not appear in the output of every test.
        testing::internal::CaptureStderr();
        ASSERT_EQ(create_databases(dir_.c_str()), 0);
        testing::internal::GetCapturedStderr();
    }
    void TearDown() override { fs::remove_all(root_); }

    const char *dir() const { return dir_.c_str(); }
    std::string db(const std::string &name) const { return dir_ + "/" + name + ".db"; }
    // The leading :: is needed. Inside the class the plain name finds this member first and hides
    // the free function that takes a path.
    rows query(const std::string &name, const std::string &sql) const { return ::query(db(name), sql); }
    void execute(const std::string &name, const std::string &sql) const { ::execute(db(name), sql); }

    // Writes the bytes exactly as given, NUL bytes included, and replaces a file of the same name.
    // The stream is a temporary that is destroyed at the end of its statement, so the content is
    // flushed and the file closed before the path is returned.
    std::string file(const std::string &name, const std::string &content) const
    {
        std::string path = root_ + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // Imports `content`; returns the status and what went to standard output.
    std::pair<int, std::string> import(const std::string &content, std::string *error_output = nullptr) const
    {
        // The same file name is used each time, so a second import in one test overwrites the
        // first file while the database keeps what the first one stored.
        std::string path = file("tolvane.conf", content);
        testing::internal::CaptureStdout();
        // Standard error is captured even when the caller did not ask for it, so messages of an
        // import that is expected to fail stay out of the test output.
        testing::internal::CaptureStderr();
        int status = import_config_status(dir(), path.c_str());
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        if (error_output)
            *error_output = err;
        return {status, out};
    }

    // Returns the whole config table as a map, so a comparison fails on an extra key as well as on
    // a missing or wrong one. Row order plays no part.
    std::map<std::string, std::string> config() const
    {
        std::map<std::string, std::string> result;
        for (const auto &row : query("system", "select key, value from config"))
            result[row[0]] = row[1];
        return result;
    }

    std::string root_;
    std::string dir_;
};

// Base names without the .db suffix. dump() and the journal mode test both walk this list, so a
// database that is not named here is left out of every whole-store comparison.
const char *const database_names[] = {"whitelist", "blacklist", "patterns", "sessions",
                                       "statistic", "dyn_dst", "system"};

// Every row of every table, for comparing whole stores.
std::map<std::string, rows> dump(const std::string &dir)
{
    std::map<std::string, rows> all;
    for (const char *name : database_names) {
        std::string path = dir + "/" + name + ".db";
        // Table names come from the file itself, so an unexpected table shows up as an extra key
        // such as "patterns.pdep". A name cannot be bound as a parameter, which is why it is
        // joined into the statement. Sorting on the first column keeps insertion order from
        // deciding the comparison.
        for (const auto &table : query(path, "select name from sqlite_master where type = 'table' order by name"))
            all[std::string(name) + "." + table[0]] = query(path, "select * from " + table[0] + " order by 1");
    }
    return all;
}

// ---- Creation --------------------------------------------------------------

TEST_F(store, creates_seven_files_with_only_the_loopback_row)
{
    // Empty tables are listed with no rows on purpose: the maps must have the same keys, so a
    // table that was not created fails the test just as a stray row would.
    std::map<std::string, rows> expected = {
        {"whitelist.iplist", {{"127.0.0.1"}}}, {"blacklist.iplist", {}},  {"patterns.patterns", {}},
        {"patterns.pdep", {}},                 {"patterns.domains", {}},  {"sessions.session", {}},
        {"sessions.apps", {}},                 {"statistic.slot_stat", {}}, {"statistic.stat", {}},
        {"dyn_dst.dyn_dst", {}},               {"system.config", {}},
    };
    EXPECT_EQ(dump(dir_), expected);
}

TEST_F(store, recreating_wipes_and_matches_a_first_creation)
{
    // The reference is taken before the two inserts. After the second creation the added address
    // and setting must be gone and the loopback row must be back.
    auto fresh = dump(dir_);
    execute("whitelist", "insert into iplist values ('10.0.0.1')");
    execute("system", "insert into config values ('pattern', '3')");
    testing::internal::CaptureStderr();
    EXPECT_EQ(create_databases(dir()), 0);
    // Seven dots, as many as there are database files.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Creating database: .......\n");
    EXPECT_EQ(dump(dir_), fresh);
}

TEST_F(store, unique_keys_ignore_duplicates_silently)
{
    // execute() asserts SQLITE_OK, so the second insert has to succeed without an error and still
    // change nothing: the value stays 30 and does not become 45. Code that inserts here gets no
    // sign that its row was dropped.
    execute("system", "insert into config values ('timeout', '30'); insert into config values ('timeout', '45')");
    EXPECT_EQ(query("system", "select value from config"), rows{{"30"}});
    execute("whitelist", "insert into iplist values ('127.0.0.1')");
    EXPECT_EQ(query("whitelist", "select count(*) from iplist"), rows{{"1"}});
}

TEST_F(store, a_directory_named_like_a_uri_still_names_files)
{
    // SQLite reads "file:..." as a URI; the store must open the plain path.
    fs::path old = fs::current_path();
    // The name only looks like a URI when the path begins with "file:", so the test has to use a
    // relative path from inside root_. If "mode=memory" were obeyed, no whitelist.db would appear
    // on disk.
    fs::current_path(root_);
    fs::create_directory("file:db?mode=memory");
    testing::internal::CaptureStderr();
    int rc = create_databases("file:db?mode=memory");
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(fs::exists(root_ + "/file:db?mode=memory/whitelist.db"));
    EXPECT_EQ(count_in("file:db?mode=memory", "whitelist", "select count(*) from iplist"), 1);
    // The working directory belongs to the whole process, so it is put back for later tests and
    // before TearDown removes the directory the process is standing in.
    fs::current_path(old);
}

// ---- Statement helpers -----------------------------------------------------

TEST_F(store, counts_read_the_first_column_of_the_last_row)
{
    // Each row overwrites the one before, so "values (5), (7)" gives 7, and no row leaves 0. Text
    // converts by SQLite's rule of leading digits: '12abc' is 12 and 'abc' is 0. Numbers outside
    // the range of int stop at its ends; 4294967296 is 2 to the power 32, whose low 32 bits are
    // all zero, so plain truncation would give 0.
    struct { const char *query; int count; } cases[] = {
        {"select count(*) from iplist", 1},
        {"values (5), (7)", 7},
        {"select 5 where 0", 0},
        {"select null", 0},
        {"select 'abc'", 0},
        {"select '12abc'", 12},
        {"select -99999999999", INT_MIN},
        // Former bugs.
        {"select 4294967296", INT_MAX},  // wrapped to 0: a stale pid read as "no process"
        {"select 99999999999", INT_MAX},
        {"select * from no_such_table", 0},
        {"syntax error here", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.query);
        EXPECT_EQ(count_in(dir(), "whitelist", c.query), c.count);
    }
}

TEST_F(store, values_are_bound_never_part_of_the_statement)
{
    // Pasted into the statement, this text would close the quoted value and drop the table. Bound,
    // it is one ordinary value, which the count below finds by comparing it whole.
    const char *address = "1.2.3.4'); drop table iplist; --";
    exec_in(dir(), "whitelist", "insert into iplist (ip) values (?)", {address});
    EXPECT_EQ(count_in(dir(), "whitelist", "select count(*) from iplist where ip = ?", {address}), 1);
    // Nothing is bound to ?1 in this query, and SQLite reads an unbound parameter as NULL, hence
    // the "null" in each row.
    EXPECT_EQ(query("whitelist", "select typeof(?1), ip from iplist order by ip"),
              (rows{{"null", "1.2.3.4'); drop table iplist; --"}, {"null", "127.0.0.1"}}));
}

TEST_F(store, failed_opens_are_logged_and_dropped)
{
    log_capture log;
    // Four calls leave three lines. exec_on without a handle logs the statement text, and the two
    // helpers that open a file log its path. count_on without a handle returns 0 and adds no line.
    exec_on(nullptr, "delete from apps");
    EXPECT_EQ(count_on(nullptr, "select 1"), 0);
    std::string missing = root_ + "/no/such/dir";
    exec_in(missing.c_str(), "whitelist", "create table t (x)");
    EXPECT_EQ(count_in(missing.c_str(), "whitelist", "select 1"), 0);
    EXPECT_EQ(log_lines, (std::vector<std::string>{"Can't query delete from apps",
                                                    "Can't query " + missing + "/whitelist.db",
                                                    "Can't query " + missing + "/whitelist.db"}));
}

TEST_F(store, count_in_creates_a_missing_file_empty)
{
    fs::remove(db("dyn_dst"));
    // Opening creates the file, but the query fails for lack of a table and SQLite writes nothing
    // until something is stored, so the file stays at 0 bytes. The caller sees the same 0 as for
    // an empty table.
    EXPECT_EQ(count_in(dir(), "dyn_dst", "select count(*) from dyn_dst"), 0);
    EXPECT_TRUE(fs::exists(db("dyn_dst")));
    EXPECT_EQ(fs::file_size(db("dyn_dst")), 0u);
}

TEST_F(store, a_file_that_is_not_a_database_reads_as_empty)
{
    // Both files are overwritten with 4096 bytes that carry no SQLite header, so the first
    // statement that reads them fails, not the open itself.
    for (const char *name : {"system", "whitelist"})
        file("db/" + std::string(name) + ".db", std::string(4096, 'x'));
    exec_in(dir(), "whitelist", "insert into iplist (ip) values ('10.0.0.1')");
    EXPECT_EQ(count_in(dir(), "whitelist", "select count(*) from iplist"), 0);
    // open_database still returns a handle, since SQLite looks at the content only when a
    // statement needs it. This local variable hides the fixture's db() function, which is why it
    // is called through "this" further down.
    sqlite3 *db = open_database(dir(), "system");
    ASSERT_NE(db, nullptr);
    symbol_table *table = load_table(db, "select key, value from config");
    EXPECT_EQ(table->size, 0u);
    symtab_delete(table);
    close_database(db);
    std::ifstream in(this->db("whitelist"), std::ios::binary);
    // The bytes must be unchanged: the failed insert above may not repair, truncate or recreate a
    // file that is not a database.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::string(4096, 'x'));
}

TEST_F(store, load_table_has_one_symbol_per_row)
{
    // Four rows give three symbols. The row with a NULL key is left out, a NULL value becomes an
    // empty string and not the caller's default "none", and the numbers 7 and 8 are stored as the
    // texts "7" and "8".
    execute("system", "insert into config values ('pattern', '3'); insert into config values ('user', null);"
                      "insert into config values (null, 'lost'); insert into config values (7, 8)");
    sqlite3 *db = open_database(dir(), "system");
    symbol_table *table = load_table(db, "select key, value from config");
    EXPECT_EQ(table->size, 3u);
    EXPECT_STREQ(symtab_value(table, "pattern", "0"), "3");
    EXPECT_STREQ(symtab_value(table, "user", "none"), "");
    EXPECT_STREQ(symtab_value(table, "7", ""), "8");
    symtab_delete(table);
    // With no handle, and below with a missing table, the result is an empty table and not a null
    // pointer, so callers can look things up in it and must release it in the same way.
    table = load_table(nullptr, "select key, value from config");
    EXPECT_EQ(table->size, 0u);
    symtab_delete(table);
    table = load_table(db, "select key, value from no_such_table");
    EXPECT_EQ(table->size, 0u);
    symtab_delete(table);
    close_database(db);

    table = load_table_in(dir(), "system", "select key, value from config where key = 'pattern'");
    EXPECT_EQ(table->size, 1u);
    symtab_delete(table);
}

TEST_F(store, open_database_failure_prints_message_11_and_ends_with_10)
{
    // The message file is found from this source file's own path: two steps up from
    // tests/store_test.cpp, then etc. It has to be loaded first, because the text printed by the
    // failed open is checked below.
    ASSERT_EQ(open_message_file((fs::path(__FILE__).parent_path().parent_path() / "etc/tolvane.msg").c_str()), 0);
    // Without this, open_database would end the test process. With it, the call returns, and the
    // null result can be checked next to the requested status.
    exit_capture exits;
    std::string missing = root_ + "/no/such/dir";
    testing::internal::CaptureStderr();
    EXPECT_EQ(open_database(missing.c_str(), "system"), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(missing + "/system.db"), std::string::npos) << err;
    EXPECT_EQ(exit_statuses, std::vector<int>{STATUS_FAILED});
}

// Holds an exclusive lock on `path` in a child process for `hold_ms`; returns
// once the lock is held.
pid_t lock_in_child(const std::string &path, int hold_ms)
{
    // The child sends one byte through this pipe after its "begin exclusive" has run, and the
    // parent blocks on reading it. Without that handshake the parent could reach the database
    // before the child has locked it.
    int ready[2];
    if (pipe(ready) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        sqlite3 *db = nullptr;
        sqlite3_open(path.c_str(), &db);
        sqlite3_exec(db, "begin exclusive", nullptr, nullptr, nullptr);
        (void)!write(ready[1], "x", 1);
        usleep(hold_ms * 1000);
        sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        // _exit skips the exit handlers and the buffered output that the child copied from the
        // test process, so nothing is printed or cleaned up twice.
        _exit(0);
    }
    char c;
    (void)!read(ready[0], &c, 1);
    close(ready[0]);
    close(ready[1]);
    // The caller has to wait for this process. The wait also marks the point at which the lock is
    // certainly gone.
    return child;
}

TEST_F(store, per_statement_helpers_fail_at_once_on_a_lock_and_startup_handles_wait)
{
    pid_t child = lock_in_child(db("whitelist"), 800);
    exec_in(dir(), "whitelist", "insert into iplist (ip) values ('10.0.0.1')");  // locked: dropped
    // A reader does not wait for the writer: it reads the rows committed.
    EXPECT_EQ(count_in(dir(), "whitelist", "select count(*) from iplist"), 1);
    sqlite3 *db = open_database(dir(), "whitelist");
    exec_on(db, "insert into iplist (ip) values ('10.0.0.2')");  // waits for the lock
    EXPECT_EQ(count_on(db, "select count(*) from iplist"), 2);
    close_database(db);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(query("whitelist", "select ip from iplist order by ip"), (rows{{"10.0.0.2"}, {"127.0.0.1"}}));
}

// Puts a file of the store back in rollback-journal mode, as the files of a
// store made before the write-ahead log are.
void make_older(const std::string &path)
{
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    database_handle db(raw);
    // SQLite reports success here even when it could not change the mode, so this check alone
    // proves little. The query at the end of the function reads back the mode the file really has.
    ASSERT_EQ(sqlite3_exec(raw, "pragma journal_mode = delete", nullptr, nullptr, nullptr), SQLITE_OK);
    // The connection is closed first, so the check below sees the mode recorded in the file
    // through a new connection and not the state of this one.
    db.reset();
    ASSERT_EQ(query(path, "pragma journal_mode"), rows{{"delete"}});
}

// each_row_read and load_table_read tell a query that ran to its end, empty
// or not, from one that did not: a lock (which only a file of an older store
// in rollback-journal mode makes a reader meet), a damaged file, a missing
// table, no handle. Rows delivered before the failure are still handed over.
TEST_F(store, query_helpers_say_whether_the_query_completed)
{
    execute("system", "insert into config values ('pattern', '3')");
    execute("blacklist", "delete from iplist");
    std::string damaged = file("damaged.db", std::string(4096, 'x'));
    sqlite3 *damaged_raw = nullptr;
    ASSERT_EQ(sqlite3_open(damaged.c_str(), &damaged_raw), SQLITE_OK);
    database_handle damaged_db(damaged_raw);
    // Switched before any handle to the file is opened and before the child locks it, because
    // leaving the write-ahead log needs the file to itself.
    make_older(db("whitelist"));
    database_handle system_db = open_for_statement(dir(), "system");
    database_handle black_db = open_for_statement(dir(), "blacklist");
    // Opened with no wait, so the queries on the locked file fail at once. A waiting handle would
    // sit out the 800 ms and then succeed, and the case would show nothing.
    database_handle locked_db = open_file(db("whitelist"), open_mode::read_only, no_wait_ms);
    pid_t child = lock_in_child(db("whitelist"), 800);
    struct {
        const char *label;
        sqlite3 *db;
        const char *query;
        bool complete;
        size_t rows;
    } cases[] = {
        {"rows", system_db.get(), "select key, value from config", true, 1},
        {"empty table", black_db.get(), "select ip, ip from iplist", true, 0},
        {"missing table", system_db.get(), "select key, value from no_such_table", false, 0},
        {"damaged file", damaged_db.get(), "select key, value from config", false, 0},
        {"locked (older store)", locked_db.get(), "select ip, ip from iplist", false, 0},
        {"no handle", nullptr, "select key, value from config", false, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        size_t rows_seen = 0;
        EXPECT_EQ(each_row_read(c.db, c.query, {}, [&](sqlite3_stmt *) { rows_seen++; }), c.complete);
        EXPECT_EQ(rows_seen, c.rows);
        // Starts as the opposite of the expected answer, so the test fails if load_table_read
        // leaves the flag untouched, whether for success or for failure.
        bool complete = !c.complete;
        symbol_table *table = load_table_read(c.db, c.query, &complete);
        ASSERT_NE(table, nullptr);
        EXPECT_EQ(complete, c.complete);
        EXPECT_EQ(table->size, c.rows);
        symtab_delete(table);
    }
    int status = 0;
    waitpid(child, &status, 0);
}

// ---- Readers and writers -----------------------------------------------------

TEST_F(store, files_are_made_in_wal_mode_with_their_logs_empty)
{
    // SQLite normally deletes the log and its index when the last connection closes. Finding both
    // here, with the log at 0 bytes, shows that creation kept the files and moved all of their
    // content into the database.
    for (const char *name : database_names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(query(name, "pragma journal_mode"), rows{{"wal"}});
        // The log and its index stay beside the file, so a reader that may
        // not create files in the directory still reads it.
        ASSERT_TRUE(fs::exists(db(name) + "-wal"));
        EXPECT_EQ(fs::file_size(db(name) + "-wal"), 0u);
        EXPECT_TRUE(fs::exists(db(name) + "-shm"));
    }
}

TEST_F(store, a_writer_switches_an_older_file_and_leaves_its_log_empty)
{
    const char *insert = "insert into iplist (ip) values ('192.0.2.9')";
    // Three ways of writing, each of which has to convert the file on its own: a helper that opens
    // the file for one statement, a transaction object, and a long-lived handle.
    struct {
        const char *label;
        std::function<void()> write;
    } writers[] = {
        {"exec_in", [&] { exec_in(dir(), "blacklist", insert); }},
        {"database_transaction",
         [&] {
             database_transaction t(dir(), "blacklist");
             t.run(insert);
             EXPECT_TRUE(t.commit()) << t.error();
         }},
        {"open_database",
         [&] {
             sqlite3 *handle = open_database(dir(), "blacklist");
             exec_on(handle, insert);
             close_database(handle);
         }},
    };
    for (const auto &w : writers) {
        SCOPED_TRACE(w.label);
        // Every round starts from rollback-journal mode again, since the writer before it
        // converted the file. The delete then removes the row that writer left, so the single row
        // found afterwards belongs to this round.
        make_older(db("blacklist"));
        execute("blacklist", "delete from iplist");
        w.write();
        EXPECT_EQ(query("blacklist", "pragma journal_mode"), rows{{"wal"}});
        EXPECT_EQ(query("blacklist", "select ip from iplist"), rows{{"192.0.2.9"}});
        ASSERT_TRUE(fs::exists(db("blacklist") + "-wal"));
        // A log of 0 bytes means that the row is already in the main file when the writer has
        // closed, and not waiting in the log.
        EXPECT_EQ(fs::file_size(db("blacklist") + "-wal"), 0u);
    }
    // A connection opened only to read leaves an older file as it is.
    make_older(db("blacklist"));
    database_handle reader = open_file(db("blacklist"), open_mode::read_only, busy_timeout_ms);
    EXPECT_TRUE(each_row_read(reader.get(), "select ip from iplist"));
    reader.reset();
    EXPECT_EQ(query("blacklist", "pragma journal_mode"), rows{{"delete"}});
}

// What the launcher's and the admin tool's readers see while another process
// holds a write on the list: the rows committed before it, read to the end,
// never an error and never a wait for the lock. The spilled cache is the
// case a large load makes: in rollback-journal mode the writer takes the
// exclusive lock to spill, long before its commit.
TEST_F(store, readers_never_wait_for_a_writer)
{
    execute("blacklist", "insert into iplist (ip) values ('192.0.2.50')");
    const rows committed = {{"192.0.2.50"}};
    const std::vector<std::vector<std::string>> writes = {
        {"begin immediate", "delete from iplist", "insert into iplist (ip) values ('10.9.9.9')"},
        {"begin exclusive", "delete from iplist", "insert into iplist (ip) values ('10.9.9.9')"},
        {"pragma cache_size = 2", "begin", "delete from iplist",
         "with recursive n(i) as (select 0 union all select i + 1 from n where i < 4999) "
         "insert into iplist (ip) select printf('10.8.%d.%d', i / 250, i % 250) from n"},
    };
    // Gives back the rows and, apart from them, whether the query ran to its end. A read cut short
    // by an error could otherwise pass for a short list.
    auto rows_of = [](sqlite3 *handle, bool &complete) {
        rows found;
        complete = each_row_read(handle, "select ip from iplist", {}, [&](sqlite3_stmt *row) {
            found.push_back({reinterpret_cast<const char *>(sqlite3_column_text(row, 0))});
        });
        return found;
    };
    struct {
        const char *label;
        std::function<void()> read;
    } readers[] = {
        {"count_in (no wait)",
         [&] { EXPECT_EQ(count_in(dir(), "blacklist", "select count(*) from iplist where ip = '192.0.2.50'"), 1); }},
        {"open_database",
         [&] {
             sqlite3 *handle = open_database(dir(), "blacklist");
             bool complete = false;
             EXPECT_EQ(rows_of(handle, complete), committed);
             EXPECT_TRUE(complete);
             close_database(handle);
         }},
        {"open_file, read only",
         [&] {
             database_handle handle = open_file(db("blacklist"), open_mode::read_only, busy_timeout_ms);
             bool complete = false;
             EXPECT_EQ(rows_of(handle.get(), complete), committed);
             EXPECT_TRUE(complete);
         }},
        {"check_in",
         [&] {
             ip_check *check = check_in(dir(), "blacklist", "select ip from iplist", "192.0.2.50", 0);
             ASSERT_NE(check, nullptr);
             EXPECT_TRUE(check->complete);
             EXPECT_EQ(check->matches, 1);
             release_check(check);
         }},
    };
    // Lives across all rounds. A reader whose open fails asks the store to exit, and the empty
    // list checked after the loops shows that no reader did so under any of the writers.
    exit_capture exits;
    for (const auto &statements : writes) {
        SCOPED_TRACE(statements[0] + " ... " + statements.back().substr(0, 30));
        // One writer per round, destroyed at the end of it, so the lock is released before the
        // next writer begins. The last check of the test finds the committed row still in place,
        // so none of the held changes was kept.
        write_holder writer(db("blacklist"), statements);
        ASSERT_TRUE(writer.holding());
        for (const auto &r : readers) {
            SCOPED_TRACE(r.label);
            r.read();
        }
    }
    EXPECT_EQ(exit_statuses, std::vector<int>{});
    EXPECT_EQ(query("blacklist", "select ip from iplist"), committed);
}

// ---- Configuration import --------------------------------------------------

const std::map<std::string, std::string> default_config = {
    {"sys_path", "/opt/tolvane"}, {"bin_path", "/opt/tolvane/bin"}, {"db_path", "/opt/tolvane/db"},
    {"server", "proxy"},          {"timeout", "60"},                {"policy", "0"},
    {"pattern", "0"},             {"transparent", "1"},             {"max_conn", "2"},
    {"session_alarm", "900"},     {"buffer_size", "4096"},          {"max_buffer", "25600"},
    {"enable_rbl", "1"},          {"enable_dul", "1"},              {"enable_rss", "1"},
    {"deep_scan", "0"},
};

// Replaces a default or adds a key that has none. For example {"timeout", "30"} changes one of the
// 16 entries, while {"port", "25"} makes a 17th.
std::map<std::string, std::string> defaults_with(std::map<std::string, std::string> changes)
{
    auto result = default_config;
    for (const auto &[key, value] : changes)
        result[key] = value;
    return result;
}

TEST_F(store, system_settings_follow_their_stored_rules)
{
    struct {
        const char *name;
        // The table is cleared between cases but not between the files of one case. So in "first
        // import wins" the second file cannot change the stored timeout of 30, yet its port of 25
        // is added because no row held that key.
        std::vector<const char *> files;  // imported in turn
        std::map<std::string, std::string> config;
    } cases[] = {
        {"no system section stores nothing", {"whitelist a { address = \"10.0.0.1\" }"}, {}},
        {"defaults", {"system {}"}, default_config},
        {"first section wins", {"system { timeout = 30 }\nsystem { timeout = 45 }"}, defaults_with({{"timeout", "30"}})},
        {"first import wins", {"system { timeout = 30 }", "system { timeout = 45 port = 25 }"},
         defaults_with({{"timeout", "30"}, {"port", "25"}})},
        {"port 0 is not stored", {"system { port = 0 }"}, default_config},
        {"names match in any case, keys as in the table",
         {"SYSTEM { MAX_CONN = 5 pythonpath = \"/x\" Public_IP = \"192.0.2.1\" }"},
         defaults_with({{"max_conn", "5"}, {"PYTHONPATH", "/x"}, {"public_ip", "192.0.2.1"}})},
        {"hexadecimal and octal as decimal text", {"system { port = 0x19 timeout = 017 policy = -3 }"},
         defaults_with({{"port", "25"}, {"timeout", "15"}, {"policy", "-3"}})},
        {"strings stored verbatim",
         {"system { user = \"o'brien\" module = \"x'); drop table config; --\" sys_path = \"\" }"},
         defaults_with({{"user", "o'brien"}, {"module", "x'); drop table config; --"}, {"sys_path", ""}})},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Stored settings win over imported ones, so without this each case would see the values
        // of the case before it.
        execute("system", "delete from config");
        for (const char *text : c.files)
            EXPECT_EQ(import(text).first, 0);
        EXPECT_EQ(config(), c.config);
    }
    // Looks at the rows left by the last case. A single result of "text" means that numeric
    // settings such as the timeout are stored as text too, not as integers.
    EXPECT_EQ(query("system", "select distinct typeof(value) from config"), rows{{"text"}});
}

const char *const sample = R"(
system { pattern = 0 }
whitelist local { address = "127.0.0.1" }
whitelist office { address = "192.168.*" }
blacklist spam { address = "10.66.*" }
blacklist "quote" { address = "10.0.0.1'" }
domain d1 { clientip = "10.*" pattern = "*.example" class = 2 }
pattern p1 { clientip = "*" pattern = "<viagra>" operation = 3 }
pattern p2 { pattern = "<casino>" and_match = {p1, p3} or_match = {p1} not_match = {"p4"} enable = 0 }
dyn_dst relay { clientip = "10.1.*" serverip = "mail1" serverport = 25 }
)";

TEST_F(store, import_adds_rows_and_a_second_import_adds_nothing)
{
    auto [status, out] = import(sample);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "Whitelist: 2 found, 1 processed\n"
                   "Blacklist: 2 found, 2 processed\n"
                   "Domains: 1 found, 1 processed\n"
                   "Patterns: 2 found, 2 processed\n"
                   "Dyn_dst: 1 found, 1 processed\n");
    // Kept for the comparison after the second import. It includes the time stamps of the
    // blacklist, so a second import that rewrote existing rows could be noticed even though the
    // row counts stayed the same.
    auto before = dump(dir_);
    EXPECT_EQ(before["whitelist.iplist"], (rows{{"127.0.0.1"}, {"192.168.*"}}));
    EXPECT_EQ(query("blacklist", "select ip, reason, the_string, typeof(stamp) from iplist order by ip"),
              (rows{{"10.0.0.1'", "quote", "NULL", "integer"}, {"10.66.*", "spam", "NULL", "integer"}}));
    EXPECT_EQ(before["patterns.domains"], (rows{{"d1", "10.*", "*.example", "2"}}));
    EXPECT_EQ(query("patterns", "select id, ip_patt, patt, op, enable, typeof(op) from patterns order by id"),
              (rows{{"p1", "*", "<viagra>", "3", "1", "integer"}, {"p2", "NULL", "<casino>", "0", "0", "integer"}}));
    // The cond column tells the kind of link: 0 for and_match, 1 for or_match and 2 for not_match.
    // The names p3 and p4 are stored although no such pattern exists, so readers of this table
    // cannot count on finding every cond_id among the patterns.
    EXPECT_EQ(query("patterns", "select id, cond, cond_id, typeof(cond) from pdep order by rowid"),
              (rows{{"p2", "0", "p1", "integer"}, {"p2", "0", "p3", "integer"},
                    {"p2", "1", "p1", "integer"}, {"p2", "2", "p4", "integer"}}));
    EXPECT_EQ(query("dyn_dst", "select ip, dst_ip, dst_port, transparent, typeof(dst_port) from dyn_dst"),
              (rows{{"10.1.*", "mail1", "25", "NULL", "integer"}}));

    // The structured binding names the two members of the returned pair, so std::tie can assign to
    // them again.
    std::tie(status, out) = import(sample);
    EXPECT_EQ(out, "Whitelist: 2 found, 0 processed\n"
                   "Blacklist: 2 found, 0 processed\n"
                   "Domains: 1 found, 0 processed\n"
                   "Patterns: 2 found, 0 processed\n"
                   "Dyn_dst: 1 found, 0 processed\n");
    EXPECT_EQ(dump(dir_), before);
}

TEST_F(store, duplicate_pattern_text_keeps_the_first_row_but_adds_dependencies)
{
    // The second pattern repeats the text of the first, so its row is dropped, but it still counts
    // as processed and its dependency is stored. The pdep table can therefore hold an id, here
    // "second", that has no row in patterns.
    auto [status, out] = import("pattern first { pattern = \"<x>\" }\n"
                                "pattern second { pattern = \"<x>\" or_match = {first} }\n");
    EXPECT_NE(out.find("Patterns: 2 found, 2 processed\n"), std::string::npos) << out;
    EXPECT_EQ(query("patterns", "select id from patterns"), rows{{"first"}});
    EXPECT_EQ(query("patterns", "select id, cond, cond_id from pdep"), (rows{{"second", "1", "first"}}));
}

TEST_F(store, a_repeated_pattern_title_replaces_the_earlier_section)
{
    // Titles are compared without regard to case, so "P" replaces "p" entirely: the new spelling
    // and text are stored and the and_match of the earlier section is gone. The replacement keeps
    // the earlier place, ahead of "other", and the file counts as two patterns, not three.
    auto [status, out] = import("pattern p { pattern = \"<x>\" and_match = {q} }\n"
                                "pattern other { pattern = \"<z>\" }\n"
                                "pattern P { pattern = \"<y>\" }\n");
    EXPECT_NE(out.find("Patterns: 2 found, 2 processed\n"), std::string::npos) << out;
    EXPECT_EQ(query("patterns", "select id, patt from patterns order by rowid"),
              (rows{{"P", "<y>"}, {"other", "<z>"}}));
    EXPECT_EQ(query("patterns", "select count(*) from pdep"), rows{{"0"}});
}

TEST_F(store, sections_missing_their_key_store_null_once)
{
    // In SQL, NULL = NULL is not true and a unique index lets NULL repeat, so a plain comparison
    // would add a row on every import. The second round shows that the duplicate check recognises
    // the stored NULL.
    for (int round = 0; round < 2; round++) {
        auto [status, out] = import("whitelist a { }\ndyn_dst b { serverip = \"mail\" serverport = 25 }\n");
        EXPECT_EQ(status, 0);
        EXPECT_NE(out.find(round == 0 ? "Whitelist: 1 found, 1 processed" : "Whitelist: 1 found, 0 processed"),
                  std::string::npos) << out;
    }
    EXPECT_EQ(query("whitelist", "select ip from iplist order by ip"), (rows{{"NULL"}, {"127.0.0.1"}}));
    EXPECT_EQ(query("dyn_dst", "select ip, dst_ip from dyn_dst"), (rows{{"NULL", "mail"}}));
}

TEST_F(store, bad_files_end_with_100_or_101_and_store_nothing)
{
    fs::create_directory(root_ + "/a-directory");
    struct {
        const char *name;
        std::string path;      // empty: the file written from `content`
        std::string content;
        int status;
        std::string out;       // standard output; "%s" stands for the path
        std::string err;       // text standard error must contain ("%s" likewise)
    } cases[] = {
        {"missing", root_ + "/missing.conf", "", STATUS_CONFIG_UNREADABLE, "", "%s: No such file or directory\n"},
        {"directory", root_ + "/a-directory", "", STATUS_CONFIG_UNREADABLE, "", "%s: Is a directory\n"},
        {"syntax", "", "system { timeout 30 }", STATUS_CONFIG_UNPARSABLE, "Can't parse %s\n", "%s:1: missing equal sign"},
        {"stray brace", "", "system { timeout = 30 } }", STATUS_CONFIG_UNPARSABLE, "Can't parse %s\n", "%s:1:"},
        {"unknown option", "", "system { colour = 1 }", STATUS_CONFIG_UNPARSABLE, "Can't parse %s\n", "colour"},
        {"unknown section", "", "gateway g { }", STATUS_CONFIG_UNPARSABLE, "Can't parse %s\n", "gateway"},
        {"bad integer", "", "system { timeout = soon }", STATUS_CONFIG_UNPARSABLE, "Can't parse %s\n", "%s:1:"},
        {"missing title", "", "whitelist { address = \"10.0.0.1\" }", STATUS_CONFIG_UNPARSABLE, "Can't parse %s\n", "%s:1:"},
        {"nested sections", "", "system { system { system { } } }", STATUS_CONFIG_UNPARSABLE, "Can't parse %s\n", "%s:1:"},
        {"bytes 128 and above", "", "\xff\xfe\x01 {", STATUS_CONFIG_UNPARSABLE, "Can't parse %s\n", "%s:1:"},
        // A NUL byte is refused before the parser sees it, wherever it lies:
        // inside a quoted value the parser would cut the value at it.
        {"NUL byte", "", "whitelist a { address = \"1\" }\0 }"s, STATUS_CONFIG_UNPARSABLE, "Can't parse %s\n",
         "%s:1: NUL byte in the file\n"},
        {"NUL inside a quoted value", "", "\n\nblacklist b { address = \"*\0.example\" }\n"s, 101,
         "Can't parse %s\n", "%s:3: NUL byte in the file\n"},
        {"NUL bytes only", "", std::string(100000, '\0'), STATUS_CONFIG_UNPARSABLE, "Can't parse %s\n", "%s:1: NUL byte in the file\n"},
        {"FIFO", root_ + "/a-fifo", "", STATUS_CONFIG_UNREADABLE, "", "%s: not a regular file\n"},
        {"device", "/dev/zero", "", STATUS_CONFIG_UNREADABLE, "", "%s: not a regular file\n"},
        // Sparse: past the bound without taking the disk or memory it names.
        {"over 256 MB", root_ + "/huge.conf", "", STATUS_CONFIG_UNREADABLE, "",
         "%s: larger than 256 MB, not a configuration file\n"},
    };
    // An ordinary open of a FIFO for reading blocks until a writer appears, and none ever does
    // here. A file of this kind has to be refused without waiting for one.
    ASSERT_EQ(mkfifo((root_ + "/a-fifo").c_str(), 0600), 0);
    {
        std::ofstream huge(root_ + "/huge.conf");
    }
    // One byte past the bound: 256 << 20 is 268435456, and the file is made 268435457 bytes long.
    // The stream in the block above only creates the file and is closed before the resize.
    fs::resize_file(root_ + "/huge.conf", (256u << 20) + 1);
    // Puts the path in place of every "%s". The search starts again from the beginning after each
    // replacement, so the path itself must not contain "%s".
    auto fill = [](std::string text, const std::string &path) {
        for (size_t at; (at = text.find("%s")) != std::string::npos;)
            text.replace(at, 2, path);
        return text;
    };
    auto before = dump(dir_);
    // The dump is compared only once, after all cases, so it shows that the whole series stored
    // nothing. Standard output has to match exactly, while standard error only has to contain the
    // expected part, which leaves the rest of a parser message free.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = c.path.empty() ? file("bad.conf", c.content) : c.path;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int status = import_config_status(dir(), path.c_str());
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out, fill(c.out, path));
        EXPECT_NE(err.find(fill(c.err, path)), std::string::npos) << err;
    }
    EXPECT_EQ(dump(dir_), before);
}

TEST_F(store, import_config_exits_with_the_status)
{
    std::string bad = file("bad.conf", "system { {");
    // import_config ends its process, so each call runs in a child made by EXPECT_EXIT. The empty
    // pattern accepts whatever is written to standard error; only the status counts here.
    EXPECT_EXIT(import_config(dir(), bad.c_str()), testing::ExitedWithCode(STATUS_CONFIG_UNPARSABLE), "");
    EXPECT_EXIT(import_config(dir(), (root_ + "/missing").c_str()), testing::ExitedWithCode(STATUS_CONFIG_UNREADABLE), "No such file");
}

TEST_F(store, a_locked_database_waits_then_stores_or_reports_and_keeps_nothing)
{
    const std::string conf = "whitelist w { address = \"10.0.0.9\" }\nblacklist b { address = \"10.0.0.8\" }\n";
    struct {
        const char *name;
        int hold_ms;  // how long another process keeps blacklist.db locked
        int status;
        const char *blacklist_line;
        const char *blacklist_rows;
    } cases[] = {
        {"lock released within the wait", 1000, 0, "Blacklist: 1 found, 1 processed", "1"},
        {"lock held past the wait", 4500, STATUS_CONFIG_NOT_STORED, "Blacklist: 1 found, 0 processed", "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the loopback row as well, so a count of 1 below can only be the imported
        // 10.0.0.9.
        execute("whitelist", "delete from iplist");
        execute("blacklist", "delete from iplist");
        // Only blacklist.db is locked. The whitelist row is stored even when the blacklist part
        // fails, so an import is all or nothing for one file, not across the files, and a failed
        // status can go with rows that were kept.
        pid_t child = lock_in_child(db("blacklist"), c.hold_ms);
        log_capture log;
        std::string err;
        auto [status, out] = import(conf, &err);
        int child_status;
        waitpid(child, &child_status, 0);
        EXPECT_EQ(status, c.status);
        EXPECT_NE(out.find(c.blacklist_line), std::string::npos) << out;
        EXPECT_NE(out.find("Whitelist: 1 found, 1 processed"), std::string::npos) << out;
        // The other file keeps its row either way.
        EXPECT_EQ(query("whitelist", "select count(*) from iplist"), rows{{"1"}});
        EXPECT_EQ(query("blacklist", "select count(*) from iplist"), rows{{c.blacklist_rows}});
        // The same text goes to standard error and to the system log; standard error adds a line
        // break. After a successful wait both must be empty, so the delay itself is not reported.
        std::string failure = "Can't import into " + db("blacklist") + ": database is locked";
        EXPECT_EQ(err, c.status == 0 ? "" : failure + "\n");
        EXPECT_EQ(log_lines, c.status == 0 ? std::vector<std::string>{} : std::vector<std::string>{failure});
    }
}

TEST_F(store, import_config_exits_with_the_write_failure_status)
{
    // The lock outlasts the wait of the import. The section would also bring in the default
    // settings, and the empty table at the end shows that none of those were stored either.
    pid_t child = lock_in_child(db("system"), 4500);
    std::string conf = file("tolvane.conf", "system { timeout = 5 }\n");
    log_capture log;  // the forked run's log line stays in the process
    EXPECT_EXIT(import_config(dir(), conf.c_str()), testing::ExitedWithCode(STATUS_CONFIG_NOT_STORED),
                "Can't import into .*/system.db: database is locked");
    int child_status;
    waitpid(child, &child_status, 0);
    EXPECT_TRUE(config().empty());
}

TEST_F(store, duplicate_checks_see_rows_added_earlier_in_the_same_import)
{
    // The second address and the repeated q duplicate rows that this very import has just written,
    // not rows from before it. The checks must see those writes, or the whitelist would count 2
    // processed and pdep would be asked to take the same link twice.
    auto [status, out] = import("whitelist a { address = \"10.0.0.1\" }\nwhitelist b { address = \"10.0.0.1\" }\n"
                                "pattern p { pattern = \"<x>\" and_match = {q, q} }\n");
    EXPECT_EQ(status, 0);
    EXPECT_NE(out.find("Whitelist: 2 found, 1 processed"), std::string::npos) << out;
    EXPECT_EQ(query("whitelist", "select count(*) from iplist where ip = '10.0.0.1'"), rows{{"1"}});
    EXPECT_EQ(query("patterns", "select count(*) from pdep"), rows{{"1"}});
}

// ---- Process records -------------------------------------------------------

class process_records : public store {
protected:
    // The database files have to exist first, so the base SetUp runs before the handle is opened.
    // The tests use this one handle as a long-running process would.
    void SetUp() override
    {
        store::SetUp();
        sessions_ = open_database(dir(), "sessions");
    }
    void TearDown() override
    {
        // Closed before the base TearDown deletes the directory that holds the file.
        close_database(sessions_);
        store::TearDown();
    }
    sqlite3 *sessions_ = nullptr;
};

TEST_F(process_records, register_writes_the_calling_process)
{
    // Taken before the call, so the stored stamp can only be equal or later. The comparison is
    // made in SQL and comes back as "1", which avoids depending on the exact second.
    long long before = time(nullptr);
    register_app("smtp", sessions_);
    auto r = query("sessions", "select id, pid, ppid, sstamp = lastamp, sstamp >= " + std::to_string(before) +
                                   ", comment, typeof(pid) from apps");
    EXPECT_EQ(r, (rows{{"smtp", std::to_string(getpid()), std::to_string(getppid()), "1", "1", "Process created",
                        "integer"}}));
}

TEST_F(process_records, an_existing_record_blocks_unless_its_pid_reads_as_0)
{
    // What counts is the pid read as a number: 'abc', NULL and '0' all read as 0 and leave the
    // identifier free, while the text '4242' blocks. 99999999999 does not fit an int and must
    // still not turn into 0.
    struct { const char *pid; bool blocks; } cases[] = {
        {"0", false}, {"'abc'", false}, {"null", false}, {"'0'", false},
        {"1", true},  {"'4242'", true}, {"99999999999", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pid);
        execute("sessions", std::string("delete from apps; insert into apps (id, pid) values ('smtp', ") + c.pid + ")");
        log_capture log;
        exit_capture exits;
        register_app("smtp", sessions_);
        EXPECT_EQ(exit_statuses, c.blocks ? std::vector<int>{STATUS_FAILED} : std::vector<int>{});
        EXPECT_EQ(log_lines, c.blocks ? std::vector<std::string>{"Process already in memory or stale app record"}
                                      : std::vector<std::string>{});
        // A refused registration leaves just the old row, even though the captured exit returned
        // and the code ran on. An accepted one adds its row beside the old record, which is not
        // removed, hence 2.
        EXPECT_EQ(query("sessions", "select count(*) from apps")[0][0], c.blocks ? "1" : "2");
        // No transaction is left open on the handle either way.
        EXPECT_NE(sqlite3_get_autocommit(sessions_), 0);
    }
}

TEST_F(process_records, any_record_with_a_pid_blocks_whatever_the_row_order)
{
    // The record that blocks stands first in one list and last in the others. A check that looked
    // only at the first row or only at the last would let one of them through.
    for (const char *records : {"('smtp', 123), ('smtp', 0)", "('smtp', 0), ('smtp', 123)",
                                "('smtp', null), ('smtp', 'x'), ('smtp', 7)"}) {
        SCOPED_TRACE(records);
        execute("sessions", std::string("delete from apps; insert into apps (id, pid) values ") + records);
        log_capture log;
        exit_capture exits;
        register_app("smtp", sessions_);
        EXPECT_EQ(exit_statuses, std::vector<int>{STATUS_FAILED});
        EXPECT_EQ(log_lines, std::vector<std::string>{"Process already in memory or stale app record"});
        EXPECT_EQ(query("sessions", "select count(*) from apps where pid = " + std::to_string(getpid())),
                  rows{{"0"}});
    }
}

TEST_F(process_records, a_lock_held_past_the_wait_refuses_the_registration)
{
    // Another connection holds the write lock longer than the busy timeout:
    // the registration cannot check for a record, so it is refused and
    // writes nothing. Once the lock is gone the identifier registers.
    // The lock is taken by a forked child, which must not inherit an open
    // connection to the same file.
    close_database(sessions_);
    pid_t child = lock_in_child(db("sessions"), 4000);
    // Opened after the fork, so the child holds no copy of this connection. The open itself
    // succeeds while the lock is held; it is the registration that runs into it.
    sessions_ = open_database(dir(), "sessions");
    {
        log_capture log;
        exit_capture exits;
        register_app("smtp", sessions_);
        EXPECT_EQ(exit_statuses, std::vector<int>{STATUS_FAILED});
        EXPECT_EQ(log_lines, std::vector<std::string>{"Can't register process: database is locked"});
        EXPECT_NE(sqlite3_get_autocommit(sessions_), 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_EQ(query("sessions", "select count(*) from apps"), rows{{"0"}});
    // A new capture empties exit_statuses, so the refusal recorded in the block above is not
    // counted against the second attempt.
    exit_capture exits;
    register_app("smtp", sessions_);
    EXPECT_EQ(exit_statuses, std::vector<int>{});
    EXPECT_EQ(query("sessions", "select count(*) from apps"), rows{{"1"}});
}

TEST_F(process_records, registering_twice_ends_the_run_with_10)
{
    register_app("smtp", sessions_);
    // The second registration runs in a child process, which finds the row that the parent wrote.
    // The parent goes on afterwards with its own record still in place.
    EXPECT_EXIT(register_app("smtp", sessions_), testing::ExitedWithCode(STATUS_FAILED), "");
    register_app("pop3", sessions_);  // another identifier is free
    EXPECT_EQ(query("sessions", "select id from apps order by id"), (rows{{"pop3"}, {"smtp"}}));
}

TEST_F(process_records, of_processes_registering_one_identifier_at_once_one_wins)
{
    constexpr int racers = 6;
    // Used as a starting gate. Nothing is ever written to it: the children block in read and are
    // all released together by the end of file that comes when the last write end is closed.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < racers; i++) {
        pid_t child = fork();
        if (child == 0) {
            // Each child has to close its own copy of the write end. While any copy is open no end
            // of file arrives, and the children would wait for ever.
            close(go[1]);
            // Ends the child with the requested status but without the exit handlers and output
            // buffers inherited from the test process. The parent counts these statuses below.
            store_exit = [](int status) { _exit(status); };
            sqlite3 *db = open_database(dir(), "sessions");
            char c;
            (void)!read(go[0], &c, 1);  // all start together when the pipe closes
            register_app("race", db);
            _exit(0);
        }
        children.push_back(child);
    }
    close(go[0]);
    // The children close their copies themselves, so this is what lets them go. It comes after the
    // last fork, when all racers have been created.
    close(go[1]);
    int winners = 0, refused = 0;
    for (pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        // Adds 1 for each child that ended with 0. Of six racers one must end with 0 and five with
        // 10; two winners would mean that the check for a record and the insert are not one step.
        winners += WEXITSTATUS(status) == 0;
        refused += WEXITSTATUS(status) == 10;
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(refused, racers - 1);
    EXPECT_EQ(query("sessions", "select count(*) from apps"), rows{{"1"}});
}

TEST_F(process_records, unregister_and_update_touch_only_the_callers_rows)
{
    // The second number only has to differ from this process's own pid; no process needs to have
    // it.
    std::string me = std::to_string(getpid()), other = std::to_string(getpid() + 1);
    execute("sessions", "insert into apps (id, pid, comment, lastamp) values ('smtp', " + me + ", 'a', 0);"
                        "insert into apps (id, pid, comment, lastamp) values ('pop3', " + me + ", 'b', 0);"
                        "insert into apps (id, pid, comment, lastamp) values ('smtp', " + other + ", 'c', 0);");
    long long before = time(nullptr);
    // The update goes by pid alone, so both rows of this process change and the row of the other
    // pid keeps its comment and stamp. unregister_app goes by identifier and pid together, so
    // "pop3" stays when "smtp" is removed.
    update_app("it's busy", sessions_);
    EXPECT_EQ(query("sessions", "select id, pid, comment, lastamp >= " + std::to_string(before) +
                                    " from apps order by comment, pid"),
              (rows{{"smtp", other, "c", "0"}, {"smtp", me, "it's busy", "1"}, {"pop3", me, "it's busy", "1"}}));
    unregister_app("smtp", sessions_);
    EXPECT_EQ(query("sessions", "select id, pid from apps order by id"), (rows{{"pop3", me}, {"smtp", other}}));
    unregister_app("smtp", sessions_);  // another process's record stays
    EXPECT_EQ(query("sessions", "select count(*) from apps"), rows{{"2"}});
}

TEST_F(process_records, a_null_handle_logs_each_statement)
{
    log_capture log;
    update_app("x", nullptr);
    // All three statements are logged, so update_app goes through its whole transaction even
    // without a handle and does not stop at the failed "begin".
    EXPECT_EQ(log_lines, (std::vector<std::string>{"Can't query begin",
                                                    "Can't query update apps set comment = ?, lastamp = ? where pid = ?",
                                                    "Can't query commit"}));
}

// ---- Destination lookup ----------------------------------------------------

TEST_F(store, find_destination_takes_the_first_matching_row_with_a_port)
{
    // Longer than the 255 characters that the lookup accepts for an address or a server; the cases
    // with exactly 255 pin the limit from the other side.
    std::string long_text(300, 'a');
    struct {
        const char *name;
        std::string rows;  // values of "insert into dyn_dst (ip, dst_ip, dst_port) values ..."
        std::string address;
        std::optional<std::pair<std::string, int>> found;
    } cases[] = {
        {"first of two", "('10.1.*', 'mail1', 25), ('10.*', 'mail2', 26)", "10.1.2.3", {{"mail1", 25}}},
        {"second of two", "('10.1.*', 'mail1', 25), ('10.*', 'mail2', 26)", "10.9.9.9", {{"mail2", 26}}},
        {"no match", "('10.1.*', 'mail1', 25)", "192.0.2.1", std::nullopt},
        {"capitals in the pattern", "('MX.*.EXAMPLE', 'mail', 25)", "mx.a.example", {{"mail", 25}}},
        {"port 0 only", "('10.*', 'mail1', 0)", "10.0.0.1", std::nullopt},
        {"port 0 passed over", "('10.*', 'mail1', 0), ('10.0.*', 'mail2', '26')", "10.0.0.1", {{"mail2", 26}}},
        {"port as text", "('10.*', 'mail', '25abc')", "10.0.0.1", {{"mail", 25}}},
        {"NULL columns skipped",
         "(null, 'a', 1), ('10.*', null, 2), ('10.*', 'c', null), ('10.*', 'd', 4)", "10.0.0.1", {{"d", 4}}},
        {"long address", "('*', 'mail', 25)", long_text, std::nullopt},
        {"longest address that fits", "('*', 'mail', 25)", std::string(255, 'a'), {{"mail", 25}}},
        {"long server refused", "('10.*', '" + long_text + "', 25), ('*', 'mail', 26)", "10.0.0.1", std::nullopt},
        {"long server on a port 0 row", "('10.*', '" + long_text + "', 0), ('*', 'mail', 26)", "10.0.0.1",
         {{"mail", 26}}},
        {"longest server that fits", "('*', '" + std::string(255, 's') + "', 25)", "10.0.0.1",
         {{std::string(255, 's'), 25}}},
    };
    // Taken before the loop and compared after it, so any block that a lookup leaves behind is
    // noticed, including those of lookups that find nothing.
    size_t blocks = mem_outstanding_blocks();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The table is made anew for every case with untyped columns, so a port given as '26' or
        // '25abc' stays text and the lookup has to convert it. Row order is insertion order, which
        // decides the first match.
        execute("dyn_dst", "drop table dyn_dst; create table dyn_dst (ip, dst_ip, dst_port, transparent);"
                           "insert into dyn_dst (ip, dst_ip, dst_port) values " + c.rows);
        destination *d = find_destination(dir(), c.address.c_str());
        ASSERT_EQ(d != nullptr, c.found.has_value());
        if (d) {
            EXPECT_EQ(d->dst_ip, c.found->first);
            EXPECT_EQ(d->dst_port, c.found->second);
            // The result carries the address that was asked for, not the pattern that matched it.
            EXPECT_EQ(d->ip, c.address);
        }
        // The caller owns the result. This line also runs for the cases without a match, where the
        // pointer is null.
        mem_free(d);
    }
    EXPECT_EQ(mem_outstanding_blocks(), blocks);
}

TEST_F(store, find_destination_without_a_table_finds_none)
{
    fs::remove(db("dyn_dst"));
    // No exit is captured here, so a missing table or directory has to come back as "no
    // destination" and must not end the process. The first lookup also leaves a newly created
    // dyn_dst.db behind.
    EXPECT_EQ(find_destination(dir(), "10.0.0.1"), nullptr);
    EXPECT_TRUE(fs::exists(db("dyn_dst")));
    std::string missing = root_ + "/no/such/dir";
    EXPECT_EQ(find_destination(missing.c_str(), "10.0.0.1"), nullptr);
}

} // namespace
