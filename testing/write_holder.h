// A write transaction held open on an SQLite file by a child process, for
// tests of what readers see meanwhile. The child runs its statements through
// SQLite's own connection (none of the store's helpers), so the file keeps
// its journal mode, and it holds the transaction until the test ends it.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

class write_holder {
public:
    // Runs `statements` (the first begins the transaction) in a new child;
    // returns once they ran, or failed (holding() says which).
    write_holder(const std::string &path, const std::vector<std::string> &statements);
    // Rolls back what is still held and waits for the child.
    ~write_holder();
    write_holder(const write_holder &) = delete;
    write_holder &operator=(const write_holder &) = delete;

    bool holding() const { return holding_; }

    // Commits and waits for the child; true when the commit succeeded. The
    // child ends without closing its connection, so in WAL mode the commit
    // stays in the log, with no checkpoint writing the file itself.
    bool commit();

private:
    bool finish(char how);

    pid_t child_ = -1;
    int release_ = -1;  // the write end of the pipe the child waits on
    bool holding_ = false;
};
