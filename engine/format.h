// The engine's private byte formats, each defined here once: the 4-byte field
// of a compiled pattern, the 32-bit words of the work stacks, the translator's
// label records and the matcher's frames and position records. The translator
// writes the pattern codes and the label records, the matcher reads the codes
// and keeps the frames, and the tests build and check bytes with the same
// codecs. The codes themselves are public, in engine/pattern.h.
//
// Compiled pattern, byte by byte (the item layouts):
//
//   01..7F                        literal byte
//   OP_COUNT+n (80..BF)           count prefix n < 64, then the operand
//   OP_COUNT32 field              count prefix, then the operand
//   OP_CALL field                 label call; field = label - (this item + 5)
//   OP_CAPTURE field              capture prefix, then the operand
//   OP_ICASE n-1 b1..bn           folded chunk of n lower-case bytes
//   OP_EXACT n-1 b1..bn           exact chunk of n bytes
//   OP_SET f n m1..mn             bitmap bytes f..f+n-1 of a byte set
//   OP_OPEN alt OP_OR alt ... OP_CLOSE
//   any other code                one byte
//
//   field:  +--------------------+---------+----------+----------+
//           | m bits 0-6 | sign  | m 7-14  | m 15-22  | m 23-30  |
//           +--------------------+---------+----------+----------+
//            bit 7 .. 1    bit 0
#pragma once

#include "engine/pattern.h"

#include <cstdint>

namespace engine {

// ---- Compiled pattern --------------------------------------------------------

// A literal byte: 0x01 to 0x7F.
constexpr bool is_literal(unsigned code) { return code - 1u < 0x7Fu; }

// OP_COUNT + n carries counts below short_count_limit; larger ones use
// OP_COUNT32 with a field.
constexpr uint32_t short_count_limit = 64;
constexpr bool is_short_count(unsigned code) { return code - OP_COUNT < short_count_limit; }

// Bytes of the field after OP_CALL, OP_COUNT32 and OP_CAPTURE, and of the
// address after OP_EXTERN; such an item is 1 + field_bytes long.
constexpr unsigned field_bytes = 4;

// Largest magnitude a field holds: 31 bits.
constexpr uint32_t field_magnitude_max = 0x7FFFFFFF;

// Writes a field of `magnitude` (at most field_magnitude_max), negated when
// `negative`, into p[0..3].
inline void field_put(unsigned char *p, uint32_t magnitude, bool negative)
{
    p[0] = static_cast<unsigned char>(((magnitude & 0x7F) << 1) | (negative ? 1 : 0));
    p[1] = static_cast<unsigned char>(magnitude >> 7);
    p[2] = static_cast<unsigned char>(magnitude >> 15);
    p[3] = static_cast<unsigned char>(magnitude >> 23);
}

// The value of the field at p[0..3].
inline int64_t field_value(const unsigned char *p)
{
    int64_t m = (p[0] >> 1) | (int64_t{p[1]} << 7) | (int64_t{p[2]} << 15) | (int64_t{p[3]} << 23);
    return (p[0] & 1) ? -m : m;
}

// ---- Words on the work stacks ------------------------------------------------

// Multi-byte values on the stacks are 32-bit words, most significant byte
// first.
constexpr unsigned word_bytes = 4;

inline void word_put(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline uint32_t word_get(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// ---- Label records (translator, on stack_a above its mark) -------------------

// One per label definition, in definition order, so record i starts at byte
// i * label_record_bytes above the mark.
//
//   +-------------------+----------------------+
//   | name_pos (word)   | item_offset (word)   |
//   +-------------------+----------------------+
struct label_record {
    uint32_t name_pos;     // text offset where the label's name begins
    uint32_t item_offset;  // compiled offset of the labelled item
};

constexpr unsigned label_record_bytes = 2 * word_bytes;
constexpr unsigned label_item_offset_at = word_bytes;  // byte of item_offset within a record

inline void label_record_put(unsigned char *p, const label_record &r)
{
    word_put(p, r.name_pos);
    word_put(p + label_item_offset_at, r.item_offset);
}

// ---- Matcher frames and position records (stack_a and stack_b) ---------------

// A position record is one word holding 2 x the subject offset, so its last
// byte is even. A frame is its payload words followed by one code byte,
// 0x81 + 2 x kind, so its last byte is odd: the top byte of stack_b tells a
// choice point's position from a completed construct. pcs are offsets from
// the start of the compiled pattern.
inline uint32_t record_value(uint32_t offset) { return 2 * offset; }
inline uint32_t record_offset(uint32_t value) { return value >> 1; }
inline bool is_record_byte(unsigned char top) { return !(top & 1); }

enum frame_kind : unsigned char {
    FR_BOTTOM,     // bottom of both stacks
    FR_ALT,        // a group's current alternative
    FR_NOT,        // NOT
    FR_NOEMPTY,    // NOEMPTY
    FR_COUNT,      // count
    FR_GREEDY,     // greedy repetition
    FR_LAZY,       // lazy repetition
    FR_CALL,       // label call
    FR_CAPTURE,    // capture prefix (no capture hook is offered)
    FR_UNCAPTURE,  // capture undone by backtracking (no capture hook is offered)
    FR_CAPTURED,   // completed capture (no capture hook is offered)
    FR_ARB,        // ARB
    frame_kinds
};

// Total size of each kind's frame: its payload words and the code byte.
constexpr unsigned char frame_size[frame_kinds] = {
    1,   // FR_BOTTOM: no payload
    5,   // FR_ALT: pc where the alternative resumes
    5,   // FR_NOT: pc of the operand
    5,   // FR_NOEMPTY: the record value where the operand began
    13,  // FR_COUNT: pc of the operand, iterations done, iterations wanted
    9,   // FR_GREEDY: iterations done, pc of the operand
    9,   // FR_LAZY: iterations done, pc of the operand
    5,   // FR_CALL: pc to return to
    9,   // FR_CAPTURE: target, start offset
    5,   // FR_UNCAPTURE: value for the uncapture hook
    5,   // FR_CAPTURED: value for the uncapture hook
    5,   // FR_ARB: pc after ARB
};

constexpr unsigned frame_bytes_max = 13;

constexpr unsigned char frame_code(unsigned kind) { return static_cast<unsigned char>(0x81 + 2 * kind); }

// Kind of a frame's code byte, or frame_kinds when the byte is no frame code.
inline unsigned kind_of(unsigned char code)
{
    unsigned k = (code - 0x81u) >> 1;
    return (code & 1) && code >= 0x81 && k < frame_kinds ? k : unsigned{frame_kinds};
}

// A frame off the stacks: its kind and payload words, w[0] first.
struct frame {
    unsigned kind = 0;
    uint32_t w[3] = {0, 0, 0};
};

// The words of a frame, by kind.
inline uint32_t &alt_pc(frame &f) { return f.w[0]; }      // FR_ALT
inline uint32_t &operand_pc(frame &f) { return f.w[0]; }  // FR_NOT
inline uint32_t &return_pc(frame &f) { return f.w[0]; }   // FR_CALL
inline uint32_t &arb_next_pc(frame &f) { return f.w[0]; } // FR_ARB
inline uint32_t &start_value(frame &f) { return f.w[0]; } // FR_NOEMPTY
inline uint32_t &count_pc(frame &f) { return f.w[0]; }    // FR_COUNT
inline uint32_t &count_done(frame &f) { return f.w[1]; }
inline uint32_t &count_wanted(frame &f) { return f.w[2]; }
inline uint32_t &repeat_done(frame &f) { return f.w[0]; } // FR_GREEDY, FR_LAZY
inline uint32_t &repeat_pc(frame &f) { return f.w[1]; }

inline frame make_frame(unsigned kind, uint32_t w0 = 0, uint32_t w1 = 0, uint32_t w2 = 0)
{
    return frame{kind, {w0, w1, w2}};
}

// Reads a frame of `size` bytes (code byte included) from bytes[0..size).
inline void frame_get(frame &f, const unsigned char *bytes, unsigned size)
{
    switch (size) {
    case 13: f.w[2] = word_get(bytes + 8); [[fallthrough]];
    case 9: f.w[1] = word_get(bytes + 4); [[fallthrough]];
    case 5: f.w[0] = word_get(bytes); break;
    default: break;
    }
}

// Writes f into bytes[0..frame_size[f.kind]).
inline void frame_put(const frame &f, unsigned char *bytes, unsigned size)
{
    switch (size) {
    case 13: word_put(bytes + 8, f.w[2]); [[fallthrough]];
    case 9: word_put(bytes + 4, f.w[1]); [[fallthrough]];
    case 5: word_put(bytes, f.w[0]); break;
    default: break;
    }
    bytes[size - 1] = frame_code(f.kind);
}

} // namespace engine
