// Process records (the `apps` rows of sessions.db) and the destination lookup
// in dyn_dst.db. The record operations run on the caller's open sessions
// handle, each inside its own transaction, since the server scripts share the
// table; identifiers and comments are bound, pids and times bound as integers.
#include "database/database.h"

#include "kit/kit.h"
#include "kit/statuses.h"

#include <cstring>
#include <ctime>
#include <fnmatch.h>
#include <string>
#include <syslog.h>
#include <unistd.h>

namespace {

// Ends a registration that could not be made: the transaction is rolled
// back, the reason logged, and the run ends as for a blocked identifier.
void refuse_registration(sqlite3 *sessions, const char *reason)
{
    system_log(LOG_ERR, "%s", reason);
    if (sessions && !sqlite3_get_autocommit(sessions))
        (void)sqlite3_exec(sessions, "rollback", nullptr, nullptr, nullptr);
    store_exit(STATUS_FAILED);
}

} // namespace

void register_app(const char *id, sqlite3 *sessions)
{
    const long long now = time(nullptr);
    // The check and the insert share one immediate transaction: it takes the
    // write lock before the check, so a second process registering the same
    // identifier waits (up to the handle's busy timeout) and then sees this
    // record. Without the lock nothing is checked: the registration fails.
    if (!each_row_read(sessions, "begin immediate")) {
        std::string reason = std::string("Can't register process: ") +
                             (sessions ? sqlite3_errmsg(sessions) : "no sessions database");
        refuse_registration(sessions, reason.c_str());
        return;
    }
    // Any record of the identifier whose pid reads as non-zero blocks,
    // wherever it lies among the identifier's rows.
    bool blocked = false;
    bool checked = each_row_read(sessions, "select pid from apps where id = ?", {id}, [&](sqlite3_stmt *row) {
        blocked = blocked || column_int(row, 0) != 0;
    });
    if (!checked || blocked) {
        refuse_registration(sessions, "Process already in memory or stale app record");
        return;
    }
    if (!each_row_read(sessions, "insert into apps (id, pid, ppid, sstamp, lastamp, comment) values (?, ?, ?, ?, ?, ?)",
                  {id, static_cast<long long>(getpid()), static_cast<long long>(getppid()), now, now,
                   "Process created"}) ||
        !each_row_read(sessions, "commit")) {
        std::string reason = std::string("Can't register process: ") + sqlite3_errmsg(sessions);
        refuse_registration(sessions, reason.c_str());
    }
}

void unregister_app(const char *id, sqlite3 *sessions)
{
    const long long pid = getpid();
    exec_on(sessions, "begin");
    exec_on(sessions, "delete from apps where id = ? and pid = ?", {id, pid});
    exec_on(sessions, "commit");
}

void update_app(const char *comment, sqlite3 *sessions)
{
    exec_on(sessions, "begin");
    const long long pid = getpid();
    const long long now = time(nullptr);
    exec_on(sessions, "update apps set comment = ?, lastamp = ? where pid = ?", {comment, now, pid});
    exec_on(sessions, "commit");
}

namespace {

struct destination_deleter {
    void operator()(destination *d) const { mem_free(d); }
};

constexpr size_t text_capacity = sizeof(destination{}.ip) - 1;  // bytes before the terminator

// Values too long for the record are refused, never truncated: a truncated
// client address could match a row meant for another client, and a truncated
// server name is another server. Either would send mail somewhere it was not
// configured to go, which is worse than no destination at all.
bool fits(const char *text)
{
    return strlen(text) <= text_capacity;
}

} // namespace

destination *find_destination(const char *directory, const char *address)
{
    if (!address || !fits(address))
        return nullptr;
    std::unique_ptr<destination, destination_deleter> found(
        static_cast<destination *>(mem_alloc(sizeof(destination))));
    if (!found)
        return nullptr;
    memset(found.get(), 0, sizeof(destination));
    strcpy(found->ip, address);

    database_handle db = open_for_statement(directory, "dyn_dst");
    if (!db)
        return nullptr;
    // The first matching row with a non-zero port decides; the query still
    // runs to its end. A matching row whose port is 0 never decides, so it is
    // passed over. Rows with a NULL address, server or port are skipped.
    bool refused = false;
    each_row_on(db.get(), "select * from dyn_dst", {}, [&](sqlite3_stmt *row) {
        if (found->dst_port != 0 || refused || sqlite3_column_count(row) < 3)
            return;
        const char *pattern = reinterpret_cast<const char *>(sqlite3_column_text(row, 0));
        const char *server = reinterpret_cast<const char *>(sqlite3_column_text(row, 1));
        if (!pattern || !server || sqlite3_column_type(row, 2) == SQLITE_NULL)
            return;
        if (fnmatch(pattern, found->ip, FNM_CASEFOLD) != 0)
            return;
        int port = column_int(row, 2);
        if (port == 0)
            return;
        if (!fits(server)) {
            refused = true;
            return;
        }
        strcpy(found->dst_ip, server);
        found->dst_port = port;
    });
    if (refused || found->dst_port == 0)
        return nullptr;
    return found.release();
}
