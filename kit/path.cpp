// Path helpers: the directory of a file name and the directory test.
#include "kit/kit.h"

#include <string>
#include <sys/stat.h>

// Finds the directory part of a path and tests whether a path names a directory; file_directory
// returns a pointer into one static string, which its next call overwrites.
const char *file_directory(const char *path)
{
    static std::string result;
    std::string text = path ? path : "";
    std::string::size_type slash = text.rfind('/');
    if (slash == std::string::npos)
        result = ".";
    else if (slash == 0)
        result = "/";
    else
        result = text.substr(0, slash);
    return result.c_str();
}

bool is_directory(const char *path)
{
    if (!path || !*path)
        return false;
    std::string text = path;
    // The size check keeps the root: "///" shrinks to "/", not to nothing.
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    struct stat info;
    return stat(text.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}
