// The database set and the statement helpers. Every statement runs through
// run_statements(), which prepares each statement of a text in turn, binds the
// caller's values to the first one and hands rows to a callback; errors end
// the text quietly, as every caller of the store expects.
#include "database/database.h"

#include "database/ownership.h"
#include "kit/kit.h"
#include "kit/statuses.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

store_exit_fn store_exit = exit;

namespace {


struct database_file {
    const char *file;
    const char *script;
};

// Creation order and schemas. A unique column uses a table constraint with
// "on conflict ignore", so inserting a duplicate key is a silent no-op for
// every writer, the server scripts included.
const database_file database_set[] = {
    {"whitelist.db",
     "create table iplist (ip, unique (ip) on conflict ignore);"
     "insert into iplist (ip) values ('127.0.0.1');"},
    {"blacklist.db",
     "create table iplist (ip, stamp, reason, the_string, unique (ip) on conflict ignore);"
     "create index stamp_index on iplist(stamp);"},
    {"patterns.db",
     "create table patterns (id, ip_patt, patt, op, enable, unique (id) on conflict ignore, "
     "unique (patt) on conflict ignore);"
     "create table pdep (id, cond, cond_id);"
     "create index pdep_id on pdep(id);"
     "create index pdep_id_cond on pdep(id, cond);"
     "create index pdep_id_cond_id on pdep(id, cond_id, cond);"
     "create table domains (Id, Ip, D_patt, D_class);"},
    {"sessions.db",
     "create table session (sid, key, val);"
     "create index key_index on session(key);"
     "create index sid_index on session(sid);"
     "create table apps (id, pid, ppid, sstamp, lastamp, comment);"
     "create index id_index on apps(id);"
     "create index pid_index on apps(pid);"},
    {"statistic.db",
     "create table slot_stat (slot_type, begin, duration, key, value);"
     "create table stat (stamp, sid, client, key, value);"
     "create index ip_stamp_client on stat(stamp, client);"
     "create index ip_client on stat(client);"},
    {"dyn_dst.db",
     "create table dyn_dst (ip, dst_ip, dst_port, transparent, unique (ip) on conflict ignore);"},
    {"system.db",
     "create table config (key, value, unique (key) on conflict ignore);"},
};

// "<directory>/<file>". SQLite reads a name that starts with "file:" as a URI,
// whose query part could change how (or which) file is opened; such a name
// gets a leading "./" and stays a plain path to the same file.
std::string file_path(const char *directory, const std::string &file)
{
    std::string path = std::string(directory ? directory : "") + "/" + file;
    if (strncasecmp(path.c_str(), "file:", 5) == 0)
        path.insert(0, "./");
    return path;
}

} // namespace

database_handle open_file(const std::string &path, open_mode mode, int busy_ms, std::string *reason)
{
    sqlite3 *raw = nullptr;
    int flags = mode == open_mode::read_only       ? SQLITE_OPEN_READONLY
                : mode == open_mode::read_existing ? SQLITE_OPEN_READWRITE
                                                   : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    database_handle db(raw);  // a failed open still hands back a handle to close
    if (rc != SQLITE_OK) {
        if (reason)
            *reason = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return nullptr;
    }
    // A file root creates in the store (tolvane -i, -f, tolvane-admin as
    // root) goes to the store directory's owner, the account the proxy
    // writes as; the -wal and -shm files SQLite makes later follow the file.
    std::string hand_over_failure;
    if (mode != open_mode::read_only && !hand_over_to_directory_owner(path, &hand_over_failure))
        fprintf(stderr, "warning: %s stays root's, not its directory owner's: %s\n", path.c_str(),
                hand_over_failure.c_str());
    // SQLite's checkpoint at close takes the file's exclusive lock, which a
    // reader arriving meanwhile waits for; close_connection empties the log
    // without it. Only fails for a null handle.
    (void)sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    struct stat st;
    if (mode != open_mode::read_only && stat(path.c_str(), &st) == 0 && st.st_size > 0) {
        // A file in WAL mode already stays as it is (a read of its header);
        // one from an older store is switched when no other connection
        // holds it at this moment, without waiting, so the open never waits
        // twice for a lock. A read-only file or a damaged one fails here and
        // again, with its reason, at the caller's first statement. An empty
        // file is left empty (switching writes its first page).
        (void)sqlite3_exec(db.get(), "pragma journal_mode = wal", nullptr, nullptr, nullptr);
    }
    // Only fails for a null handle; nothing to do about it here.
    (void)sqlite3_busy_timeout(db.get(), busy_ms);
    return db;
}

namespace {

// Copies the write-ahead log into the file and truncates it, waiting up to
// checkpoint_wait_ms for readers still using it (and for a writer). Readers
// never wait for this: those that begin meanwhile read the file. Failure
// leaves the log as it is, for the next writer.
void empty_log(sqlite3 *db)
{
    (void)sqlite3_busy_timeout(db, checkpoint_wait_ms);
    (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

} // namespace

void close_connection(sqlite3 *db)
{
    if (!db)
        return;
    if (sqlite3_total_changes(db) > 0 && sqlite3_db_readonly(db, "main") == 0)
        empty_log(db);
    sqlite3_close_v2(db);
}

namespace {

database_handle open_path(const std::string &path)
{
    return open_file(path, open_mode::read_write, no_wait_ms);
}

bool bind_params(sqlite3_stmt *stmt, sql_params params)
{
    int index = 1;
    for (const sql_param &p : params) {
        int rc = SQLITE_OK;
        switch (p.kind) {
        case sql_param::null_value:
            rc = sqlite3_bind_null(stmt, index);
            break;
        case sql_param::integer:
            rc = sqlite3_bind_int64(stmt, index, p.number);
            break;
        case sql_param::text:
            rc = sqlite3_bind_text(stmt, index, p.string, -1, SQLITE_TRANSIENT);
            break;
        }
        if (rc != SQLITE_OK)
            return false;
        index++;
    }
    return true;
}

// Runs every statement of `sql` in turn; `params` bind to the first. Stops at
// the first error. Returns true when every statement ran to its end.
bool run_statements(sqlite3 *db, const char *sql, sql_params params, const row_callback &on_row)
{
    const char *tail = sql;
    bool first = true;
    while (tail && *tail) {
        sqlite3_stmt *raw = nullptr;
        if (sqlite3_prepare_v2(db, tail, -1, &raw, &tail) != SQLITE_OK)
            return false;
        statement_handle stmt(raw);
        if (!stmt)
            continue;  // white space or a comment only
        if (first && !bind_params(stmt.get(), params))
            return false;
        first = false;
        int rc;
        while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
            if (on_row)
                on_row(stmt.get());
        if (rc != SQLITE_DONE)
            return false;
    }
    return true;
}

} // namespace

std::string database_path(const char *directory, const char *name)
{
    return file_path(directory, std::string(name ? name : "") + ".db");
}

database_handle open_for_statement(const char *directory, const char *name)
{
    return open_path(database_path(directory, name));
}

void each_row_on(sqlite3 *db, const char *query, sql_params params, const row_callback &on_row)
{
    if (db)
        (void)run_statements(db, query, params, on_row);
}

bool each_row_read(sqlite3 *db, const char *query, sql_params params, const row_callback &on_row)
{
    return db && run_statements(db, query, params, on_row);
}

database_transaction::database_transaction(const char *directory, const char *name, transaction_kind kind)
    : path_(database_path(directory, name)), kind_(kind)
{
}

namespace {

// The file at `path` copied into a new database in memory, read in one read
// transaction of a read-only connection (waiting for a lock as busy_ms
// allows). Null with SQLite's reason in `error`.
database_handle memory_copy(const std::string &path, int busy_ms, std::string &error)
{
    database_handle source = open_file(path, open_mode::read_only, busy_ms, &error);
    if (!source)
        return nullptr;
    sqlite3 *raw = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    database_handle copy(raw);
    if (rc != SQLITE_OK) {
        error = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
        return nullptr;
    }
    sqlite3_backup *backup = sqlite3_backup_init(copy.get(), "main", source.get(), "main");
    if (!backup) {
        error = sqlite3_errmsg(copy.get());
        return nullptr;
    }
    // One step copies every page under one read lock: one state of the file.
    const int step = sqlite3_backup_step(backup, -1);
    const int finish = sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE || finish != SQLITE_OK) {
        // The source's reason (a lock held too long, a damaged file).
        error = step != SQLITE_DONE ? sqlite3_errstr(step) : sqlite3_errmsg(copy.get());
        return nullptr;
    }
    return copy;
}

} // namespace

database_transaction::~database_transaction()
{
    statements_.clear();
    if (db_ && !sqlite3_get_autocommit(db_.get()))
        (void)sqlite3_exec(db_.get(), "rollback", nullptr, nullptr, nullptr);
}

void database_transaction::fail()
{
    if (!failed())
        error_ = db_ ? sqlite3_errmsg(db_.get()) : strerror(ENOMEM);
    if (error_.empty())
        error_ = "unknown error";
    statements_.clear();
    // Some errors (a full disk, an I/O error) end the transaction already.
    if (db_ && !sqlite3_get_autocommit(db_.get()))
        (void)sqlite3_exec(db_.get(), "rollback", nullptr, nullptr, nullptr);
}

bool database_transaction::begin()
{
    if (begun_)
        return !failed();
    begun_ = true;
    db_ = kind_ == transaction_kind::rehearsal ? memory_copy(path_, busy_timeout_ms, error_)
                                               : open_file(path_, open_mode::read_write, busy_timeout_ms, &error_);
    if (!db_) {
        fail();
        return false;
    }
    if (sqlite3_exec(db_.get(), "begin immediate", nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail();
        return false;
    }
    return true;
}

sqlite3_stmt *database_transaction::prepared(const char *statement)
{
    for (auto &[text, stmt] : statements_)
        if (text == statement)
            return stmt.get();
    sqlite3_stmt *raw = nullptr;
    if (sqlite3_prepare_v2(db_.get(), statement, -1, &raw, nullptr) != SQLITE_OK || !raw) {
        sqlite3_finalize(raw);
        return nullptr;
    }
    statements_.emplace_back(statement, statement_handle(raw));
    return raw;
}

bool database_transaction::run(const char *statement, sql_params params, const row_callback &on_row)
{
    if (!begin())
        return false;
    sqlite3_stmt *stmt = prepared(statement);
    if (!stmt) {
        fail();
        return false;
    }
    sqlite3_clear_bindings(stmt);
    bool ok = bind_params(stmt, params);
    int rc = SQLITE_DONE;
    while (ok && (rc = sqlite3_step(stmt)) == SQLITE_ROW)
        if (on_row)
            on_row(stmt);
    // The step's error is what sqlite3_errmsg reports until the next call.
    if (!ok || rc != SQLITE_DONE) {
        fail();
        return false;
    }
    sqlite3_reset(stmt);
    return true;
}

int database_transaction::count(const char *query, sql_params params)
{
    int result = 0;
    if (!run(query, params, [&](sqlite3_stmt *row) { result = column_int(row, 0); }))
        return 0;
    return result;
}

bool database_transaction::commit()
{
    if (!begun_)
        return true;
    if (failed())
        return false;
    statements_.clear();
    if (sqlite3_exec(db_.get(), "commit", nullptr, nullptr, nullptr) != SQLITE_OK) {
        fail();
        return false;
    }
    return true;
}

int column_int(sqlite3_stmt *row, int column)
{
    // Saturating, not atoi: a huge stored pid must not wrap round to 0 and
    // read as "no process".
    return decimal_int(reinterpret_cast<const char *>(sqlite3_column_text(row, column)));
}

int create_databases(const char *directory)
{
    fputs("Creating database: ", stderr);
    int result = 0;
    for (const database_file &entry : database_set) {
        std::string path = file_path(directory, entry.file);
        // A stale journal beside a new file would be played back into it.
        for (const char *suffix : {"", "-journal", "-wal", "-shm"})
            unlink((path + suffix).c_str());
        database_handle db = open_path(path);
        std::string script =
            std::string("pragma journal_mode = wal;begin transaction INIT;") + entry.script + "commit transaction INIT;";
        char *error = nullptr;
        if (!db || sqlite3_exec(db.get(), script.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
            fprintf(stderr, "\nCan't create database %s: %s\n", path.c_str(),
                    error ? error : (db ? sqlite3_errmsg(db.get()) : strerror(errno)));
            sqlite3_free(error);
            result = -1;
            continue;
        }
        // The schema alone changes no row, so close_connection would leave it
        // in the log.
        empty_log(db.get());
        fputc('.', stderr);
    }
    fputc('\n', stderr);
    return result;
}

sqlite3 *open_database(const char *directory, const char *name)
{
    std::string path = database_path(directory, name);
    database_handle db = open_file(path, open_mode::read_write, busy_timeout_ms);
    if (!db) {
        print_message(MSG_CANT_OPEN_DATABASE, {path.c_str()});
        store_exit(STATUS_FAILED);
        return nullptr;
    }
    return db.release();
}

void close_database(sqlite3 *db)
{
    close_connection(db);
}

void exec_on(sqlite3 *db, const char *statement, sql_params params)
{
    if (!db) {
        system_log(LOG_ERR, "Can't query %s", statement ? statement : "");
        return;
    }
    // Errors are the caller's to ignore: every store statement is best effort.
    (void)run_statements(db, statement, params, nullptr);
}

void exec_in(const char *directory, const char *name, const char *statement, sql_params params)
{
    std::string path = database_path(directory, name);
    database_handle db = open_path(path);
    if (!db) {
        system_log(LOG_ERR, "Can't query %s", path.c_str());
        return;
    }
    (void)run_statements(db.get(), statement, params, nullptr);
}

int count_on(sqlite3 *db, const char *query, sql_params params)
{
    if (!db)
        return 0;
    int result = 0;
    (void)run_statements(db, query, params, [&](sqlite3_stmt *row) { result = column_int(row, 0); });
    return result;
}

int count_in(const char *directory, const char *name, const char *query, sql_params params)
{
    std::string path = database_path(directory, name);
    database_handle db = open_path(path);
    if (!db) {
        system_log(LOG_ERR, "Can't query %s", path.c_str());
        return 0;
    }
    return count_on(db.get(), query, params);
}

symbol_table *load_table(sqlite3 *db, const char *query)
{
    return load_table_read(db, query, nullptr);
}

symbol_table *load_table_read(sqlite3 *db, const char *query, bool *complete)
{
    symbol_table *table = symtab_create();
    bool stored_all = table != nullptr;
    bool read_all = table && each_row_read(db, query, {}, [&](sqlite3_stmt *row) {
        const unsigned char *name = sqlite3_column_text(row, 0);
        if (!name)
            return;
        const unsigned char *value = sqlite3_column_count(row) > 1 ? sqlite3_column_text(row, 1) : nullptr;
        if (!symtab_add(table, reinterpret_cast<const char *>(name), reinterpret_cast<const char *>(value)))
            stored_all = false;
    });
    if (complete)
        *complete = read_all && stored_all;
    return table;
}

symbol_table *load_table_in(const char *directory, const char *name, const char *query)
{
    database_handle db(open_database(directory, name));
    return load_table(db.get(), query);
}
