// Fuzzes the approximate matcher with pattern, limit, text and flags from the input,
// within and outside the limits: compiling, searching (the text in a block of exactly
// its size, without a terminating zero), the stand-alone backward searches and the bit
// helpers. Input: byte 0 the limit (-2 ... 22), byte 1 the pattern length (-2 ... 37),
// byte 2 flags, then the pattern bytes, then the text.
#include "Modules/quelp.h"
#include "testing/quelp_add_ends.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr size_t max_input = 2048;

enum fuzz_flags : uint8_t {
    FLAG_GOTOENDS = 0x01,   // stretch the pairs
    FLAG_OTHER_M = 0x02,    // give exec_quelp a length other than the compiled one
    FLAG_NO_ZEROS = 0x04,   // turn zero bytes of the pattern into ones
    FLAG_BACKWARD = 0x08,   // also run the stand-alone backward searches
    FLAG_FORGED = 0x10,     // search with a record whose limit was overwritten
};

struct free_deleter {
    void operator()(void *p) const { std::free(p); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 3 || size > max_input)
        return 0;
    const int k = data[0] % 25 - 2;
    const int patlen = data[1] % 40 - 2;
    const uint8_t flags = data[2];
    data += 3;
    size -= 3;

    // The pattern, zero-terminated, in a buffer that also covers lengths beyond the
    // limit, so that only the matcher's own checks keep it from reading too far.
    char pattern[64] = {};
    const size_t taken = patlen > 0 ? (static_cast<size_t>(patlen) < size ? patlen : size) : 0;
    std::memcpy(pattern, data, taken);
    if (flags & FLAG_NO_ZEROS)
        for (size_t i = 0; i < taken; ++i)
            if (pattern[i] == 0)
                pattern[i] = 1;
    data += taken;
    size -= taken;

    // With many errors allowed nearly every byte ends a match, and each backward
    // search visits thousands of states: short texts keep such runs quick.
    if (k > 8 && size > 96)
        size = 96;
    std::unique_ptr<char[]> text(new char[size]);
    std::memcpy(text.get(), data, size);
    const int text_len = static_cast<int>(size);

    std::unique_ptr<param_struct, free_deleter> rec(quelp_compile(pattern, patlen, k));
    const bool within = patlen >= 1 && patlen <= 32 && k >= 0 && k <= 20 && patlen >= k + 1;
    if (!within != !rec)
        __builtin_trap();
    if (rec) {
        int M = patlen;
        if (flags & FLAG_OTHER_M)
            M = patlen + (flags >> 6) - 2;
        if (flags & FLAG_FORGED)
            rec->NErrors = static_cast<int8_t>(flags);
        int_pair_list *list =
            exec_quelp(pattern, M, text.get(), text_len, flags & FLAG_GOTOENDS, rec.get());
        if (list && (list->npairs < 1 || list->maxpairs != list->npairs + 1))
            __builtin_trap();
        quelp_list_free(list);
    }

    if (flags & FLAG_BACKWARD) {
        // The stand-alone searches take the text zero-terminated.
        std::unique_ptr<char[]> terminated(new char[size + 1]);
        std::memcpy(terminated.get(), data, size);
        terminated[size] = 0;
        const int textend = text_len - 1 - (flags >> 5);
        int end = 0;
        find_start_pos(pattern, patlen - 1, terminated.get(), textend, k, &end,
                       flags & FLAG_GOTOENDS);
        // The plain recursion grows as 3 to the power of the limit: small limits only,
        // and some outside the limits, which it refuses at once.
        const int small = k <= 3 ? k : k - 24;
        int lastpatok = patlen - 1, nerrors = 0, firstok = -1, firstpatok = -1;
        find_start_pos_main(pattern, patlen - 1, terminated.get(), textend, &lastpatok, textend,
                            small, &nerrors, &firstok, &firstpatok);
    }

    if (size >= 8) {
        unsigned words[2];
        std::memcpy(words, data, sizeof words);
        const int level = count_errors(words, 1, 0x80000000u);
        const int zero = furthest_zero(words[0]);
        if (level < -1 || level > 1 || zero < -1 || zero > 31)
            __builtin_trap();
    }
    return 0;
}
