/*
 * Forks a child that opens its own connection, runs the statements and answers y or n on the ready
 * pipe. The child then blocks on the release pipe until finish() sends c or r, and its exit status
 * tells whether the commit or rollback succeeded. commit() and the destructor share finish().
 */
#include "testing/write_holder.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

write_holder::write_holder(const std::string &path, const std::vector<std::string> &statements)
{
    int ready[2], release[2];
    if (pipe(ready) != 0)
        return;
    if (pipe(release) != 0) {
        close(ready[0]);
        close(ready[1]);
        return;
    }
    child_ = fork();
    if (child_ == 0) {
        close(ready[0]);
        close(release[1]);
        sqlite3 *db = nullptr;
        bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK;
        for (const std::string &statement : statements)
            ok = ok && sqlite3_exec(db, statement.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        (void)!write(ready[1], ok ? "y" : "n", 1);
        char how = 'r';
        (void)!read(release[0], &how, 1);
        _exit(sqlite3_exec(db, how == 'c' ? "commit" : "rollback", nullptr, nullptr, nullptr) == SQLITE_OK ? 0 : 1);
    }
    // With this copy closed, a child that dies before answering gives the read below an end of
    // file instead of a hang.
    close(ready[1]);
    close(release[0]);
    release_ = release[1];
    char answer = 'n';
    if (child_ > 0 && read(ready[0], &answer, 1) == 1)
        holding_ = answer == 'y';
    close(ready[0]);
}

write_holder::~write_holder()
{
    (void)finish('r');
}

bool write_holder::commit()
{
    return finish('c');
}

bool write_holder::finish(char how)
{
    // After a commit child_ is -1, so the destructor's call stops here.
    if (child_ <= 0)
        return false;
    (void)!write(release_, &how, 1);
    close(release_);
    release_ = -1;
    int status = 0;
    waitpid(child_, &status, 0);
    child_ = -1;
    holding_ = false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
