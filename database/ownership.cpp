// Handing the store's files that root created to the store directory's owner.
#include "database/ownership.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Hands the file `name` in the directory `dirfd` to uid:gid when it is a
// regular file of root's with one link. A file that is absent is no failure.
bool hand_over(int dirfd, const std::string &name, uid_t uid, gid_t gid, std::string *reason)
{
    int fd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return true;  // absent, or a symbolic link: nothing of ours to hand over
    struct stat st;
    bool ok = true;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && st.st_nlink == 1 &&
        fchown(fd, uid, gid) != 0) {
        ok = false;
        if (reason)
            *reason = name + ": " + strerror(errno);
    }
    close(fd);
    return ok;
}

} // namespace

bool hand_over_to_directory_owner(const std::string &path, std::string *reason)
{
    if (geteuid() != 0)
        return true;
    std::string::size_type slash = path.rfind('/');
    std::string directory = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    int dirfd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0)
        return true;  // the open of the file itself reports a directory that is not there
    struct stat st;
    bool ok = true;
    if (fstat(dirfd, &st) == 0 && st.st_uid != 0) {
        for (const char *suffix : {"", "-wal", "-shm", "-journal"})
            ok = hand_over(dirfd, name + suffix, st.st_uid, st.st_gid, ok ? reason : nullptr) && ok;
    }
    close(dirfd);
    return ok;
}
