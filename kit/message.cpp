// The message file: operator-facing texts looked up by number, so that the
// texts can be changed without rebuilding the program. The file is read
// sequentially; a lookup continues from the last message found, which makes a
// run of ascending lookups one pass over the file.
#include "kit/kit.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t max_line_bytes = 1024;
constexpr int end_of_text_byte = 26;

FILE *message_file;
long found_offset;   // file offset just after the last message found
int found_id;        // id of the last message found; 0 before any
std::string text_buffer;

// Reads one line by the file's rules into `line`; false at the end of the file
// when nothing was read.
bool read_line(FILE *file, std::string &line)
{
    line.clear();
    int c = getc(file);
    if (c == EOF)
        return false;
    for (; c != EOF; c = getc(file)) {
        if (c == '\n' || c == end_of_text_byte)
            break;
        if (c == '\r')
            continue;
        if (c == '\t') {
            size_t stop = std::min((line.size() / 8 + 1) * 8, max_line_bytes);
            line.append(stop - line.size(), ' ');
        } else {
            line.push_back(static_cast<char>(c));
        }
        if (line.size() >= max_line_bytes)
            break;  // the rest continues as the next line
    }
    return true;
}

// Leading decimal number of a message line; saturates instead of overflowing.
long line_id(const std::string &line)
{
    long id = 0;
    for (char c : line) {
        if (!isdigit(static_cast<unsigned char>(c)))
            break;
        id = id > 100000000 ? id : id * 10 + (c - '0');
    }
    return id;
}

void set_not_found(const char *format, int id)
{
    char buffer[80];
    snprintf(buffer, sizeof buffer, format, id);
    text_buffer = buffer;
}

} // namespace

// Only a regular file is taken. A FIFO would block the open until some other
// process writes to it, and a device such as /dev/zero never ends a line, so
// a lookup would read for ever. The file is opened without blocking (a FIFO
// then opens at once) and judged by what was opened, not by a look at the
// path beforehand, which another process could change in between; blocking
// reads are restored for a regular file.
int open_message_file(const char *path)
{
    close_message_file();
    if (!path)
        return -1;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat info;
    int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || !(message_file = fdopen(fd, "rb"))) {
        close(fd);
        return -1;
    }
    return 0;
}

void close_message_file()
{
    if (message_file)
        fclose(message_file);
    message_file = nullptr;
    found_offset = 0;
    found_id = 0;
}

const char *message_text(int id)
{
    int saved_errno = errno;
    if (!message_file) {
        set_not_found("** Message %d not found - file not open **\n", id);
        return text_buffer.c_str();
    }
    if (id <= found_id) {
        found_offset = 0;
        found_id = 0;
    }
    if (fseek(message_file, found_offset, SEEK_SET) != 0) {
        set_not_found("** Message %d not found **", id);
        return text_buffer.c_str();
    }
    std::string line;
    while (read_line(message_file, line)) {
        if (line.empty() || !isdigit(static_cast<unsigned char>(line[0])))
            continue;
        if (line_id(line) != id)
            continue;
        found_id = id;
        found_offset = ftell(message_file);
        text_buffer = line.size() > 5 ? line.substr(5) : std::string();
        if (!text_buffer.empty() && text_buffer.back() == '$') {
            text_buffer.pop_back();
            text_buffer += ": ";
            text_buffer += strerror(saved_errno);
        }
        errno = saved_errno;
        return text_buffer.c_str();
    }
    // Not found: the next lookup goes on from the last message found, not from
    // the end of the file.
    set_not_found("** Message %d not found **", id);
    errno = saved_errno;
    return text_buffer.c_str();
}

std::string format_message(const char *text, std::initializer_list<const char *> args)
{
    std::string out;
    if (!text)
        return out;
    auto next_arg = args.begin();
    for (const char *p = text; *p;) {
        if (*p != '%') {
            out.push_back(*p++);
            continue;
        }
        if (p[1] == '%') {
            out.push_back('%');
            p += 2;
            continue;
        }
        // %[flags][width][.precision]s, each number at most 4 digits.
        const char *q = p + 1;
        while (*q && strchr("-+ #0", *q))
            q++;
        int digits = 0;
        while (isdigit(static_cast<unsigned char>(*q)) && digits < 5)
            q++, digits++;
        bool ok = digits <= 4;
        if (*q == '.') {
            q++;
            digits = 0;
            while (isdigit(static_cast<unsigned char>(*q)) && digits < 5)
                q++, digits++;
            ok = ok && digits <= 4;
        }
        if (ok && *q == 's' && next_arg != args.end()) {
            std::string conversion(p, q + 1);
            const char *arg = *next_arg++;
            if (!arg)
                arg = "(null)";
            int need = snprintf(nullptr, 0, conversion.c_str(), arg);
            if (need > 0) {
                std::string piece(static_cast<size_t>(need) + 1, '\0');
                snprintf(piece.data(), piece.size(), conversion.c_str(), arg);
                piece.resize(static_cast<size_t>(need));
                out += piece;
            }
            p = q + 1;
            continue;
        }
        out.push_back(*p++);  // not a conversion we fill: copied as written
    }
    return out;
}

std::string print_message(int id, std::initializer_list<const char *> args)
{
    std::string text = format_message(message_text(id), args);
    fputs(text.c_str(), stderr);
    fputc('\n', stderr);
    fflush(stderr);
    return text;
}
