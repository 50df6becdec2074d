// Feeds bytes as a configuration file through the whole import: the parser,
// the section loops and the inserts, into a store under a temporary
// directory. The store is recreated every few hundred inputs so it stays
// small. Inputs above 64 KiB are skipped: the parser's cost grows faster than
// the file and large inputs only slow the search down.
#include "database/database.h"
#include "kit/kit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

namespace fs = std::filesystem;

constexpr size_t max_input_bytes = 64 * 1024;
constexpr unsigned runs_per_store = 500;

std::string root;
std::string store_dir;
std::string conf_path;

void ignore_log(int, const char *) {}

void remove_root()
{
    std::error_code ignored;
    fs::remove_all(root, ignored);
}

void recreate_store()
{
    int saved = dup(STDERR_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    create_databases(store_dir.c_str());
    dup2(saved, STDERR_FILENO);
    close(null);
    close(saved);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // A file system in memory when there is one: every insert commits.
    fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "config-import-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        abort();
    root = pattern;
    atexit(remove_root);
    store_dir = root + "/db";
    conf_path = root + "/fuzz.conf";
    fs::create_directory(store_dir);
    recreate_store();
    system_log_hook = ignore_log;
    // The summary lines are of no interest here.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > max_input_bytes)
        return 0;
    static unsigned runs;
    if (++runs % runs_per_store == 0)
        recreate_store();
    FILE *conf = fopen(conf_path.c_str(), "wb");
    if (!conf)
        abort();
    if (size && fwrite(data, 1, size, conf) != size)
        abort();
    fclose(conf);
    int status = import_config_status(store_dir.c_str(), conf_path.c_str());
    if (status != 0 && status != 101)
        abort();  // the file is there and readable: only a parse error may fail
    return 0;
}
