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

#include <functional>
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

// The two lists as one read left them, never changed afterwards: a reader
// may keep them while the files are read again. Both indexes are settled,
// so any number of threads may find in them at once.
struct list_indexes {
    int type = 0;  // the search type they were built under
    std::shared_ptr<const list_index> black, white;

    // The verdict for `address` (null answers NONE).
    list_verdict check(const char *address) const;
};

class store_lists {
public:
    // Reads nothing yet: the first verdict loads the lists. `on_change`,
    // when given, is called on the thread that waits for file events, each
    // time one of the files may have changed (or file events stopped
    // telling); it must not call back into this object.
    explicit store_lists(std::string directory, std::function<void()> on_change = {});
    ~store_lists();
    store_lists(const store_lists &) = delete;
    store_lists &operator=(const store_lists &) = delete;

    // Brings the indexes up to date with the files. False when a file cannot
    // be opened or read (a lock held past the busy timeout, a damaged or
    // missing file); failure_path() and failure() then say which and why,
    // and the indexes from before stay for a later retry. With `look`, the
    // files are looked at even when no file event came (one arrives a moment
    // after a change): the indexes then stand as the files did at the call.
    bool refresh(bool look = false);

    // The verdict for `address` from the indexes as they stand (call refresh
    // first). A null address answers NONE.
    list_verdict check(const char *address) const;

    // The indexes as they stand; null indexes before a list was first read.
    list_indexes indexes() const;

    // True when a refresh could find something new even without a file
    // event: a list not read yet, the last refresh failed, a file written
    // within the last second or two (whose commit may become visible to
    // readers a moment after its event), or no file events to tell.
    bool needs_look() const;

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

