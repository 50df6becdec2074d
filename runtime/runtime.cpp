// The text search in both of its variants, the launcher's runtime_search and
// the script module's search, and the compiled form both are built on. A
// compiled_search holds one kind's compiled expression or translated pattern
// and runs it; the variants differ in how they obtain and release compiled
// forms: the launcher's compiles afresh and frees everything within the call,
// the module's keeps compiled searches in a bounded cache (search_cache.h)
// and trims the engine's stacks to a reserve. What they share: the argument
// check, the working copy, the glob kind, the flags and refusals of the
// expression kinds, the step-budgeted match and the log lines. Every tracked
// block a call allocates is held by an owner that frees it on every return
// path. The UTF-8 decoding of the wide kind is in utf8.cpp, the guard that
// keeps TRE from expressions it cannot compile safely in tre_guard.cpp, the
// reading of an expression's required runs in required_runs.cpp. Tested by
// tests/runtime_test.cpp.
#include "runtime/runtime.h"
#include "runtime/runtime_internal.h"

#include "engine/match_internal.h"
#include "engine/pattern.h"
#include "engine/stacks.h"
#include "engine/translate.h"
#include "kit/kit.h"
#include "runtime/search_cache.h"

// TRE's own interface only: glibc's <regex.h> declares the same type names
// with another layout, so the two must never meet in this unit.
#include <tre/tre.h>

#include <algorithm>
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

// Match records handed to the executor and never read: sub-match reporting
// is off (REG_NOSUB). They live on the caller's stack, so a compiled
// expression can run on several threads at once.
constexpr size_t match_records = 32;

// The engine takes lengths as int; a text longer than INT_MAX bytes is seen
// up to INT_MAX bytes rather than with a wrapped, negative length.
int engine_length(size_t length)
{
    return length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
}

void log_compile_failure(const char *pattern)
{
    system_log(LOG_ERR, "Can't compile regular expression '%s'", pattern);
}

enum class compile_outcome { compiled, invalid, back_reference, no_memory };

// Compiles an expression kind's pattern into `preg`: as bytes, or decoded to
// wide characters. Only `compiled` leaves an expression in preg to free. An
// expression with a back-reference compiles but is refused: TRE matches it by
// backtracking, in time that grows exponentially with the subject. Memory for
// the decoding that cannot be had is `no_memory`: the expression was never
// tried.
compile_outcome compile_expression(regex_t &preg, const char *pattern, bool wide)
{
    if (!tre_can_compile(pattern))
        return compile_outcome::invalid;
    int rc;
    if (wide) {
        tracked_ptr<wchar_t> wide_pattern = decode_utf8(pattern);
        if (!wide_pattern)
            return compile_outcome::no_memory;
        rc = tre_regwcomp(&preg, wide_pattern.get(), regex_flags);
    } else {
        rc = tre_regcomp(&preg, pattern, regex_flags);
    }
    if (rc != REG_OK)
        return compile_outcome::invalid;
    if (tre_have_backrefs(&preg)) {
        tre_regfree(&preg);
        return compile_outcome::back_reference;
    }
    return compile_outcome::compiled;
}

// Runs a translated pattern anchored at the subject's start under the step
// budget. True for a match; a search that runs out of steps counts as no
// match and logs one line naming the pattern. The budget is cleared again, so
// match() stays unlimited for every other caller on this thread.
bool budgeted_match(const char *pattern, size_t pattern_bytes, const search_subject &subject,
                    const unsigned char *code)
{
    engine::match_fuel = search_step_limit(pattern_bytes, subject.length());
    int sptr = 0;
    int found = match(engine_length(subject.length()), subject.text(), &sptr, code);
    engine::match_fuel = 0;
    if (found == engine::match_out_of_fuel)
        system_log(LOG_ERR, "Pattern '%s' needs more steps than its budget", pattern);
    return found == 1;
}

// The glob kind on the subject with its trailing white space removed (a
// working copy); no match when memory for the copy cannot be had.
bool glob_matches(const char *pattern, const char *subject)
{
    tracked_ptr<char> cropped(mem_strdup(subject));
    if (!cropped)
        return false;
    strcrop(cropped.get());
    return fnmatch(pattern, cropped.get(), FNM_CASEFOLD) == 0;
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

search_cache &module_cache()
{
    static search_cache cache(module_cache_entries, module_cache_pattern_bytes);
    return cache;
}

} // namespace

// A compiled expression of either expression kind, freed with its owner.
struct compiled_search::expression {
    regex_t preg;
    bool wide;
    bool compiled = false;  // preg holds an expression to free
    explicit expression(bool wide_) : wide(wide_) {}
    expression(const expression &) = delete;
    expression &operator=(const expression &) = delete;
    ~expression()
    {
        if (compiled)
            tre_regfree(&preg);
    }
};

// What only this file does with a compiled search: build one around a
// translation the module variant made itself, and run a translated pattern
// with the module's release of stack segments.
struct compiled_search_access {
    static std::unique_ptr<compiled_search> from_translation(std::string_view pattern, const unsigned char *code,
                                                             size_t size) noexcept
    {
        try {
            std::unique_ptr<compiled_search> form(new compiled_search(SEARCH_PATTERN, std::string(pattern)));
            form->code_.assign(code, code + size);
            return form;
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
    }
    static const std::vector<unsigned char> &code(const compiled_search &form) { return form.code_; }
};

compiled_search::compiled_search(int type, std::string pattern) : type_(type), pattern_(std::move(pattern)) {}

compiled_search::~compiled_search() = default;

std::unique_ptr<compiled_search> compiled_search::compile(int type, const char *pattern, bool log)
{
    if (!pattern)
        return nullptr;
    std::unique_ptr<compiled_search> form;
    try {
        form.reset(new compiled_search(type, pattern));
        if (type == SEARCH_REGEX || type == SEARCH_WREGEX)
            form->expression_ = std::make_unique<expression>(type == SEARCH_WREGEX);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    switch (type) {
    case SEARCH_REGEX:
    case SEARCH_WREGEX: {
        compile_outcome outcome = compile_expression(form->expression_->preg, pattern, type == SEARCH_WREGEX);
        if (outcome == compile_outcome::compiled) {
            form->expression_->compiled = true;
            return form;
        }
        if (log && outcome != compile_outcome::no_memory)
            log_compile_failure(pattern);
        return nullptr;
    }
    case SEARCH_PATTERN: {
        size_t size = 0;
        std::unique_ptr<unsigned char, decltype(&free)> code(engine::patran_new_sized(pattern, &size), free);
        if (!code)
            return nullptr;
        try {
            form->code_.assign(code.get(), code.get() + size);
        } catch (const std::bad_alloc &) {
            return nullptr;
        }
        return form;
    }
    default:
        return form;  // the glob and codes outside 0 to 3: nothing to compile
    }
}

bool compiled_search::matches(const char *subject) const
{
    if (!subject)
        return false;
    search_subject prepared(subject);
    return matches(prepared);
}

bool compiled_search::matches(const search_subject &subject) const
{
    switch (type_) {
    case SEARCH_GLOB:
        return glob_matches(pattern_.c_str(), subject.text());
    case SEARCH_REGEX:
    case SEARCH_WREGEX: {
        regmatch_t pmatch[match_records];
        if (!expression_->wide)
            return tre_regexec(&expression_->preg, subject.text(), match_records, pmatch, 0) == REG_OK;
        const wchar_t *wide = subject.wide();
        return wide && tre_regwexec(&expression_->preg, wide, match_records, pmatch, 0) == REG_OK;
    }
    case SEARCH_PATTERN: {
        bool found = budgeted_match(pattern_.c_str(), pattern_.size(), subject, code_.data());
        match_release();
        return found;
    }
    default:
        return true;  // no kind to match with: a code outside 0 to 3 matches
    }
}

std::vector<search_run> compiled_search::required_runs() const
{
    switch (type_) {
    case SEARCH_REGEX:
    case SEARCH_WREGEX:
        return runtime::expression_runs(pattern_.c_str());
    case SEARCH_PATTERN:
        return runtime::translation_runs(code_.data());
    default:
        return {};
    }
}

size_t compiled_search::memory_bytes() const
{
    return sizeof(*this) + pattern_.capacity() + code_.capacity() + (expression_ ? sizeof(expression) : 0);
}

search_subject::search_subject(const char *text) : text_(text), length_(strlen(text)) {}

search_subject::~search_subject()
{
    if (wide_)
        mem_free(wide_);
}

const wchar_t *search_subject::wide() const
{
    if (!decoded_) {
        wide_ = decode_utf8(text_).release();
        decoded_ = true;
    }
    return wide_;
}

namespace {

// What differs between the variants: how the expression kinds and the pattern
// kind obtain and release their compiled form. Each answers 0 for a match and
// 1 otherwise.
struct search_variant {
    int (*expression_kind)(int type, const char *pattern, const char *subject);
    int (*pattern_kind)(const char *pattern, const char *subject);
};

// Launcher variant: a compiled search made, run and dropped within the call.
int runtime_compiled_kind(int type, const char *pattern, const char *subject)
{
    std::unique_ptr<compiled_search> form = compiled_search::compile(type, pattern);
    return form && form->matches(subject) ? 0 : 1;
}

int runtime_pattern_kind(const char *pattern, const char *subject)
{
    return runtime_compiled_kind(SEARCH_PATTERN, pattern, subject);
}

// Hands a compiled search to the cache; one it does not take is freed when
// `form` goes, which the caller arranges to be after its last use.
const compiled_search *remember(search_cache &cache, std::unique_ptr<compiled_search> &form)
{
    const compiled_search *kept = form.get();
    (void)cache.insert(form);
    return kept;
}

// Module variant of the expression kinds: compiled once and kept. A pattern
// that does not compile is not kept, so it is tried and logged on every call;
// memory for an entry that cannot be had answers 1, as decoding does.
int module_expression_kind(int type, const char *pattern, const char *subject)
{
    search_cache &cache = module_cache();
    if (const compiled_search *hit = cache.find(type, pattern))
        return hit->matches(subject) ? 0 : 1;
    std::unique_ptr<compiled_search> form = compiled_search::compile(type, pattern);
    if (!form)
        return 1;
    const compiled_search *compiled = remember(cache, form);
    return compiled->matches(subject) ? 0 : 1;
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
    const search_subject prepared(subject);
    const size_t subject_length = prepared.length();
    int psiz = subject_length > static_cast<size_t>(INT_MAX / 4) ? INT_MAX : static_cast<int>(subject_length * 4);
    search_cache &cache = module_cache();
    std::string_view key(pattern);
    const unsigned char *code;
    tracked_ptr<unsigned char> smatch;
    std::unique_ptr<compiled_search> fresh;
    if (const compiled_search *hit = cache.find(SEARCH_PATTERN, key)) {
        const std::vector<unsigned char> &kept = compiled_search_access::code(*hit);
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
            fresh = compiled_search_access::from_translation(key, code, static_cast<size_t>(psiz));
            remember(cache, fresh);  // best effort: this call runs on smatch
        }
    }
    bool found = budgeted_match(pattern, key.size(), prepared, code);
    (void)engine::stacks_release_beyond(module_stack_reserve_bytes);
    return found ? 0 : 1;
}

const search_variant runtime_variant = {runtime_compiled_kind, runtime_pattern_kind};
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
// steps, each further character doubles it) runs out. At 17 to 20 ns a step
// a 24-character address gives up after some 20 ms; a 10 KB subject with a
// 15-byte pattern after about 0.2 s; from about 450,000 pattern and subject
// byte pairs on (a 1 MB subject with any pattern) search_step_cap decides.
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

uint64_t search_step_limit(size_t pattern_bytes, size_t subject_bytes)
{
    return std::min(search_step_budget(pattern_bytes, subject_bytes), search_step_cap);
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

expression_refusal search_expression_refusal(int type, const char *pattern)
{
    if ((type != SEARCH_REGEX && type != SEARCH_WREGEX) || !pattern)
        return expression_refusal::invalid;
    regex_t preg;
    switch (compile_expression(preg, pattern, type == SEARCH_WREGEX)) {
    case compile_outcome::compiled:
        tre_regfree(&preg);
        return expression_refusal::none;
    case compile_outcome::back_reference:
        return expression_refusal::back_reference;
    default:
        return expression_refusal::invalid;
    }
}

bool search_expression_compiles(int type, const char *pattern)
{
    return search_expression_refusal(type, pattern) == expression_refusal::none;
}

int runtime_search(int type, const char *pattern, const char *subject)
{
    return search_with(runtime_variant, type, pattern, subject);
}

int search(int p_type, const char *pattern, int /*_bsize*/, const char *buffer, int /*_size*/)
{
    return search_with(module_variant, p_type, pattern, buffer);
}
