// The floor for address verification: the same rows read from the same list
// with SQLite and tested with the same library calls, in a plain loop with
// nothing else around it (no interpreter, no store start-up, no working copy,
// no tracked memory). verify_bench.py times it beside `tolvane -F -I`.
//
//   verify_floor LIST.db glob|regex ADDRESS   prints the number of matching rows
#include <tre/tre.h>

#include <cstdio>
#include <cstring>
#include <fnmatch.h>
#include <sqlite3.h>

int main(int argc, char **argv)
{
    if (argc != 4 || (strcmp(argv[2], "glob") != 0 && strcmp(argv[2], "regex") != 0)) {
        fprintf(stderr, "usage: verify_floor LIST.db glob|regex ADDRESS\n");
        return 2;
    }
    bool glob = strcmp(argv[2], "glob") == 0;
    const char *address = argv[3];
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        fprintf(stderr, "verify_floor: cannot open %s\n", argv[1]);
        sqlite3_close(db);
        return 1;
    }
    sqlite3_stmt *stmt = nullptr;
    long matches = 0;
    if (sqlite3_prepare_v2(db, "select ip from iplist", -1, &stmt, nullptr) == SQLITE_OK) {
        regex_t preg;
        regmatch_t pmatch[32];
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            const char *pattern = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
            if (!pattern)
                continue;
            if (glob) {
                matches += fnmatch(pattern, address, FNM_CASEFOLD) == 0;
            } else if (tre_regcomp(&preg, pattern, REG_EXTENDED | REG_ICASE | REG_NEWLINE | REG_NOSUB) == REG_OK) {
                matches += tre_regexec(&preg, address, 32, pmatch, 0) == REG_OK;
                tre_regfree(&preg);
            }
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    printf("%ld\n", matches);
    return 0;
}
