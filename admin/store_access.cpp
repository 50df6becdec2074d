// What the admin commands share: error and usage lines, JSON strings, and the
// store's files opened as the launcher opens them (an existing file, the
// store's busy timeout), so a command never creates a file in a wrong
// directory and waits for a writer as `tolvane` does.
#include "admin/admin.h"

#include "kit/kit.h"

#include <cstdio>
#include <sys/stat.h>

namespace {

// Goes to stdout for --help and to stderr, after the hint line, for a usage error. It is kept
// apart from the command table in main.cpp, so a new command needs an entry in both.
const char usage_text[] =
    "usage: tolvane-admin [-d DIR] [--json] COMMAND ...\n"
    "  check [--verbose] FILE\n"
    "  explain ADDRESS\n"
    "  list show|add ENTRY [REASON]|remove ENTRY|load [--replace] FILE|export [--format plain|rbldnsd] "
    "[--output PATH] --black|--white\n"
    "  config show|get KEY|set KEY VALUE|unset KEY\n"
    "  doctor [--connect] [--strict]\n"
    "  quarantine list\n";

// Length of the valid UTF-8 sequence at text[0 .. size), or 0.
size_t utf8_length(const unsigned char *text, size_t size)
{
    // Reads the first byte unchecked, so size must be at least 1; json_string calls this only
    // while bytes remain.
    const unsigned char c = text[0];
    size_t length = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // The size test comes before the loop below, which would otherwise read past the end of a
    // sequence cut short. Lead bytes 0xC0 and 0xC1 could only begin overlong forms of ASCII, and
    // those above 0xF4 only code points past U+10FFFF.
    if (length == 0 || length > size || (length == 2 && c < 0xC2) || (length == 4 && c > 0xF4))
        return 0;
    for (size_t i = 1; i < length; i++)
        if ((text[i] & 0xC0) != 0x80)
            return 0;
    // Overlong three- and four-byte forms, surrogates and code points past U+10FFFF.
    if ((length == 3 && c == 0xE0 && text[1] < 0xA0) || (length == 3 && c == 0xED && text[1] >= 0xA0) ||
        (length == 4 && c == 0xF0 && text[1] < 0x90) || (length == 4 && c == 0xF4 && text[1] >= 0x90))
        return 0;
    return length;
}

} // namespace

bool command_words::has(const char *name) const
{
    for (const auto &[option, v] : options)
        if (option == name)
            return true;
    return false;
}

std::string command_words::value(const char *name, const char *fallback) const
{
    std::string result = fallback;
    // No early return, so the last of repeated options wins: "--output a --output b" gives "b".
    for (const auto &[option, v] : options)
        if (option == name)
            result = v;
    return result;
}

// Sorts a command's words into options and operands in one pass, appending to `out` without
// clearing it. On false, `hint` says why and `out` still holds the words read before the bad one.
bool split_words(const std::vector<std::string> &words, std::initializer_list<const char *> flags,
                 std::initializer_list<const char *> valued, command_words &out, std::string &hint)
{
    for (size_t i = 0; i < words.size(); i++) {
        const std::string &word = words[i];
        if (word == "--") {
            // main.cpp passes the "--" on with the words after it, so it is dropped here and the
            // rest become operands even when they start with '-'.
            out.operands.insert(out.operands.end(), words.begin() + static_cast<long>(i) + 1, words.end());
            return true;
        }
        // An empty word and a lone "-" count as operands, not options.
        if (word.size() < 2 || word[0] != '-') {
            out.operands.push_back(word);
            continue;
        }
        const size_t equals = word.find('=');
        // Only the first '=' splits, so "--output=a=b" is the option "--output" with the value
        // "a=b"; with no '=' the name is the whole word.
        const std::string name = word.substr(0, equals);
        bool known = false;
        // A flag takes no value: "--replace=1" does not match here and ends as an unknown option.
        for (const char *flag : flags)
            if (equals == std::string::npos && name == flag) {
                out.options.emplace_back(name, "");
                known = true;
            }
        for (const char *option : valued) {
            if (name != option)
                continue;
            known = true;
            if (equals != std::string::npos) {
                out.options.emplace_back(name, word.substr(equals + 1));
            } else if (i + 1 < words.size()) {
                // Takes the next word as the value whatever it starts with, and steps past it so
                // that it is not read again as an option or operand.
                out.options.emplace_back(name, words[++i]);
            } else {
                hint = "option " + name + " needs a value";
                return false;
            }
        }
        if (!known) {
            hint = "unknown option " + word;
            return false;
        }
    }
    return true;
}

void admin_error(const std::string &text)
{
    fprintf(stderr, "tolvane-admin: %s\n", text.c_str());
}

void admin_print_usage(FILE *out)
{
    fputs(usage_text, out);
}

int admin_usage(const std::string &hint)
{
    admin_error(hint);
    admin_print_usage(stderr);
    return ADMIN_USAGE;
}

// Returns the text with its quotes, ready to place in JSON. Valid UTF-8 is copied as it stands; a
// byte that belongs to no valid sequence is written as an escape, so the result is valid UTF-8 for
// arbitrary input.
std::string json_string(std::string_view text)
{
    std::string out = "\"";
    const auto *bytes = reinterpret_cast<const unsigned char *>(text.data());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = bytes[i];
        char escape[8];
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F) {
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (size_t length = utf8_length(bytes + i, text.size() - i)) {
            out.append(text.data() + i, length);
            // The whole sequence is consumed here, so the continue must skip the single-byte step
            // at the loop's end.
            i += length;
            continue;
        } else {
            snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        }
        i++;
    }
    out += '"';
    return out;
}

// Returns an empty handle on failure, with the path and reason in `error`; on success `error` is
// left untouched.
database_handle admin_open(const std::string &directory, const char *name, bool writable, std::string &error)
{
    const std::string path = database_path(directory.c_str(), name);
    std::string reason;
    database_handle db =
        open_file(path, writable ? open_mode::read_existing : open_mode::read_only, busy_timeout_ms, &reason);
    if (!db)
        error = path + ": " + reason;
    return db;
}

bool admin_file_exists(const std::string &directory, const char *name, std::string &error)
{
    const std::string path = database_path(directory.c_str(), name);
    struct stat st;
    // stat follows symbolic links, so a link to a regular file passes while a directory of that
    // name does not.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return true;
    error = path + ": no such database file";
    return false;
}

std::optional<int> admin_search_type(const std::string &directory, std::string &error)
{
    database_handle db = admin_open(directory, "system", false, error);
    if (!db)
        return std::nullopt;
    // Stays null when the config has no such row, which tells a missing setting (read as "0"
    // below) from one stored as NULL (read as empty text).
    const char *value = nullptr;
    std::string text;
    bool read = each_row_read(db.get(), "select value from config where key = 'pattern'", {}, [&](sqlite3_stmt *row) {
        const auto *v = reinterpret_cast<const char *>(sqlite3_column_text(row, 0));
        // Copied because SQLite's column text lasts only until the statement steps or is
        // finalized, while the value is used after the read has ended.
        text = v ? v : "";
        value = text.c_str();
    });
    if (!read) {
        error = database_path(directory.c_str(), "system") + ": " + sqlite3_errmsg(db.get());
        return std::nullopt;
    }
    return decimal_int(value ? value : "0");
}
