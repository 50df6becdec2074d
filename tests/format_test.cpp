// The engine's byte formats (engine/format.h), which the translator writes
// and the matcher reads through the same codecs: a fault here would be
// invisible to tests that only run the two against each other, so the bytes
// are pinned down by hand.
#include "engine/format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

namespace {

using field_bytes = std::array<unsigned char, engine::field_bytes>;

struct field_case {
    int64_t value;
    field_bytes bytes;
};

const field_case field_cases[] = {
    {0, {0x00, 0x00, 0x00, 0x00}},
    {1, {0x02, 0x00, 0x00, 0x00}},
    {-1, {0x03, 0x00, 0x00, 0x00}},
    {64, {0x80, 0x00, 0x00, 0x00}},
    {127, {0xFE, 0x00, 0x00, 0x00}},
    {128, {0x00, 0x01, 0x00, 0x00}},
    {1000, {0xD0, 0x07, 0x00, 0x00}},
    {-1000, {0xD1, 0x07, 0x00, 0x00}},
    {0x7FFFFFFF, {0xFE, 0xFF, 0xFF, 0xFF}},
    {-0x7FFFFFFF, {0xFF, 0xFF, 0xFF, 0xFF}},
    {0x12345678, {0xF0, 0xAC, 0x68, 0x24}},
};

TEST(format, field_bytes_and_value)
{
    for (const auto &c : field_cases) {
        SCOPED_TRACE(c.value);
        field_bytes written{};
        engine::field_put(written.data(), static_cast<uint32_t>(c.value < 0 ? -c.value : c.value), c.value < 0);
        EXPECT_EQ(written, c.bytes);
        EXPECT_EQ(engine::field_value(c.bytes.data()), c.value);
    }
}

TEST(format, words_are_most_significant_byte_first)
{
    unsigned char bytes[engine::word_bytes];
    engine::word_put(bytes, 0x01020304);
    EXPECT_EQ(bytes[0], 0x01);
    EXPECT_EQ(bytes[3], 0x04);
    EXPECT_EQ(engine::word_get(bytes), 0x01020304u);

    unsigned char record[engine::label_record_bytes];
    engine::label_record_put(record, engine::label_record{0x0A0B0C0D, 0x11223344});
    EXPECT_EQ(engine::word_get(record), 0x0A0B0C0Du);
    EXPECT_EQ(engine::word_get(record + engine::label_item_offset_at), 0x11223344u);
}

// Every frame kind reads back as written, ends in an odd code byte that names
// its kind, and a position record ends in an even byte.
TEST(format, frames_round_trip_and_differ_from_records)
{
    for (unsigned kind = 0; kind < engine::frame_kinds; kind++) {
        SCOPED_TRACE(kind);
        const unsigned size = engine::frame_size[kind];
        ASSERT_LE(size, engine::frame_bytes_max);
        ASSERT_EQ((size - 1) % engine::word_bytes, 0u);
        const engine::frame written = engine::make_frame(kind, 0xFFFFFFFF, 0x80000001, 7);
        unsigned char bytes[engine::frame_bytes_max];
        engine::frame_put(written, bytes, size);
        EXPECT_FALSE(engine::is_record_byte(bytes[size - 1]));
        EXPECT_EQ(engine::kind_of(bytes[size - 1]), kind);
        engine::frame read;
        engine::frame_get(read, bytes, size);
        for (unsigned w = 0; w < (size - 1) / engine::word_bytes; w++)
            EXPECT_EQ(read.w[w], written.w[w]);
    }
    for (uint32_t offset : {0u, 1u, 0x7FFFFFFFu}) {
        unsigned char bytes[engine::word_bytes];
        engine::word_put(bytes, engine::record_value(offset));
        EXPECT_TRUE(engine::is_record_byte(bytes[engine::word_bytes - 1]));
        EXPECT_EQ(engine::record_offset(engine::word_get(bytes)), offset);
    }
    EXPECT_EQ(engine::kind_of(0x80), static_cast<unsigned>(engine::frame_kinds));
    EXPECT_EQ(engine::kind_of(engine::frame_code(engine::frame_kinds)), static_cast<unsigned>(engine::frame_kinds));
}

} // namespace
