// Fuzzes both variants of the text search. The first input byte picks the
// variant and the kind (the four kinds, or a code outside them); the rest is
// the pattern, then a zero byte, then the subject, so patterns and subjects of
// any bytes (invalid UTF-8 for the wide kind, expressions TRE rejects,
// untranslatable pattern-language text) reach every path. Each call must
// answer 0 or 1 and leave no tracked block behind; the sanitizers catch the
// rest. The search's own step budget keeps pattern-language text whose
// backtracking is exponential by design (counted ARB items) from stalling the
// run; a match that runs out of it answers 1 like any failed match.
#include "runtime/runtime.h"

#include "engine/match_internal.h"
#include "kit/kit.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Long enough for every construct, short enough that one input stays quick.
constexpr size_t max_input = 2048;

void drop_log_line(int, const char *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > max_input)
        return 0;
    system_log_hook = drop_log_line;

    const int kinds[] = {SEARCH_GLOB, SEARCH_REGEX, SEARCH_WREGEX, SEARCH_PATTERN, 7};
    int type = kinds[(data[0] & 0x7F) % 5];
    bool module_variant = (data[0] & 0x80) != 0;

    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t split = rest.find('\0');
    std::string pattern = rest.substr(0, split);
    std::string subject = split == std::string::npos ? std::string() : rest.substr(split + 1);

    size_t blocks = mem_outstanding_blocks();
    int result = module_variant
                     ? search(type, pattern.c_str(), static_cast<int>(pattern.size()), subject.c_str(),
                              static_cast<int>(subject.size()))
                     : runtime_search(type, pattern.c_str(), subject.c_str());
    // The search clears its budget again: other callers of match() stay
    // unlimited.
    if (engine::match_fuel != 0)
        abort();
    if (result != 0 && result != 1)
        abort();
    if (mem_outstanding_blocks() != blocks)
        abort();
    return 0;
}
