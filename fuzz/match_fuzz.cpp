// Fuzzes match() on translated patterns. Input: one byte that picks the start
// position (-2 to 253, so positions before and beyond the subject occur), then
// the pattern text, a zero byte, and the subject. A pattern the translator
// rejects ends the run. Each match must answer 1, 0 or -2 (the translator
// never writes a code that gives -1 or -16), leave the position alone unless
// it answers 1, and leave both stacks at their heights; the sanitizers catch
// the rest. A work budget keeps patterns whose backtracking is exponential by
// design from stalling the run.
#include "engine/match_internal.h"
#include "engine/pattern.h"
#include "engine/stacks.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Long enough for nesting, labels and calls; short enough for quick runs.
constexpr size_t max_input = 1024;
constexpr uint64_t fuel_per_match = 200000;

struct free_deleter {
    void operator()(unsigned char *p) const { free(p); }
};

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > max_input)
        return 0;
    int start = static_cast<int>(data[0]) - 2;
    std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t split = rest.find('\0');
    std::string pattern = rest.substr(0, split);
    std::string subject = split == std::string::npos ? std::string() : rest.substr(split + 1);

    std::unique_ptr<unsigned char, free_deleter> code(patran_new(pattern.c_str()));
    if (!code)
        return 0;

    const engine::seg_stack a = engine::stack_a, b = engine::stack_b;
    // The subject once with its length and once as an empty one (negative length).
    for (int length : {static_cast<int>(subject.size()), -1}) {
        engine::match_fuel = fuel_per_match;
        int position = start;
        int result = match(length, subject.data(), &position, code.get());
        engine::match_fuel = 0;
        check(result == 1 || result == 0 || result == PAT_ENOMEM || result == engine::match_out_of_fuel);
        check(pat_status == result);
        int clamped_length = length < 0 ? 0 : length;
        int clamped_start = start < 0 ? 0 : start > clamped_length ? clamped_length : start;
        if (result == 1)
            check(position >= clamped_start && position <= clamped_length);
        else
            check(position == start);
        check(engine::stack_a.top == a.top && engine::stack_a.used == a.used);
        check(engine::stack_b.top == b.top && engine::stack_b.used == b.used);
    }
    match_release();
    return 0;
}
