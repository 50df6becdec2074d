// The utility kit: the small services the launcher and the native modules take
// for granted (path helpers, the message file, symbol tables, tracked memory,
// strcrop). Plain functions over plain structures; nothing here throws.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

// ---- Paths (kit/path.cpp) -------------------------------------------------

// Directory part of a file name: the text before the last '/', "." when there
// is no slash, "/" when the only slash leads. Any length is accepted. The
// result lives in a static buffer that is valid until the next call.
const char *file_directory(const char *path);

// True only for an existing directory (symbolic links followed). Trailing
// slashes are ignored, so "dir/" and "dir" answer alike.
bool is_directory(const char *path);

// ---- Text (kit/text.cpp) --------------------------------------------------

// Removes every trailing character for which isspace() holds, in place, and
// returns the same pointer. A null pointer is returned unchanged.
char *strcrop(char *text);

// The leading decimal number of `text` (C library conversion: leading white
// space and a sign allowed, 0 when there is none), held to the range of int
// instead of wrapping round: a huge stored number must not read as a small
// one. A null text gives 0.
int decimal_int(const char *text);

// ---- Message file (kit/message.cpp) ---------------------------------------
//
// A message file is read line by line: a line ends at a newline, at the end of
// the file or at the byte 26; carriage returns are dropped; a tab advances to
// the next multiple of 8 columns; a line longer than 1024 bytes continues as the
// next line. A line that begins with a digit is a message: its leading number
// is the id and its text starts at the sixth character ("0010 text"). A text
// ending in '$' has it replaced by ": " and the error text of the current errno.
// Lookups read on from the last message found and rewind first when the id
// asked for is not above it, so ids must stand in ascending order.

// Opens the message file, closing any file opened before. 0 on success, -1
// when the file cannot be opened for reading.
int open_message_file(const char *path);
void close_message_file();

// Text of message `id`, unformatted, in a buffer that the next lookup
// overwrites. Missing ids give "** Message %d not found **", and with no file
// open "** Message %d not found - file not open **\n" (the id formatted in).
const char *message_text(int id);

// Formats a message text with string arguments. Only "%s" conversions (with
// optional flags, width and precision) take arguments, in order; "%%" is a
// percent sign; any other conversion, and a "%s" beyond the arguments given,
// is copied as written. The message file cannot make this read a missing
// argument or write through one.
std::string format_message(const char *text, std::initializer_list<const char *> args);

// Looks up `id`, formats it with `args`, writes it to standard error followed
// by a newline, flushes, and returns the formatted text (for a log copy).
std::string print_message(int id, std::initializer_list<const char *> args = {});

// ---- Symbol tables (kit/symtab.cpp) ---------------------------------------

struct symbol {
    symbol *next;   // next older symbol
    char *name;     // owned copy
    char *value;    // owned copy
};

struct symbol_table {
    symbol *first;  // newest symbol first
    size_t size;    // number of symbols
};

// A new empty table, or null when memory is exhausted.
symbol_table *symtab_create();
// Frees the table, its symbols and their copies. A null table is ignored.
void symtab_delete(symbol_table *table);
// Adds a symbol in front of the list; name and value are copied (a null value
// is stored as the empty string). No duplicate check. Null on exhaustion.
symbol *symtab_add(symbol_table *table, const char *name, const char *value);
// Value of the newest symbol named exactly `name` (byte comparison), else
// `fallback`.
const char *symtab_value(const symbol_table *table, const char *name, const char *fallback);

// ---- Tracked memory (kit/memory.cpp) --------------------------------------
//
// Every block carries the source file and line of its allocation, so a test
// or the launcher can tell which blocks are still outstanding.

void *mem_alloc_(void *pool, size_t size, const char *file, int line);
char *mem_strdup_(void *pool, const char *text, const char *file, int line);
void mem_free_(void *block, const char *file, int line);

#define mem_alloc(size) mem_alloc_(nullptr, (size), __FILE__, __LINE__)
#define mem_strdup(text) mem_strdup_(nullptr, (text), __FILE__, __LINE__)
#define mem_free(block) mem_free_((block), __FILE__, __LINE__)

// Number of tracked blocks not yet freed, and their total size.
size_t mem_outstanding_blocks();
size_t mem_outstanding_bytes();
// Writes one line per outstanding block ("file:line size") to standard error;
// returns the number of blocks.
size_t mem_report_outstanding();

// ---- System log (kit/log.cpp) ---------------------------------------------

// Where system-log lines go: null (the default) sends them to syslog(); tests
// set a function of their own to see the lines.
using system_log_fn = void (*)(int priority, const char *text);
extern system_log_fn system_log_hook;

// Formats a line (printf rules; the format is always the program's own, never
// outside text) and writes it to the system log at `priority`.
void system_log(int priority, const char *format, ...) __attribute__((format(printf, 2, 3)));
