// The store: the seven SQLite databases in the database directory, the small
// statement helpers every store operation goes through, the configuration
// import, the plain scan of a list and the process records.
//
// No helper reports an SQL error to its caller unless it says so (the *_read
// helpers, database_transaction): a failed statement is dropped, a count
// reads as 0, a table load yields the rows delivered before the error. Values
// from outside the program are bound as parameters, in order; no helper ever
// puts a value into statement text.
//
// Every file is kept in SQLite's write-ahead-log (WAL) mode, so readers never
// wait for a writer: a reader sees the file as of the last commit before its
// query began, while a writer appends to "<name>.db-wal" beside the file (an
// index of it in "<name>.db-shm"). A file is made in that mode, and a file
// from an older store (rollback journal) is switched to it by the first
// connection opened for writing. No connection checkpoints at close (that
// takes the file's exclusive lock, which readers would wait for); a
// connection that wrote empties the log as it closes, without that lock
// (close_connection). The -wal and -shm files stay, so a reader that may not
// create files in the directory still reads.
//
// Every file is opened through open_file; the helpers differ in how long
// they wait for another process's lock and in what a failure does:
//
//   helper                         lock wait          a failed open
//   open_database                  busy_timeout_ms    message 11, store_exit(10)
//   database_transaction           busy_timeout_ms    kept with SQLite's reason, rolled back
//   open_for_statement, exec_in,   none (no_wait_ms)  "Can't query %s" logged (exec_in,
//     count_in, find_destination                      count_in); the statement is dropped
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <sqlite3.h>
#include <string>
#include <utility>
#include <vector>

struct symbol_table;

// One value bound to a statement parameter: NULL, an integer or text.
struct sql_param {
    enum kind_type { null_value, integer, text } kind;
    long long number;
    const char *string;  // not owned; must outlive the call

    sql_param(std::nullptr_t) : kind(null_value), number(0), string(nullptr) {}
    sql_param(int v) : kind(integer), number(v), string(nullptr) {}
    sql_param(long v) : kind(integer), number(v), string(nullptr) {}
    sql_param(long long v) : kind(integer), number(v), string(nullptr) {}
    // A null pointer binds as NULL.
    sql_param(const char *v) : kind(v ? text : null_value), number(0), string(v) {}
};
using sql_params = std::initializer_list<sql_param>;

// How the store ends the run on a fatal error (a database that cannot be
// opened at start-up, a duplicate process record). The launcher points it at
// the interpreter's exit operation; the default is exit(). The functions
// that call it, and so may not return: open_database, check_in,
// load_table_in (a file that cannot be opened) and register_app (a
// registration refused).
using store_exit_fn = void (*)(int status);
extern store_exit_fn store_exit;

// Recreates the seven database files in `directory`, each with its schema,
// in WAL mode with an empty log beside it; their previous contents are lost.
// Progress goes to standard error as "Creating database: " and one "." per
// file. Returns 0, or -1 when a file could not be created (a message names it
// on standard error).
int create_databases(const char *directory);

// Opens "<directory>/<name>.db" with a busy timeout of 3000 ms. On failure
// prints message 11 with the path and ends the run with status 10 through
// store_exit; never returns null while store_exit does not return.
sqlite3 *open_database(const char *directory, const char *name);

// Closes a handle from open_database; null is ignored.
void close_database(sqlite3 *db);

// The wait for another process's lock: start-up handles and transactions
// wait this long before a statement fails as locked; the per-statement
// helpers do not wait. In WAL mode only writers wait for one another (and a
// reader only for the rare moment another program holds the file's
// exclusive lock: a switch of journal mode, the sqlite3 shell closing).
constexpr int busy_timeout_ms = 3000;
constexpr int no_wait_ms = 0;

// How long a closing connection that wrote waits for readers still using
// the log before it empties it; past that the log is left for the next
// writer, which is harmless.
constexpr int checkpoint_wait_ms = 1000;

// Closes a connection from open_file (null is ignored). When it changed rows
// and may write, the write-ahead log is first copied into the file and
// truncated (a TRUNCATE checkpoint, which readers never wait for), so a
// store at rest keeps empty logs and the next reader starts at once.
void close_connection(sqlite3 *db);

// A connection the store opened for itself, closed when the handle goes.
struct database_closer {
    void operator()(sqlite3 *db) const { close_connection(db); }
};
using database_handle = std::unique_ptr<sqlite3, database_closer>;

// A prepared statement, finalised when the handle goes.
struct statement_finalizer {
    void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using statement_handle = std::unique_ptr<sqlite3_stmt, statement_finalizer>;

// "<directory>/<name>.db". A path that SQLite would read as a URI (one
// starting with "file:") gets a leading "./", so it always names a file.
std::string database_path(const char *directory, const char *name);

enum class open_mode {
    read_write,     // created when missing
    read_existing,  // read and write; a missing file fails
    read_only,      // a missing file fails
};

// Opens the file at `path` with a lock wait of `busy_ms`. Null when the open
// fails, with SQLite's reason in *reason when given; nothing is logged. A
// connection opened for writing (read_write, read_existing) switches a file
// still in rollback-journal mode to WAL mode when no other connection holds
// it at that moment (else the next writer does; an empty file stays empty);
// no connection checkpoints when it closes (see close_connection).
database_handle open_file(const std::string &path, open_mode mode, int busy_ms, std::string *reason = nullptr);

// Opens "<directory>/<name>.db" for one statement: created when missing, no
// busy timeout (a locked file makes the statement fail at once). Null when the
// open fails; nothing is logged.
database_handle open_for_statement(const char *directory, const char *name);

// Runs a query (params bound to its first statement) and hands each row to
// `on_row`, which must not throw. Errors end the query quietly.
using row_callback = std::function<void(sqlite3_stmt *row)>;
void each_row_on(sqlite3 *db, const char *query, sql_params params, const row_callback &on_row);

// As each_row_on, and says whether the query completed: true only when every
// statement ran to its end, so every row was handed over; false for a null
// handle and for any error (a lock held past the busy timeout, a damaged
// file, an I/O error, a missing table).
bool each_row_read(sqlite3 *db, const char *query, sql_params params = {}, const row_callback &on_row = nullptr);

// One database file written in one transaction, for a writer that must store
// all of its rows or none of them (the configuration import). The file is
// opened, with the busy timeout of open_database, at the first statement,
// which begins an immediate transaction: the writer takes the write lock
// before its first read, waiting for another writer as start-up does, so its
// duplicate checks and inserts see one state of the file. Statements are
// prepared once and kept. The first failure (the open, the lock, a write, the
// commit) rolls the transaction back and is kept with SQLite's reason; every
// later statement then does nothing. An uncommitted transaction is rolled
// back when the object goes.
//
// A rehearsal (transaction_kind::rehearsal) runs the same statements on a
// copy of the file in memory, taken in one read of the file opened read-only:
// its reads see the file as it stood, its writes reach only the copy, and it
// never takes the file's write lock, so a user who may only read the store
// can rehearse, and writers are not held up meanwhile. The copy costs memory
// of the file's size. commit() of a rehearsal keeps nothing.
enum class transaction_kind {
    write,      // the file itself, under its write lock
    rehearsal,  // a copy in memory of the file, opened read-only
};

class database_transaction {
public:
    database_transaction(const char *directory, const char *name,
                         transaction_kind kind = transaction_kind::write);
    ~database_transaction();
    database_transaction(const database_transaction &) = delete;
    database_transaction &operator=(const database_transaction &) = delete;

    // Runs one statement (a literal of the caller's; params bound in order)
    // and hands each row to `on_row`. False when the transaction has failed,
    // now or before.
    bool run(const char *statement, sql_params params = {}, const row_callback &on_row = nullptr);
    // The first column of the last row, read as column_int; 0 for no row or
    // a failed transaction (see failed()).
    int count(const char *query, sql_params params = {});
    // Commits what was written. True also when nothing was ever run (the file
    // was never opened); false, rolled back, when the transaction failed.
    bool commit();

    bool failed() const { return !error_.empty(); }
    const std::string &path() const { return path_; }
    // SQLite's reason for the failure; empty while none.
    const std::string &error() const { return error_; }

private:
    bool begin();
    sqlite3_stmt *prepared(const char *statement);
    void fail();

    std::string path_;
    transaction_kind kind_;
    database_handle db_;
    bool begun_ = false;
    std::vector<std::pair<std::string, statement_handle>> statements_;  // by statement text
    std::string error_;
};

// A column read as counts and ports are read: the C library's decimal
// conversion of its text, held to the range of int; 0 for NULL or no digits.
int column_int(sqlite3_stmt *row, int column);

// Runs a statement (or several, separated by ';'; `params` bind to the first)
// and discards rows. With a null handle logs "Can't query %s" with the text.
void exec_on(sqlite3 *db, const char *statement, sql_params params = {});

// Opens "<directory>/<name>.db" without a busy timeout, runs the statement and
// closes the file. A failed open logs "Can't query %s" with the path.
void exec_in(const char *directory, const char *name, const char *statement, sql_params params = {});

// First column of the last row read as a decimal integer; 0 for no row, a
// failed query, a null handle or a failed open.
int count_on(sqlite3 *db, const char *query, sql_params params = {});
int count_in(const char *directory, const char *name, const char *query, sql_params params = {});

// A new symbol table with one symbol per row (first column the name, second the
// value); empty for a null handle or a failed query. Rows whose name is NULL
// are skipped; a NULL value is stored as the empty string. The caller owns
// the table (symtab_delete).
symbol_table *load_table(sqlite3 *db, const char *query);
// As load_table, and sets *complete (when not null) to whether every row was
// read and stored.
symbol_table *load_table_read(sqlite3 *db, const char *query, bool *complete);
symbol_table *load_table_in(const char *directory, const char *name, const char *query);

// Imports a configuration file into the databases of `directory`: system
// settings, lists, patterns, domains and dynamic destinations, printing one
// summary line per list kind on standard output. Each database file is
// written in one transaction, so it gets all of the import's rows or none.
// An unreadable file ends the run with status 100, an unparsable one with
// 101, a failed write with 102 (kit/statuses.h).
void import_config(const char *directory, const char *file);

// The import without ending the run: prints what import_config prints and
// returns 0 when the file was imported, 100 when it cannot be read (a
// directory, a FIFO or a device counts as unreadable), 101 when it does not
// parse or holds a NUL byte (nothing is stored either way), and
// STATUS_CONFIG_NOT_STORED (102) when a database file could not be written:
// each such file is left as it was and named with SQLite's reason on
// standard error and in the system log, its summary lines report nothing
// processed, and the other files keep the import's rows. import_config is
// this plus exit() for a non-zero status.
int import_config_status(const char *directory, const char *file);

// ---- The import's reading of a file, for tools that check a file first ----

struct cfg_t;
struct import_config_deleter {
    void operator()(cfg_t *cfg) const;
};
using import_config_handle = std::unique_ptr<cfg_t, import_config_deleter>;

struct import_parse_options {
    // Receives the parser's diagnostics in place of standard error (the
    // library's error function: the parsed configuration, a format, its
    // arguments; cfg's filename and line say where).
    void (*on_error)(cfg_t *cfg, const char *format, va_list args) = nullptr;
    // Called with the fresh configuration before the file is parsed, so a
    // checking tool can register the library's section callbacks
    // (cfg_set_validate_func) to see each section as it is parsed.
    void (*before_parse)(cfg_t *cfg) = nullptr;
};

// Reads and parses `file` with the import's option table, refusing what the
// import refuses (a file that is not regular, a NUL byte), with the same
// diagnostics ("Can't parse" is the caller's to print). Returns 0 with `cfg`
// holding the parsed file, else 100 or 101 as import_config_status, with
// `cfg` empty.
int import_parse(const char *file, import_config_handle &cfg, const import_parse_options &how = {});

// What the text of a parsed `pattern` section will do once stored, as
// warning lines without FILE:LINE: a missing text (stored as NULL, it never
// matches), each label the text calls but never defines (a bare word such as
// casino: the pattern then never translates, so it never matches), a text
// that does not translate, text after the place where the pattern stops.
// Empty when the whole text translates. The import logs these; `tolvane-admin
// check` prints them.
std::vector<std::string> import_pattern_warnings(cfg_t *section);

// True for a key the import stores in `config` (a `system` option, spelled
// as stored).
bool import_setting_known(const char *key);

// Told of each section of the five list kinds as the import takes it: its
// kind ("whitelist", "blacklist", "domain", "pattern", "dyn_dst"), its key
// (the address, title or client address; null when missing) and whether it
// would be added (else it is skipped as already stored).
using import_entry_observer = std::function<void(const char *kind, const char *key, bool added)>;

// The import of a parsed file run against `directory` in transactions that
// are rehearsals: prints the summary lines the import would print and tells
// `on_entry` (when set) each section. Nothing is stored and no file is
// locked or written: each file is read once, read-only, into a copy in
// memory, so the run needs only read access to the store.
// Returns 0, or STATUS_CONFIG_NOT_STORED (102) when a file could not be read
// (named with SQLite's reason on standard error).
int import_dry_run(const char *directory, cfg_t *cfg, const import_entry_observer &on_entry = nullptr);

// One list checked against one address: the result of check_on/check_in,
// owned by the caller and freed with release_check.
struct ip_check {
    int type;       // search type handed to runtime_search
    char *subject;  // tracked copy of the address under test (null for a null address)
    int matches;    // rows whose pattern matched the address; starts at 0
    bool complete;  // the query ran to its end: every row was tested
};

// Runs `query` on `db` and tests every row's first column, as a pattern of
// search type `type`, against `address` with runtime_search; each row that
// matches adds 1 to `matches`. A null handle, a query that fails or a NULL row
// contributes no match; `complete` tells whether the query ran to its end.
// Null only when the record cannot be allocated.
ip_check *check_on(sqlite3 *db, const char *query, const char *address, int type);

// As check_on on "<directory>/<name>.db", opened with open_database (so a file
// that cannot be opened ends the run through store_exit) and closed again.
ip_check *check_in(const char *directory, const char *name, const char *query, const char *address, int type);

// Frees the record and its subject; null is ignored.
void release_check(ip_check *check);

// ---- Process records (database/process.cpp) -------------------------------
//
// Rows of `apps` in sessions.db, one per server process registered under an
// application identifier. Each operation works on the caller's open sessions
// handle; a null handle logs "Can't query %s" per statement and does nothing.

// Registers the calling process under `id` (pid, parent pid, start and last
// time now, comment "Process created"). When any record for `id` holds a pid
// that reads as non-zero, or the records cannot be read, logs "Process
// already in memory or stale app record" and ends the run with status 10
// through store_exit. The check and the insert run in one immediate
// transaction, so of two processes registering one identifier at the same
// moment only one succeeds; when that transaction cannot begin (the write
// lock is held past the busy timeout) or the record cannot be written, logs
// "Can't register process: " with SQLite's reason and ends the same way.
void register_app(const char *id, sqlite3 *sessions);

// Deletes the calling process's record for `id`; records of `id` under other
// pids stay.
void unregister_app(const char *id, sqlite3 *sessions);

// Sets `comment` and the last-activity time on every record of the calling
// process, whatever its identifier.
void update_app(const char *comment, sqlite3 *sessions);

// Where a client's connections go. One tracked block (mem_alloc); the caller
// releases it with mem_free.
struct destination {
    int32_t dst_port;    // destination port; never 0 in a returned record
    char dst_ip[256];    // destination server, zero-terminated
    char ip[256];        // the client address looked up, zero-terminated
};

// Looks `address` up in dyn_dst.db of `directory`: the first row whose `ip`
// (a shell glob, letter case ignored) matches and whose `dst_port` reads as
// non-zero. Null when no row applies, the file cannot be opened or read, or a
// value would not fit the record (see process.cpp).
destination *find_destination(const char *directory, const char *address);
