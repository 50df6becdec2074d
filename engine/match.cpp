// The backtracking matcher: match() runs a compiled pattern against a subject,
// anchored at a start position. It never recurses and never allocates per
// step: the constructs that are open are frames on stack_a, innermost on top,
// and the history that backtracking undoes (position records, and the frames
// of completed constructs that backtracking reopens) lives on stack_b. The
// layouts of frames and records are in engine/format.h; only the helpers
// below touch their bytes.
//
// run() is a loop over four steps that share one small state: item (run the
// item at pc), item_done (the innermost open construct decides what follows
// a complete item), resume_alternative (a simple item failed: try the group's
// next alternative in place) and backtrack (undo history to the latest choice).
//
// Tested by tests/match_test.cpp.
#include "engine/format.h"
#include "engine/match_internal.h"
#include "engine/pattern.h"
#include "engine/stacks.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace engine {

constinit thread_local uint64_t match_fuel __attribute__((tls_model("initial-exec"))) = 0;

namespace {

// ---- Frames and position records on the stacks --------------------------------

inline bool push_frame(seg_stack &s, const frame &f)
{
    unsigned size = frame_size[f.kind];
    if (segment_data_bytes - s.used >= size) {
        // Most pushes fit in the top segment: write the frame in place.
        frame_put(f, s.top, size);
        s.top += size;
        s.used = static_cast<uint16_t>(s.used + size);
        return true;
    }
    unsigned char buf[frame_bytes_max];
    frame_put(f, buf, size);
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
        frame_get(f, s.top, size);
        return true;
    }
    unsigned char buf[frame_bytes_max];
    stack_pop(s, buf, size);
    frame_get(f, buf, size);
    return true;
}

// Pushes a position record for subject offset cur on stack_b.
inline bool push_record(uint32_t cur)
{
    seg_stack &s = stack_b;
    if (segment_data_bytes - s.used >= word_bytes) {
        word_put(s.top, record_value(cur));
        s.top += word_bytes;
        s.used = static_cast<uint16_t>(s.used + word_bytes);
        return true;
    }
    return stack_push_u32(s, record_value(cur));
}

// Pops the position record on top of stack_b: the subject offset it holds.
inline uint32_t pop_record()
{
    seg_stack &s = stack_b;
    if (s.used >= word_bytes) {
        s.top -= word_bytes;
        s.used = static_cast<uint16_t>(s.used - word_bytes);
        return record_offset(word_get(s.top));
    }
    return record_offset(stack_pop_u32(s));
}

// Opens a construct: its frame on stack_a and a record of where it began on
// stack_b.
inline bool open_construct(const frame &f, uint32_t cur)
{
    return push_frame(stack_a, f) && push_record(cur);
}

// Moves a construct's frame to the history as completed.
inline bool complete(const frame &f) { return push_frame(stack_b, f); }

// Puts a frame back on stack_a: the construct is open again.
inline bool reopen(const frame &f) { return push_frame(stack_a, f); }

// One iteration less for a counting or repeating frame whose count of
// iterations done is `done`: when it has one to give back, the frame is
// reopened with one less; otherwise it stays off the stacks.
inline bool give_back_iteration(frame &f, uint32_t &done)
{
    if (done == 0)
        return true;
    done--;
    return reopen(f);
}

// The value of the position record on top of stack_b, when one lies there
// whole in the top segment (the common case); false otherwise, also when a
// record straddles a segment boundary.
inline bool top_record_value(uint32_t &value)
{
    const seg_stack &s = stack_b;
    if (s.used < word_bytes || !is_record_byte(s.top[-1]))
        return false;
    value = word_get(s.top - word_bytes);
    return true;
}

// True when the frame on top of stack_a is FR_ALT and lies whole in the top
// segment, so set_open_alt_pc() can rewrite it in place.
inline bool open_alt_on_top()
{
    const seg_stack &s = stack_a;
    return s.used >= frame_size[FR_ALT] && s.top[-1] == frame_code(FR_ALT);
}

// Sets the resume pc of the FR_ALT frame on top of stack_a without popping
// it. Only after open_alt_on_top().
inline void set_open_alt_pc(uint32_t pc) { word_put(stack_a.top - frame_size[FR_ALT], pc); }

// Position records a completed frame on stack_b owns beneath it: one for the
// start of the construct, and for the repetitions one per iteration done (a
// lazy repetition also keeps the record of where its next iteration would
// start). UINT64_MAX for a kind that never lies completed on stack_b.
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

    // The word whose last byte, `last`, was already read. Reading downwards
    // meets a word's bytes least significant first.
    uint32_t down_word(unsigned char last)
    {
        static_assert(word_bytes == 4, "a word is read as four bytes");
        uint32_t v = last;
        v |= uint32_t{down()} << 8;
        v |= uint32_t{down()} << 16;
        v |= uint32_t{down()} << 24;
        return v;
    }

    // The frame whose code byte, `code`, was already read.
    void down_frame(unsigned char code, frame &f)
    {
        f.kind = kind_of(code);
        unsigned size = frame_size[f.kind];
        unsigned char buf[frame_bytes_max];
        for (unsigned i = size - 1; i-- > 0;)
            buf[i] = down();
        frame_get(f, buf, size);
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
    if (top_record_value(value))
        return true;  // nothing completed above it
    stack_reader r(stack_b);
    uint64_t pending = 0;
    for (;;) {
        unsigned char c = r.down();
        if (is_record_byte(c)) {
            uint32_t v = r.down_word(c);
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
        if (is_record_byte(stack_top_byte(stack_b))) {
            if (pending == 0)
                return true;
            pop_record();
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

// ---- Reading the compiled pattern --------------------------------------------

// The labelled item a call at pc (the OP_CALL byte) continues at.
inline uint32_t call_target(const unsigned char *pattern, const unsigned char *pc)
{
    return static_cast<uint32_t>((pc + 1 + field_bytes - pattern) + field_value(pc + 1));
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
        if (!is_record_byte(c)) {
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
        if (rb.down_word(c) != record_value(cur))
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
            a_is_same_call = f.kind == FR_CALL &&
                             call_target(pattern, pattern + return_pc(f) - (1 + field_bytes)) == target;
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
        if (!is_literal(p[1]))
            return p + 1;
        if (!is_literal(p[2]))
            return p + 2;
        if (!is_literal(p[3]))
            return p + 3;
        if (!is_literal(p[4]))
            return p + 4;
        p += 4;
    }
}

const unsigned char *skip_group_rest(const unsigned char *p, bool stop_at_or);

// Skips one item at p, prefixes together with their operand. Null at a code
// no translator writes.
const unsigned char *skip_item(const unsigned char *p)
{
    for (;;) {
        unsigned c = *p;
        if (is_literal(c))
            return skip_run(p);
        if (is_short_count(c)) {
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
            return p + 1 + field_bytes;
        case OP_CAPTURE: case OP_COUNT32:
            p += 1 + field_bytes;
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
        if (is_literal(c)) {
            p = skip_run(p);
            continue;
        }
        if (c < OP_ICASE || c == OP_ARB || (c >= OP_NOEMPTY && c <= OP_GREEDY)) {
            p++;
            continue;
        }
        switch (c) {
        case OP_ICASE: case OP_EXACT: p += 3 + p[1]; break;
        case OP_SET: p += 3 + p[2]; break;
        case OP_CAPTURE: case OP_CALL: case OP_COUNT32: case OP_EXTERN: p += 1 + field_bytes; break;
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

// ---- Character tests -----------------------------------------------------------

// Subject bytes one unit of match_fuel pays for when an item passes over
// many at once (ARB looking ahead for the literal after it, BLANK taking a
// run of blanks): about what one step costs, so that a budget in steps
// bounds the time a match takes even where each step scans far.
constexpr uint32_t bytes_per_unit = 1024;

// Charges a scan of `bytes` subject bytes against match_fuel. A budget this
// exhausts is left at its last unit, which the next step spends.
inline void charge_scan(uint32_t bytes)
{
    const uint64_t units = bytes / bytes_per_unit;
    if (match_fuel == 0 || units == 0)
        return;
    match_fuel = match_fuel > units ? match_fuel - units : 1;
}

inline bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// The offset after the run of spaces and tabs that starts at `from`.
inline uint32_t skip_blanks(const unsigned char *s, uint32_t from, uint32_t len)
{
    const uint32_t start = from;
    while (from < len && is_blank(s[from]))
        from++;
    charge_scan(from - start);
    return from;
}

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

// Whether ch is in the set whose OP_SET code is at p.
inline bool in_set(const unsigned char *p, unsigned char ch)
{
    unsigned index = (ch >> 3) - p[1];
    return index < p[2] && ((p[3 + index] >> (ch & 7)) & 1);
}

// Length of the item at p when it is a one-character test (ANY, a class, a
// set, or a literal run of one byte), else 0.
inline uint32_t one_char_item(const unsigned char *p)
{
    unsigned c = *p;
    if (is_literal(c))
        return is_literal(p[1]) ? 0 : 1;
    switch (c) {
    case OP_ANY: case OP_DIGIT: case OP_UCL: case OP_LCL: case OP_LETTER: case OP_CHARACTER: return 1;
    case OP_SET: return 3u + p[2];
    default: return 0;
    }
}

inline bool one_char_matches(const unsigned char *p, unsigned char ch)
{
    unsigned c = *p;
    if (is_literal(c))
        return ch == c;
    if (c == OP_ANY)
        return true;
    if (c == OP_SET)
        return in_set(p, ch);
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
    if (is_literal(c))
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
    const uint32_t end = hit ? static_cast<uint32_t>(static_cast<const unsigned char *>(hit) - s) : len;
    charge_scan(end - from);
    return hit ? end : len + 1;
}

// Counts a unit of work against match_fuel; true when it has run out.
inline bool burn()
{
    return match_fuel != 0 && --match_fuel == 0;
}

// ---- The steps -----------------------------------------------------------------

// What the steps share: the subject, the pattern and where the match stands
// in both. At step_end, result holds match()'s result and, when it is 1, cur
// the end of the match.
struct match_state {
    const unsigned char *s;    // the subject
    uint32_t len;              // its length
    const unsigned char *pat;  // the compiled pattern
    const unsigned char *pc;   // the next code to run
    uint32_t cur;              // the subject offset
    int result;                // set at step_end
};

// What the loop in run() does next.
enum step {
    step_item,                // run the item at pc
    step_item_done,           // an item is complete at cur, pc is after it
    step_resume_alternative,  // a simple item at pc failed
    step_backtrack,           // the current path failed
    step_end,                 // the match is over: result is set
};

inline step end(match_state &m, int result)
{
    m.result = result;
    return step_end;
}

inline uint32_t pc_offset(const match_state &m, const unsigned char *p) { return static_cast<uint32_t>(p - m.pat); }

// A push that fails ends the match: the stack segment could not be allocated.
#define PUSH(ok)                       \
    do {                               \
        if (!(ok))                     \
            return end(m, PAT_ENOMEM); \
    } while (0)

// A count prefix of n whose operand is at pc. Pushes FR_COUNT on stack_a and
// a record, or nothing when n is 0 and the operand is skipped.
[[gnu::always_inline]] inline step open_count(match_state &m, uint32_t n)
{
    if (n == 0) {
        m.pc = skip_item(m.pc);
        return m.pc ? step_item_done : end(m, PAT_EBADCODE);
    }
    PUSH(open_construct(make_frame(FR_COUNT, pc_offset(m, m.pc), 0, n), m.cur));
    return step_item;
}

// Runs the item at pc. The comment of each case says what it pushes.
[[gnu::always_inline]] inline step item(match_state &m)
{
    const unsigned char *s = m.s;
    unsigned c = *m.pc;
    uint32_t n;
    if (is_literal(c)) {  // literal run: nothing
        do {
            if (m.cur >= m.len || s[m.cur] != c)
                return step_resume_alternative;
            m.cur++;
            c = *++m.pc;
        } while (is_literal(c));
        return step_item_done;
    }
    if (is_short_count(c)) {  // count: see open_count
        m.pc++;
        return open_count(m, c - OP_COUNT);
    }
    switch (c) {
    case OP_SUCCESS:  // nothing: the whole match succeeds here
        return end(m, 1);
    case OP_COUNT32: {  // see open_count
        int64_t value = field_value(m.pc + 1);
        m.pc += 1 + field_bytes;
        return open_count(m, value < 0 ? 0 : static_cast<uint32_t>(value));  // no translator writes a negative count
    }
    case OP_END:  // nothing
        if (m.cur != m.len)
            return step_resume_alternative;
        m.pc++;
        return step_item_done;
    case OP_ANY:  // nothing
        if (m.cur >= m.len)
            return step_resume_alternative;
        m.cur++;
        m.pc++;
        return step_item_done;
    case OP_BLANK:  // nothing
        if (m.cur >= m.len || !is_blank(s[m.cur]))
            return step_resume_alternative;
        m.cur = skip_blanks(s, m.cur + 1, m.len);
        m.pc++;
        return step_item_done;
    case OP_DIGIT:
    case OP_UCL:
    case OP_LCL:
    case OP_LETTER:
    case OP_CHARACTER:  // nothing
        if (m.cur >= m.len || !in_class(c, s[m.cur]))
            return step_resume_alternative;
        m.cur++;
        m.pc++;
        return step_item_done;
    case OP_FAILURE:  // nothing: the whole match fails here
        return end(m, 0);
    case OP_BREAK:  // nothing
        m.pc++;
        if (m.cur >= m.len)
            return step_item_done;
        if (is_blank(s[m.cur])) {
            m.cur = skip_blanks(s, m.cur + 1, m.len);
            return step_item_done;
        }
        // Offset 0 is the start of the subject; from a later start position
        // the character before it is read like any other.
        if (m.cur > 0 && isalnum(s[m.cur]) && isalnum(s[m.cur - 1]))
            return step_resume_alternative;
        return step_item_done;
    case OP_EMPTY:  // nothing
        m.pc++;
        return step_item_done;
    case OP_NL:  // nothing: no line source is offered, so there is never a next line
        return step_resume_alternative;
    case OP_ICASE:
    case OP_EXACT:  // nothing
        n = m.pc[1] + 1u;
        if (m.len - m.cur < n)
            return step_resume_alternative;
        for (uint32_t i = 0; i < n; i++) {
            unsigned char ch = c == OP_ICASE ? static_cast<unsigned char>(tolower(s[m.cur + i])) : s[m.cur + i];
            if (ch != m.pc[2 + i])
                return step_resume_alternative;
        }
        m.cur += n;
        m.pc += 2 + n;
        return step_item_done;
    case OP_SET:  // nothing
        if (m.cur >= m.len || !in_set(m.pc, s[m.cur]))
            return step_resume_alternative;
        m.cur++;
        m.pc += 3 + m.pc[2];
        return step_item_done;
    case OP_ARB:  // a record and a completed FR_ARB on stack_b
        // ARB first matches nothing; backtracking grows it one character at a time.
        n = arb_extent(s, m.cur, m.len, m.pc + 1);
        if (n > m.len)
            return step_backtrack;
        m.cur = n;
        m.pc++;
        PUSH(push_record(m.cur));
        PUSH(complete(make_frame(FR_ARB, pc_offset(m, m.pc))));
        return step_item_done;
    case OP_CAPTURE:  // nothing
        // No capture hook is offered, so a capture has nothing to report:
        // the prefix matches its operand unchanged.
        m.pc += 1 + field_bytes;
        return step_item;
    case OP_CALL:  // FR_CALL on stack_a and a record
        if (burn())
            return end(m, match_out_of_fuel);
        n = call_target(m.pat, m.pc);
        switch (call_recurses(m.pat, n, m.cur)) {
        case 1:
            return step_backtrack;  // this path would recurse for ever: it can never match
        case -1:
            return end(m, match_out_of_fuel);
        default:
            break;
        }
        PUSH(open_construct(make_frame(FR_CALL, pc_offset(m, m.pc + 1 + field_bytes)), m.cur));
        m.pc = m.pat + n;
        return step_item;
    case OP_NOEMPTY:  // FR_NOEMPTY on stack_a and a record
        PUSH(open_construct(make_frame(FR_NOEMPTY, record_value(m.cur)), m.cur));
        m.pc++;
        return step_item;
    case OP_FENCE:  // nothing: pops the history of the open construct
        if (!cut())
            return end(m, PAT_EFRAME);
        m.pc++;
        return step_item_done;
    case OP_NOT:  // FR_NOT on stack_a and a record
        m.pc++;
        PUSH(open_construct(make_frame(FR_NOT, pc_offset(m, m.pc)), m.cur));
        return step_item;
    case OP_LAZY:  // a record and a completed FR_LAZY on stack_b
        // Zero iterations first; a fence right after is passed over.
        PUSH(push_record(m.cur));
        PUSH(complete(make_frame(FR_LAZY, 0, pc_offset(m, m.pc + 1))));
        m.pc = skip_item(m.pc + 1);
        if (!m.pc)
            return end(m, PAT_EBADCODE);
        if (*m.pc == OP_FENCE)
            m.pc++;
        return step_item_done;
    case OP_GREEDY:  // FR_GREEDY on stack_a and a record; for one character, all records and FR_GREEDY on stack_b
        n = one_char_item(m.pc + 1);
        if (n) {
            // A one-character operand: take every iteration at once and leave
            // the history the step rules would leave once the next iteration
            // failed (a record per iteration, then the completed frame).
            uint32_t k = 0;
            while (m.cur + k < m.len && one_char_matches(m.pc + 1, s[m.cur + k]))
                k++;
            for (uint32_t i = 0; i < k; i++)
                PUSH(push_record(m.cur + i));
            PUSH(complete(make_frame(FR_GREEDY, k, pc_offset(m, m.pc + 1))));
            m.cur += k;
            m.pc += 1 + n;
            return step_item_done;
        }
        m.pc++;
        PUSH(open_construct(make_frame(FR_GREEDY, 0, pc_offset(m, m.pc)), m.cur));
        return step_item;
    case OP_OPEN:  // FR_ALT on stack_a and a record
        m.pc++;
        PUSH(open_construct(make_frame(FR_ALT, pc_offset(m, m.pc)), m.cur));
        return step_item;
    case OP_OR:
    case OP_CLOSE: {  // the group's FR_ALT moves to stack_b, completed
        // The current alternative is complete: the group's frame goes to the
        // history with this code as its resume point, and the group is done.
        frame f;
        if (!pop_frame(stack_a, f) || f.kind != FR_ALT)
            return end(m, PAT_EFRAME);
        alt_pc(f) = pc_offset(m, m.pc);
        PUSH(complete(f));
        if (c == OP_OR) {
            m.pc = skip_group_rest(m.pc + 1, false);
            if (!m.pc)
                return end(m, PAT_EBADCODE);
        }
        m.pc++;
        return step_item_done;
    }
    default:
        // OP_EXTERN names a compiled pattern by a 4-byte address, which no
        // name hook of this engine supplies; the rest are codes no translator
        // writes.
        return end(m, PAT_EBADCODE);
    }
}

// An item is complete; the innermost open construct decides what follows.
[[gnu::always_inline]] inline step item_done(match_state &m)
{
    // The common case first, before a frame is made ready for the others.
    const unsigned kind = kind_of(stack_top_byte(stack_a));
    if (kind == FR_ALT)  // nothing: the group's sequence goes on
        return step_item;
    frame f;
    uint32_t v;
    switch (kind) {
    case FR_BOTTOM:  // nothing: the whole pattern matched
        return end(m, 1);
    case FR_NOT:  // nothing: pops FR_NOT, its record and its operand's history
        // The operand matched, so NOT fails: its operand's history, its own
        // record and its frame all go.
        if (!cut())
            return end(m, PAT_EFRAME);
        pop_record();
        pop_frame(stack_a, f);
        return step_backtrack;
    case FR_NOEMPTY:  // FR_NOEMPTY back on stack_a (nothing consumed) or to stack_b, completed
        pop_frame(stack_a, f);
        if (start_value(f) == record_value(m.cur)) {
            PUSH(reopen(f));
            return step_backtrack;
        }
        PUSH(complete(f));
        return step_item_done;
    case FR_COUNT:  // FR_COUNT and a record for the next iteration, or FR_COUNT to stack_b, completed
        pop_frame(stack_a, f);
        if (++count_done(f) < count_wanted(f)) {
            if (burn())
                return end(m, match_out_of_fuel);
            PUSH(open_construct(f, m.cur));
            m.pc = m.pat + count_pc(f);
            return step_item;
        }
        PUSH(complete(f));
        return step_item_done;
    case FR_GREEDY:  // FR_GREEDY and a record for the next iteration, or FR_GREEDY to stack_b, completed
        pop_frame(stack_a, f);
        if (!open_record(v))
            return end(m, PAT_EFRAME);
        repeat_done(f)++;
        if (v == record_value(m.cur)) {
            // The iteration consumed nothing, so every further one would do
            // the same: the repetition ends here (a fence after it then runs
            // as an ordinary fence).
            PUSH(complete(f));
            return step_item_done;
        }
        if (*m.pc == OP_FENCE && !cut())  // the iteration becomes final
            return end(m, PAT_EFRAME);
        if (burn())
            return end(m, match_out_of_fuel);
        PUSH(open_construct(f, m.cur));
        m.pc = m.pat + repeat_pc(f);
        return step_item;
    case FR_LAZY:  // a record and FR_LAZY to stack_b, completed (or back on stack_a when it failed)
        pop_frame(stack_a, f);
        if (!open_record(v))
            return end(m, PAT_EFRAME);
        if (*m.pc == OP_FENCE && !cut())  // the iteration becomes final
            return end(m, PAT_EFRAME);
        if (v == record_value(m.cur)) {
            // The iteration consumed nothing: the rest of the pattern has
            // already failed at this position, and a further iteration would
            // start here again. The repetition cannot grow, so this path fails.
            PUSH(reopen(f));
            return step_backtrack;
        }
        repeat_done(f)++;
        if (*m.pc == OP_FENCE)
            m.pc++;
        PUSH(push_record(m.cur));
        PUSH(complete(f));
        return step_item_done;
    case FR_CALL:  // FR_CALL to stack_b, completed
        pop_frame(stack_a, f);
        PUSH(complete(f));
        m.pc = m.pat + return_pc(f);
        return step_item_done;
    default:
        return end(m, PAT_EFRAME);
    }
}

// A one-character test or a literal at pc failed. When nothing was pushed
// since the current alternative of the innermost group began (its record is
// on top of stack_b), pc still lies in that alternative: resume the group at
// its next alternative in place, without popping and pushing again.
[[gnu::always_inline]] inline step resume_alternative(match_state &m)
{
    uint32_t v;
    if (!top_record_value(v) || !open_alt_on_top())
        return step_backtrack;
    const unsigned char *p = skip_group_rest(m.pc, true);
    if (!p)
        return end(m, PAT_EBADCODE);
    if (*p != OP_OR)
        return step_backtrack;
    m.cur = record_offset(v);
    m.pc = p + 1;
    set_open_alt_pc(pc_offset(m, m.pc));
    return step_item;
}

// Backtracking met a position record: back to where the innermost open
// construct (or one of its iterations) began, and let that construct decide.
[[gnu::always_inline]] inline step backtrack_into_open(match_state &m)
{
    frame f;
    m.cur = pop_record();
    if (!pop_frame(stack_a, f))
        return end(m, PAT_EFRAME);
    switch (f.kind) {
    case FR_ALT: {  // FR_ALT and a record for the next alternative, if there is one
        const unsigned char *p = m.pat + alt_pc(f);
        if (*p != OP_OR && *p != OP_CLOSE) {
            p = skip_group_rest(p, true);
            if (!p)
                return end(m, PAT_EBADCODE);
        }
        if (*p == OP_CLOSE)
            return step_backtrack;  // no alternative left: the group fails
        m.pc = p + 1;
        PUSH(open_construct(make_frame(FR_ALT, pc_offset(m, m.pc)), m.cur));
        return step_item;
    }
    case FR_NOT:  // nothing
        // The operand failed, so NOT succeeds without consuming.
        m.pc = skip_item(m.pat + operand_pc(f));
        return m.pc ? step_item_done : end(m, PAT_EBADCODE);
    case FR_NOEMPTY:
    case FR_CALL:  // nothing: the construct fails
        return step_backtrack;
    case FR_COUNT:  // FR_COUNT with one iteration less, if it had any
        // Back into the previous iteration if there is one.
        PUSH(give_back_iteration(f, count_done(f)));
        return step_backtrack;
    case FR_LAZY:  // FR_LAZY with one iteration less, if it had any
        PUSH(give_back_iteration(f, repeat_done(f)));
        return step_backtrack;
    case FR_GREEDY:  // FR_GREEDY to stack_b, completed
        // The last iteration failed: the repetition is done with the
        // iterations so far.
        PUSH(complete(f));
        m.pc = skip_item(m.pat + repeat_pc(f));
        return m.pc ? step_item_done : end(m, PAT_EBADCODE);
    default:
        return end(m, PAT_EFRAME);
    }
}

// Backtracking met a completed construct: reopen it so backtracking
// continues inside it.
[[gnu::always_inline]] inline step backtrack_into_completed(match_state &m)
{
    frame f;
    if (!pop_frame(stack_b, f))
        return end(m, PAT_EFRAME);
    switch (f.kind) {
    case FR_BOTTOM:  // nothing: no way is left to match
        return end(m, 0);
    case FR_GREEDY:  // FR_GREEDY on stack_a with one iteration less, if it had any
        // Give back one iteration (or first retry its other ways of matching).
        PUSH(give_back_iteration(f, repeat_done(f)));
        return step_backtrack;
    case FR_LAZY:  // FR_LAZY and a record for one more iteration
        // Take one more iteration, from where the last one ended.
        m.cur = pop_record();
        PUSH(open_construct(f, m.cur));
        m.pc = m.pat + repeat_pc(f);
        return step_item;
    case FR_ARB:  // a record and FR_ARB again, one character longer
        m.cur = pop_record();
        if (m.cur >= m.len)
            return step_backtrack;
        m.cur = arb_extent(m.s, m.cur + 1, m.len, m.pat + arb_next_pc(f));
        if (m.cur > m.len)
            return step_backtrack;
        PUSH(push_record(m.cur));
        PUSH(complete(f));
        m.pc = m.pat + arb_next_pc(f);
        return step_item_done;
    case FR_COUNT:  // FR_COUNT on stack_a
        // The last iteration is counted again when it completes anew.
        if (count_done(f) > 0)
            count_done(f)--;
        PUSH(reopen(f));
        return step_backtrack;
    case FR_ALT:
    case FR_NOEMPTY:
    case FR_CALL:  // the frame on stack_a
        PUSH(reopen(f));
        return step_backtrack;
    default:
        return end(m, PAT_EFRAME);
    }
}

// The current path failed: undo history back to the latest choice.
[[gnu::always_inline]] inline step backtrack(match_state &m)
{
    if (burn())
        return end(m, match_out_of_fuel);
    if (is_record_byte(stack_top_byte(stack_b)))
        return backtrack_into_open(m);
    return backtrack_into_completed(m);
}

#undef PUSH

// Runs the match from m.cur; the result as match() returns it, with m.cur the
// end of the match when it is 1.
int run(match_state &m)
{
    if (!stack_push_byte(stack_a, frame_code(FR_BOTTOM)) || !stack_push_byte(stack_b, frame_code(FR_BOTTOM)))
        return PAT_ENOMEM;
    // The whole pattern is an implicit group, closed by its final OP_CLOSE.
    if (!open_construct(make_frame(FR_ALT, 0), m.cur))
        return PAT_ENOMEM;
    step next = step_item;
    for (;;) {
        switch (next) {
        case step_item: next = item(m); break;
        case step_item_done: next = item_done(m); break;
        case step_resume_alternative: next = resume_alternative(m); break;
        case step_backtrack: next = backtrack(m); break;
        case step_end: return m.result;
        }
    }
}

// Whether a SUCCESS item stands anywhere in the pattern, at any depth and
// inside any prefix's operand. Null-safe for codes no translator writes:
// those answer true, which the caller reads as "nothing is certain".
bool holds_success(const unsigned char *pattern)
{
    unsigned depth = 0;
    for (const unsigned char *p = pattern;;) {
        const unsigned c = *p;
        if (is_literal(c)) {
            p = skip_run(p);
            continue;
        }
        switch (c) {
        case OP_SUCCESS: return true;
        case OP_ICASE: case OP_EXACT: p += 3 + p[1]; break;
        case OP_SET: p += 3 + p[2]; break;
        case OP_CAPTURE: case OP_CALL: case OP_COUNT32: case OP_EXTERN: p += 1 + field_bytes; break;
        case OP_OPEN: depth++; p++; break;
        case OP_CLOSE:
            if (depth == 0)
                return false;
            depth--;
            p++;
            break;
        default:
            if (is_short_count(c) || (c >= OP_END && c <= OP_NL) || c == OP_ARB || (c >= OP_NOEMPTY && c <= OP_OR)) {
                p++;
                break;
            }
            return true;
        }
    }
}

} // namespace

std::vector<std::vector<fixed_byte>> fixed_runs(const unsigned char *pattern)
{
    // Alternatives at the top level: no item is certain.
    const unsigned char *end = skip_group_rest(pattern, true);
    if (!end || *end != OP_CLOSE)
        return {};
    // A SUCCESS ends the whole match wherever it is met, inside a group, a
    // prefix's operand or a called label too: past the items every match
    // begins with, nothing is certain then.
    const bool may_end_early = holds_success(pattern);
    std::vector<std::vector<fixed_byte>> runs(1);
    auto end_run = [&] {
        if (runs.size() == 1 || !runs.back().empty())
            runs.emplace_back();
    };
    for (const unsigned char *p = pattern; p < end;) {
        const unsigned c = *p;
        if (is_literal(c)) {
            runs.back().push_back({fixed_byte::exact, static_cast<unsigned char>(c)});
            p++;
            continue;
        }
        switch (c) {
        case OP_ICASE:
        case OP_EXACT: {
            const auto kind = c == OP_ICASE ? fixed_byte::folded : fixed_byte::exact;
            for (unsigned i = 0; i <= p[1]; i++)
                runs.back().push_back({kind, p[2 + i]});
            p += 3 + p[1];
            continue;
        }
        case OP_ANY: case OP_DIGIT: case OP_UCL: case OP_LCL: case OP_LETTER: case OP_CHARACTER:
            runs.back().push_back({fixed_byte::any, 0});
            p++;
            continue;
        case OP_SET:
            runs.back().push_back({fixed_byte::any, 0});
            p += 3 + p[2];
            continue;
        case OP_EMPTY:
        case OP_FENCE:  // consume nothing and always go on: the run goes on
            p++;
            continue;
        case OP_SUCCESS:  // the match may end here: nothing after it is certain
            if (runs.size() > 1 && runs.back().empty())
                runs.pop_back();
            return runs;
        default: {
            // Any other item (a group, a prefix with its operand, a call,
            // BLANK, ARB, END, BREAK...) takes a length of its own.
            const unsigned char *next = skip_item(p);
            if (!next || next <= p)
                return {};
            if (may_end_early) {
                runs.resize(1);
                return runs;
            }
            end_run();
            p = next;
        }
        }
    }
    if (runs.size() > 1 && runs.back().empty())
        runs.pop_back();
    return runs;
}

} // namespace engine

extern "C" int match(int length, const char *subject, int *position, const unsigned char *pattern)
{
    using namespace engine;
    engine_activation activation;
    uint32_t len = length < 0 ? 0 : static_cast<uint32_t>(length);
    int requested = *position;
    uint32_t start = requested < 0 ? 0 : static_cast<uint32_t>(requested) > len ? len : static_cast<uint32_t>(requested);
    match_state m{reinterpret_cast<const unsigned char *>(subject), len, pattern, pattern, start, 0};
    int result = run(m);
    if (result == PAT_ENOMEM) {
        // Give the segments back: everything this call pushed is abandoned.
        stack_a.top = stack_a.mark;
        stack_a.used = stack_a.mark_used;
        stack_b.top = stack_b.mark;
        stack_b.used = stack_b.mark_used;
        match_release();
    }
    if (result == 1)
        *position = static_cast<int>(m.cur);
    pat_status = result;
    return result;
}
