// `list show|add|remove|load|export --black|--white`: one list's rows in the
// store. Every write is one immediate transaction on the list's file, so a
// concurrent `tolvane -F` sees the list before or after it, and a load that
// is refused or killed leaves the list as it was. Black-list rows get the
// time of the change in `stamp` and the reason given, as the import stores
// them. An entry that can never match (entry_problem, under the store's
// search type) is refused, by add and by load. An export goes to standard
// output or replaces its --output file whole; the rbldnsd format is the
// black list as a DNS list (rbldnsd.cpp).
#include "admin/admin.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct list_target {
    const char *name;   // database name
    const char *label;  // in messages
    bool black;
};

const list_target black_list{"blacklist", "black list", true};
const list_target white_list{"whitelist", "white list", false};

// One row as shown and exported.
struct list_row {
    std::string entry;
    bool null_entry = false;
    long long stamp = 0;
    bool has_stamp = false;
    std::string reason;
    bool has_reason = false;
};

std::string column_text(sqlite3_stmt *row, int column, bool &present)
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(row, column));
    present = text != nullptr;
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(row, column))) : std::string();
}

// The list's rows in the order `tolvane -F` reads them. False with the reason
// in `error` when the file cannot be read to its end.
bool read_rows(const std::string &directory, const list_target &list, std::vector<list_row> &rows, std::string &error)
{
    database_handle db = admin_open(directory, list.name, false, error);
    if (!db)
        return false;
    const char *query = list.black ? "select ip, stamp, reason from iplist" : "select ip from iplist";
    bool read = each_row_read(db.get(), query, {}, [&](sqlite3_stmt *stmt) {
        list_row row;
        bool present = false;
        row.entry = column_text(stmt, 0, present);
        row.null_entry = !present;
        if (list.black) {
            row.has_stamp = sqlite3_column_type(stmt, 1) != SQLITE_NULL;
            row.stamp = sqlite3_column_int64(stmt, 1);
            row.reason = column_text(stmt, 2, row.has_reason);
        }
        rows.push_back(std::move(row));
    });
    if (!read)
        error = database_path(directory.c_str(), list.name) + ": " + sqlite3_errmsg(db.get());
    return read;
}

int list_show(const admin_request &request, const list_target &list)
{
    std::vector<list_row> rows;
    std::string error;
    if (!read_rows(request.directory, list, rows, error)) {
        admin_error("list show: " + error);
        return ADMIN_STORE;
    }
    if (request.json) {
        std::string out = "[";
        for (const list_row &row : rows) {
            out += out.size() > 1 ? ", " : "";
            out += "{\"entry\": " + (row.null_entry ? std::string("null") : json_string(row.entry));
            if (list.black)
                out += ", \"stamp\": " + (row.has_stamp ? std::to_string(row.stamp) : std::string("null")) +
                       ", \"reason\": " + (row.has_reason ? json_string(row.reason) : std::string("null"));
            out += "}";
        }
        printf("%s]\n", out.c_str());
        return ADMIN_OK;
    }
    for (const list_row &row : rows) {
        fwrite(row.entry.data(), 1, row.entry.size(), stdout);
        if (list.black)
            printf("\t%lld\t%s", row.stamp, row.reason.c_str());
        putchar('\n');
    }
    return ADMIN_OK;
}

// The store's search type, or a status with the error written.
std::optional<int> search_type_for(const admin_request &request, const char *command, int &status)
{
    std::string error;
    std::optional<int> type = admin_search_type(request.directory, error);
    if (!type) {
        admin_error(std::string(command) + error);
        status = ADMIN_STORE;
    }
    return type;
}

// Inserts one row into the open transaction; a row already listed is left
// as it is (the list's unique key ignores the insert).
void insert_row(database_transaction &db, const list_target &list, const std::string &entry, const char *reason,
                long long now)
{
    if (list.black)
        db.run("insert into iplist (ip, stamp, reason) values (?, ?, ?)", {entry.c_str(), now, reason});
    else
        db.run("insert into iplist (ip) values (?)", {entry.c_str()});
}

int list_add(const admin_request &request, const list_target &list, const std::string &entry, const char *reason)
{
    int status = ADMIN_OK;
    std::optional<int> type = search_type_for(request, "list add: ", status);
    if (!type)
        return status;
    if (std::optional<std::string> problem = entry_problem(entry, *type)) {
        admin_error("list add: " + *problem);
        return ADMIN_PROBLEM;
    }
    if (!list.black && reason)
        return admin_usage("list add: the white list keeps no reason");
    std::string error;
    if (!admin_file_exists(request.directory, list.name, error)) {
        admin_error("list add: " + error);
        return ADMIN_STORE;
    }
    database_transaction db(request.directory.c_str(), list.name);
    const bool listed = db.count("select count(*) from iplist where ip = ?", {entry.c_str()}) != 0;
    if (!listed)
        insert_row(db, list, entry, reason, time(nullptr));
    if (!db.commit()) {
        admin_error("list add: " + db.path() + ": " + db.error());
        return ADMIN_STORE;
    }
    if (listed)
        printf("already in the %s: %s\n", list.label, entry.c_str());
    return ADMIN_OK;
}

int list_remove(const admin_request &request, const list_target &list, const std::string &entry)
{
    std::string error;
    if (!admin_file_exists(request.directory, list.name, error)) {
        admin_error("list remove: " + error);
        return ADMIN_STORE;
    }
    database_transaction db(request.directory.c_str(), list.name);
    const int listed = db.count("select count(*) from iplist where ip = ?", {entry.c_str()});
    db.run("delete from iplist where ip = ?", {entry.c_str()});
    if (!db.commit()) {
        admin_error("list remove: " + db.path() + ": " + db.error());
        return ADMIN_STORE;
    }
    if (listed == 0) {
        admin_error("list remove: not in the " + std::string(list.label) + ": " + entry);
        return ADMIN_PROBLEM;
    }
    return ADMIN_OK;
}

// Reads a whole regular file; anything else (a FIFO, a device, a directory)
// is refused, so a load never blocks or runs without end. False with the
// reason in `error`.
bool read_input_file(const std::string &file, std::string &text, std::string &error)
{
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        error = file + ": " + strerror(errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        error = file + ": not a regular file";
        return false;
    }
    text.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = file + ": " + strerror(errno);
            close(fd);
            return false;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    close(fd);
    return true;
}

// One entry of a load file, with its line and reason.
struct load_entry {
    std::string entry;
    std::string reason;  // black list: the text after the entry; may be empty
};

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// Splits the load file into entries: a line is trimmed of blanks, carriage
// returns and form feeds at both ends; an empty line or one starting with
// '#' is skipped; the entry runs to the first blank, and the rest (trimmed)
// is the black list's reason. The white list keeps no reason, so there the
// whole line is the entry and a blank inside it is reported. Entries that can
// never match are written as "FILE:LINE: message" on standard error; false
// when there was one.
bool parse_load_file(const std::string &file, const std::string &text, const list_target &list, int type,
                     std::vector<load_entry> &entries)
{
    bool clean = true;
    long line_number = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        line_number++;
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        auto trimmed = [](char c) { return is_blank(c) || c == '\r' || c == '\f' || c == '\v'; };
        while (!line.empty() && trimmed(line.front()))
            line.remove_prefix(1);
        while (!line.empty() && trimmed(line.back()))
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;
        load_entry e;
        if (list.black) {
            size_t blank = 0;
            while (blank < line.size() && !is_blank(line[blank]))
                blank++;
            e.entry = line.substr(0, blank);
            std::string_view rest = line.substr(blank);
            while (!rest.empty() && is_blank(rest.front()))
                rest.remove_prefix(1);
            e.reason = rest;
        } else {
            e.entry = line;
        }
        if (std::optional<std::string> problem = entry_problem(e.entry, type)) {
            fprintf(stderr, "%s:%ld: %s\n", file.c_str(), line_number, problem->c_str());
            clean = false;
            continue;
        }
        entries.push_back(std::move(e));
    }
    return clean;
}

int list_load(const admin_request &request, const list_target &list, const std::string &file, bool replace)
{
    int status = ADMIN_OK;
    std::optional<int> type = search_type_for(request, "list load: ", status);
    if (!type)
        return status;
    std::string text, error;
    if (!read_input_file(file, text, error)) {
        admin_error("list load: " + error);
        return ADMIN_PROBLEM;
    }
    std::vector<load_entry> entries;
    if (!parse_load_file(file, text, list, *type, entries)) {
        admin_error("list load: " + file + ": entries that can never match; nothing loaded");
        return ADMIN_PROBLEM;
    }
    text.clear();
    text.shrink_to_fit();
    if (!admin_file_exists(request.directory, list.name, error)) {
        admin_error("list load: " + error);
        return ADMIN_STORE;
    }
    database_transaction db(request.directory.c_str(), list.name);
    if (replace)
        db.run("delete from iplist");
    const int before = db.count("select count(*) from iplist");
    const long long now = time(nullptr);
    for (const load_entry &e : entries) {
        insert_row(db, list, e.entry, e.reason.empty() ? nullptr : e.reason.c_str(), now);
        if (db.failed())
            break;
    }
    const int after = db.count("select count(*) from iplist");
    if (!db.commit()) {
        admin_error("list load: " + db.path() + ": " + db.error() + "; nothing loaded");
        return ADMIN_STORE;
    }
    printf("%s: %zu entries read, %d added%s\n", list.label, entries.size(), after - before,
           replace ? ", list replaced" : "");
    return ADMIN_OK;
}

// Text safe on one line of an export: control characters become '?'.
std::string one_line(std::string_view text)
{
    std::string out(text);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    return out;
}

// A file written under a temporary name beside `path` and renamed over it
// once complete, so a reader (rbldnsd reloads a file that changed) finds the
// old file or the new one, never part of one. The temporary file is removed
// unless commit() renamed it; a kill between the two leaves it behind, under
// a name starting with ".", never in the way of the file itself.
class replacement_file {
public:
    explicit replacement_file(std::string path) : path_(std::move(path)) {}
    ~replacement_file()
    {
        if (fd_ >= 0)
            close(fd_);
        if (!temporary_.empty())
            unlink(temporary_.c_str());
    }
    replacement_file(const replacement_file &) = delete;
    replacement_file &operator=(const replacement_file &) = delete;

    // Creates the temporary file, with the mode a new file gets (0666 less
    // the umask), as a shell's redirection would create it.
    bool open(std::string &error)
    {
        const size_t slash = path_.rfind('/');
        const size_t base = slash == std::string::npos ? 0 : slash + 1;
        std::string name = path_.substr(0, base) + "." + path_.substr(base) + ".XXXXXX";
        fd_ = mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0)
            return failed(error, path_);
        temporary_ = name;
        const mode_t mask = umask(0);
        umask(mask);
        if (fchmod(fd_, 0666 & ~mask) != 0)
            return failed(error, temporary_);
        return true;
    }

    bool write_all(std::string_view data, std::string &error)
    {
        while (!data.empty()) {
            const ssize_t wrote = ::write(fd_, data.data(), data.size());
            if (wrote < 0 && errno == EINTR)
                continue;
            if (wrote < 0)
                return failed(error, temporary_);
            data.remove_prefix(static_cast<size_t>(wrote));
        }
        return true;
    }

    // Makes the data durable, then puts the file in place of `path`.
    bool commit(std::string &error)
    {
        if (fsync(fd_) != 0)
            return failed(error, temporary_);
        const int fd = fd_;
        fd_ = -1;
        if (close(fd) != 0)
            return failed(error, temporary_);
        if (rename(temporary_.c_str(), path_.c_str()) != 0)
            return failed(error, path_);
        temporary_.clear();
        return true;
    }

private:
    bool failed(std::string &error, const std::string &file)
    {
        error = file + ": " + strerror(errno);
        return false;
    }

    std::string path_;
    std::string temporary_;  // empty once renamed, or before it exists
    int fd_ = -1;
};

std::string plain_export(const list_target &list, const std::vector<list_row> &rows)
{
    std::string out = "# tolvane " + std::string(list.label) + "\n";
    for (const list_row &row : rows) {
        // A row a load would read back otherwise goes out as a comment.
        const bool line_safe = !row.null_entry && !row.entry.empty() && row.entry[0] != '#' &&
                               row.entry.find_first_of(" \t\r\n\f\v", 0) == std::string::npos &&
                               row.entry.find('\0') == std::string::npos;
        if (!line_safe) {
            out += "# not loadable as a line: " + (row.null_entry ? std::string("NULL") : one_line(row.entry)) + "\n";
            continue;
        }
        out += row.entry;
        if (list.black && row.has_reason && !row.reason.empty())
            out += "\t" + one_line(row.reason);
        out += "\n";
    }
    return out;
}

int list_export(const admin_request &request, const list_target &list, const std::string &format,
                const std::optional<std::string> &output)
{
    if (format != "plain" && format != "rbldnsd")
        return admin_usage("list export: --format is plain or rbldnsd");
    if (format == "rbldnsd" && !list.black)
        return admin_usage("list export: --format rbldnsd exports the black list");
    if (output && output->empty())
        return admin_usage("list export: --output needs a file name");
    int status = ADMIN_OK;
    std::optional<int> type;
    if (format == "rbldnsd" && !(type = search_type_for(request, "list export: ", status)))
        return status;
    std::vector<list_row> rows;
    std::string error;
    if (!read_rows(request.directory, list, rows, error)) {
        admin_error("list export: " + error);
        return ADMIN_STORE;
    }
    std::string out, summary;
    if (format == "plain") {
        out = plain_export(list, rows);
    } else {
        rbldnsd_dataset dataset(*type);
        for (const list_row &row : rows)
            dataset.add(row.null_entry ? nullptr : row.entry.c_str(), row.reason);
        out = dataset.text();
        summary = "list export: " + dataset.summary();
    }
    if (output) {
        replacement_file file(*output);
        if (!file.open(error) || !file.write_all(out, error) || !file.commit(error)) {
            admin_error("list export: " + error);
            return ADMIN_PROBLEM;
        }
    } else {
        fwrite(out.data(), 1, out.size(), stdout);
    }
    if (!summary.empty())
        fprintf(stderr, "%s\n", summary.c_str());
    return ADMIN_OK;
}

} // namespace

int admin_list(const admin_request &request)
{
    command_words words;
    std::string hint;
    if (!split_words(request.words, {"--black", "--white", "--replace"}, {"--format", "--output"}, words, hint))
        return admin_usage("list: " + hint);
    if (words.has("--black") == words.has("--white"))
        return admin_usage("list: give one of --black and --white");
    const list_target &list = words.has("--black") ? black_list : white_list;
    const std::vector<std::string> &w = words.operands;
    const std::string verb = w.empty() ? "" : w[0];
    if (words.has("--replace") && verb != "load")
        return admin_usage("list: --replace is an option of load");
    for (const char *option : {"--format", "--output"})
        if (words.has(option) && verb != "export")
            return admin_usage("list: " + std::string(option) + " is an option of export");
    if (verb == "show" && w.size() == 1)
        return list_show(request, list);
    if (verb == "add" && (w.size() == 2 || w.size() == 3))
        return list_add(request, list, w[1], w.size() == 3 ? w[2].c_str() : nullptr);
    if (verb == "remove" && w.size() == 2)
        return list_remove(request, list, w[1]);
    if (verb == "load" && w.size() == 2)
        return list_load(request, list, w[1], words.has("--replace"));
    if (verb == "export" && w.size() == 1)
        return list_export(request, list, words.value("--format", "plain"),
                           words.has("--output") ? std::optional(words.value("--output", "")) : std::nullopt);
    return admin_usage(verb.empty() ? "list: no subcommand given"
                                    : "list: " + verb + " takes other arguments, or is no subcommand");
}
