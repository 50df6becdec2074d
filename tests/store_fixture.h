// A fixture for tests of readers of the store: a fresh store in a temporary
// directory, removed afterwards, and writes to it as the store's writers
// make them, waiting for the lock (a reader may be opening a file just then).
#pragma once

#include "database/database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

class store_fixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "store-readers-XXXXXX").string();
        root_ = mkdtemp(pattern.data());
        testing::internal::CaptureStderr();
        ASSERT_EQ(create_databases(root_.c_str()), 0);
        testing::internal::GetCapturedStderr();
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    void execute(const char *name, const std::string &sql)
    {
        database_handle db = open_file(database_path(root_.c_str(), name), open_mode::read_write, busy_timeout_ms);
        ASSERT_TRUE(each_row_read(db.get(), sql.c_str())) << sqlite3_errmsg(db.get());
    }

    std::string root_;
};
