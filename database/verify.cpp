// Address verification: is an address covered by the black list, else by the
// white list? Each list row holds an address pattern of the configured search
// type; runtime_search tests it against the address. Every row is tested (no
// early stop), and rows are read one at a time from the statement, so a list
// of any length is scanned in constant memory. An answer is given only from
// lists read to their end. Tested by
// tests/verify_test.cpp and tests/e2e/test_verify.py.
#include "database/database.h"

#include "kit/kit.h"
#include "runtime/runtime.h"

#include <climits>
#include <memory>

namespace {

// Query that reads a list's address patterns.
constexpr const char *list_query = "select ip from iplist";

struct check_release {
    void operator()(ip_check *check) const { release_check(check); }
};
using check_handle = std::unique_ptr<ip_check, check_release>;

// The search type: the config value "pattern" (default "0") as a decimal
// number; text that is not a number gives 0. A number beyond the range of int
// is held at INT_MIN or INT_MAX (a code outside 0 to 3) instead of wrapping
// round into one of the four kinds.
int configured_search_type(const symbol_table *config)
{
    return decimal_int(symtab_value(config, "pattern", "0"));
}

enum class list_answer { listed, not_listed, unread };

// Whether at least one row of the handle's list matches the address; unread
// when the list could not be read to its end (or the record not allocated).
list_answer on_list(sqlite3 *db, const char *address, int type)
{
    check_handle check(check_on(db, list_query, address, type));
    if (!check || !check->complete)
        return list_answer::unread;
    return check->matches != 0 ? list_answer::listed : list_answer::not_listed;
}

} // namespace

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

const char *verify_address(sqlite3 *blacklist, sqlite3 *whitelist, const symbol_table *config,
                           const char *address, const char **unread)
{
    // The type is read afresh for each list. A list that was not read to its
    // end gives no answer at all: "not listed" would be a guess, and one that
    // lets a black-listed address through whenever its list is locked.
    struct {
        sqlite3 *db;
        const char *name;
        const char *answer;
    } lists[] = {{blacklist, "blacklist", "BLACKLIST"}, {whitelist, "whitelist", "WHITELIST"}};
    for (const auto &list : lists) {
        switch (on_list(list.db, address, configured_search_type(config))) {
        case list_answer::listed:
            return list.answer;
        case list_answer::unread:
            if (unread)
                *unread = list.name;
            return nullptr;
        case list_answer::not_listed:
            break;
        }
    }
    return "NONE";
}
