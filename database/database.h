// The store: the seven SQLite databases in the database directory, the small
// statement helpers every store operation goes through, the configuration
// import, address verification and the process records.
//
// No helper reports an SQL error to its caller: a failed statement is
// dropped, a count reads as 0, a table load yields the rows delivered before
// the error. Values from outside the program are bound as parameters, in
// order; no helper ever puts a value into statement text.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <sqlite3.h>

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
// the interpreter's exit operation; the default is exit().
using store_exit_fn = void (*)(int status);
extern store_exit_fn store_exit;

// Recreates the seven database files in `directory`, each with its schema;
// their previous contents are lost. Progress goes to standard error as
// "Creating database: " and one "." per file. Returns 0, or -1 when a file
// could not be created (a message names it on standard error).
int create_databases(const char *directory);

// Opens "<directory>/<name>.db" with a busy timeout of 3000 ms. On failure
// prints message 11 with the path and ends the run with status 10 through
// store_exit; never returns null while store_exit does not return.
sqlite3 *open_database(const char *directory, const char *name);

// Closes a handle from open_database; null is ignored.
void close_database(sqlite3 *db);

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
symbol_table *load_table_in(const char *directory, const char *name, const char *query);

// Imports a configuration file into the databases of `directory`: system
// settings, lists, patterns, domains and dynamic destinations, printing one
// summary line per list kind on standard output. An unreadable file ends the
// run with status 100, an unparsable one with 101.
void import_config(const char *directory, const char *file);

// Answers whether `address` is on the black list ("BLACKLIST"), else on the
// white list ("WHITELIST"), else "NONE", reading the search type from the
// config key "pattern" before each list.
const char *verify_address(sqlite3 *blacklist, sqlite3 *whitelist, const symbol_table *config,
                           const char *address);
