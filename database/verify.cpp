// The plain scan of a list: each row holds an address pattern of a search
// type; runtime_search tests it against the address. Every row is tested (no
// early stop), and rows are read one at a time from the statement, so a list
// of any length is scanned in constant memory. The launcher's verdict goes
// through the list index (lists/store_lists.h); this scan is the record of
// what each row's search says. Tested by tests/verify_test.cpp.
#include "database/database.h"

#include "kit/kit.h"
#include "runtime/runtime.h"

#include <climits>

ip_check *check_on(sqlite3 *db, const char *query, const char *address, int type)
{
    auto *check = static_cast<ip_check *>(mem_alloc(sizeof(ip_check)));
    if (!check)
        return nullptr;
    check->type = type;
    check->subject = mem_strdup(address);
    check->matches = 0;
    // A list that cannot be read (no table, not a database, a lock held past
    // the busy timeout, a query that fails part-way) contributes the rows read
    // so far, or none, and is marked incomplete.
    check->complete = each_row_read(db, query, {}, [check](sqlite3_stmt *row) {
        // A NULL row gives a null pattern, which never matches.
        const auto *pattern = reinterpret_cast<const char *>(sqlite3_column_text(row, 0));
        if (runtime_search(check->type, pattern, check->subject) == 0 && check->matches < INT_MAX)
            check->matches++;
    });
    return check;
}

ip_check *check_in(const char *directory, const char *name, const char *query, const char *address, int type)
{
    database_handle db(open_database(directory, name));
    return check_on(db.get(), query, address, type);
}

void release_check(ip_check *check)
{
    if (!check)
        return;
    mem_free(check->subject);
    mem_free(check);
}
