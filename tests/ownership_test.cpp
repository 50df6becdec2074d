// The store's files stay the store directory's owner's when root writes the
// store: new files, their -wal and -shm companions, and root's leftovers are
// handed over; nothing outside the store is given away through a link.
#include "database/database.h"
#include "database/ownership.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace {

namespace fs = std::filesystem;

// An account that is not root and owns nothing of the test's.
constexpr uid_t other_uid = 65534;
constexpr gid_t other_gid = 65534;

class ownership : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "handing files over needs root";
        std::string pattern = (fs::temp_directory_path() / "ownership-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        store_ = root_ + "/store";
        ASSERT_EQ(mkdir(store_.c_str(), 0750), 0);
        ASSERT_EQ(chown(store_.c_str(), other_uid, other_gid), 0);
    }
    void TearDown() override
    {
        if (!root_.empty())
            fs::remove_all(root_);
    }

    static struct stat status(const std::string &path)
    {
        struct stat st {};
        EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
        return st;
    }
    static void write(const std::string &path)
    {
        std::ofstream(path) << "root's\n";
    }

    std::string root_, store_;
};

TEST_F(ownership, files_root_creates_go_to_the_directory_owner_with_their_logs)
{
    testing::internal::CaptureStderr();
    ASSERT_EQ(create_databases(store_.c_str()), 0);
    testing::internal::GetCapturedStderr();
    // A write while the connection is open: the -wal and -shm files exist.
    database_handle db = open_file(database_path(store_.c_str(), "system"), open_mode::read_write, busy_timeout_ms);
    ASSERT_TRUE(each_row_read(db.get(), "insert into config values ('port', '25')"));
    int files = 0;
    for (const fs::directory_entry &entry : fs::directory_iterator(store_)) {
        struct stat st = status(entry.path().string());
        EXPECT_EQ(st.st_uid, other_uid) << entry.path();
        EXPECT_EQ(st.st_gid, other_gid) << entry.path();
        files++;
    }
    EXPECT_GE(files, 7 + 2);  // the seven files and system.db's -wal and -shm at least
}

TEST_F(ownership, what_is_handed_over_and_what_is_left)
{
    std::string outside = root_ + "/outside";
    write(outside);
    struct case_ {
        const char *name;
        std::function<void(const std::string &)> make;
        bool handed_over;
    } cases[] = {
        {"a root file", [](const std::string &p) { write(p); }, true},
        {"a root -journal leftover", [](const std::string &p) { write(p + "-journal"); }, true},
        {"another user's file", [](const std::string &p) { write(p); ASSERT_EQ(chown(p.c_str(), 1, 1), 0); }, false},
        {"a hard link to a root file elsewhere",
         [&](const std::string &p) { ASSERT_EQ(link(outside.c_str(), p.c_str()), 0); }, false},
        {"a symbolic link to a root file elsewhere",
         [&](const std::string &p) { ASSERT_EQ(symlink(outside.c_str(), p.c_str()), 0); }, false},
    };
    int n = 0;
    for (const case_ &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = store_ + "/file" + std::to_string(n++) + ".db";
        c.make(path);
        std::string made = fs::exists(path + "-journal") ? path + "-journal" : path;
        uid_t before = status(made).st_uid;
        std::string reason;
        EXPECT_TRUE(hand_over_to_directory_owner(path, &reason)) << reason;
        EXPECT_EQ(status(made).st_uid, c.handed_over ? other_uid : before);
    }
    EXPECT_EQ(status(outside).st_uid, 0u);
}

TEST_F(ownership, a_directory_of_roots_keeps_root_files_as_they_are)
{
    ASSERT_EQ(chown(store_.c_str(), 0, 0), 0);
    std::string path = store_ + "/system.db";
    write(path);
    EXPECT_TRUE(hand_over_to_directory_owner(path, nullptr));
    EXPECT_EQ(status(path).st_uid, 0u);
}

} // namespace
