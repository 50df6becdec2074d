// A store's lists held as indexes and kept in step with the files. A thread
// raises a flag on the kernel's file events for the three files (system,
// black list, white list) and their write-ahead logs; when it is up, each
// file is compared with what was read through its and its log's stat data
// and, while a change could hide inside one tick of the file system's clock,
// through the marks a commit leaves (the commit counter in the file's
// header, the log index's record of the last commit). A change to the search
// type rebuilds both lists.
#include "lists/store_lists.h"

#include "database/database.h"
#include "kit/kit.h"
#include "runtime/runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <tuple>
#include <utility>

namespace {

// How long after its last modification a file's stat data alone is trusted:
// the modification time moves in ticks of a few milliseconds, so two commits
// within one tick that leave the size alone are told apart only by the
// counter. A second is far beyond any tick.
constexpr time_t settle_seconds = 1;

// Offset and size of the commit counter in an SQLite file's header; every
// commit in rollback-journal mode changes it.
constexpr off_t change_counter_offset = 24;
constexpr size_t change_counter_size = 4;

// In WAL mode a commit writes only the "-wal" file and then records itself
// in the wal-index header at the start of "-shm" (through shared memory,
// which moves no file time and raises no file event): bytes 16 to 40 hold
// the last committed frame, the database size, that frame's checksum and the
// log's salts (SQLite's documented WAL-index format). Every commit changes
// them; a recovery rebuilds them unchanged.
constexpr off_t log_index_commit_offset = 16;
constexpr size_t log_index_commit_size = 24;

// The marks a commit leaves that stat data may not show.
using commit_marks = std::array<unsigned char, change_counter_size + log_index_commit_size>;

struct stat_data {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{}, ctime{};

    bool operator==(const stat_data &o) const
    {
        return exists == o.exists && dev == o.dev && ino == o.ino && size == o.size &&
               mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
               ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
    }
};

stat_data stat_path(const std::string &path)
{
    stat_data s;
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return s;
    s.exists = true;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = st.st_size;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    return s;
}

struct file_state {
    stat_data file, log;  // the database file and its write-ahead log
    commit_marks marks{};

    bool exists() const { return file.exists; }
    bool same_stat(const file_state &o) const { return file == o.file && log == o.log; }
    time_t last_modified() const { return std::max(file.mtime.tv_sec, log.mtime.tv_sec); }
};

file_state stat_file(const std::string &path)
{
    file_state s{stat_path(path), stat_path(path + "-wal"), {}};
    // SQLite running as root gives the log the file's owner whenever it
    // opens it, also to read, which moves the log's change time; a write
    // moves its modification time.
    s.log.ctime = {};
    return s;
}

// A file read a few bytes at a time, through a descriptor kept open.
// Closing any descriptor of a file drops every POSIX lock the process holds
// on it, SQLite's own among them: a connection of another thread would lose
// its read lock on a database, or its claim on a write-ahead log's shared
// index, which a connection of another process then takes for unused and
// truncates under it. So the file is opened once and closed only when
// another file has taken its path (SQLite deletes a log's index when its
// last user closes), or with the watch.
class byte_reader {
public:
    explicit byte_reader(std::string path) : path_(std::move(path)) {}
    ~byte_reader() { close_file(); }
    byte_reader(const byte_reader &) = delete;
    byte_reader &operator=(const byte_reader &) = delete;

    // Reads `size` bytes at `offset` into `out`; zeros when the file is
    // missing or shorter.
    void read(off_t offset, unsigned char *out, size_t size)
    {
        struct stat now;
        if (stat(path_.c_str(), &now) != 0) {
            memset(out, 0, size);
            return;
        }
        if (fd_ < 0 || now.st_dev != dev_ || now.st_ino != ino_) {
            close_file();
            fd_ = open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            struct stat opened;
            if (fd_ >= 0 && fstat(fd_, &opened) == 0) {
                dev_ = opened.st_dev;
                ino_ = opened.st_ino;
            }
        }
        if (fd_ < 0 || pread(fd_, out, size, offset) != static_cast<ssize_t>(size))
            memset(out, 0, size);
    }

private:
    void close_file()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

    std::string path_;
    int fd_ = -1;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// The marks a commit leaves in a database file and its log's index.
class marks_reader {
public:
    explicit marks_reader(const std::string &path) : file_(path), log_index_(path + "-shm") {}

    commit_marks read()
    {
        commit_marks marks{};
        file_.read(change_counter_offset, marks.data(), change_counter_size);
        log_index_.read(log_index_commit_offset, marks.data() + change_counter_size, log_index_commit_size);
        return marks;
    }

private:
    byte_reader file_, log_index_;
};

time_t now_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    return ts.tv_sec;
}

// One watched file: what it was when last read.
struct watched_file {
    std::string path;
    std::unique_ptr<marks_reader> marks;  // made with the path
    std::optional<file_state> read;  // none before the first successful read
    time_t trusted_since = 0;        // from this time on the stat data alone tells

    // The file's state now, to be passed to remember() once it has been read.
    file_state current() const
    {
        file_state s = stat_file(path);
        if (s.exists())
            s.marks = marks->read();
        return s;
    }

    bool changed()
    {
        if (!read)
            return true;
        file_state s = stat_file(path);
        if (!s.same_stat(*read))
            return true;
        time_t now = now_seconds();
        if (now >= trusted_since)
            return false;
        if (marks->read() != read->marks)
            return true;
        // Unchanged; once the last modification has settled, stat suffices.
        if (now - s.last_modified() > settle_seconds)
            trusted_since = now;
        return false;
    }

    // Whether the file is looked at only after a file event. In WAL mode the
    // event comes when a commit writes the log, a moment before the commit
    // is recorded in the log index and visible to readers, so a file read in
    // that moment must be looked at again with no event: until it settles,
    // every refresh looks.
    bool settled(time_t now) const { return read && now >= trusted_since; }

    void remember(const file_state &s)
    {
        read = s;
        trusted_since = s.last_modified() + settle_seconds + 1;
    }
};

database_handle open_for_reading(const std::string &path, std::string &failure)
{
    return open_file(path, open_mode::read_only, busy_timeout_ms, &failure);
}

// Counts the forks of this process, so a watch knows its thread stayed in
// the parent.
std::atomic<unsigned> fork_generation{0};
void count_fork()
{
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

bool is_watched_name(const char *name)
{
    // A file or its write-ahead log, where commits go in WAL mode.
    for (const char *watched : {"system.db", "blacklist.db", "whitelist.db"}) {
        const size_t length = strlen(watched);
        if (strncmp(name, watched, length) == 0 && (name[length] == '\0' || strcmp(name + length, "-wal") == 0))
            return true;
    }
    return false;
}

// Tells, without a system call, whether one of the three files may have
// changed since the last question: a thread waits on the kernel's file
// events for the store directory and raises a flag for every write,
// creation, removal or renaming of one of them. Checking the files directly
// takes several system calls, which cost microseconds each on a virtual
// machine; the flag costs a memory read. Without file events (no inotify,
// the directory itself removed or renamed, events lost to an overflow) every
// question answers yes, and after a fork the child starts a watch of its own.
class change_watch {
public:
    change_watch(std::string directory, std::function<void()> on_change)
        : directory_(std::move(directory)), on_change_(std::move(on_change))
    {
        static std::once_flag registered;
        std::call_once(registered, [] { pthread_atfork(nullptr, nullptr, count_fork); });
    }
    ~change_watch() { stop(); }
    change_watch(const change_watch &) = delete;
    change_watch &operator=(const change_watch &) = delete;

    // True when a file may have changed since the last call returned.
    bool take_change()
    {
        if (generation_ != fork_generation.load(std::memory_order_relaxed)) {
            forget_after_fork();
            start();
        } else if (!running_) {
            start();
        }
        if (!running_ || broken_.load(std::memory_order_acquire))
            return true;
        return changed_.exchange(false, std::memory_order_acq_rel);
    }

    // Whether a file event would come with a change: the watch runs in this
    // process and has lost no event.
    bool telling() const
    {
        return running_ && generation_ == fork_generation.load(std::memory_order_relaxed) &&
               !broken_.load(std::memory_order_acquire);
    }

private:
    void start()
    {
        generation_ = fork_generation.load(std::memory_order_relaxed);
        changed_.store(true, std::memory_order_release);
        broken_.store(false, std::memory_order_release);
        events_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        const uint32_t mask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
        if (events_ < 0 || stop_ < 0 || inotify_add_watch(events_, directory_.c_str(), mask) < 0 ||
            pthread_create(&thread_, nullptr, watch_thread, this) != 0) {
            close_descriptors();
            return;  // no watch: every question answers yes
        }
        running_ = true;
    }

    void stop()
    {
        if (running_ && generation_ == fork_generation.load(std::memory_order_relaxed)) {
            uint64_t one = 1;
            (void)!write(stop_, &one, sizeof one);
            pthread_join(thread_, nullptr);
        }
        running_ = false;
        close_descriptors();
    }

    // In a forked child the thread does not exist: its descriptors are
    // closed and it is never joined.
    void forget_after_fork()
    {
        running_ = false;
        close_descriptors();
    }

    void close_descriptors()
    {
        if (events_ >= 0)
            close(events_);
        if (stop_ >= 0)
            close(stop_);
        events_ = stop_ = -1;
    }

    static void *watch_thread(void *self)
    {
        static_cast<change_watch *>(self)->watch();
        return nullptr;
    }

    void watch()
    {
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            pollfd fds[2] = {{events_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                broken_.store(true, std::memory_order_release);
                return;
            }
            if (fds[1].revents)
                return;
            ssize_t got = read(events_, buffer, sizeof buffer);
            if (got <= 0)
                continue;
            for (ssize_t at = 0; at < got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
                bool tell = true;
                if (event->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))
                    broken_.store(true, std::memory_order_release);
                else if (event->len > 0 && is_watched_name(event->name))
                    changed_.store(true, std::memory_order_release);
                else
                    tell = false;
                if (tell && on_change_)
                    on_change_();
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }

    std::string directory_;
    std::function<void()> on_change_;
    pthread_t thread_{};
    bool running_ = false;
    unsigned generation_ = 0;
    int events_ = -1, stop_ = -1;
    std::atomic<bool> changed_{true};
    std::atomic<bool> broken_{false};
};

} // namespace

struct store_lists::state {
    std::unique_ptr<change_watch> watch;
    std::string directory;
    watched_file system, blacklist, whitelist;
    int type = 0;
    std::shared_ptr<const list_index> black, white;
    std::string failure_path, failure;
    bool failed_before = false;  // the last refresh did not finish: the next one checks every file

    bool fail(const std::string &path, const std::string &reason)
    {
        failure_path = path;
        failure = reason;
        return false;
    }

    // The search type as the launcher reads it: the last `pattern` row's
    // value as decimal text, 0 without one.
    bool read_type(int &result)
    {
        std::string why;
        database_handle db = open_for_reading(system.path, why);
        if (!db)
            return fail(system.path, why);
        std::string last = "0";
        if (!each_row_read(db.get(), "select value from config where key = 'pattern'", {}, [&](sqlite3_stmt *row) {
                const unsigned char *text = sqlite3_column_text(row, 0);
                last = text ? reinterpret_cast<const char *>(text) : "";
            }))
            return fail(system.path, sqlite3_errmsg(db.get()));
        result = decimal_int(last.c_str());
        return true;
    }

    bool read_list(watched_file &file, int search_type, std::shared_ptr<const list_index> &index)
    {
        std::string why;
        database_handle db = open_for_reading(file.path, why);
        if (!db)
            return fail(file.path, why);
        list_index fresh(search_type);
        if (index)
            fresh.reserve(index->size());  // a rebuild: most likely about as long
        if (!each_row_read(db.get(), "select ip from iplist", {}, [&](sqlite3_stmt *row) {
                fresh.add(reinterpret_cast<const char *>(sqlite3_column_text(row, 0)));
            }))
            return fail(file.path, sqlite3_errmsg(db.get()));
        fresh.settle();  // ready for finds from any thread
        index = std::make_shared<const list_index>(std::move(fresh));
        return true;
    }
};

store_lists::store_lists(std::string directory, std::function<void()> on_change) : s_(std::make_unique<state>())
{
    s_->directory = std::move(directory);
    for (auto [file, name] : {std::pair{&s_->system, "system"}, std::pair{&s_->blacklist, "blacklist"},
                              std::pair{&s_->whitelist, "whitelist"}}) {
        file->path = database_path(s_->directory.c_str(), name);
        file->marks = std::make_unique<marks_reader>(file->path);
    }
    s_->watch = std::make_unique<change_watch>(s_->directory, std::move(on_change));
}

store_lists::~store_lists() = default;

bool store_lists::refresh(bool look)
{
    state &s = *s_;
    s.failure_path.clear();
    s.failure.clear();
    // Nothing to look at while no file event came since the last refresh and
    // every file has settled. The flag is taken before the files are read,
    // so a change made while reading is seen at the next refresh.
    const time_t now = now_seconds();
    const bool event = s.watch->take_change();
    if (!event && !look && s.black && s.white && !s.failed_before && s.system.settled(now) &&
        s.blacklist.settled(now) && s.whitelist.settled(now))
        return true;
    s.failed_before = true;  // until this refresh has read all it must
    int type = s.type;
    if (s.system.changed()) {
        file_state seen = s.system.current();
        if (!s.read_type(type))
            return false;
        s.system.remember(seen);
    }
    s.type = type;
    for (auto [file, index] : {std::pair{&s.blacklist, &s.black}, std::pair{&s.whitelist, &s.white}}) {
        // A list built under another search type is built again.
        if (*index && (*index)->type() == type && !file->changed())
            continue;
        file_state seen = file->current();
        if (!s.read_list(*file, type, *index)) {
            file->read.reset();  // read again next time
            return false;
        }
        file->remember(seen);
    }
    s.failed_before = false;
    return true;
}

list_verdict list_indexes::check(const char *address) const
{
    list_verdict v;
    for (const auto &[index, verdict, list] :
         {std::tuple{black.get(), "BLACKLIST", "blacklist"}, std::tuple{white.get(), "WHITELIST", "whitelist"}}) {
        if (!index)
            continue;
        if (auto hit = index->find(address)) {
            v.verdict = verdict;
            v.list = list;
            v.row = std::string(index->row(hit->position));
            v.kind = hit->kind;
            return v;
        }
    }
    return v;
}

list_verdict store_lists::check(const char *address) const
{
    return indexes().check(address);
}

list_indexes store_lists::indexes() const
{
    return list_indexes{s_->type, s_->black, s_->white};
}

bool store_lists::needs_look() const
{
    const state &s = *s_;
    const time_t now = now_seconds();
    return !s.black || !s.white || s.failed_before || !s.watch->telling() || !s.system.settled(now) ||
           !s.blacklist.settled(now) || !s.whitelist.settled(now);
}

const std::string &store_lists::failure_path() const
{
    return s_->failure_path;
}

const std::string &store_lists::failure() const
{
    return s_->failure;
}

int store_lists::search_type() const
{
    return s_->type;
}

bool list_find_on(sqlite3 *db, int type, const char *address, std::optional<list_hit> &hit, std::string &row)
{
    hit.reset();
    row.clear();
    uint32_t position = 0;
    bool stopped = false;
    std::optional<list_address> prepared;
    if (type == SEARCH_GLOB && address)
        prepared.emplace(address);
    const list_row_kind kind = searched_row_kind(type);
    bool read = each_row_read(db, "select ip from iplist", {}, [&](sqlite3_stmt *stmt) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
        std::optional<list_row_kind> found;
        if (type == SEARCH_GLOB) {
            if (prepared)
                found = prepared->match(text);
        } else if (runtime_search(type, text, address) == 0) {
            // Every row is searched (for its log line should it not
            // compile); only the first match counts.
            found = kind;
        }
        if (found && !hit) {
            hit = list_hit{position, *found};
            row = text;
        }
        position++;
        // The glob logs nothing, so a decided list needs no further row: the
        // query is interrupted, which ends it as an error, told apart here.
        if (hit && type == SEARCH_GLOB && !stopped) {
            stopped = true;
            sqlite3_interrupt(db);
        }
    });
    return read || stopped;
}

const char *verify_address(sqlite3 *blacklist, sqlite3 *whitelist, const symbol_table *config,
                           const char *address, const char **unread)
{
    // A list that was not read to its end gives no answer at all: "not
    // listed" would be a guess, and one that lets a black-listed address
    // through whenever its list is locked.
    struct {
        sqlite3 *db;
        const char *name;
        const char *answer;
    } lists[] = {{blacklist, "blacklist", "BLACKLIST"}, {whitelist, "whitelist", "WHITELIST"}};
    for (const auto &list : lists) {
        // A number beyond the range of int is held at INT_MIN or INT_MAX (a
        // code outside 0 to 3) instead of wrapping round into one of the four.
        const int type = decimal_int(symtab_value(config, "pattern", "0"));
        std::optional<list_hit> hit;
        std::string row;
        if (!list_find_on(list.db, type, address, hit, row)) {
            if (unread)
                *unread = list.name;
            return nullptr;
        }
        if (hit)
            return list.answer;
    }
    return "NONE";
}

