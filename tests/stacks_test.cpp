// The engine's work stacks: values that straddle a segment boundary, segments
// kept for reuse, the save-and-restore of an activation, in-place cursors and
// match_release. Each test runs inside its own activation, so the stacks are
// back at their resting heights afterwards. Then the stacks of threads: each
// thread matches on its own pair, and a thread's segments go when it ends.
#include "engine/format.h"
#include "engine/pattern.h"
#include "engine/stacks.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using engine::segment_data_bytes;
using engine::stack_a;
using engine::stack_b;

// Pushes filler bytes until the top segment has exactly room bytes left.
void fill_to_room(engine::seg_stack &s, size_t room)
{
    while (segment_data_bytes - s.used != room)
        ASSERT_TRUE(engine::stack_push_byte(s, 0x5A));
}

TEST(stacks, values_straddling_a_segment_boundary_read_back)
{
    for (size_t room : {0, 1, 2, 3, 4, 5}) {
        SCOPED_TRACE(room);
        engine::engine_activation activation;
        fill_to_room(stack_a, room);
        ASSERT_TRUE(engine::stack_push_u32(stack_a, 0x01020304));
        const unsigned char run[7] = {9, 8, 7, 6, 5, 4, 3};
        ASSERT_TRUE(engine::stack_push(stack_a, run, sizeof run));
        ASSERT_TRUE(engine::stack_push_byte(stack_a, 0xAB));
        EXPECT_EQ(engine::stack_top_byte(stack_a), 0xAB);
        EXPECT_EQ(engine::stack_pop_byte(stack_a), 0xAB);
        unsigned char back[7] = {};
        engine::stack_pop(stack_a, back, sizeof back);
        EXPECT_EQ(std::vector<unsigned char>(back, back + 7), std::vector<unsigned char>(run, run + 7));
        EXPECT_EQ(engine::stack_pop_u32(stack_a), 0x01020304u);
        EXPECT_EQ(engine::stack_top_byte(stack_a), 0x5A);
    }
}

TEST(stacks, top_byte_at_the_start_of_a_segment)
{
    engine::engine_activation activation;
    fill_to_room(stack_b, 1);
    ASSERT_TRUE(engine::stack_push_byte(stack_b, 0x11));  // last byte of the segment
    ASSERT_TRUE(engine::stack_push_byte(stack_b, 0x22));  // first byte of the next
    EXPECT_EQ(engine::stack_pop_byte(stack_b), 0x22);
    EXPECT_EQ(stack_b.used, 0);  // standing at the start of the empty segment
    EXPECT_EQ(engine::stack_top_byte(stack_b), 0x11);
    EXPECT_EQ(engine::stack_pop_byte(stack_b), 0x11);
}

TEST(stacks, activation_restores_and_keeps_segments_for_reuse)
{
    const engine::seg_stack resting = stack_a;
    unsigned char *second_segment = nullptr;
    for (int round = 0; round < 2; round++) {
        engine::engine_activation activation;
        EXPECT_EQ(stack_a.mark, stack_a.top);
        EXPECT_EQ(stack_a.mark_used, stack_a.used);
        for (int i = 0; i < 5000; i++)
            ASSERT_TRUE(engine::stack_push_byte(stack_a, static_cast<unsigned char>(i)));
        unsigned char *data_start = stack_a.top - stack_a.used;
        if (round == 0)
            second_segment = data_start;
        else
            EXPECT_EQ(data_start, second_segment);  // the same block, reused
    }
    EXPECT_EQ(stack_a.top, resting.top);
    EXPECT_EQ(stack_a.used, resting.used);
    EXPECT_EQ(stack_a.mark, resting.mark);
    EXPECT_EQ(stack_a.mark_used, resting.mark_used);
    EXPECT_GE(engine::stack_extra_segments(stack_a), 1u);

    match_release();
    EXPECT_EQ(engine::stack_extra_segments(stack_a), 0u);
    EXPECT_EQ(engine::stack_extra_segments(stack_b), 0u);
}

TEST(stacks, match_release_inside_an_activation_empties_to_the_mark)
{
    {
        engine::engine_activation outer;
        ASSERT_TRUE(engine::stack_push_u32(stack_b, 0xCAFEF00D));
        {
            engine::engine_activation inner;
            for (int i = 0; i < 9000; i++)
                ASSERT_TRUE(engine::stack_push_byte(stack_b, 1));
            EXPECT_EQ(engine::stack_extra_segments(stack_b), 2u);
            // Only segments beyond the top's are freed; the ones in use are
            // kept linked until a release at rest.
            match_release();
            EXPECT_EQ(stack_b.top, stack_b.mark);
            EXPECT_EQ(stack_b.used, stack_b.mark_used);
            EXPECT_EQ(engine::stack_extra_segments(stack_b), 2u);
        }
        EXPECT_EQ(engine::stack_pop_u32(stack_b), 0xCAFEF00Du);
    }
    match_release();
    EXPECT_EQ(engine::stack_extra_segments(stack_b), 0u);
}

// Spare segments beyond the reserve go; those in use, and the reserve above
// the top, stay. The bytes pushed read back afterwards.
TEST(stacks, release_beyond_keeps_a_reserve_and_everything_in_use)
{
    struct { size_t depth_segments; size_t reserve_bytes; size_t kept_after_top; } cases[] = {
        {6, 0, 0},
        {6, 2 * segment_data_bytes, 2},
        {6, 2 * segment_data_bytes + 100, 2},  // rounded down to whole segments
        {3, 10 * segment_data_bytes, 3},       // fewer spares than the reserve: all kept
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.depth_segments << " deep, reserve " << c.reserve_bytes);
        match_release();
        engine::engine_activation outer;
        ASSERT_TRUE(engine::stack_push_u32(stack_b, 0xCAFEF00D));
        {
            engine::engine_activation inner;
            for (size_t i = 0; i < c.depth_segments * segment_data_bytes; i++)
                ASSERT_TRUE(engine::stack_push_byte(stack_b, 1));
        }
        // The top stands in the first segment; all that was added is spare.
        ASSERT_EQ(engine::stack_extra_segments(stack_b), c.depth_segments);
        const engine::seg_stack before = stack_b;
        size_t freed = engine::stacks_release_beyond(c.reserve_bytes);
        EXPECT_EQ(engine::stack_extra_segments(stack_b), c.kept_after_top);
        EXPECT_EQ(freed, (c.depth_segments - c.kept_after_top) * sizeof(engine::segment));
        EXPECT_EQ(stack_b.top, before.top);
        EXPECT_EQ(stack_b.mark, before.mark);
        EXPECT_EQ(engine::stack_pop_u32(stack_b), 0xCAFEF00Du);
        // Growing again past the kept segments still works.
        engine::engine_activation again;
        for (size_t i = 0; i < (c.depth_segments + 1) * segment_data_bytes; i++)
            ASSERT_TRUE(engine::stack_push_byte(stack_b, 2));
    }
    match_release();
    EXPECT_EQ(engine::stack_extra_segments(stack_b), 0u);
}

TEST(stacks, match_release_at_rest_leaves_the_first_segment_with_one_byte)
{
    match_release();
    EXPECT_EQ(stack_a.used, 1);
    EXPECT_EQ(stack_b.used, 1);
    EXPECT_EQ(stack_a.top, stack_a.mark);
    EXPECT_EQ(stack_b.top, stack_b.mark);
    EXPECT_EQ(engine::stack_top_byte(stack_a), 0);
    EXPECT_EQ(engine::stack_top_byte(stack_b), 0);
}

TEST(stacks, cursor_reads_and_rewrites_across_segments)
{
    engine::engine_activation activation;
    fill_to_room(stack_a, 4093);  // the mark stands 3 bytes into a segment
    engine::engine_activation records;
    for (uint32_t i = 0; i < 1200; i++)  // 9600 bytes: three segments
        ASSERT_TRUE(engine::stack_push_u32(stack_a, i) && engine::stack_push_u32(stack_a, ~i));

    engine::stack_cursor c = engine::stack_cursor_at_mark(stack_a);
    engine::stack_cursor_skip(c, 8 * 511 + 4);  // the second word of record 511 straddles
    const unsigned char replacement[4] = {0, 0, 0, 42};
    engine::stack_cursor_write(c, replacement, 4);

    c = engine::stack_cursor_at_mark(stack_a);
    for (uint32_t i = 0; i < 1200; i++) {
        unsigned char r[8];
        engine::stack_cursor_read(c, r, 8);
        ASSERT_EQ(engine::word_get(r), i);
        ASSERT_EQ(engine::word_get(r + 4), i == 511 ? 42u : ~i);
    }
    EXPECT_EQ(c.at, stack_a.top);
    // Popping sees the rewritten value too.
    for (uint32_t i = 1199; i > 511; i--) {
        engine::stack_pop_u32(stack_a);
        engine::stack_pop_u32(stack_a);
    }
    EXPECT_EQ(engine::stack_pop_u32(stack_a), 42u);
}

// A translated pattern, released with free().
using compiled_pattern = std::unique_ptr<unsigned char, decltype(&free)>;
compiled_pattern translate(const char *text)
{
    return compiled_pattern(patran_new(text), free);
}

// Threads that match at the same time each keep their frames, records and
// status apart. Every match here pushes history over many segments (a
// greedy repetition records each character it takes), so stacks shared
// between the threads would mix their frames up and give wrong answers or
// wrong ends; a shared status would now and then show another thread's.
TEST(stacks, threads_match_on_stacks_of_their_own)
{
    const std::string subject(20000, 'a');
    const compiled_pattern to_end = translate("$ANY END");       // matches, ends at the end
    const compiled_pattern needs_b = translate("$ANY \"b\"");   // backtracks through all, fails
    ASSERT_TRUE(to_end && needs_b);
    std::atomic<int> wrong{0};
    auto worker = [&](const unsigned char *code, int expected) {
        for (int round = 0; round < 40; round++) {
            int position = 0;
            int result = match(static_cast<int>(subject.size()), subject.c_str(), &position, code);
            if (result != expected || pat_status != expected || (expected == 1 && position != 20000))
                wrong++;
        }
        match_release();
    };
    std::thread one(worker, to_end.get(), 1), two(worker, needs_b.get(), 0), three(worker, to_end.get(), 1);
    worker(needs_b.get(), 0);
    one.join();
    two.join();
    three.join();
    EXPECT_EQ(wrong.load(), 0);
}

#if defined(__SANITIZE_ADDRESS__)
#define TOLVANE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVANE_ASAN 1
#endif
#endif

// A thread that ends with segments still linked to its stacks (no
// match_release) gives them back. Under the address sanitizer the heap
// figures mean nothing; its leak check at exit sees the same fault.
TEST(stacks, a_thread_gives_its_segments_back_when_it_ends)
{
    const std::string subject(400000, 'a');
    const compiled_pattern needs_b = translate("$ANY \"b\"");
    ASSERT_TRUE(needs_b);
    match_release();
    [[maybe_unused]] const size_t before = mallinfo2().uordblks;
    size_t segments = 0;
    std::thread deep([&] {
        int position = 0;
        EXPECT_EQ(match(static_cast<int>(subject.size()), subject.c_str(), &position, needs_b.get()), 0);
        segments = engine::stack_extra_segments(stack_a) + engine::stack_extra_segments(stack_b);
    });
    deep.join();
    EXPECT_GT(segments * sizeof(engine::segment), size_t{1} << 20);  // the thread held over a megabyte
#ifndef TOLVANE_ASAN
    const size_t after = mallinfo2().uordblks;
    EXPECT_LT(after, before + (size_t{64} << 10)) << "held by the thread: " << segments << " segments";
#endif
    // This thread's own stacks were never touched by the other's.
    EXPECT_EQ(engine::stack_extra_segments(stack_a), 0u);
    EXPECT_EQ(engine::stack_extra_segments(stack_b), 0u);
}

} // namespace
