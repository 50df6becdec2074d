// Address verification: check_on over lists held in memory, and the answer
// verify_address gives for black list, white list and configured search type.
#include "database/database.h"
#include "lists/store_lists.h"

#include "kit/kit.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <syslog.h>
#include <vector>

namespace {

using list_rows = std::vector<std::optional<std::string>>;  // nullopt: a NULL row

// SQLite defers this close while statements are still open, and a null handle would be harmless.
struct database_closer {
    void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
using memory_database = std::unique_ptr<sqlite3, database_closer>;

// A list as the store keeps it: table iplist with one pattern per row.
memory_database make_list(const list_rows &rows)
{
    // SQLite normally hands back a handle even when opening fails, so the raw pointer goes to its
    // owner at once, whatever the result was.
    sqlite3 *raw = nullptr;
    EXPECT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    memory_database db(raw);
    // The column has no declared type, so SQLite converts nothing on insert: text stays text and a
    // number stays a number. A later test relies on this when it stores 42.
    EXPECT_EQ(sqlite3_exec(db.get(), "create table iplist (ip)", nullptr, nullptr, nullptr), SQLITE_OK);
    for (const auto &row : rows) {
        sqlite3_stmt *stmt = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db.get(), "insert into iplist (ip) values (?)", -1, &stmt, nullptr), SQLITE_OK);
        // An empty string is bound as text of length zero and so stays distinct from a NULL row.
        // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
        if (row)
            sqlite3_bind_text(stmt, 1, row->c_str(), -1, SQLITE_TRANSIENT);
        else
            sqlite3_bind_null(stmt, 1);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_finalize(stmt);
    }
    return db;
}

// unique_ptr skips its deleter when it holds null, so this path never passes null to
// release_check; one test makes that call by hand.
struct check_release {
    void operator()(ip_check *check) const { release_check(check); }
};
using check_handle = std::unique_ptr<ip_check, check_release>;

// Kept at namespace scope because the hook set in SetUp is a lambda without captures and can reach
// no fixture member.
std::vector<std::string> log_lines;

// Wraps every test in a leak check: the block count taken before the body must be reached again
// after it. Handles local to a test body are destroyed before TearDown runs, so they do not
// disturb the comparison.
class verify_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        log_lines.clear();
        system_log_hook = [](int priority, const char *text) {
            log_lines.push_back(std::to_string(priority) + " " + text);
        };
        blocks_ = mem_outstanding_blocks();
    }
    void TearDown() override
    {
        system_log_hook = nullptr;
        EXPECT_EQ(mem_outstanding_blocks(), blocks_);
    }

private:
    size_t blocks_ = 0;
};

TEST_F(verify_test, check_on_counts_every_matching_row)
{
    struct {
        list_rows rows;
        int type;
        const char *address;
        int matches;
        size_t log_lines;
    } cases[] = {
        {{"10.*", "10.0.*", std::nullopt, "192.*"}, SEARCH_GLOB, "10.0.0.1", 2, 0},
        {{"10.*", "10.0.*", std::nullopt, "192.*"}, SEARCH_GLOB, "10.0.0.1 \t\n", 2, 0},
        {{"10.*", "10.0.*"}, SEARCH_GLOB, " 10.0.0.1", 0, 0},
        {{"MAIL.EXAMPLE.*"}, SEARCH_GLOB, "mail.example.org", 1, 0},
        {{"(", "^10\\.", std::nullopt, "\\.1$"}, SEARCH_REGEX, "10.1.1.1", 2, 1},
        {{"^10\\.1\\.1\\.1$"}, SEARCH_REGEX, "10.1.1.1 ", 0, 0},
        {{"\"10.\"", "\"11.\"", "\"10.1"}, SEARCH_PATTERN, "10.9.9.9", 1, 0},
        // A code outside 0 to 3 counts every row, but never a NULL one.
        {{std::nullopt, "x", ""}, 7, "1.2.3.4", 2, 0},
        {{}, SEARCH_GLOB, "1.2.3.4", 0, 0},
        {{"*"}, SEARCH_GLOB, nullptr, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " address '" << (c.address ? c.address : "(null)") << "'");
        // SetUp clears the log once per test, but the expected line count is per case.
        log_lines.clear();
        memory_database db = make_list(c.rows);
        check_handle check(check_on(db.get(), "select ip from iplist", c.address, c.type));
        // A fatal assertion, since the lines below dereference the result.
        ASSERT_TRUE(check);
        EXPECT_EQ(check->type, c.type);
        EXPECT_EQ(check->matches, c.matches);
        // The subject is the address as given: white space that the glob search ignored is still
        // in it.
        if (c.address) {
            EXPECT_STREQ(check->subject, c.address);
        }
        EXPECT_EQ(log_lines.size(), c.log_lines);
    }
}

TEST_F(verify_test, check_on_reads_numbers_and_unreadable_lists_as_text_or_nothing)
{
    memory_database db = make_list({});
    // Stored as an integer, this row must still match the text pattern "42".
    ASSERT_EQ(sqlite3_exec(db.get(), "insert into iplist values (42)", nullptr, nullptr, nullptr), SQLITE_OK);
    check_handle numbers(check_on(db.get(), "select ip from iplist", "42", SEARCH_GLOB));
    EXPECT_EQ(numbers->matches, 1);
    EXPECT_TRUE(numbers->complete);

    // Type 7 counts every non-NULL row that is read, so zero matches here cannot come from a
    // pattern that failed to match. The complete flag is what tells an unreadable list from an
    // empty one.
    check_handle no_table(check_on(db.get(), "select ip from no_such_table", "42", 7));
    EXPECT_EQ(no_table->matches, 0);
    EXPECT_FALSE(no_table->complete);
    check_handle no_handle(check_on(nullptr, "select ip from iplist", "42", 7));
    ASSERT_TRUE(no_handle);
    EXPECT_EQ(no_handle->matches, 0);
    EXPECT_FALSE(no_handle->complete);
    EXPECT_STREQ(no_handle->subject, "42");
    release_check(nullptr);
}

TEST_F(verify_test, check_in_opens_and_closes_the_named_list)
{
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and the
    // string holds the real directory name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "verify-test-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    const std::string directory = pattern;
    {
        // The inner scope closes this connection before check_in opens the same file by name.
        sqlite3 *raw = nullptr;
        ASSERT_EQ(sqlite3_open((directory + "/blacklist.db").c_str(), &raw), SQLITE_OK);
        memory_database db(raw);
        ASSERT_EQ(sqlite3_exec(db.get(), "create table iplist (ip); insert into iplist values ('10.*'), ('10.66.*')",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
    }
    // The list name is given without directory or suffix; it has to resolve to the blacklist.db
    // written above.
    check_handle listed(check_in(directory.c_str(), "blacklist", "select ip from iplist", "10.66.1.2", SEARCH_GLOB));
    EXPECT_EQ(listed->matches, 2);
    // A missing file is created empty and has no rows.
    check_handle missing(check_in(directory.c_str(), "whitelist", "select ip from iplist", "10.66.1.2", 7));
    // Under type 7 a single non-NULL row would already make this 1.
    EXPECT_EQ(missing->matches, 0);
    std::filesystem::remove_all(directory);
}

TEST_F(verify_test, verify_address_black_list_first)
{
    struct {
        list_rows black;
        list_rows white;
        const char *pattern;  // config value "pattern"; null: no such key
        const char *address;
        const char *answer;
    } cases[] = {
        {{}, {"127.0.0.1"}, nullptr, "127.0.0.1", "WHITELIST"},
        {{"127.*"}, {"127.0.0.1"}, nullptr, "127.0.0.1", "BLACKLIST"},
        {{"10.66.*"}, {"192.168.*"}, "0", "192.168.10.7", "WHITELIST"},
        {{"10.66.*"}, {"192.168.*"}, "0", "192.168.10.7\t ", "WHITELIST"},
        {{"10.66.*"}, {"192.168.*"}, "0", "10.67.0.1", "NONE"},
        {{"^10\\.66\\."}, {}, "1", "10.66.1.2", "BLACKLIST"},
        {{"^10\\.66\\."}, {}, "not a number", "10.66.1.2", "NONE"},
        {{"\"10.66.\""}, {}, "3", "10.66.1.2", "BLACKLIST"},
        // A code outside 0 to 3 counts every row as a match; one far beyond
        // the range of int stays outside 0 to 3 instead of wrapping to 1.
        {{"x"}, {}, "7", "1.2.3.4", "BLACKLIST"},
        {{"x"}, {}, "4294967297", "1.2.3.4", "BLACKLIST"},
        {{}, {"x"}, "-1", "1.2.3.4", "WHITELIST"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "pattern " << (c.pattern ? c.pattern : "(none)") << " address '"
                                        << c.address << "'");
        memory_database black = make_list(c.black);
        memory_database white = make_list(c.white);
        symbol_table *config = symtab_create();
        // An unrelated key, so the table has an entry even in the cases without "pattern".
        symtab_add(config, "timeout", "60");
        if (c.pattern)
            symtab_add(config, "pattern", c.pattern);
        EXPECT_STREQ(verify_address(black.get(), white.get(), config, c.address), c.answer);
        symtab_delete(config);
    }
}

// A list that was not read to its end gives no answer, and names itself; an
// empty list that was read answers as any other.
TEST_F(verify_test, verify_address_answers_only_from_lists_read_to_their_end)
{
    memory_database white = make_list({"127.0.0.1"});
    memory_database black = make_list({"10.*"});
    memory_database empty = make_list({});
    memory_database no_table = make_list({});
    // The handle stays valid but the query on it now fails, a different failure from passing a
    // null handle.
    ASSERT_EQ(sqlite3_exec(no_table.get(), "drop table iplist", nullptr, nullptr, nullptr), SQLITE_OK);
    struct {
        sqlite3 *black;
        sqlite3 *white;
        const char *address;
        const char *answer;  // null: no answer
        const char *unread;
    } cases[] = {
        {nullptr, white.get(), "127.0.0.1", nullptr, "blacklist"},
        {no_table.get(), white.get(), "127.0.0.1", nullptr, "blacklist"},
        {empty.get(), no_table.get(), "127.0.0.1", nullptr, "whitelist"},
        {empty.get(), nullptr, "127.0.0.1", nullptr, "whitelist"},
        {black.get(), nullptr, "10.0.0.1", "BLACKLIST", ""},  // the white list is never read
        {empty.get(), white.get(), "127.0.0.1", "WHITELIST", ""},
        {empty.get(), empty.get(), "127.0.0.1", "NONE", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.address << " expecting " << (c.answer ? c.answer : c.unread));
        // Reset for each case, so an empty string afterwards means that no list was named.
        const char *unread = "";
        // Without any configuration the search type must still be one under which "10.*" matches
        // 10.0.0.1.
        const char *answer = verify_address(c.black, c.white, nullptr, c.address, &unread);
        if (c.answer) {
            EXPECT_STREQ(answer, c.answer);
        } else {
            EXPECT_EQ(answer, nullptr);
        }
        EXPECT_STREQ(unread, c.unread);
    }
}

// Former bugs.

// A black list that could not be read counted as one on which the address
// was not: a locked or damaged list answered "NONE".
TEST_F(verify_test, damaged_black_list_is_no_answer)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "verify-test-XXXXXX").string();
    ASSERT_TRUE(mkdtemp(pattern.data()));
    const std::string path = pattern + "/blacklist.db";
    {
        std::FILE *out = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(out);
        std::string garbage;
        // The explicit length 8 keeps the leading zero byte, at which a plain C string would end.
        // 512 rounds of 8 bytes make 4096 bytes.
        for (int i = 0; i < 512; i++)
            garbage += std::string("\0garbage", 8);
        std::fwrite(garbage.data(), 1, garbage.size(), out);
        std::fclose(out);
    }
    sqlite3 *raw = nullptr;
    // Opening succeeds even on garbage because SQLite does not read the file header until it first
    // needs the content; the error appears when the list is queried.
    ASSERT_EQ(sqlite3_open(path.c_str(), &raw), SQLITE_OK);
    memory_database damaged(raw);
    // This list matches the address, so passing over the damaged black list would show up as
    // "WHITELIST".
    memory_database white = make_list({"127.0.0.1"});
    const char *unread = nullptr;
    EXPECT_EQ(verify_address(damaged.get(), white.get(), nullptr, "127.0.0.1", &unread), nullptr);
    EXPECT_STREQ(unread, "blacklist");
    // The connection is closed before its file is deleted, not at the end of the scope.
    damaged.reset();
    std::filesystem::remove_all(pattern);
}

} // namespace
