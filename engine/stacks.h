// The engine's two work stacks, stack_a and stack_b: byte stacks that grow in
// fixed segments of 4096 data bytes. Segments the stack shrinks out of stay
// linked and are reused; only match_release() frees them. Multi-byte values
// are pushed most significant byte first and may straddle a segment boundary.
//
// Every engine entry point holds an engine_activation for its whole call: it
// saves both stacks, sets their marks to the current tops, and restores the
// saved state on every return, so nothing a call pushes outlives it.
//
// Each thread has stacks of its own (with their first segments), so two
// threads translate and match at the same time without sharing any work
// state. A thread's stacks are set up by its first engine call (the main
// thread's before main), and the segments it added are freed when it ends.
#pragma once

#include "engine/format.h"

#include <cstddef>
#include <cstdint>

namespace engine {

constexpr size_t segment_data_bytes = 4096;

struct segment {
    unsigned char *back_link;                // just past the previous segment's data, or null
    unsigned char data[segment_data_bytes];  // stack contents
    segment *next_link;                      // the following segment, or null
};

struct seg_stack {
    unsigned char *top;   // one past the top byte
    uint16_t used;        // bytes in use in the segment that holds top (0..4096)
    unsigned char *mark;  // bottom of the current activation
    uint16_t mark_used;   // the used value that belongs to mark
};

// The calling thread's stacks. The initial-exec model makes each access one
// offset from the thread pointer, as cheap as a global's; the stacks start
// zeroed (no segment) and engine_activation sets them up.
#define ENGINE_THREAD_STATE constinit thread_local __attribute__((tls_model("initial-exec")))
extern ENGINE_THREAD_STATE seg_stack stack_a;
extern ENGINE_THREAD_STATE seg_stack stack_b;

// Slow paths: cross into the next or previous segment. stack_push_slow
// returns false when a new segment cannot be allocated (nothing is lost: the
// bytes that fitted stay pushed, the stack stays consistent).
bool stack_push_slow(seg_stack &s, const unsigned char *bytes, size_t n);
void stack_pop_slow(seg_stack &s, unsigned char *out, size_t n);
unsigned char stack_top_byte_slow(const seg_stack &s);

inline bool stack_push(seg_stack &s, const unsigned char *bytes, size_t n)
{
    if (segment_data_bytes - s.used >= n) {
        for (size_t i = 0; i < n; i++)
            s.top[i] = bytes[i];
        s.top += n;
        s.used = static_cast<uint16_t>(s.used + n);
        return true;
    }
    return stack_push_slow(s, bytes, n);
}

// Pops n bytes into out[0..n) in the order they were pushed.
inline void stack_pop(seg_stack &s, unsigned char *out, size_t n)
{
    if (s.used >= n) {
        s.top -= n;
        s.used = static_cast<uint16_t>(s.used - n);
        for (size_t i = 0; i < n; i++)
            out[i] = s.top[i];
        return;
    }
    stack_pop_slow(s, out, n);
}

inline bool stack_push_byte(seg_stack &s, unsigned char b)
{
    if (s.used < segment_data_bytes) {
        *s.top++ = b;
        s.used++;
        return true;
    }
    return stack_push_slow(s, &b, 1);
}

inline unsigned char stack_pop_byte(seg_stack &s)
{
    unsigned char b;
    stack_pop(s, &b, 1);
    return b;
}

inline bool stack_push_u32(seg_stack &s, uint32_t v)
{
    unsigned char bytes[word_bytes];
    word_put(bytes, v);
    return stack_push(s, bytes, word_bytes);
}

inline uint32_t stack_pop_u32(seg_stack &s)
{
    unsigned char bytes[word_bytes];
    stack_pop(s, bytes, word_bytes);
    return word_get(bytes);
}

// The top byte, without popping it.
inline unsigned char stack_top_byte(const seg_stack &s)
{
    return s.used ? s.top[-1] : stack_top_byte_slow(s);
}

// True when the stack stands exactly at its mark (the current activation has
// nothing on it).
inline bool stack_at_mark(const seg_stack &s)
{
    return s.top == s.mark;
}

// Saves both stacks and sets their marks to the current tops; restores the
// saved state when it goes out of scope. Sets up the thread's stacks first
// when this is its first engine call.
class engine_activation {
public:
    engine_activation();
    ~engine_activation();
    engine_activation(const engine_activation &) = delete;
    engine_activation &operator=(const engine_activation &) = delete;

    // Puts stack_b back where it stood when the activation began (the
    // translator's reset between its passes).
    void reset_b() { stack_b = saved_b_with_mark_; }

private:
    seg_stack saved_a_;
    seg_stack saved_b_;
    seg_stack saved_b_with_mark_;
};

// In-place access to the bytes of a stack above its mark, walking upwards
// across segments. The translator keeps its label records this way: pass 2
// looks them up and pass 1 corrects an offset without popping them. The
// caller never reads or writes past the stack's top.
struct stack_cursor {
    unsigned char *at;  // the next byte
    size_t room;        // bytes from at to the end of its segment's data
};

stack_cursor stack_cursor_at_mark(const seg_stack &s);
void stack_cursor_skip(stack_cursor &c, size_t n);
void stack_cursor_read(stack_cursor &c, unsigned char *out, size_t n);
void stack_cursor_write(stack_cursor &c, const unsigned char *bytes, size_t n);

// Number of segments linked after the first (static) one; for tests.
size_t stack_extra_segments(const seg_stack &s);

// Frees the segments linked above each stack's top segment beyond the first
// reserve_bytes of them (rounded down to whole segments); the ones kept serve
// the next call without an allocation. Unlike match_release() it leaves tops
// and marks alone, so it is safe between calls and inside one (only unused
// segments go). When a megabyte or more was freed, the C library is asked
// to return free memory to the system, so that one huge match does not leave
// a long-running process gigabytes larger. Returns the bytes freed.
size_t stacks_release_beyond(size_t reserve_bytes);

} // namespace engine
