// The tolvane launcher: parses the command line, starts the interpreter,
// prepares the store, then performs at most one action and ends through the
// interpreter's exit operation, which closes the databases on the way out.
//
// How the process ends, by phase (statuses in kit/statuses.h):
//   command line         exit(): help and version STATUS_DONE, errors STATUS_USAGE
//   interpreter start    return STATUS_FAILED (nothing to finalise yet)
//   message file, store  return STATUS_NO_MESSAGE_FILE / STATUS_NO_DATABASE_DIRECTORY;
//     directory check    the interpreter is up but holds nothing of the store
//   -i, -f               end_run(STATUS_FAILED) for -i; -f ends with exit() and the
//                        import's own status (STATUS_CONFIG_*) before any handle is open
//   opening the store    store_exit -> end_run(STATUS_FAILED) (message 11)
//   exit callback        exit(STATUS_NO_EXIT_CALLBACK): the callback is not registered
//   actions              end_run(): the interpreter's exit operation, then
//                        exit_db_close; a failed script call ends through it too
#include "launcher/bridge.h"
#include "launcher/options.h"

#include "database/database.h"
#include "lists/store_lists.h"
#include "kit/kit.h"
#include "kit/statuses.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

// Process-wide state, created in start-up order and never replaced.
launcher_options options;
char *database_dir;          // tracked copy of options.database_arg
sqlite3 *whitelist_db;
sqlite3 *blacklist_db;
sqlite3 *system_db;
sqlite3 *sessions_db;
symbol_table *config_table;
bool config_complete;        // every row of the config table was read

void free_options_at_exit()
{
    free_command_line(&options);
}

[[noreturn]] void end_run(int status)
{
    fflush(stdout);
    fflush(stderr);
    Py_Exit(status);
}

void store_exit_through_interpreter(int status)
{
    end_run(status);
}

// Calls one function of the script module with a fresh configuration
// dictionary; the result is dropped.
void run_script(const char *function)
{
    fflush(stdout);
    fflush(stderr);
    py_ref args = py_ref::steal(PyTuple_New(0));
    py_ref kwargs = py_ref::steal(config_dict(config_table));
    if (!kwargs)
        PyErr_Print();
    py_ref result = py_ref::steal(call_script("tolvane", function, args.get(), kwargs.get()));
}

void delete_process_records()
{
    exec_on(sessions_db, "delete from apps");
}

// Closes the store's handles before the mail proxy starts: its daemon is a
// fork of this process and must not inherit open connections. In WAL mode
// SQLite keeps one shared-memory index of a file per process for all its
// connections; the daemon's own connections would use the parent's,
// through descriptors the daemon closes ("locking protocol").
void close_store()
{
    for (sqlite3 **db : {&whitelist_db, &blacklist_db, &system_db, &sessions_db}) {
        close_database(*db);
        *db = nullptr;
    }
}

void verify_action()
{
    if (!options.ip_given) {
        fputs("If you are choosing to verify address, you must specify an IP address\n", stderr);
        print_help();
        end_run(STATUS_FAILED);
    }
    // The answer comes only from what was read: a configuration or a list
    // that could not be read to its end (locked past the busy timeout,
    // damaged, unreadable) ends the run as a database that cannot be opened.
    const char *unread = "system";
    const char *answer = config_complete
        ? verify_address(blacklist_db, whitelist_db, config_table, options.ip_arg, &unread)
        : nullptr;
    if (!answer) {
        print_message(MSG_CANT_OPEN_DATABASE, {database_path(database_dir, unread).c_str()});
        end_run(STATUS_FAILED);
    }
    fprintf(stderr, "%s\n", answer);
    end_run(STATUS_DONE);
}

} // namespace

// The exit callback: runs last while the interpreter finalises. With
// TOLVANE_MEMCHECK set in the environment, tracked blocks still outstanding
// at this point are reported and the run ends with status 70, so tests see
// any block a search or a store operation failed to release.
extern "C" void exit_db_close(void)
{
    symtab_delete(config_table);
    config_table = nullptr;
    close_store();
    mem_free(database_dir);
    database_dir = nullptr;
    if (getenv("TOLVANE_MEMCHECK") && mem_outstanding_blocks() != 0) {
        size_t blocks = mem_report_outstanding();
        fprintf(stderr, "tolvane: %zu tracked blocks outstanding\n", blocks);
        fflush(nullptr);
        _exit(STATUS_MEMCHECK);
    }
}

int main(int argc, char **argv)
{
    atexit(free_options_at_exit);
    parse_command_line(argc, argv, &options);

    if (!start_interpreter()) {
        fputs("Error in initialization scripting engine", stderr);
        return STATUS_FAILED;
    }
    store_exit = store_exit_through_interpreter;

    std::string message_path = std::string(file_directory(argc > 0 ? argv[0] : "")) + "/tolvane.msg";
    if (open_message_file(message_path.c_str()) != 0) {
        fprintf(stderr, "Message file %s is not exists\n", message_path.c_str());
        return STATUS_NO_MESSAGE_FILE;
    }

    database_dir = mem_strdup(options.database_arg);
    if (!is_directory(database_dir)) {
        print_message(MSG_NO_DATABASE_DIRECTORY, {database_dir ? database_dir : options.database_arg});
        return STATUS_NO_DATABASE_DIRECTORY;
    }

    if (options.init_given && create_databases(database_dir) != 0)
        end_run(STATUS_FAILED);
    if (options.file_given)
        import_config(database_dir, options.file_arg);

    whitelist_db = open_database(database_dir, "whitelist");
    blacklist_db = open_database(database_dir, "blacklist");
    system_db = open_database(database_dir, "system");
    sessions_db = open_database(database_dir, "sessions");
    config_table = load_table_read(system_db, "select key,value from config", &config_complete);

    if (Py_AtExit(exit_db_close) != 0) {
        print_message(MSG_CANT_REGISTER_EXIT, {"exit_db_close"});
        exit(STATUS_NO_EXIT_CALLBACK);
    }

    if (options.verify_given)
        verify_action();
    else if (options.blacklist_given)
        run_script("blacklist");
    else if (options.whitelist_given)
        run_script("whitelist");
    else if (options.conf_given)
        run_script("display_config");
    else if (options.status_given)
        run_script("display_status");
    else if (options.stop_given) {
        run_script("stop");
        delete_process_records();
    } else if (options.start_given) {
        close_store();
        run_script("start");
    } else if (options.restart_given) {
        run_script("stop");
        delete_process_records();
        close_store();
        run_script("start");
    }
    end_run(STATUS_DONE);
}
