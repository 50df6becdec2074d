// The utility kit: path helpers, strcrop, the message file, message
// formatting, symbol tables and tracked memory.
#include "kit/kit.h"
#include "kit/statuses.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;

// A fresh temporary directory, removed with its contents afterwards.
class temp_dir {
public:
    temp_dir()
    {
        std::string pattern = (fs::temp_directory_path() / "kit-test-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters, so it needs the string's own
        // writable buffer, not a literal.
        path_ = mkdtemp(pattern.data());
    }
    ~temp_dir() { fs::remove_all(path_); }
    std::string file(const std::string &name, const std::string &content) const
    {
        std::string path = path_ + "/" + name;
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out. Binary mode keeps carriage returns and byte 26
        // as the tests wrote them.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

TEST(file_directory, splits_at_the_last_slash)
{
    // Just the last slash is cut off, so "a//b" keeps its first one and gives "a/". A name without
    // a slash gives ".", and a slash at the very start stays as the root.
    struct { const char *path; const char *dir; } cases[] = {
        {"/opt/tolvane/bin/tolvane", "/opt/tolvane/bin"},
        {"bin/tolvane", "bin"},
        {"tolvane", "."},
        {"/tolvane", "/"},
        {"", "."},
        {"a//b", "a/"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(file_directory(c.path), c.dir);
    }
}

TEST(file_directory, takes_names_far_beyond_1024_bytes)
{
    // The 5000 characters must come back whole: a result cut to a fixed buffer would differ from
    // dir.
    std::string dir(5000, 'd');
    std::string path = dir + "/tolvane";
    EXPECT_EQ(file_directory(path.c_str()), dir);
}

TEST(is_directory, ignores_trailing_slashes)
{
    temp_dir tmp;
    std::string file = tmp.file("plain", "x");
    EXPECT_TRUE(is_directory(tmp.path().c_str()));
    EXPECT_TRUE(is_directory((tmp.path() + "/").c_str()));
    EXPECT_TRUE(is_directory((tmp.path() + "///").c_str()));
    EXPECT_TRUE(is_directory("/"));
    EXPECT_FALSE(is_directory(file.c_str()));
    // Dropping the slash must not turn a plain file into a directory.
    EXPECT_FALSE(is_directory((file + "/").c_str()));
    EXPECT_FALSE(is_directory((tmp.path() + "/missing").c_str()));
    EXPECT_FALSE(is_directory(""));
    EXPECT_FALSE(is_directory(nullptr));
}

TEST(strcrop, removes_trailing_white_space_only)
{
    struct { const char *in; const char *out; } cases[] = {
        {"10.0.0.7 \n", "10.0.0.7"},
        {" 10.0.0.7", " 10.0.0.7"},
        {"a\t\r\v\f ", "a"},
        {"   ", ""},
        {"", ""},
        {"a b", "a b"},
        {"\xa0", "\xa0"},  // not white space in the C locale
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // The crop happens in place, so each literal is first copied into writable memory. The
        // result must be the same pointer that went in, and c_str() then shows the text up to its
        // new end.
        std::string text = c.in;
        EXPECT_EQ(strcrop(text.data()), text.data());
        EXPECT_STREQ(text.c_str(), c.out);
    }
    EXPECT_EQ(strcrop(nullptr), nullptr);
}

// One fixture file exercising every line rule of the message file.
const char message_fixture[] =
    "Comment lines do not begin with a digit.\n"
    "0010 Directory %s is missing\r\n"
    "0011\tTab\tafter\n"
    "0012 Ends at the substitute byte\x1a"
    "0013 Right after it\n"
    "0014 Failing: $\n"
    "0016 No newline at the end";

// The open message file is state shared by the whole process, so each test opens its own copy and
// closes it again. TearDown runs before tmp_ is destroyed, so the file is closed before its
// directory goes.
class message_file_test : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(open_message_file(tmp_.file("tolvane.msg", message_fixture).c_str()), 0); }
    void TearDown() override { close_message_file(); }
    temp_dir tmp_;
};

TEST_F(message_file_test, reads_each_line_rule)
{
    errno = ENOENT;
    struct { int id; std::string text; } cases[] = {
        {10, "Directory %s is missing"},             // carriage return dropped
        // The tab after the id runs to column 8, so the text (from the sixth
        // character) starts with three blanks; the next tab runs to column 16.
        {11, "   Tab     after"},
        {12, "Ends at the substitute byte"},         // byte 26 ends the line
        {13, "Right after it"},
        {14, std::string("Failing: : ") + strerror(ENOENT)},
        {16, "No newline at the end"},
        {15, "** Message 15 not found **"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        // The "$" in message 14 becomes a colon, a blank and the text of the current errno, so
        // errno is set right before the lookup, where neither the trace nor an earlier lookup can
        // have changed it.
        errno = ENOENT;
        EXPECT_EQ(message_text(c.id), c.text);
    }
}

TEST_F(message_file_test, rewinds_only_when_the_id_is_not_above_the_last_found)
{
    // The first lookup passes 10 and 12 on its way to 13. Asking for 10 next can succeed only from
    // the start of the file again.
    EXPECT_STREQ(message_text(13), "Right after it");
    EXPECT_STREQ(message_text(10), "Directory %s is missing");  // rewinds
    EXPECT_STREQ(message_text(15), "** Message 15 not found **");
    // A miss leaves the reader after the last message found, not at the end.
    EXPECT_STREQ(message_text(16), "No newline at the end");
    // An id equal to the last one found also rewinds; reading on from there would meet the end of
    // the file.
    EXPECT_STREQ(message_text(16), "No newline at the end");
}

TEST(message_file, ids_out_of_order_are_found_only_reading_forward)
{
    temp_dir tmp;
    ASSERT_EQ(open_message_file(tmp.file("m", "0020 twenty\n0010 ten\n0030 thirty\n").c_str()), 0);
    EXPECT_STREQ(message_text(20), "twenty");
    EXPECT_STREQ(message_text(10), "ten");       // not above 20: rewinds
    EXPECT_STREQ(message_text(20), "** Message 20 not found **");  // reads on from "ten"
    // The last message found is still 10, and 30 is above it, so the search goes on after "ten"
    // without a rewind.
    EXPECT_STREQ(message_text(30), "thirty");
    close_message_file();
}

TEST(message_file, long_lines_continue_as_the_next_line)
{
    temp_dir tmp;
    // The id and its blank take 5 bytes and the x run 1019, together 1024, where the reader cuts a
    // line. What follows is then read as a line of its own, with its own id 2, although no newline
    // stands between them.
    std::string text = "0001 " + std::string(1019, 'x') + "0002 continued\n";
    ASSERT_EQ(open_message_file(tmp.file("m", text).c_str()), 0);
    EXPECT_EQ(std::string(message_text(1)), std::string(1019, 'x'));
    EXPECT_STREQ(message_text(2), "continued");
    close_message_file();
}

TEST(message_file, binary_content_and_huge_lines_are_harmless)
{
    temp_dir tmp;
    std::string text(200000, '\0');
    // 7919 is odd, so any 256 neighbouring positions hold each byte value once, zero bytes,
    // newlines and byte 26 among them.
    for (size_t i = 0; i < text.size(); i++)
        text[i] = static_cast<char>((i * 7919) % 256);
    // The leading newline makes sure that the id starts a line, whatever the bytes before it were.
    text += "\n0042 %n%s%d%999999999s\n";
    ASSERT_EQ(open_message_file(tmp.file("m", text).c_str()), 0);
    // Conversions other than %s, and %s beyond the arguments, stay as written.
    EXPECT_EQ(format_message(message_text(42), {"arg"}), "%narg%d%999999999s");
    close_message_file();
}

TEST(message_file, the_installed_file_holds_every_message_id_with_its_arguments)
{
    // The test needs this environment variable to find the source tree, and fails rather than
    // skips without it.
    const char *source = getenv("TOLVANE_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(open_message_file((std::string(source) + "/etc/tolvane.msg").c_str()), 0);
    struct {
        message_id id;
        int arguments;
    } ids[] = {
        {MSG_NO_DATABASE_DIRECTORY, 1}, {MSG_CANT_OPEN_DATABASE, 1}, {MSG_CANT_REGISTER_EXIT, 1},
        {MSG_CANT_IMPORT_MODULE, 1},    {MSG_NO_NAMESPACE, 1},       {MSG_NO_FUNCTION, 2},
        {MSG_BAD_ARGUMENTS, 2},         {MSG_FUNCTION_FAILED, 2},
    };
    for (const auto &entry : ids) {
        SCOPED_TRACE(entry.id);
        std::string text = message_text(entry.id);
        // A failed lookup returns a text with "not found" in it, not null, so this search is what
        // detects a missing id. It also means that none of these messages may use those words
        // itself.
        EXPECT_EQ(text.find("not found"), std::string::npos) << text;
        int count = 0;
        // Only the plain two-character form is counted; a conversion with a width, such as "%5s",
        // would be missed and make the count too low.
        for (size_t at = text.find("%s"); at != std::string::npos; at = text.find("%s", at + 2))
            count++;
        EXPECT_EQ(count, entry.arguments) << text;
    }
}

TEST(message_file, missing_file_and_no_file)
{
    EXPECT_EQ(open_message_file("/nonexistent/tolvane.msg"), -1);
    // This text differs from the one for an unknown id: it names the closed file and ends in a
    // newline.
    EXPECT_STREQ(message_text(19), "** Message 19 not found - file not open **\n");
}

// Only a regular file is a message file: a FIFO would block the open until a
// writer came, and /dev/zero would make a lookup read for ever. Links are
// judged by what they lead to.
TEST(message_file, anything_but_a_regular_file_counts_as_missing)
{
    temp_dir tmp;
    const std::string regular = tmp.file("regular", "0010 ten\n");
    const std::string fifo = tmp.path() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // An empty link_name opens the target directly; otherwise a link of that name is made first.
    // The refused cases come before the regular ones, so their lookups run while no file is open.
    struct { std::string link_name; std::string target; int result; } cases[] = {
        {"", fifo, -1},
        {"", tmp.path(), -1},
        {"to-zero", "/dev/zero", -1},
        {"to-fifo", fifo, -1},
        {"to-null", "/dev/null", -1},
        {"to-regular", regular, 0},
        {"", regular, 0},
    };
    for (const auto &c : cases) {
        std::string path = c.target;
        if (!c.link_name.empty()) {
            path = tmp.path() + "/" + c.link_name;
            fs::create_symlink(c.target, path);
        }
        SCOPED_TRACE(path);
        EXPECT_EQ(open_message_file(path.c_str()), c.result);
        if (c.result == 0) {
            EXPECT_STREQ(message_text(10), "ten");
        } else {
            EXPECT_STREQ(message_text(10), "** Message 10 not found - file not open **\n");
        }
    }
    // The last two cases both open a file with no close between them, so one close at the end has
    // to be enough.
    close_message_file();
}

TEST(format_message, fills_string_conversions_in_order)
{
    // Only string conversions take an argument: in "%d %x %s" the single "s" goes to the last one.
    // Width, left alignment and precision work as in printf, so "ab" under "%5s" gets three blanks
    // in front and "xyz" under "%.2s" loses its z. A null argument prints as "(null)".
    struct { const char *format; std::initializer_list<const char *> args; const char *out; } cases[] = {
        {"Function %s of module %s failed", {"start", "tolvane"}, "Function start of module tolvane failed"},
        {"100%% sure %s", {"x"}, "100% sure x"},
        {"[%5s|%-3s|%.2s]", {"ab", "c", "xyz"}, "[   ab|c  |xy]"},
        {"%s and %s", {"one"}, "one and %s"},
        {"%d %x %s", {"s"}, "%d %x s"},
        {"trailing %", {}, "trailing %"},
        {"%s", {nullptr}, "(null)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(format_message(c.format, c.args), c.out);
    }
}

TEST(decimal_int, reads_decimal_text_without_wrapping)
{
    // Values outside the range of int stop at its limits: 4294967297 would wrap to 1 in 32 bits
    // but gives 2147483647. Reading ends at the first character that is no digit, so "3x" is 3 and
    // "x3" is 0.
    struct { const char *text; int value; } cases[] = {
        {"25", 25}, {" -7", -7}, {"3x", 3}, {"x3", 0}, {"", 0}, {nullptr, 0},
        {"2147483647", 2147483647}, {"4294967296", 2147483647},
        {"4294967297", 2147483647}, {"-99999999999", -2147483647 - 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        EXPECT_EQ(decimal_int(c.text), c.value);
    }
}

TEST(symbol_table, newest_first_without_duplicate_check)
{
    symbol_table *table = symtab_create();
    ASSERT_NE(table, nullptr);
    symtab_add(table, "timeout", "60");
    symtab_add(table, "pattern", "3");
    symtab_add(table, "timeout", "30");
    // A null value is stored as an empty string, so looking it up gives "" and not the caller's
    // default.
    symtab_add(table, "empty", nullptr);
    EXPECT_STREQ(symtab_value(table, "timeout", "x"), "30");
    EXPECT_STREQ(symtab_value(table, "pattern", "0"), "3");
    EXPECT_STREQ(symtab_value(table, "PATTERN", "0"), "0");  // bytes compared exactly
    EXPECT_STREQ(symtab_value(table, "empty", "x"), "");
    EXPECT_STREQ(symtab_value(nullptr, "pattern", "0"), "0");
    std::string walk;
    for (const symbol *sym = table->first; sym; sym = sym->next)
        walk += std::string(sym->name) + "=" + sym->value + ";";
    // Each symbol goes to the front of the list. The older timeout stays there, hidden from
    // lookups by the newer one, and counts towards the size of 4.
    EXPECT_EQ(walk, "empty=;timeout=30;pattern=3;timeout=60;");
    EXPECT_EQ(table->size, 4u);
    symtab_delete(table);
    symtab_delete(nullptr);
}

TEST(tracked_memory, counts_outstanding_blocks)
{
    // Counts are compared with these starting values, since other code in the process may hold
    // blocks already.
    size_t blocks = mem_outstanding_blocks();
    size_t bytes = mem_outstanding_bytes();
    void *a = mem_alloc(100);
    char *b = mem_strdup("hello");
    ASSERT_NE(a, nullptr);
    ASSERT_STREQ(b, "hello");
    EXPECT_EQ(mem_outstanding_blocks(), blocks + 2);
    // 100 bytes plus 6 for "hello" with its terminating zero; the bytes that tracking itself needs
    // are not counted.
    EXPECT_EQ(mem_outstanding_bytes(), bytes + 106);
    EXPECT_EQ(mem_strdup(nullptr), nullptr);
    mem_free(a);
    mem_free(b);
    mem_free(nullptr);
    EXPECT_EQ(mem_outstanding_blocks(), blocks);
    EXPECT_EQ(mem_outstanding_bytes(), bytes);
    // The largest size_t leaves no room for a header: adding one would wrap round to a small size,
    // so the request has to be refused.
    EXPECT_EQ(mem_alloc(static_cast<size_t>(-1)), nullptr);
}

TEST(tracked_memory, freeing_a_foreign_block_stops_the_process_in_every_build)
{
    // Zeroed memory stands before the block where a header would be.
    alignas(16) static unsigned char area[256];
    // The pointer lies in the middle of the array, so looking for a header in front of it still
    // reads memory that belongs to the test. EXPECT_DEATH runs the call in a child process and
    // matches its error output, which must name the calling file and line.
    EXPECT_DEATH(mem_free(area + 128), "mem_free_ of a block not from mem_alloc_ \\(.*kit_test.cpp:[0-9]+\\)");
}

TEST(tracked_memory, blocks_are_aligned_for_any_type)
{
    // One byte is the smallest useful request, so the alignment cannot come from the size asked
    // for.
    void *p = mem_alloc(1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(std::max_align_t), 0u);
    mem_free(p);
}

} // namespace
