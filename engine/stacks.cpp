// Segmented work stacks and match_release(). Each stack starts in a first
// segment holding one zero byte, so the byte below the first real entry can
// always be read and a pop never runs off the bottom for sound input. Every
// thread has its own pair of stacks, first segments included; they are set
// up by the thread's first engine call and the segments added to them are
// freed when the thread ends.
#include "engine/stacks.h"
#include "engine/pattern.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace engine {

ENGINE_THREAD_STATE seg_stack stack_a{};
ENGINE_THREAD_STATE seg_stack stack_b{};

namespace {

// Reached only through pointers once the stacks are set up, so they need no
// particular thread-local model.
thread_local segment first_a;
thread_local segment first_b;
// Segments allocated and not yet freed, per stack, so that trimming to a
// reserve costs nothing while there is no more than the reserve to trim.
ENGINE_THREAD_STATE size_t allocated_a;
ENGINE_THREAD_STATE size_t allocated_b;

size_t &allocated(const seg_stack &s)
{
    return &s == &stack_a ? allocated_a : allocated_b;
}

segment *segment_of(const seg_stack &s)
{
    // top - used is the data start of the segment that holds top.
    unsigned char *data = s.top - s.used;
    return reinterpret_cast<segment *>(data - offsetof(segment, data));
}

seg_stack initial(segment &first)
{
    first.back_link = nullptr;
    first.next_link = nullptr;
    first.data[0] = 0;
    return seg_stack{first.data + 1, 1, first.data + 1, 1};
}

// Frees the segments linked after `last`; returns how many there were.
size_t free_after(seg_stack &s, segment *last)
{
    segment *extra = last->next_link;
    last->next_link = nullptr;
    size_t freed = 0;
    while (extra) {
        segment *next = extra->next_link;
        free(extra);
        extra = next;
        freed++;
    }
    allocated(s) -= freed;
    return freed;
}

// Gives a thread's added segments back when the thread ends. Armed by the
// setup of the thread's stacks, which is what registers its destructor.
struct thread_stacks_end {
    bool armed = false;
    ~thread_stacks_end()
    {
        if (!armed)
            return;
        (void)free_after(stack_a, &first_a);
        (void)free_after(stack_b, &first_b);
        stack_a = seg_stack{};
        stack_b = seg_stack{};
    }
};
thread_local thread_stacks_end stacks_end;

// Sets up the calling thread's stacks unless that was done already.
inline void ensure_stacks()
{
    if (stack_a.top)
        return;
    stack_a = initial(first_a);
    stack_b = initial(first_b);
    stacks_end.armed = true;
}

// The main thread's stacks are ready before main(), so code that looks at
// them before its first engine call sees them at rest.
[[maybe_unused]] const bool main_thread_stacks = (ensure_stacks(), true);

} // namespace

bool stack_push_slow(seg_stack &s, const unsigned char *bytes, size_t n)
{
    while (n > 0) {
        size_t room = segment_data_bytes - s.used;
        if (room == 0) {
            segment *current = segment_of(s);
            segment *next = current->next_link;
            if (!next) {
                next = static_cast<segment *>(malloc(sizeof(segment)));
                if (!next)
                    return false;
                allocated(s)++;
                next->back_link = current->data + segment_data_bytes;
                next->next_link = nullptr;
                current->next_link = next;
            }
            s.top = next->data;
            s.used = 0;
            room = segment_data_bytes;
        }
        size_t k = n < room ? n : room;
        memcpy(s.top, bytes, k);
        s.top += k;
        s.used = static_cast<uint16_t>(s.used + k);
        bytes += k;
        n -= k;
    }
    return true;
}

void stack_pop_slow(seg_stack &s, unsigned char *out, size_t n)
{
    while (n > 0) {
        if (s.used == 0) {
            segment *current = segment_of(s);
            assert(current->back_link && "pop below the bottom of a work stack");
            if (!current->back_link)
                return;
            s.top = current->back_link;
            s.used = segment_data_bytes;
        }
        size_t k = n < s.used ? n : s.used;
        s.top -= k;
        s.used = static_cast<uint16_t>(s.used - k);
        memcpy(out + n - k, s.top, k);
        n -= k;
    }
}

unsigned char stack_top_byte_slow(const seg_stack &s)
{
    const segment *current = segment_of(s);
    assert(current->back_link);
    return current->back_link ? current->back_link[-1] : 0;
}

engine_activation::engine_activation()
    : saved_a_((ensure_stacks(), stack_a)), saved_b_(stack_b)
{
    stack_a.mark = stack_a.top;
    stack_a.mark_used = stack_a.used;
    stack_b.mark = stack_b.top;
    stack_b.mark_used = stack_b.used;
    saved_b_with_mark_ = stack_b;
}

engine_activation::~engine_activation()
{
    stack_a = saved_a_;
    stack_b = saved_b_;
}

stack_cursor stack_cursor_at_mark(const seg_stack &s)
{
    return stack_cursor{s.mark, segment_data_bytes - s.mark_used};
}

namespace {

// Moves a cursor that stands at the end of a segment's data to the start of
// the following segment.
void cursor_next_segment(stack_cursor &c)
{
    segment *current = reinterpret_cast<segment *>(c.at - segment_data_bytes - offsetof(segment, data));
    assert(current->next_link && "stack cursor ran past the last segment");
    c.at = current->next_link->data;
    c.room = segment_data_bytes;
}

} // namespace

void stack_cursor_skip(stack_cursor &c, size_t n)
{
    while (n > 0) {
        if (c.room == 0)
            cursor_next_segment(c);
        size_t k = n < c.room ? n : c.room;
        c.at += k;
        c.room -= k;
        n -= k;
    }
}

void stack_cursor_read(stack_cursor &c, unsigned char *out, size_t n)
{
    while (n > 0) {
        if (c.room == 0)
            cursor_next_segment(c);
        size_t k = n < c.room ? n : c.room;
        memcpy(out, c.at, k);
        c.at += k;
        c.room -= k;
        out += k;
        n -= k;
    }
}

void stack_cursor_write(stack_cursor &c, const unsigned char *bytes, size_t n)
{
    while (n > 0) {
        if (c.room == 0)
            cursor_next_segment(c);
        size_t k = n < c.room ? n : c.room;
        memcpy(c.at, bytes, k);
        c.at += k;
        c.room -= k;
        bytes += k;
        n -= k;
    }
}

size_t stack_extra_segments(const seg_stack &s)
{
    ensure_stacks();
    const segment *first = &s == &stack_a ? &first_a : &first_b;
    size_t count = 0;
    for (const segment *seg = first->next_link; seg; seg = seg->next_link)
        count++;
    return count;
}

namespace {

void release(seg_stack &s)
{
    (void)free_after(s, segment_of(s));
    s.top = s.mark;
    s.used = s.mark_used;
}

// Frees the segments linked after `keep` spare segments above the top one;
// returns how many were freed. With no more segments allocated than `keep`
// there is nothing to walk.
size_t release_spare(seg_stack &s, size_t keep)
{
    if (allocated(s) <= keep)
        return 0;
    segment *last = segment_of(s);
    for (size_t i = 0; i < keep && last->next_link; i++)
        last = last->next_link;
    return free_after(s, last);
}

// Freed segments worth handing back to the system at once.
constexpr size_t trim_after_bytes = size_t{1} << 20;

} // namespace

size_t stacks_release_beyond(size_t reserve_bytes)
{
    ensure_stacks();
    size_t keep = reserve_bytes / segment_data_bytes;
    size_t freed = (release_spare(stack_a, keep) + release_spare(stack_b, keep)) * sizeof(segment);
#ifdef __GLIBC__
    // Segments are small blocks: free() keeps them in the heap, and only the
    // part of it at the very top goes back by itself.
    if (freed >= trim_after_bytes)
        (void)malloc_trim(0);
#endif
    return freed;
}

} // namespace engine

extern "C" {

thread_local int pat_status = 1;
int digit_radix = 10;
const char *extra_letters = nullptr;
void *(*alloc_hook)(size_t size) = nullptr;

void match_release(void)
{
    engine::ensure_stacks();
    engine::release(engine::stack_a);
    engine::release(engine::stack_b);
}

}
