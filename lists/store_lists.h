// The verdict of a store's two lists for an address, from indexes that follow
// the files: the black list wins, then the white list, else "NONE"; the
// search type is the `pattern` setting of system.db, read as the launcher
// reads it (decimal text, default 0). Built for a server that keeps one
// object for days: the kernel's file events for the three files raise a
// flag, and when it is up before a verdict the files are checked for a
// change (a new file, its or its write-ahead log's size and modification
// time, the commit counter SQLite keeps in the file's header, the record of
// the last commit in the log's index) and what changed is read again. With
// no event since the last check, once the last change is over a second or
// two old, a refresh makes no system call. The object
// starts a thread of its own for the events (a forked child starts another);
// the thread touches no state of the caller but the flag.
// Tested by tests/store_lists_test.cpp and tests/e2e/test_lists.py.
#pragma once

#include "lists/list_index.h"

#include <memory>
#include <optional>
#include <sqlite3.h>
#include <string>

struct symbol_table;

// A verdict and the row that decided it.
struct list_verdict {
    const char *verdict = "NONE";  // "BLACKLIST", "WHITELIST" or "NONE"
    const char *list = nullptr;    // "blacklist" or "whitelist"; null for NONE
    std::string row;               // the deciding row's text; empty for NONE
    list_row_kind kind = list_row_kind::exact;  // meaningless for NONE
};

class store_lists {
public:
    // Reads nothing yet: the first verdict loads the lists.
    explicit store_lists(std::string directory);
    ~store_lists();
    store_lists(const store_lists &) = delete;
    store_lists &operator=(const store_lists &) = delete;

    // Brings the indexes up to date with the files. False when a file cannot
    // be opened or read (a lock held past the busy timeout, a damaged or
    // missing file); failure_path() and failure() then say which and why,
    // and the indexes from before stay for a later retry.
    bool refresh();

    // The verdict for `address` from the indexes as they stand (call refresh
    // first). A null address answers NONE.
    list_verdict check(const char *address) const;

    const std::string &failure_path() const;
    const std::string &failure() const;
    int search_type() const;

private:
    struct state;
    std::unique_ptr<state> s_;
};

// One list's verdict read from an open handle, as `tolvane -F` gives it:
// the rows of "select ip from iplist" in order, each matched as the index
// matches it (list_address) under the glob type, and the read stopped at the
// first match; under the other types every row is searched with
// runtime_search, as the plain scan does. Fills `hit` (position and kind)
// and `row` with the first row that matches. False when the query does not
// complete (a lock held past the busy timeout, a damaged file, a null
// handle).
bool list_find_on(sqlite3 *db, int type, const char *address, std::optional<list_hit> &hit, std::string &row);

// The launcher's verdict (`tolvane -F -I ADDRESS`) from its open handles:
// "BLACKLIST" when a row of the black list matches `address`, else
// "WHITELIST" when one of the white list does, else "NONE", each list asked
// through list_find_on under the search type of the config key "pattern"
// (decimal text, default 0), read afresh for each list. The answer comes only
// from lists read to their end: when a list's query does not complete, the
// answer is null and *unread (when not null) names that database
// ("blacklist" or "whitelist"). The white list is not read when the black
// list answers.
const char *verify_address(sqlite3 *blacklist, sqlite3 *whitelist, const symbol_table *config,
                           const char *address, const char **unread = nullptr);

