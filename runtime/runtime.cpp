// The text search in both of its variants: the launcher's runtime_search and
// the script module's search. They share one core (argument check, working
// copy, the glob and both regular-expression kinds, the log line, allocation
// discipline) and differ only in the pattern kind's translate-and-release step
// and in owning separate static state. Every block a call allocates is held by
// an owner that frees it on every return path. The UTF-8 decoding of the wide
// kind is in utf8.cpp, the guard that keeps TRE from expressions it cannot
// compile safely in tre_guard.cpp. Tested by tests/runtime_test.cpp.
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

#include "engine/pattern.h"
#include "kit/kit.h"

// TRE's own interface only: glibc's <regex.h> declares the same type names
// with another layout, so the two must never meet in this unit.
#include <tre/tre.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <memory>
#include <syslog.h>
#include <wchar.h>

namespace {

using runtime::decode_utf8;
using runtime::tracked_ptr;
using runtime::tre_can_compile;

// Both regular-expression kinds compile with these flags and no others.
constexpr int regex_flags = REG_EXTENDED | REG_ICASE | REG_NEWLINE | REG_NOSUB;
static_assert(regex_flags == 15, "the expression kinds compile with flags 15");
static_assert(FNM_CASEFOLD == 16, "the glob kind folds case with flag 16 alone");
static_assert(sizeof(wchar_t) == 4, "wide expressions are 32-bit characters");

constexpr size_t match_records = 32;

// One variant's static state. Nothing in it has meaning between calls: the
// expression is compiled and freed within one call, and the match records are
// handed to the executor and never read (sub-match reporting is off).
struct search_slot {
    regex_t preg;                       // compiled expression of the current call
    regmatch_t pmatch[match_records];   // the executor's match records
};

search_slot runtime_slot;  // runtime_search
search_slot module_slot;   // search

// Owner of a translated pattern from patran_new, which allocates with malloc.
struct malloc_release {
    void operator()(unsigned char *block) const { free(block); }
};

// Frees a successfully compiled expression when the call leaves its scope.
class compiled_expression {
public:
    explicit compiled_expression(regex_t &preg) : preg_(preg) {}
    compiled_expression(const compiled_expression &) = delete;
    compiled_expression &operator=(const compiled_expression &) = delete;
    ~compiled_expression() { tre_regfree(&preg_); }

private:
    regex_t &preg_;
};

// The engine takes lengths as int; a text longer than INT_MAX bytes is seen
// up to INT_MAX bytes rather than with a wrapped, negative length.
int engine_length(size_t length)
{
    return length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

int log_compile_failure(const char *pattern)
{
    system_log(LOG_ERR, "Can't compile regular expression '%s'", pattern);
    return 1;
}

// SEARCH_REGEX: compiled afresh, run unanchored on the subject as passed in.
int regex_search(search_slot &slot, const char *pattern, const char *subject)
{
    if (!tre_can_compile(pattern) || tre_regcomp(&slot.preg, pattern, regex_flags) != REG_OK)
        return log_compile_failure(pattern);
    compiled_expression compiled(slot.preg);
    return tre_regexec(&slot.preg, subject, match_records, slot.pmatch, 0) == REG_OK ? 0 : 1;
}

// SEARCH_WREGEX: both texts decoded to wide characters first. Memory for the
// decoding that cannot be had gives 1 without a log line: the expression
// itself was never tried.
int wide_regex_search(search_slot &slot, const char *pattern, const char *subject)
{
    if (!tre_can_compile(pattern))
        return log_compile_failure(pattern);
    tracked_ptr<wchar_t> wide_pattern = decode_utf8(pattern);
    if (!wide_pattern)
        return 1;
    tracked_ptr<wchar_t> wide_subject = decode_utf8(subject);
    if (!wide_subject)
        return 1;
    if (tre_regwcomp(&slot.preg, wide_pattern.get(), regex_flags) != REG_OK)
        return log_compile_failure(pattern);
    compiled_expression compiled(slot.preg);
    return tre_regwexec(&slot.preg, wide_subject.get(), match_records, slot.pmatch, 0) == REG_OK ? 0 : 1;
}

// The one step the variants do differently: translate the pattern in the
// pattern language, match it anchored at the subject's start, release what
// the translation took. 0 for a match, 1 otherwise.
using pattern_kind_fn = int (*)(const char *pattern, const char *subject);

// Launcher variant: a whole-pattern translation into a new block, then the
// engine's extra stack segments and the block are released.
int runtime_pattern_kind(const char *pattern, const char *subject)
{
    std::unique_ptr<unsigned char, malloc_release> code(patran_new(pattern));
    if (!code)
        return 1;
    int sptr = 0;
    int found = match(engine_length(strlen(subject)), subject, &sptr, code.get());
    match_release();
    return found == 1 ? 0 : 1;
}

// Module variant: the translation goes into a tracked buffer of four bytes
// per subject byte (capped at INT_MAX, the most the translator can be told),
// so a pattern whose translation needs more gives 1; an empty subject leaves
// no room at all. The engine's stacks are left as they are.
int module_pattern_kind(const char *pattern, const char *subject)
{
    size_t subject_length = strlen(subject);
    int psiz = subject_length > static_cast<size_t>(INT_MAX / 4) ? INT_MAX : static_cast<int>(subject_length * 4);
    tracked_ptr<unsigned char> smatch(static_cast<unsigned char *>(mem_alloc(static_cast<size_t>(psiz))));
    if (!smatch)
        return 1;
    int sptr = 0;
    if (patran(engine_length(strlen(pattern)), pattern, &sptr, smatch.get(), &psiz) != 1)
        return 1;
    sptr = 0;
    return match(engine_length(subject_length), subject, &sptr, smatch.get()) == 1 ? 0 : 1;
}

// The shared core. The working copy of the subject, with its trailing white
// space removed, is made for every kind but only the glob kind reads it; the
// others see the subject exactly as passed in.
//
// When the working copy cannot be allocated the answer is 1 for every code,
// the ones outside 0 to 3 included: a search that could not be carried out is
// never reported as a match, so an address verification under memory
// exhaustion counts the row as not matching instead of listing the address.
int search_with(search_slot &slot, pattern_kind_fn pattern_kind, int type, const char *pattern,
                const char *subject)
{
    if (!pattern || !subject)
        return 1;
    tracked_ptr<char> bcp(mem_strdup(subject));
    if (!bcp)
        return 1;
    strcrop(bcp.get());

    switch (type) {
    case SEARCH_GLOB:
        return fnmatch(pattern, bcp.get(), FNM_CASEFOLD) == 0 ? 0 : 1;
    case SEARCH_REGEX:
        return regex_search(slot, pattern, subject);
    case SEARCH_WREGEX:
        return wide_regex_search(slot, pattern, subject);
    case SEARCH_PATTERN:
        return pattern_kind(pattern, subject);
    default:
        return 0;  // no kind to match with: a code outside 0 to 3 answers 0
    }
}

} // namespace

int runtime_search(int type, const char *pattern, const char *subject)
{
    return search_with(runtime_slot, runtime_pattern_kind, type, pattern, subject);
}

int search(int p_type, const char *pattern, int /*_bsize*/, const char *buffer, int /*_size*/)
{
    return search_with(module_slot, module_pattern_kind, p_type, pattern, buffer);
}
