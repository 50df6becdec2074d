// The backtracking matcher: match() runs a compiled pattern against a subject,
// anchored at a start position. It never recurses and never allocates per
// step: the constructs that are open are frames on stack_a, innermost on top,
// and the history that backtracking undoes (position records, and the frames
// of completed constructs that backtracking reopens) lives on stack_b.
//
// A position record is 4 bytes holding 2 x the subject offset, so its top byte
// is even; a frame is its payload words followed by one code byte 0x81 + 2 x
// kind, so its top byte is odd. The top byte of stack_b therefore says whether
// backtracking meets a choice point's position or a completed construct.
//
// Tested by tests/match_test.cpp.
#include "engine/match_internal.h"
#include "engine/pattern.h"
#include "engine/stacks.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace engine {

uint64_t match_fuel = 0;

namespace {

// Frame kinds. Payload words are 32-bit, most significant byte first; pcs are
// offsets from the start of the compiled pattern.
enum frame_kind : unsigned char {
    FR_BOTTOM,     // bottom of both stacks: no payload
    FR_ALT,        // a group's current alternative: pc where it resumes
    FR_NOT,        // NOT: pc of its operand
    FR_NOEMPTY,    // NOEMPTY: the position record value where its operand began
    FR_COUNT,      // count: pc of the operand, iterations done, iterations wanted
    FR_GREEDY,     // greedy repetition: iterations done, pc of the operand
    FR_LAZY,       // lazy repetition: iterations done, pc of the operand
    FR_CALL,       // label call: pc to return to
    FR_CAPTURE,    // capture prefix: target, start offset (no capture hook is offered)
    FR_UNCAPTURE,  // capture undone by backtracking (no capture hook is offered)
    FR_CAPTURED,   // completed capture (no capture hook is offered)
    FR_ARB,        // ARB: pc after it
    frame_kinds
};

// Total size of each kind's frame, code byte included.
constexpr unsigned char frame_size[frame_kinds] = {1, 5, 5, 5, 13, 9, 9, 5, 9, 5, 5, 5};

constexpr unsigned char frame_code(unsigned kind) { return static_cast<unsigned char>(0x81 + 2 * kind); }

struct frame {
    unsigned kind = 0;
    uint32_t w[3] = {0, 0, 0};
};

// The words of a frame, by kind.
inline uint32_t &count_pc(frame &f) { return f.w[0]; }
inline uint32_t &count_done(frame &f) { return f.w[1]; }
inline uint32_t &count_wanted(frame &f) { return f.w[2]; }
inline uint32_t &repeat_done(frame &f) { return f.w[0]; }  // FR_GREEDY, FR_LAZY
inline uint32_t &repeat_pc(frame &f) { return f.w[1]; }

inline frame make_frame(unsigned kind, uint32_t w0 = 0, uint32_t w1 = 0, uint32_t w2 = 0)
{
    return frame{kind, {w0, w1, w2}};
}

inline void put_u32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline uint32_t get_u32(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Kind of a frame's code byte, or frame_kinds when the byte is no frame code.
inline unsigned kind_of(unsigned char code)
{
    unsigned k = (code - 0x81u) >> 1;
    return (code & 1) && code >= 0x81 && k < frame_kinds ? k : unsigned{frame_kinds};
}

inline void decode_frame(frame &f, const unsigned char *bytes, unsigned size)
{
    switch (size) {
    case 13: f.w[2] = get_u32(bytes + 8); [[fallthrough]];
    case 9: f.w[1] = get_u32(bytes + 4); [[fallthrough]];
    case 5: f.w[0] = get_u32(bytes); break;
    default: break;
    }
}

inline void encode_frame(const frame &f, unsigned char *bytes, unsigned size)
{
    switch (size) {
    case 13: put_u32(bytes + 8, f.w[2]); [[fallthrough]];
    case 9: put_u32(bytes + 4, f.w[1]); [[fallthrough]];
    case 5: put_u32(bytes, f.w[0]); break;
    default: break;
    }
    bytes[size - 1] = frame_code(f.kind);
}

inline bool push_frame(seg_stack &s, const frame &f)
{
    unsigned size = frame_size[f.kind];
    if (segment_data_bytes - s.used >= size) {
        // Most pushes fit in the top segment: write the frame in place.
        encode_frame(f, s.top, size);
        s.top += size;
        s.used = static_cast<uint16_t>(s.used + size);
        return true;
    }
    unsigned char buf[13];
    encode_frame(f, buf, size);
    return stack_push(s, buf, size);
}

// Pops the frame on top of s; false (nothing popped) when the top is no frame.
inline bool pop_frame(seg_stack &s, frame &f)
{
    f.kind = kind_of(stack_top_byte(s));
    if (f.kind == frame_kinds)
        return false;
    unsigned size = frame_size[f.kind];
    if (s.used >= size) {
        s.top -= size;
        s.used = static_cast<uint16_t>(s.used - size);
        decode_frame(f, s.top, size);
        return true;
    }
    unsigned char buf[13];
    stack_pop(s, buf, size);
    decode_frame(f, buf, size);
    return true;
}

inline bool push_record(uint32_t cur)
{
    seg_stack &s = stack_b;
    if (segment_data_bytes - s.used >= 4) {
        put_u32(s.top, 2 * cur);
        s.top += 4;
        s.used = static_cast<uint16_t>(s.used + 4);
        return true;
    }
    return stack_push_u32(s, 2 * cur);
}

// Pops the position record on top of stack_b: the subject offset it holds.
inline uint32_t pop_record()
{
    seg_stack &s = stack_b;
    if (s.used >= 4) {
        s.top -= 4;
        s.used = static_cast<uint16_t>(s.used - 4);
        return get_u32(s.top) >> 1;
    }
    return stack_pop_u32(s) >> 1;
}

// Position records a completed frame on stack_b owns beneath it: one for the
// start of the construct, and for the repetitions one per iteration done (a
// lazy repetition also keeps the record of where its next iteration would
// start). frame_kinds for a kind that never lies completed on stack_b.
inline uint64_t owned_by_completed(frame &f)
{
    switch (f.kind) {
    case FR_ALT: case FR_NOEMPTY: case FR_CALL: case FR_ARB: return 1;
    case FR_COUNT: return count_done(f);
    case FR_GREEDY: return repeat_done(f);
    case FR_LAZY: return uint64_t{repeat_done(f)} + 1;
    default: return UINT64_MAX;
    }
}

// Position records an open frame on stack_a owns on stack_b: its start, and
// for counting and repeating frames one more per iteration done.
inline uint64_t owned_by_open(frame &f)
{
    switch (f.kind) {
    case FR_ALT: case FR_NOT: case FR_NOEMPTY: case FR_CALL: return 1;
    case FR_COUNT: return uint64_t{count_done(f)} + 1;
    case FR_GREEDY: case FR_LAZY: return uint64_t{repeat_done(f)} + 1;
    default: return UINT64_MAX;
    }
}

// Reads a stack downwards from its top without popping, crossing segment
// boundaries through back_link.
class stack_reader {
public:
    explicit stack_reader(const seg_stack &s) : p_(s.top), used_(s.used) {}

    unsigned char down()
    {
        if (used_ == 0) {
            auto *seg = reinterpret_cast<const segment *>(p_ - offsetof(segment, data));
            if (!seg->back_link)
                return 0;  // below the static first byte: reads as nothing
            p_ = seg->back_link;
            used_ = segment_data_bytes;
        }
        used_--;
        return *--p_;
    }

    uint32_t down_u32()
    {
        uint32_t v = down();
        v |= uint32_t{down()} << 8;
        v |= uint32_t{down()} << 16;
        v |= uint32_t{down()} << 24;
        return v;
    }

    // Reads the frame whose code byte is code (already read).
    void down_frame(unsigned char code, frame &f)
    {
        f.kind = kind_of(code);
        unsigned size = frame_size[f.kind];
        unsigned char buf[13];
        for (unsigned i = size - 1; i-- > 0;)
            buf[i] = down();
        decode_frame(f, buf, size);
    }

private:
    const unsigned char *p_;
    size_t used_;
};

// The value of the position record of the construct open on top of stack_a:
// the first record on stack_b, from the top, that no completed frame above it
// owns. False when the history holds something no sound match leaves there.
bool open_record(uint32_t &value)
{
    if (stack_b.used >= 4 && !(stack_b.top[-1] & 1)) {
        value = get_u32(stack_b.top - 4);  // nothing completed above it
        return true;
    }
    stack_reader r(stack_b);
    uint64_t pending = 0;
    for (;;) {
        unsigned char c = r.down();
        if (!(c & 1)) {
            uint32_t v = c | (uint32_t{r.down()} << 8) | (uint32_t{r.down()} << 16) | (uint32_t{r.down()} << 24);
            if (pending == 0) {
                value = v;
                return true;
            }
            pending--;
            continue;
        }
        frame f;
        if (kind_of(c) == frame_kinds || kind_of(c) == FR_BOTTOM)
            return false;
        r.down_frame(c, f);
        uint64_t owned = owned_by_completed(f);
        if (owned == UINT64_MAX)
            return false;
        pending += owned;
    }
}

// Cut: pops completed frames and the records they own from stack_b, down to
// (not including) the position record of the construct open on top of
// stack_a. False when the history is not what a sound match leaves.
bool cut()
{
    uint64_t pending = 0;
    for (;;) {
        unsigned char c = stack_top_byte(stack_b);
        if (!(c & 1)) {
            if (pending == 0)
                return true;
            stack_pop_u32(stack_b);
            pending--;
            continue;
        }
        frame f;
        if (!pop_frame(stack_b, f) || f.kind == FR_BOTTOM)
            return false;
        uint64_t owned = owned_by_completed(f);
        if (owned == UINT64_MAX)
            return false;
        pending += owned;
    }
}

// Value of a 4-byte field: 31-bit magnitude with the sign in the lowest bit.
inline int64_t field_value(const unsigned char *p)
{
    int64_t m = (p[0] >> 1) | (int64_t{p[1]} << 7) | (int64_t{p[2]} << 15) | (int64_t{p[3]} << 23);
    return (p[0] & 1) ? -m : m;
}

// The labelled item a call at pc (the OP_CALL byte) continues at.
inline uint32_t call_target(const unsigned char *pattern, const unsigned char *pc)
{
    return static_cast<uint32_t>((pc + 5 - pattern) + field_value(pc + 1));
}

// True when calling the item at target from position cur would recurse for
// ever: a call of the same item that began at the same position is still
// open, and nothing in between consumed a character. The path from that call
// to this one depended only on state made since, so it would repeat without
// end. Only the history made at position cur is read: records on stack_b
// never decrease from bottom to top, and open frames on stack_a own their
// records in the same order as they lie there.
//
// The scan reads every record made at cur, so it is charged against
// match_fuel like any other step: a budgeted match that piles up history at
// one position ends instead of scanning that history once per call. Returns
// 1 (recurses), 0 (does not) or -1 (the budget ran out).
int call_recurses(const unsigned char *pattern, uint32_t target, uint32_t cur)
{
    stack_reader rb(stack_b);
    stack_reader ra(stack_a);
    uint64_t pending = 0;   // records still owned by completed frames above
    uint64_t a_left = 0;    // records still owned by the current open frame
    bool a_is_same_call = false;
    for (;;) {
        if (match_fuel != 0 && --match_fuel == 0)
            return -1;
        unsigned char c = rb.down();
        if (c & 1) {
            frame f;
            if (kind_of(c) == frame_kinds || kind_of(c) == FR_BOTTOM)
                return 0;
            rb.down_frame(c, f);
            uint64_t owned = owned_by_completed(f);
            if (owned == UINT64_MAX)
                return 0;
            pending += owned;
            continue;
        }
        uint32_t v = c | (uint32_t{rb.down()} << 8) | (uint32_t{rb.down()} << 16) | (uint32_t{rb.down()} << 24);
        if (v != 2 * cur)
            return 0;
        if (pending > 0) {
            pending--;
            continue;
        }
        while (a_left == 0) {
            unsigned char code = ra.down();
            if (kind_of(code) == frame_kinds || kind_of(code) == FR_BOTTOM)
                return 0;
            frame f;
            ra.down_frame(code, f);
            a_left = owned_by_open(f);
            if (a_left == UINT64_MAX)
                return 0;
            a_is_same_call = f.kind == FR_CALL && call_target(pattern, pattern + f.w[0] - 5) == target;
        }
        a_left--;
        if (a_left == 0 && a_is_same_call)
            return 1;
    }
}

// The end of the literal run that starts at p. Each byte is read only after
// the one before it proved to be a literal byte, so the read never passes the
// code that ends the run.
inline const unsigned char *skip_run(const unsigned char *p)
{
    for (;;) {
        if (p[1] - 1u >= 0x7Fu)
            return p + 1;
        if (p[2] - 1u >= 0x7Fu)
            return p + 2;
        if (p[3] - 1u >= 0x7Fu)
            return p + 3;
        if (p[4] - 1u >= 0x7Fu)
            return p + 4;
        p += 4;
    }
}

// Skips one item at p, prefixes together with their operand. Null at a code
// no translator writes.
const unsigned char *skip_group_rest(const unsigned char *p, bool stop_at_or);

const unsigned char *skip_item(const unsigned char *p)
{
    for (;;) {
        unsigned c = *p;
        if (c - 1u < 0x7Fu)
            return skip_run(p);
        if (c >= 0x80 && c < 0xC0) {  // OP_COUNT
            p++;
            continue;
        }
        switch (c) {
        case OP_SUCCESS:
        case OP_END: case OP_ANY: case OP_BLANK: case OP_DIGIT: case OP_UCL: case OP_LCL:
        case OP_LETTER: case OP_CHARACTER: case OP_FAILURE: case OP_BREAK: case OP_EMPTY: case OP_NL:
        case OP_ARB: case OP_FENCE:
            return p + 1;
        case OP_ICASE: case OP_EXACT:
            return p + 3 + p[1];
        case OP_SET:
            return p + 3 + p[2];
        case OP_CALL: case OP_EXTERN:
            return p + 5;
        case OP_CAPTURE: case OP_COUNT32:
            p += 5;
            continue;
        case OP_NOEMPTY: case OP_NOT: case OP_LAZY: case OP_GREEDY:
            p++;
            continue;
        case OP_OPEN:
            p = skip_group_rest(p + 1, false);
            return p ? p + 1 : nullptr;
        case OP_CLOSE: case OP_OR:
            return p;  // no item here (never the operand of a translated prefix)
        default:
            return nullptr;
        }
    }
}

// From inside a group, finds the OP_CLOSE that ends it, or, with stop_at_or,
// the first OP_OR or OP_CLOSE at the group's own depth. Null at a code no
// translator writes.
const unsigned char *skip_group_rest(const unsigned char *p, bool stop_at_or)
{
    unsigned depth = 0;
    for (;;) {
        unsigned c = *p;
        if (c - 1u < 0x7Fu) {
            p = skip_run(p);
            continue;
        }
        if (c < 0xCC || c == OP_ARB || (c >= OP_NOEMPTY && c <= OP_GREEDY)) {
            p++;
            continue;
        }
        switch (c) {
        case OP_ICASE: case OP_EXACT: p += 3 + p[1]; break;
        case OP_SET: p += 3 + p[2]; break;
        case OP_CAPTURE: case OP_CALL: case OP_COUNT32: case OP_EXTERN: p += 5; break;
        case OP_OPEN: depth++; p++; break;
        case OP_OR:
            if (depth == 0 && stop_at_or)
                return p;
            p++;
            break;
        case OP_CLOSE:
            if (depth == 0)
                return p;
            depth--;
            p++;
            break;
        default:
            return nullptr;
        }
    }
}

inline bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

inline bool is_digit_in_radix(unsigned char c)
{
    int radix = digit_radix;
    if (c >= '0' && c <= '9')
        return c - '0' < radix;
    if (radix <= 10)
        return false;
    int lower = tolower(c);
    return lower >= 'a' && lower <= 'z' && lower - 'a' < radix - 10;
}

// Whether ch belongs to the one-character class of code (OP_DIGIT to
// OP_CHARACTER), by the C library's classification.
inline bool in_class(unsigned code, unsigned char ch)
{
    switch (code) {
    case OP_DIGIT: return is_digit_in_radix(ch);
    case OP_UCL: return isupper(ch);
    case OP_LCL: return islower(ch);
    case OP_LETTER: return isalpha(ch);
    default: return isalnum(ch);
    }
}

// Length of the item at p when it is a one-character test (ANY, a class, a
// set, or a literal run of one byte), else 0.
inline uint32_t one_char_item(const unsigned char *p)
{
    unsigned c = *p;
    if (c - 1u < 0x7Fu)
        return p[1] - 1u < 0x7Fu ? 0 : 1;
    switch (c) {
    case OP_ANY: case OP_DIGIT: case OP_UCL: case OP_LCL: case OP_LETTER: case OP_CHARACTER: return 1;
    case OP_SET: return 3u + p[2];
    default: return 0;
    }
}

inline bool one_char_matches(const unsigned char *p, unsigned char ch)
{
    unsigned c = *p;
    if (c - 1u < 0x7Fu)
        return ch == c;
    if (c == OP_ANY)
        return true;
    if (c == OP_SET) {
        unsigned index = (ch >> 3) - p[1];
        return index < p[2] && ((p[3 + index] >> (ch & 7)) & 1);
    }
    return in_class(c, ch);
}

// Where ARB, now ending at from, should end next. When the group's sequence
// continues after ARB (FR_ALT open on top of stack_a) with a literal, every
// end at which the subject does not hold the literal's first byte fails at
// once, so ARB passes over those ends. Beyond len when no end can succeed.
inline uint32_t arb_extent(const unsigned char *s, uint32_t from, uint32_t len, const unsigned char *next)
{
    unsigned c = *next;
    unsigned first;
    if (c - 1u < 0x7Fu)
        first = c;
    else if (c == OP_EXACT)
        first = next[2];
    else
        return from;
    if (stack_top_byte(stack_a) != frame_code(FR_ALT))
        return from;
    if (from >= len)
        return len + 1;
    const void *hit = memchr(s + from, static_cast<int>(first), len - from);
    return hit ? static_cast<uint32_t>(static_cast<const unsigned char *>(hit) - s) : len + 1;
}

// Counts a unit of work against match_fuel; true when it has run out.
inline bool burn()
{
    return match_fuel != 0 && --match_fuel == 0;
}

int run(const unsigned char *s, uint32_t len, uint32_t start, const unsigned char *pat, uint32_t &end)
{
    uint32_t cur = start;
    const unsigned char *pc = pat;
    unsigned c;
    uint32_t n, v;
    frame f;

    if (!stack_push_byte(stack_a, frame_code(FR_BOTTOM)) || !stack_push_byte(stack_b, frame_code(FR_BOTTOM)))
        return PAT_ENOMEM;
    // The whole pattern is an implicit group, closed by its final OP_CLOSE.
    if (!push_frame(stack_a, make_frame(FR_ALT, 0)) || !push_record(cur))
        return PAT_ENOMEM;

#define PUSH(ok) do { if (!(ok)) return PAT_ENOMEM; } while (0)
#define OFF(p) static_cast<uint32_t>((p) - pat)

dispatch:
    c = *pc;
    if (c - 1u < 0x7Fu) {  // literal run
        do {
            if (cur >= len || s[cur] != c)
                goto fail_item;
            cur++;
            c = *++pc;
        } while (c - 1u < 0x7Fu);
        goto done;
    }
    if (c >= 0x80 && c < 0xC0) {
        n = c - 0x80;
        pc++;
        goto count;
    }
    switch (c) {
    case OP_SUCCESS:
        end = cur;
        return 1;
    case OP_COUNT32: {
        int64_t value = field_value(pc + 1);
        n = value < 0 ? 0 : static_cast<uint32_t>(value);  // no translator writes a negative count
        pc += 5;
        goto count;
    }
    case OP_END:
        if (cur != len)
            goto fail_item;
        pc++;
        goto done;
    case OP_ANY:
        if (cur >= len)
            goto fail_item;
        cur++;
        pc++;
        goto done;
    case OP_BLANK:
        if (cur >= len || !is_blank(s[cur]))
            goto fail_item;
        do
            cur++;
        while (cur < len && is_blank(s[cur]));
        pc++;
        goto done;
    case OP_DIGIT:
    case OP_UCL:
    case OP_LCL:
    case OP_LETTER:
    case OP_CHARACTER:
        if (cur >= len || !in_class(c, s[cur]))
            goto fail_item;
        cur++;
        pc++;
        goto done;
    case OP_FAILURE:
        return 0;
    case OP_BREAK:
        pc++;
        if (cur >= len)
            goto done;
        if (is_blank(s[cur])) {
            do
                cur++;
            while (cur < len && is_blank(s[cur]));
            goto done;
        }
        // Offset 0 is the start of the subject; from a later start position
        // the character before it is read like any other.
        if (cur > 0 && isalnum(s[cur]) && isalnum(s[cur - 1]))
            goto fail_item;
        goto done;
    case OP_EMPTY:
        pc++;
        goto done;
    case OP_NL:
        // No line source is offered, so there is never a next line.
        goto fail_item;
    case OP_ICASE:
        n = pc[1] + 1u;
        if (len - cur < n)
            goto fail_item;
        for (uint32_t i = 0; i < n; i++)
            if (static_cast<unsigned char>(tolower(s[cur + i])) != pc[2 + i])
                goto fail_item;
        cur += n;
        pc += 2 + n;
        goto done;
    case OP_EXACT:
        n = pc[1] + 1u;
        if (len - cur < n)
            goto fail_item;
        for (uint32_t i = 0; i < n; i++)
            if (s[cur + i] != pc[2 + i])
                goto fail_item;
        cur += n;
        pc += 2 + n;
        goto done;
    case OP_SET: {
        if (cur >= len)
            goto fail_item;
        unsigned ch = s[cur];
        unsigned index = (ch >> 3) - pc[1];
        if (index >= pc[2] || !((pc[3 + index] >> (ch & 7)) & 1))
            goto fail_item;
        cur++;
        pc += 3 + pc[2];
        goto done;
    }
    case OP_ARB:
        // ARB first matches nothing; backtracking grows it one character at a time.
        n = arb_extent(s, cur, len, pc + 1);
        if (n > len)
            goto fail;
        cur = n;
        PUSH(push_record(cur));
        PUSH(push_frame(stack_b, make_frame(FR_ARB, OFF(pc + 1))));
        pc++;
        goto done;
    case OP_CAPTURE:
        // No capture hook is offered, so a capture has nothing to report:
        // the prefix matches its operand unchanged.
        pc += 5;
        goto dispatch;
    case OP_CALL:
        if (burn())
            return match_out_of_fuel;
        n = call_target(pat, pc);
        switch (call_recurses(pat, n, cur)) {
        case 1:
            goto fail;  // this path would recurse for ever: it can never match
        case -1:
            return match_out_of_fuel;
        default:
            break;
        }
        PUSH(push_frame(stack_a, make_frame(FR_CALL, OFF(pc + 5))));
        PUSH(push_record(cur));
        pc = pat + n;
        goto dispatch;
    case OP_NOEMPTY:
        PUSH(push_frame(stack_a, make_frame(FR_NOEMPTY, 2 * cur)));
        PUSH(push_record(cur));
        pc++;
        goto dispatch;
    case OP_FENCE:
        if (!cut())
            return PAT_EFRAME;
        pc++;
        goto done;
    case OP_NOT:
        PUSH(push_frame(stack_a, make_frame(FR_NOT, OFF(pc + 1))));
        PUSH(push_record(cur));
        pc++;
        goto dispatch;
    case OP_LAZY:
        // Zero iterations first; a fence right after is passed over.
        PUSH(push_record(cur));
        PUSH(push_frame(stack_b, make_frame(FR_LAZY, 0, OFF(pc + 1))));
        pc = skip_item(pc + 1);
        if (!pc)
            return PAT_EBADCODE;
        if (*pc == OP_FENCE)
            pc++;
        goto done;
    case OP_GREEDY:
        n = one_char_item(pc + 1);
        if (n) {
            // A one-character operand: take every iteration at once and leave
            // the history the step rules would leave once the next iteration
            // failed (a record per iteration, then the completed frame).
            uint32_t k = 0;
            while (cur + k < len && one_char_matches(pc + 1, s[cur + k]))
                k++;
            for (uint32_t i = 0; i < k; i++)
                PUSH(push_record(cur + i));
            PUSH(push_frame(stack_b, make_frame(FR_GREEDY, k, OFF(pc + 1))));
            cur += k;
            pc += 1 + n;
            goto done;
        }
        PUSH(push_frame(stack_a, make_frame(FR_GREEDY, 0, OFF(pc + 1))));
        PUSH(push_record(cur));
        pc++;
        goto dispatch;
    case OP_OPEN:
        PUSH(push_frame(stack_a, make_frame(FR_ALT, OFF(pc + 1))));
        PUSH(push_record(cur));
        pc++;
        goto dispatch;
    case OP_OR:
    case OP_CLOSE:
        // The current alternative is complete: the group's frame goes to the
        // history with this code as its resume point, and the group is done.
        if (!pop_frame(stack_a, f) || f.kind != FR_ALT)
            return PAT_EFRAME;
        f.w[0] = OFF(pc);
        PUSH(push_frame(stack_b, f));
        if (c == OP_OR) {
            pc = skip_group_rest(pc + 1, false);
            if (!pc)
                return PAT_EBADCODE;
        }
        pc++;
        goto done;
    default:
        // OP_EXTERN names a compiled pattern by a 4-byte address, which no
        // name hook of this engine supplies; the rest are codes no translator
        // writes.
        return PAT_EBADCODE;
    }

count:
    if (n == 0) {
        pc = skip_item(pc);
        if (!pc)
            return PAT_EBADCODE;
        goto done;
    }
    PUSH(push_frame(stack_a, make_frame(FR_COUNT, OFF(pc), 0, n)));
    PUSH(push_record(cur));
    goto dispatch;

done:
    // An item is complete; the innermost open construct decides what follows.
    switch (kind_of(stack_top_byte(stack_a))) {
    case FR_ALT:
        goto dispatch;
    case FR_BOTTOM:
        end = cur;
        return 1;
    case FR_NOT:
        // The operand matched, so NOT fails: its operand's history, its own
        // record and its frame all go.
        if (!cut())
            return PAT_EFRAME;
        stack_pop_u32(stack_b);
        pop_frame(stack_a, f);
        goto fail;
    case FR_NOEMPTY:
        pop_frame(stack_a, f);
        if (f.w[0] == 2 * cur) {
            PUSH(push_frame(stack_a, f));
            goto fail;
        }
        PUSH(push_frame(stack_b, f));
        goto done;
    case FR_COUNT:
        pop_frame(stack_a, f);
        if (++count_done(f) < count_wanted(f)) {
            if (burn())
                return match_out_of_fuel;
            PUSH(push_frame(stack_a, f));
            PUSH(push_record(cur));
            pc = pat + count_pc(f);
            goto dispatch;
        }
        PUSH(push_frame(stack_b, f));
        goto done;
    case FR_GREEDY:
        pop_frame(stack_a, f);
        if (!open_record(v))
            return PAT_EFRAME;
        repeat_done(f)++;
        if (v == 2 * cur) {
            // The iteration consumed nothing, so every further one would do
            // the same: the repetition ends here (a fence after it then runs
            // as an ordinary fence).
            PUSH(push_frame(stack_b, f));
            goto done;
        }
        if (*pc == OP_FENCE && !cut())  // the iteration becomes final
            return PAT_EFRAME;
        if (burn())
            return match_out_of_fuel;
        PUSH(push_frame(stack_a, f));
        PUSH(push_record(cur));
        pc = pat + repeat_pc(f);
        goto dispatch;
    case FR_LAZY:
        pop_frame(stack_a, f);
        if (!open_record(v))
            return PAT_EFRAME;
        if (*pc == OP_FENCE && !cut())  // the iteration becomes final
            return PAT_EFRAME;
        if (v == 2 * cur) {
            // The iteration consumed nothing: the rest of the pattern has
            // already failed at this position, and a further iteration would
            // start here again. The repetition cannot grow, so this path fails.
            PUSH(push_frame(stack_a, f));
            goto fail;
        }
        repeat_done(f)++;
        if (*pc == OP_FENCE)
            pc++;
        PUSH(push_record(cur));
        PUSH(push_frame(stack_b, f));
        goto done;
    case FR_CALL:
        pop_frame(stack_a, f);
        PUSH(push_frame(stack_b, f));
        pc = pat + f.w[0];
        goto done;
    default:
        return PAT_EFRAME;
    }

fail_item:
    // A one-character test or a literal failed. When nothing was pushed since
    // the current alternative of the innermost group began (its record is on
    // top of stack_b), pc still lies in that alternative: resume the group at
    // its next alternative in place, without popping and pushing again.
    if (stack_b.used >= 4 && !(stack_b.top[-1] & 1) && stack_a.used >= 5 &&
        stack_a.top[-1] == frame_code(FR_ALT)) {
        const unsigned char *p = skip_group_rest(pc, true);
        if (!p)
            return PAT_EBADCODE;
        if (*p == OP_OR) {
            cur = get_u32(stack_b.top - 4) >> 1;
            pc = p + 1;
            put_u32(stack_a.top - 5, OFF(pc));
            goto dispatch;
        }
    }

fail:
    if (burn())
        return match_out_of_fuel;
    c = stack_top_byte(stack_b);
    if (!(c & 1)) {
        // A position record: back to where the innermost open construct (or
        // one of its iterations) began.
        cur = pop_record();
        if (!pop_frame(stack_a, f))
            return PAT_EFRAME;
        switch (f.kind) {
        case FR_ALT: {
            const unsigned char *p = pat + f.w[0];
            if (*p != OP_OR && *p != OP_CLOSE) {
                p = skip_group_rest(p, true);
                if (!p)
                    return PAT_EBADCODE;
            }
            if (*p == OP_CLOSE)
                goto fail;  // no alternative left: the group fails
            pc = p + 1;
            PUSH(push_frame(stack_a, make_frame(FR_ALT, OFF(pc))));
            PUSH(push_record(cur));
            goto dispatch;
        }
        case FR_NOT:
            // The operand failed, so NOT succeeds without consuming.
            pc = skip_item(pat + f.w[0]);
            if (!pc)
                return PAT_EBADCODE;
            goto done;
        case FR_NOEMPTY:
        case FR_CALL:
            goto fail;
        case FR_COUNT:
            // Back into the previous iteration if there is one.
            if (count_done(f) > 0) {
                count_done(f)--;
                PUSH(push_frame(stack_a, f));
            }
            goto fail;
        case FR_LAZY:
            if (repeat_done(f) > 0) {
                repeat_done(f)--;
                PUSH(push_frame(stack_a, f));
            }
            goto fail;
        case FR_GREEDY:
            // The last iteration failed: the repetition is done with the
            // iterations so far.
            PUSH(push_frame(stack_b, f));
            pc = skip_item(pat + repeat_pc(f));
            if (!pc)
                return PAT_EBADCODE;
            goto done;
        default:
            return PAT_EFRAME;
        }
    }
    // A completed construct: reopen it so backtracking continues inside it.
    if (!pop_frame(stack_b, f))
        return PAT_EFRAME;
    switch (f.kind) {
    case FR_BOTTOM:
        return 0;
    case FR_GREEDY:
        // Give back one iteration (or first retry its other ways of matching).
        if (repeat_done(f) > 0) {
            repeat_done(f)--;
            PUSH(push_frame(stack_a, f));
        }
        goto fail;
    case FR_LAZY:
        // Take one more iteration, from where the last one ended.
        cur = pop_record();
        PUSH(push_frame(stack_a, f));
        PUSH(push_record(cur));
        pc = pat + repeat_pc(f);
        goto dispatch;
    case FR_ARB:
        cur = pop_record();
        if (cur >= len)
            goto fail;
        cur = arb_extent(s, cur + 1, len, pat + f.w[0]);
        if (cur > len)
            goto fail;
        PUSH(push_record(cur));
        PUSH(push_frame(stack_b, f));
        pc = pat + f.w[0];
        goto done;
    case FR_COUNT:
        // The last iteration is counted again when it completes anew.
        if (count_done(f) > 0)
            count_done(f)--;
        PUSH(push_frame(stack_a, f));
        goto fail;
    case FR_ALT:
    case FR_NOEMPTY:
    case FR_CALL:
        PUSH(push_frame(stack_a, f));
        goto fail;
    default:
        return PAT_EFRAME;
    }
#undef PUSH
#undef OFF
}

} // namespace
} // namespace engine

extern "C" int match(int length, const char *subject, int *position, const unsigned char *pattern)
{
    using namespace engine;
    engine_activation activation;
    uint32_t len = length < 0 ? 0 : static_cast<uint32_t>(length);
    int requested = *position;
    uint32_t start = requested < 0 ? 0 : static_cast<uint32_t>(requested) > len ? len : static_cast<uint32_t>(requested);
    uint32_t end = start;
    int result = run(reinterpret_cast<const unsigned char *>(subject), len, start, pattern, end);
    if (result == PAT_ENOMEM) {
        // Give the segments back: everything this call pushed is abandoned.
        stack_a.top = stack_a.mark;
        stack_a.used = stack_a.mark_used;
        stack_b.top = stack_b.mark;
        stack_b.used = stack_b.mark_used;
        match_release();
    }
    if (result == 1)
        *position = static_cast<int>(end);
    pat_status = result;
    return result;
}
