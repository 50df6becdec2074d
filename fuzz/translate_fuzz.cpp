// Fuzzes the pattern translator's three entry points with arbitrary bytes.
// The first input byte steers the call (bit 7: start at the offset in bits
// 0-5; bit 6: let "_" and "-" count as letters); the rest is the pattern
// text, copied to a heap block of exactly its length so any read past it is
// caught. Checked on every input: the measured size equals the bytes patran
// writes, nothing is written past them, a capacity one byte short gives
// PAT_ESPACE and writes nothing, patran_new and patran_cb agree with patran,
// patran_undefined_calls finds a call exactly where patran fails with
// PAT_ENAME, and every call leaves both work stacks where it found them.
#include "engine/pattern.h"
#include "engine/stacks.h"
#include "engine/translate.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t max_input = 8192;
constexpr unsigned char untouched = 0xA5;

[[noreturn]] void fault(const char *what, int line)
{
    fprintf(stderr, "translate_fuzz:%d: check failed: %s\n", line, what);
    abort();
}

#define CHECK(cond)                      \
    do {                                 \
        if (!(cond))                     \
            fault(#cond, __LINE__);      \
    } while (0)

struct heights {
    engine::seg_stack a = engine::stack_a;
    engine::seg_stack b = engine::stack_b;

    bool same(const engine::seg_stack &x, const engine::seg_stack &y) const
    {
        return x.top == y.top && x.used == y.used && x.mark == y.mark && x.mark_used == y.mark_used;
    }
    bool unchanged() const { return same(a, engine::stack_a) && same(b, engine::stack_b); }
};

bool all_untouched(const std::vector<unsigned char> &v, size_t from)
{
    for (size_t i = from; i < v.size(); i++)
        if (v[i] != untouched)
            return false;
    return true;
}

struct translation {
    int rc;
    int position;                     // stop, or the error's offset
    int stop;                         // where pass 1 stopped, when it succeeded
    std::vector<unsigned char> code;
};

// patran with room to spare, checked against the measuring pass.
translation checked_patran(const char *text, int length, int start)
{
    const heights before;
    int measured_at = start;
    const int64_t measured = engine::patran_measure(length, text, &measured_at);
    CHECK(before.unchanged());
    CHECK(measured != 0);

    const size_t room = measured > 0 ? static_cast<size_t>(measured) : 64;
    std::vector<unsigned char> buffer(room + 16, untouched);
    int position = start;
    int capacity = static_cast<int>(room);
    const int rc = patran(length, text, &position, buffer.data(), &capacity);
    CHECK(before.unchanged());
    CHECK(pat_status == rc);
    if (measured < 0) {
        // Pass 1 failed: the same code and offset, nothing written.
        CHECK(rc == measured);
        CHECK(position == measured_at);
        CHECK(capacity == 0);
        CHECK(all_untouched(buffer, 0));
        return {rc, position, -1, {}};
    }
    CHECK(all_untouched(buffer, room));  // never past the measured size
    if (rc != 1) {
        // Only errors found while writing can follow a clean pass 1.
        CHECK(rc == PAT_ENAME || rc == PAT_ECAPTURE || rc == PAT_EEMPTYLOOP);
        CHECK(capacity == 0);
        CHECK(buffer[0] == OP_FAILURE);
        return {rc, position, measured_at, {}};
    }
    CHECK(capacity == measured);  // the measured size is the bytes written
    CHECK(position == measured_at);
    CHECK(buffer[room - 1] == OP_CLOSE);

    // One byte short: PAT_ESPACE, nothing written.
    std::vector<unsigned char> short_buffer(room, untouched);
    int short_position = start;
    int short_capacity = static_cast<int>(room) - 1;
    CHECK(patran(length, text, &short_position, short_buffer.data(), &short_capacity) == PAT_ESPACE);
    CHECK(short_capacity == 0);
    CHECK(all_untouched(short_buffer, 0));
    CHECK(before.unchanged());

    buffer.resize(room);
    return {1, position, position, buffer};
}

// What patran_new and patran_cb must give for a whole-text translation:
// text left over is found before the errors of the writing pass.
void check_whole(const translation &t, int length, const unsigned char *block, size_t block_size)
{
    if (t.stop >= 0 && t.stop != length) {
        CHECK(!block);
        CHECK(pat_status == PAT_ENAME);
    } else if (t.rc != 1) {
        CHECK(!block);
        CHECK(pat_status == t.rc);
    } else {
        CHECK(block);
        CHECK(pat_status == 1);
        CHECK(block_size == t.code.size());
        CHECK(memcmp(block, t.code.data(), t.code.size()) == 0);
    }
}

struct hook_block {
    std::unique_ptr<unsigned char[]> data;
    size_t size = 0;
    int calls = 0;
};
hook_block *hook_target = nullptr;

void *fuzz_alloc(size_t size)
{
    hook_target->calls++;
    hook_target->data.reset(new unsigned char[size]);
    hook_target->size = size;
    return hook_target->data.get();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > max_input)
        return 0;
    const unsigned control = data[0];
    const int length = static_cast<int>(size - 1);
    std::unique_ptr<char[]> text(new char[size - 1]);  // exactly the text, no terminator
    memcpy(text.get(), data + 1, size - 1);
    const int start = control & 0x80 ? static_cast<int>(control & 0x3F) % (length + 1) : 0;
    extra_letters = control & 0x40 ? "_-" : nullptr;

    const translation t = checked_patran(text.get(), length, start);

    // patran_undefined_calls: no undefined call exactly when patran has no
    // PAT_ENAME of its own, its first call where patran failed, and the
    // same verdict and position as patran otherwise.
    {
        const heights before;
        int position = start;
        std::vector<engine::label_call> calls;
        const int rc = engine::patran_undefined_calls(length, text.get(), &position, calls);
        CHECK(before.unchanged());
        CHECK(pat_status == rc);
        if (t.rc == PAT_ENAME) {
            CHECK(!calls.empty());
            CHECK(calls.front().at == t.position);
        } else {
            CHECK(calls.empty());
            CHECK(rc == t.rc && position == t.position);
        }
        for (const engine::label_call &call : calls)
            CHECK(call.at >= start && call.length > 0 && call.at + call.length <= length);
    }

    // patran_cb: the same text and start, memory from the hook, which is
    // asked only once the whole pattern is known to translate.
    hook_block block;
    hook_target = &block;
    alloc_hook = fuzz_alloc;
    const heights before;
    int position = start;
    unsigned char *cb = patran_cb(length, text.get(), &position);
    CHECK(before.unchanged());
    CHECK(block.calls == (cb ? 1 : 0));
    check_whole(t, length, cb, block.size);
    CHECK(position == (t.stop >= 0 && t.stop != length ? t.stop : t.position));
    alloc_hook = nullptr;
    hook_target = nullptr;

    // patran_new: the text up to its first zero byte, from its start.
    const std::string whole(text.get(), strnlen(text.get(), size - 1));
    const translation from_start = checked_patran(whole.data(), static_cast<int>(whole.size()), 0);
    unsigned char *fresh = patran_new(whole.c_str());
    CHECK(before.unchanged());
    check_whole(from_start, static_cast<int>(whole.size()), fresh, from_start.code.size());
    free(fresh);

    extra_letters = nullptr;
    match_release();
    return 0;
}
