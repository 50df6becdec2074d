// The text search in both of its variants: the launcher's runtime_search and
// the script module's search. They share one core (argument check, working
// copy, the glob kind, compiling and running expressions, the step-budgeted
// match, the log lines) and differ in how they obtain and release compiled
// forms: the launcher's compiles afresh and frees everything within the call,
// the module's keeps compiled searches in a bounded cache (search_cache.h)
// and trims the engine's stacks to a reserve. Every tracked block a call
// allocates is held by an owner that frees it on every return path. The UTF-8
// decoding of the wide kind is in utf8.cpp, the guard that keeps TRE from
// expressions it cannot compile safely in tre_guard.cpp. Tested by
// tests/runtime_test.cpp.
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

#include "engine/match_internal.h"
#include "engine/pattern.h"
#include "engine/stacks.h"
#include "kit/kit.h"
#include "runtime/search_cache.h"

// TRE's own interface only: glibc's <regex.h> declares the same type names
// with another layout, so the two must never meet in this unit.
#include <tre/tre.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fnmatch.h>
#include <memory>
#include <new>
#include <string_view>
#include <syslog.h>
#include <vector>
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
// launcher variant compiles into preg and frees it within one call (the
// module variant keeps its expressions in its cache instead), and the match
// records are handed to the executor and never read (sub-match reporting is
// off).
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

// Compiles an expression kind's pattern into `preg`: as bytes, or decoded to
// wide characters. False when it does not compile (logged when `log` is set)
// or when memory for the decoding cannot be had (not logged: the expression
// was never tried).
bool compile_expression(regex_t &preg, const char *pattern, bool wide, bool log = true)
{
    if (!tre_can_compile(pattern)) {
        if (log)
            log_compile_failure(pattern);
        return false;
    }
    int rc;
    if (wide) {
        tracked_ptr<wchar_t> wide_pattern = decode_utf8(pattern);
        if (!wide_pattern)
            return false;
        rc = tre_regwcomp(&preg, wide_pattern.get(), regex_flags);
    } else {
        rc = tre_regcomp(&preg, pattern, regex_flags);
    }
    if (rc != REG_OK) {
        if (log)
            log_compile_failure(pattern);
        return false;
    }
    return true;
}

// Runs a compiled expression unanchored on the subject as passed in (decoded
// for the wide kind). 0 for a match, 1 otherwise.
int execute_expression(const regex_t &preg, regmatch_t *pmatch, const char *subject, bool wide)
{
    if (!wide)
        return tre_regexec(&preg, subject, match_records, pmatch, 0) == REG_OK ? 0 : 1;
    tracked_ptr<wchar_t> wide_subject = decode_utf8(subject);
    if (!wide_subject)
        return 1;
    return tre_regwexec(&preg, wide_subject.get(), match_records, pmatch, 0) == REG_OK ? 0 : 1;
}

// Runs a translated pattern anchored at the subject's start under the step
// budget. 0 for a match, 1 otherwise; a search that runs out of steps counts
// as no match and logs one line naming the pattern. The budget is cleared
// again, so match() stays unlimited for every other caller.
int budgeted_match(std::string_view pattern, const char *subject, size_t subject_length,
                   const unsigned char *code)
{
    engine::match_fuel = search_step_budget(pattern.size(), subject_length);
    int sptr = 0;
    int found = match(engine_length(subject_length), subject, &sptr, code);
    engine::match_fuel = 0;
    if (found == engine::match_out_of_fuel)
        system_log(LOG_ERR, "Pattern '%s' needs more steps than its budget", pattern.data());
    return found == 1 ? 0 : 1;
}

// What differs between the variants: how the expression kinds and the pattern
// kind obtain and release their compiled form. Each answers 0 for a match and
// 1 otherwise.
struct search_variant {
    int (*expression_kind)(int type, const char *pattern, const char *subject);
    int (*pattern_kind)(const char *pattern, const char *subject);
};

// Launcher variant: each expression is compiled into the variant's slot, run
// and freed within the call.
int runtime_expression_kind(int type, const char *pattern, const char *subject)
{
    const bool wide = type == SEARCH_WREGEX;
    if (!compile_expression(runtime_slot.preg, pattern, wide))
        return 1;
    compiled_expression compiled(runtime_slot.preg);
    return execute_expression(runtime_slot.preg, runtime_slot.pmatch, subject, wide);
}

// Launcher variant: a whole-pattern translation into a new block, then the
// engine's extra stack segments and the block are released.
int runtime_pattern_kind(const char *pattern, const char *subject)
{
    std::unique_ptr<unsigned char, malloc_release> code(patran_new(pattern));
    if (!code)
        return 1;
    int found = budgeted_match(pattern, subject, strlen(subject), code.get());
    match_release();
    return found;
}

// Module variant: compiled searches are kept in a cache of this many entries,
// for patterns of up to this many bytes. Scripts check subjects against a
// modest set of address, domain and header patterns; a longer pattern is
// compiled for each call, as an uncached search would.
constexpr size_t module_cache_entries = 256;
constexpr size_t module_cache_pattern_bytes = 8192;

// Spare stack segments the module variant keeps after a search, per stack:
// together 1 MiB, ready for the next search without an allocation.
constexpr size_t module_stack_reserve_bytes = 512 * 1024;

// A compiled expression kept by the module variant.
struct cached_expression final : compiled_search {
    using compiled_search::compiled_search;
    ~cached_expression() override
    {
        if (compiled)
            tre_regfree(&preg);
    }
    regex_t preg;
    bool compiled = false;  // preg holds an expression to free
};

// A translated pattern kept by the module variant: exactly its bytes.
struct cached_translation final : compiled_search {
    using compiled_search::compiled_search;
    std::vector<unsigned char> code;
};

search_cache &module_cache()
{
    static search_cache cache(module_cache_entries, module_cache_pattern_bytes);
    return cache;
}

// A new cache entry; null when memory is exhausted.
template <class Entry>
std::unique_ptr<Entry> new_entry(int type, std::string_view pattern) noexcept
{
    try {
        return std::make_unique<Entry>(type, pattern);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

// Hands an entry to the cache; one it does not take is freed when `entry`
// goes, which the caller arranges to be after its last use.
template <class Entry>
void remember(search_cache &cache, std::unique_ptr<Entry> &entry)
{
    std::unique_ptr<compiled_search> base(entry.release());
    if (!cache.insert(base))
        entry.reset(static_cast<Entry *>(base.release()));
}

// Module variant of the expression kinds: compiled once and kept. A pattern
// that does not compile is not kept, so it is tried and logged on every call;
// memory for an entry that cannot be had answers 1, as decoding does.
int module_expression_kind(int type, const char *pattern, const char *subject)
{
    const bool wide = type == SEARCH_WREGEX;
    search_cache &cache = module_cache();
    std::string_view key(pattern);
    if (compiled_search *hit = cache.find(type, key))
        return execute_expression(static_cast<cached_expression *>(hit)->preg, module_slot.pmatch, subject, wide);
    std::unique_ptr<cached_expression> entry = new_entry<cached_expression>(type, key);
    if (!entry || !compile_expression(entry->preg, pattern, wide))
        return 1;
    entry->compiled = true;
    cached_expression *compiled = entry.get();
    remember(cache, entry);
    return execute_expression(compiled->preg, module_slot.pmatch, subject, wide);
}

// Module variant of the pattern kind: the translation goes into a tracked
// buffer of four bytes per subject byte (capped at INT_MAX, the most the
// translator can be told), so a pattern whose translation needs more gives 1;
// an empty subject leaves no room at all. A translation is kept for later
// calls; a kept one is used only where it fits the buffer this subject allows,
// so the answers are those of a fresh translation. After the match, stack
// segments beyond a reserve are freed, so one huge search does not keep its
// stacks for the life of the process.
int module_pattern_kind(const char *pattern, const char *subject)
{
    size_t subject_length = strlen(subject);
    int psiz = subject_length > static_cast<size_t>(INT_MAX / 4) ? INT_MAX : static_cast<int>(subject_length * 4);
    search_cache &cache = module_cache();
    std::string_view key(pattern);
    const unsigned char *code;
    tracked_ptr<unsigned char> smatch;
    if (compiled_search *hit = cache.find(SEARCH_PATTERN, key)) {
        const std::vector<unsigned char> &kept = static_cast<cached_translation *>(hit)->code;
        if (kept.size() > static_cast<size_t>(psiz))
            return 1;
        code = kept.data();
    } else {
        smatch.reset(static_cast<unsigned char *>(mem_alloc(static_cast<size_t>(psiz))));
        if (!smatch)
            return 1;
        int sptr = 0;
        if (patran(engine_length(key.size()), pattern, &sptr, smatch.get(), &psiz) != 1)
            return 1;
        code = smatch.get();
        if (cache.keeps(key)) {
            std::unique_ptr<cached_translation> entry = new_entry<cached_translation>(SEARCH_PATTERN, key);
            try {
                if (entry)
                    entry->code.assign(code, code + psiz);
                remember(cache, entry);  // best effort: this call runs on smatch
            } catch (const std::bad_alloc &) {
            }
        }
    }
    int found = budgeted_match(key, subject, subject_length, code);
    (void)engine::stacks_release_beyond(module_stack_reserve_bytes);
    return found;
}

const search_variant runtime_variant = {runtime_expression_kind, runtime_pattern_kind};
const search_variant module_variant = {module_expression_kind, module_pattern_kind};

// The shared core. The working copy of the subject, with its trailing white
// space removed, is made for every kind but only the glob kind reads it; the
// others see the subject exactly as passed in.
//
// When the working copy cannot be allocated the answer is 1 for every code,
// the ones outside 0 to 3 included: a search that could not be carried out is
// never reported as a match, so an address verification under memory
// exhaustion counts the row as not matching instead of listing the address.
int search_with(const search_variant &variant, int type, const char *pattern, const char *subject)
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
    case SEARCH_WREGEX:
        return variant.expression_kind(type, pattern, subject);
    case SEARCH_PATTERN:
        return variant.pattern_kind(pattern, subject);
    default:
        return 0;  // no kind to match with: a code outside 0 to 3 answers 0
    }
}

} // namespace

// Why these figures: the matcher counts a step only where it backtracks,
// repeats or calls, so a pattern that does not backtrack much takes few. The
// patterns of the tests and benchmarks take 0 to 47 steps (an address check,
// an alternation of 50 domains, ARB and a word at the end of a 1 KB line),
// far below the 1,000,000 every search is allowed; one that walks back and
// forth over its subject once per pattern byte still stays below the 64
// allowed per pattern byte and subject byte. A pattern whose backtracking
// grows exponentially ("$(ANY | "a") "b"" on 18 characters takes 2.9 million
// steps, each further character doubles it) runs out. At about 30 ns a step
// a 24-character address gives up after some 30 ms; a 10 KB subject with a
// 15-byte pattern after about 0.3 s.
constexpr uint64_t budget_base_steps = 1000000;
constexpr uint64_t budget_steps_per_pair = 64;

uint64_t search_step_budget(size_t pattern_bytes, size_t subject_bytes)
{
    uint64_t pattern_span, subject_span, pairs, steps, budget;
    if (__builtin_add_overflow(uint64_t{pattern_bytes}, 1, &pattern_span) ||
        __builtin_add_overflow(uint64_t{subject_bytes}, 1, &subject_span) ||
        __builtin_mul_overflow(pattern_span, subject_span, &pairs) ||
        __builtin_mul_overflow(pairs, budget_steps_per_pair, &steps) ||
        __builtin_add_overflow(steps, budget_base_steps, &budget))
        return UINT64_MAX;
    return budget;
}

void search_cache_clear()
{
    module_cache().clear();
}

size_t search_cache_size()
{
    return module_cache().size();
}

size_t search_cache_capacity()
{
    return module_cache().capacity();
}

bool search_expression_compiles(int type, const char *pattern)
{
    if ((type != SEARCH_REGEX && type != SEARCH_WREGEX) || !pattern)
        return false;
    regex_t preg;
    if (!compile_expression(preg, pattern, type == SEARCH_WREGEX, false))
        return false;
    compiled_expression compiled(preg);
    return true;
}

int runtime_search(int type, const char *pattern, const char *subject)
{
    return search_with(runtime_variant, type, pattern, subject);
}

int search(int p_type, const char *pattern, int /*_bsize*/, const char *buffer, int /*_size*/)
{
    return search_with(module_variant, p_type, pattern, buffer);
}
