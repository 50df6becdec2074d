// The floor for `tolvane-admin list load`: the same file's lines inserted
// into the black list by a plain loop with one prepared statement in one
// transaction, nothing else (no entry check, no reason split, no count).
// admin_bench.py times it beside the load in the same run.
//
//   admin_load_floor BLACKLIST.db FILE   prints the number of lines inserted
#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: admin_load_floor BLACKLIST.db FILE\n");
        return 2;
    }
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        fprintf(stderr, "admin_load_floor: cannot open %s\n", argv[1]);
        sqlite3_close(db);
        return 1;
    }
    std::ifstream in(argv[2]);
    sqlite3_stmt *stmt = nullptr;
    long inserted = 0;
    int rc = sqlite3_exec(db, "begin immediate", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(db, "insert into iplist (ip, stamp, reason) values (?, ?, ?)", -1, &stmt, nullptr);
    const sqlite3_int64 now = time(nullptr);
    for (std::string line; rc == SQLITE_OK && std::getline(in, line);) {
        sqlite3_bind_text(stmt, 1, line.data(), static_cast<int>(line.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(stmt, 2, now);
        sqlite3_bind_null(stmt, 3);
        rc = sqlite3_step(stmt) == SQLITE_DONE ? SQLITE_OK : SQLITE_ERROR;
        sqlite3_reset(stmt);
        inserted++;
    }
    sqlite3_finalize(stmt);
    if (rc == SQLITE_OK)
        rc = sqlite3_exec(db, "commit", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        fprintf(stderr, "admin_load_floor: %s\n", sqlite3_errmsg(db));
    sqlite3_close(db);
    printf("%ld\n", inserted);
    return rc == SQLITE_OK ? 0 : 1;
}
