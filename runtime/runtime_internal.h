// What the text search's own files share and nothing outside runtime/ sees:
// the owner of tracked blocks, the UTF-8 decoding of the wide expression kind
// (utf8.cpp), the guard that keeps TRE from expressions it cannot compile
// safely (tre_guard.cpp) and the reading of required runs (required_runs.cpp).
#pragma once

#include "kit/kit.h"
#include "runtime/runtime.h"

#include <memory>
#include <vector>

namespace runtime {

// Owner of a block from the kit's tracked allocator.
struct tracked_release {
    void operator()(void *block) const { mem_free(block); }
};
template <class T>
using tracked_ptr = std::unique_ptr<T, tracked_release>;

// Decodes 8-bit text as UTF-8 into a new tracked wide string ended by a zero
// character. A byte that does not start a valid sequence becomes one wide
// character of its own value and decoding goes on at the next byte, so every
// text decodes and nothing is read beyond its zero byte. Null when memory is
// exhausted.
tracked_ptr<wchar_t> decode_utf8(const char *text);

// True when TRE can be given `pattern` (zero-terminated) to compile: it is
// neither an expression TRE never returns from nor one it would write out
// past what memory and its executor's stack hold. Reads the text only.
bool tre_can_compile(const char *pattern);

// The runs every subject matched by an expression (of either expression
// kind, as it compiled) contains, read from its text; none when the reading
// is not certain. See compiled_search::required_runs.
std::vector<search_run> expression_runs(const char *pattern);

// The same for a translated pattern of the pattern kind.
std::vector<search_run> translation_runs(const unsigned char *code);

} // namespace runtime
