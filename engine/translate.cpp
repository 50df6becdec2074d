// The pattern translator: patran, patran_new and patran_cb turn pattern text
// into a compiled pattern in two passes. Pass 1 checks the text, measures the
// compiled size and records the labels; pass 2 writes exactly that many bytes.
// Both passes are one scanner instantiated twice, so they take the same
// decision at every construct and cannot disagree on the size. All scratch
// state (bracket bits, label records, pass 2's kind stack) lives on the
// engine's work stacks, beside one hash index over the label names, so
// nesting depth and the number of labels are bounded only by memory.
// Tested by tests/translate_test.cpp and fuzz/translate_fuzz.cpp.
#include "engine/translate.h"
#include "engine/format.h"
#include "engine/pattern.h"
#include "engine/stacks.h"

#include <cassert>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace engine {
namespace {

// A compiled pattern stays below this size, so every offset in it fits the
// 31-bit magnitude of OP_CALL.
constexpr uint64_t size_limit = 0x50000000;
// Largest count a pattern may write.
constexpr uint32_t count_limit = 214748364;
// Longest OP_EXACT or OP_ICASE chunk; longer literals are split into chunks
// inside OP_OPEN ... OP_CLOSE, so that a prefix still applies to all of it.
constexpr uint32_t chunk_limit = 256;

struct keyword_entry {
    pattern_code code;  // the compiled code
    const char *name;   // upper case; matched without regard to letter case
};

// Searched in this order; the first entry that matches wins, so "..." is
// found before ".." before ".", and "FENCE" and "FAILURE" before "F".
const keyword_entry keyword_table[38] = {
    {OP_ANY, "ANY"},             {OP_ANY, "%"},               {OP_ARB, "ARB"},             {OP_ARB, "..."},
    {OP_ARB, ".."},              {OP_GREEDY, "$"},            {OP_BLANK, "BLANK"},         {OP_BLANK, "+"},
    {OP_CHARACTER, "CHARACTER"}, {OP_CHARACTER, "C"},         {OP_DIGIT, "DIGIT"},         {OP_DIGIT, "#"},
    {OP_FENCE, "FENCE"},         {OP_FENCE, ":"},             {OP_BREAK, "BREAK"},         {OP_BREAK, "_"},
    {OP_END, "END"},             {OP_END, "."},               {OP_FAILURE, "FAILURE"},     {OP_FAILURE, "F"},
    {OP_NOT, "NOT"},             {OP_NOT, "^"},               {OP_LETTER, "LETTER"},       {OP_LCL, "LCL"},
    {OP_LETTER, "L"},            {OP_LAZY, "*"},              {OP_LCL, "W"},               {OP_NL, "NL"},
    {OP_NL, "/"},                {OP_OR, "OR"},               {OP_OR, "!"},                {OP_OR, "|"},
    {OP_NOEMPTY, "NOEMPTY"},     {OP_NOEMPTY, "?"},           {OP_SUCCESS, "SUCCESS"},     {OP_SUCCESS, "S"},
    {OP_UCL, "UCL"},             {OP_UCL, "U"},
};

// Pass 2's kind stack on stack_b: one byte per open group and per prefix
// still waiting for its item. Group bytes carry the flags of their
// alternatives; prefix bytes have KIND_PREFIX set.
enum kind_byte : unsigned char {
    KIND_TOP = 0x01,            // the whole pattern, an implicit group
    KIND_PAREN = 0x02,          // ( group
    KIND_SQUARE = 0x03,         // [ group
    KIND_PREFIX = 0x10,         // set in every prefix kind
    KIND_REPEAT = 0x10,         // * or $: the item must be consuming
    KIND_NOT = 0x11,            // NOT: nullable
    KIND_NOEMPTY = 0x12,        // NOEMPTY: consuming
    KIND_COUNT0 = 0x13,         // count 0: nullable
    KIND_COUNT = 0x14,          // count of 1 or more: the item's flag
    KIND_CAPTURE = 0x15,        // name =: the item's flag (never reaches pass 2)
    KIND_CONSUMING = 0x40,      // group: the current alternative has a consuming item
    KIND_ALL_CONSUMING = 0x80,  // group: every earlier alternative was consuming
};

bool is_letter(unsigned char c)
{
    return isalpha(c) || (c != 0 && extra_letters && strchr(extra_letters, static_cast<char>(c)));
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_word(unsigned char c) { return is_letter(c) || is_digit(c); }
bool is_white(unsigned char c) { return c == ' ' || c == '\t' || c == '\n'; }
bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// Keywords are ASCII, so letter case is folded the ASCII way: no byte outside
// ASCII can ever spell a keyword, whatever the C library's tables say.
unsigned char ascii_upper(unsigned char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

// A keyword that could be written as a name ("ANY", "S"): one that is
// followed by ">" is an attempt to use a keyword as a label.
bool name_shaped(const char *name)
{
    if (!is_letter(static_cast<unsigned char>(name[0])))
        return false;
    for (const char *p = name; *p; p++)
        if (!is_word(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// Replaces the top byte of a stack. Popping first leaves room for the push,
// so it never needs a new segment and cannot fail.
void replace_top_byte(seg_stack &s, unsigned char b)
{
    stack_pop_byte(s);
    stack_push_byte(s, b);
}

// Reads the body of a literal or set, resolving the ^ escape: ^c stands for
// the byte c XOR 0x40, and a ^ directly before the closing delimiter for
// itself, so the delimiter can never be escaped. Never reads at or past end.
class body_reader {
public:
    body_reader(const unsigned char *text, int end, int at, unsigned char close)
        : text_(text), end_(end), at_(at), close_(close) {}

    // 1 with the next byte in *byte; 0 on the closing delimiter (at() is its
    // offset); -1 when the text ends first.
    int next(unsigned char *byte)
    {
        if (at_ >= end_)
            return -1;
        const unsigned char c = text_[at_];
        if (c == close_)
            return 0;
        if (c == '^' && at_ + 1 < end_ && text_[at_ + 1] != close_) {
            *byte = static_cast<unsigned char>(text_[at_ + 1] ^ 0x40);
            at_ += 2;
            return 1;
        }
        *byte = c;
        at_++;
        return 1;
    }

    int at() const { return at_; }

private:
    const unsigned char *text_;
    int end_;
    int at_;
    unsigned char close_;
};

// FNV-1a over the name's bytes, folded as names are compared.
uint32_t name_hash(const unsigned char *name, int length)
{
    uint32_t h = 2166136261u;
    for (int i = 0; i < length; i++) {
        h ^= static_cast<uint32_t>(tolower(name[i]));
        h *= 16777619u;
    }
    return h;
}

// Hash index over the label records, so that the duplicate check of a
// definition and the lookup of a call cost the same with ten labels or a
// hundred thousand. The records on stack_a stay the reference: a slot holds a
// name's hash, the text offset of the name and the number of its record.
// Owned by an entry point for one translation; memory from malloc, freed
// with it.
class label_index {
public:
    label_index() = default;
    label_index(const label_index &) = delete;
    label_index &operator=(const label_index &) = delete;
    ~label_index() { free(slots_); }

    // Adds record number `record`, whose name begins at name_pos. False
    // when memory runs out.
    bool add(uint32_t hash, uint32_t name_pos, uint32_t record)
    {
        if ((uint64_t{count_} + 1) * 2 > capacity_ && !grow())
            return false;
        insert(slot{hash, name_pos, record + 1});
        count_++;
        return true;
    }

    // The number of the record whose name has this hash and satisfies
    // same(name_pos), or -1.
    template <class Same>
    int64_t find(uint32_t hash, Same same) const
    {
        if (!slots_)
            return -1;
        for (uint32_t i = hash & (capacity_ - 1); slots_[i].record_plus_one; i = (i + 1) & (capacity_ - 1))
            if (slots_[i].hash == hash && same(slots_[i].name_pos))
                return int64_t{slots_[i].record_plus_one} - 1;
        return -1;
    }

private:
    struct slot {
        uint32_t hash;
        uint32_t name_pos;
        uint32_t record_plus_one;  // 0: an empty slot
    };

    void insert(const slot &s)
    {
        uint32_t i = s.hash & (capacity_ - 1);
        while (slots_[i].record_plus_one)
            i = (i + 1) & (capacity_ - 1);
        slots_[i] = s;
    }

    // Doubles the table (64 slots at first), keeping it at most half full.
    // A text below 2^31 bytes holds fewer than 2^30 labels, so the capacity
    // stays within 32 bits.
    bool grow()
    {
        const uint64_t capacity = capacity_ ? uint64_t{capacity_} * 2 : 64;
        if (capacity > (uint64_t{1} << 31))
            return false;
        slot *fresh = static_cast<slot *>(calloc(capacity, sizeof(slot)));
        if (!fresh)
            return false;
        slot *old = slots_;
        const uint32_t old_capacity = capacity_;
        slots_ = fresh;
        capacity_ = static_cast<uint32_t>(capacity);
        for (uint32_t i = 0; i < old_capacity; i++)
            if (old[i].record_plus_one)
                insert(old[i]);
        free(old);
        return true;
    }

    slot *slots_ = nullptr;
    uint32_t capacity_ = 0;  // a power of two, or 0 before the first label
    uint32_t count_ = 0;
};

// One pass over the pattern text. Emit false: pass 1, which checks, counts
// bytes and pushes label records on stack_a and bracket bits on stack_b.
// Emit true: pass 2, which writes into out (at most out_size bytes; a null
// out only checks), resolves label calls from the records and keeps the kind
// stack on stack_b for the item flags. run() returns 1 or a negative code;
// position() is then where translation stopped, or the error's offset.
template <bool Emit>
class scanner {
public:
    scanner(const unsigned char *text, int end, label_index &index, unsigned char *out, uint64_t out_size,
            uint32_t labels)
        : text_(text), end_(end), index_(index), out_(out), out_size_(out_size), labels_(labels) {}

    int run(int start);
    // Pass 2 only: a call of a name that labels nothing is added to `calls`
    // (its offset and length) and read as a call of the next item, in place
    // of failing with PAT_ENAME, so one run finds every such call.
    void collect_undefined_calls(std::vector<label_call> *calls) { undefined_calls_ = calls; }
    uint64_t size() const { return size_; }
    uint32_t labels() const { return labels_; }
    int position() const { return pos_; }

private:
    int fail(int code, int at)
    {
        pos_ = at;
        return code;
    }

    void emit(unsigned char b)
    {
        if constexpr (Emit) {
            if (size_ < out_size_)
                out_[size_] = b;
        }
        size_++;
    }

    // The field after OP_CALL, OP_COUNT32 or OP_CAPTURE.
    void emit_field(uint32_t magnitude, bool negative)
    {
        unsigned char field[field_bytes];
        field_put(field, magnitude, negative);
        for (unsigned char b : field)
            emit(b);
    }

    // The next k bytes of a literal's body.
    void emit_body(body_reader &body, uint32_t k, bool folded)
    {
        if constexpr (Emit) {
            for (uint32_t i = 0; i < k; i++) {
                unsigned char b = 0;
                body.next(&b);
                emit(folded ? static_cast<unsigned char>(tolower(b)) : b);
            }
        } else {
            (void)body;
            (void)folded;
            size_ += k;
        }
    }

    const keyword_entry *find_keyword() const;
    bool find_label(int name, int length, uint32_t *offset) const;
    bool same_name(int a, int b, int length) const;
    void relocate_pending_labels();

    int finish();
    int literal(unsigned char close, bool folded);
    int set();
    int number();
    int open_bracket(bool square);
    int close_bracket(bool square);
    int keyword(const keyword_entry &k);
    int name();
    int alternation();
    int prefix(unsigned char kind, int at);
    int label_definition(int at, int length);
    void start_item();
    int item_done(bool consuming, int last);

    const unsigned char *text_;
    int end_;
    label_index &index_;            // filled by pass 1, read by pass 2
    unsigned char *out_;
    uint64_t out_size_;
    uint32_t labels_;               // label records on stack_a above its mark
    int pos_ = 0;                   // next character to read
    uint64_t size_ = 0;             // bytes emitted (counted in pass 1)
    uint32_t pending_labels_ = 0;   // records of the labels that wait for their item
    int pending_ = -1;              // last prefix or label waiting for its item, or -1
    bool after_plain_ = false;      // the item just before is a non-empty plain literal run
    size_t depth_ = 0;              // open brackets
    unsigned bracket_bit_ = 0;      // pass 1: bit of the innermost bracket in stack_b's top byte
    unsigned char set_bitmap_[32];  // bit c & 7 of byte c >> 3 for byte value c
    std::vector<label_call> *undefined_calls_ = nullptr;  // see collect_undefined_calls
};

template <bool Emit>
int scanner<Emit>::run(int start)
{
    pos_ = start;
    if constexpr (Emit) {
        if (!stack_push_byte(stack_b, KIND_TOP | KIND_ALL_CONSUMING))
            return fail(PAT_ENOMEM, pos_);
    }
    for (;;) {
        while (pos_ < end_ && is_white(text_[pos_]))
            pos_++;
        if (pos_ == end_) {
            if (depth_)
                return fail(PAT_EUNCLOSED, end_);
            return finish();
        }
        const unsigned char c = text_[pos_];
        int rc;
        const keyword_entry *k = nullptr;
        if (c == '"' || c == '\'')
            rc = literal(c, false);
        else if (c == '<')
            rc = literal('>', true);
        else if (c == '{')
            rc = set();
        else if (is_digit(c))
            rc = number();
        else if (c == '(' || c == '[')
            rc = open_bracket(c == '[');
        else if (c == ')' || c == ']')
            rc = close_bracket(c == ']');
        else if ((k = find_keyword()) != nullptr)
            rc = keyword(*k);
        else if (is_letter(c))
            rc = name();
        else if (depth_)
            return fail(PAT_ECHAR, pos_);
        else
            return finish();  // the pattern stops here; pos_ reports where
        if (rc < 0)
            return rc;
    }
}

// The end of the pattern, at the end of the text or at the stop.
template <bool Emit>
int scanner<Emit>::finish()
{
    if (pending_ >= 0)
        return fail(PAT_ENOITEM, pending_);
    emit(OP_CLOSE);
    return 1;
}

template <bool Emit>
const keyword_entry *scanner<Emit>::find_keyword() const
{
    const unsigned char first = ascii_upper(text_[pos_]);
    for (const keyword_entry &k : keyword_table) {
        if (static_cast<unsigned char>(k.name[0]) != first)
            continue;
        int i = 1;
        while (k.name[i] && pos_ + i < end_ && ascii_upper(text_[pos_ + i]) == static_cast<unsigned char>(k.name[i]))
            i++;
        if (k.name[i])
            continue;
        // A keyword ending in a word character must not run on into one:
        // ANYX is a name, not ANY and X.
        if (is_word(static_cast<unsigned char>(k.name[i - 1])) && pos_ + i < end_ && is_word(text_[pos_ + i]))
            continue;
        return &k;
    }
    return nullptr;
}

// Names compare without regard to letter case; name a is one already
// scanned, so it ends at the first character that is not a word character.
template <bool Emit>
bool scanner<Emit>::same_name(int a, int b, int length) const
{
    for (int i = 0; i < length; i++)
        if (a + i >= end_ || tolower(text_[a + i]) != tolower(text_[b + i]))
            return false;
    return a + length >= end_ || !is_word(text_[a + length]);
}

// Label records lie on stack_a above its mark, in definition order. The index
// finds the record's number; the item's offset is read from the record
// itself, which pass 1 may have moved.
template <bool Emit>
bool scanner<Emit>::find_label(int name, int length, uint32_t *offset) const
{
    const int64_t record = index_.find(name_hash(text_ + name, length),
                                       [&](uint32_t at) { return same_name(static_cast<int>(at), name, length); });
    if (record < 0)
        return false;
    if (offset) {
        stack_cursor c = stack_cursor_at_mark(stack_a);
        stack_cursor_skip(c, static_cast<size_t>(record) * label_record_bytes + label_item_offset_at);
        unsigned char word[word_bytes];
        stack_cursor_read(c, word, sizeof word);
        *offset = word_get(word);
    }
    return true;
}

// A plain literal run that follows another one is preceded by OP_EMPTY. The
// labels defined between the two name the literal, not the separator: their
// records, the last pending_labels_ ones, move to the offset after it.
template <bool Emit>
void scanner<Emit>::relocate_pending_labels()
{
    if constexpr (!Emit) {
        if (pending_labels_ == 0)
            return;
        stack_cursor c = stack_cursor_at_mark(stack_a);
        stack_cursor_skip(c, size_t{labels_ - pending_labels_} * label_record_bytes);
        unsigned char word[word_bytes];
        word_put(word, static_cast<uint32_t>(size_));
        for (uint32_t i = 0; i < pending_labels_; i++) {
            stack_cursor_skip(c, label_item_offset_at);
            stack_cursor_write(c, word, sizeof word);
        }
    }
}

// An item, a prefix or an opening bracket begins: whatever waited for it
// has it now.
template <bool Emit>
void scanner<Emit>::start_item()
{
    pending_ = -1;
    pending_labels_ = 0;
}

// An item is complete: pass its flag (consuming, or nullable) through the
// prefixes that wait for it, innermost first, then into the enclosing group.
// last is the offset of the item's last character.
template <bool Emit>
int scanner<Emit>::item_done(bool consuming, int last)
{
    if constexpr (Emit) {
        for (;;) {
            const unsigned char k = stack_top_byte(stack_b);
            if (!(k & KIND_PREFIX))
                break;
            stack_pop_byte(stack_b);
            switch (k) {
            case KIND_REPEAT:
                if (!consuming)
                    return fail(PAT_EEMPTYLOOP, last);
                consuming = false;
                break;
            case KIND_NOT:
            case KIND_COUNT0:
                consuming = false;
                break;
            case KIND_NOEMPTY:
                consuming = true;
                break;
            default:  // a count of 1 or more, a capture: the item's own flag
                break;
            }
        }
        if (consuming)
            replace_top_byte(stack_b, static_cast<unsigned char>(stack_top_byte(stack_b) | KIND_CONSUMING));
    } else {
        (void)consuming;
        (void)last;
    }
    return 1;
}

template <bool Emit>
int scanner<Emit>::prefix(unsigned char kind, int at)
{
    pending_ = at;
    after_plain_ = false;
    if constexpr (Emit) {
        if (!stack_push_byte(stack_b, kind))
            return fail(PAT_ENOMEM, at);
    } else {
        (void)kind;
    }
    return 1;
}

template <bool Emit>
int scanner<Emit>::literal(unsigned char close, bool folded)
{
    const int at = pos_;
    body_reader scan(text_, end_, at + 1, close);
    uint32_t n = 0;
    bool plain = !folded;
    unsigned char b = 0;
    int rc;
    while ((rc = scan.next(&b)) > 0) {
        n++;
        if (b == 0 || b >= 0x80)
            plain = false;
    }
    if (rc < 0)
        return fail(PAT_EUNTERM, end_);
    const int last = scan.at();  // the closing delimiter
    pos_ = last + 1;

    body_reader body(text_, end_, at + 1, close);
    if (n == 0) {
        start_item();
        emit(OP_EMPTY);
        after_plain_ = false;
        return item_done(false, last);
    }
    if (plain && n <= chunk_limit) {
        if (after_plain_) {
            emit(OP_EMPTY);
            relocate_pending_labels();
        }
        start_item();
        emit_body(body, n, false);
        after_plain_ = true;
        return item_done(true, last);
    }
    start_item();
    after_plain_ = false;
    const unsigned char code = folded ? OP_ICASE : OP_EXACT;
    if (n > chunk_limit)
        emit(OP_OPEN);
    for (uint32_t left = n; left > 0;) {
        const uint32_t k = left < chunk_limit ? left : chunk_limit;
        emit(code);
        emit(static_cast<unsigned char>(k - 1));
        emit_body(body, k, folded);
        left -= k;
    }
    if (n > chunk_limit)
        emit(OP_CLOSE);
    return item_done(true, last);
}

template <bool Emit>
int scanner<Emit>::set()
{
    const int at = pos_;
    memset(set_bitmap_, 0, sizeof set_bitmap_);
    body_reader scan(text_, end_, at + 1, '}');
    unsigned char b = 0;
    int rc;
    while ((rc = scan.next(&b)) > 0)
        set_bitmap_[b >> 3] = static_cast<unsigned char>(set_bitmap_[b >> 3] | (1u << (b & 7)));
    if (rc < 0)
        return fail(PAT_EUNTERM, end_);
    const int last = scan.at();
    pos_ = last + 1;

    int first = 0, highest = -1;
    for (int i = 0; i < 32; i++) {
        if (set_bitmap_[i]) {
            if (highest < 0)
                first = i;
            highest = i;
        }
    }
    const int count = highest < 0 ? 0 : highest - first + 1;
    start_item();
    after_plain_ = false;
    emit(OP_SET);
    emit(static_cast<unsigned char>(first));
    emit(static_cast<unsigned char>(count));
    for (int i = first; i < first + count; i++)
        emit(set_bitmap_[i]);
    return item_done(true, last);
}

template <bool Emit>
int scanner<Emit>::number()
{
    const int at = pos_;
    uint32_t value = 0;
    while (pos_ < end_ && is_digit(text_[pos_])) {
        value = value * 10 + (text_[pos_] - '0');  // at most 2147483649: no overflow
        if (value > count_limit)
            return fail(PAT_ENUMBER, at);
        pos_++;
    }
    start_item();
    if (value < short_count_limit) {
        emit(static_cast<unsigned char>(OP_COUNT + value));
    } else {
        emit(OP_COUNT32);
        emit_field(value, false);
    }
    return prefix(value == 0 ? KIND_COUNT0 : KIND_COUNT, at);
}

// Pass 1 keeps one bit per open bracket on stack_b, eight to a byte, lowest
// bit first: 0 for "(", 1 for "[". bracket_bit_ marks the innermost one.
template <bool Emit>
int scanner<Emit>::open_bracket(bool square)
{
    const int at = pos_;
    start_item();
    if constexpr (!Emit) {
        if (bracket_bit_ == 0 || bracket_bit_ == 0x80) {
            if (!stack_push_byte(stack_b, square ? 1 : 0))
                return fail(PAT_ENOMEM, at);
            bracket_bit_ = 1;
        } else {
            bracket_bit_ <<= 1;
            unsigned char bits = stack_top_byte(stack_b);
            bits = static_cast<unsigned char>(square ? (bits | bracket_bit_) : (bits & ~bracket_bit_));
            replace_top_byte(stack_b, bits);
        }
    } else {
        if (!stack_push_byte(stack_b, (square ? KIND_SQUARE : KIND_PAREN) | KIND_ALL_CONSUMING))
            return fail(PAT_ENOMEM, at);
    }
    depth_++;
    pos_ = at + 1;
    after_plain_ = false;
    emit(OP_OPEN);
    return 1;
}

template <bool Emit>
int scanner<Emit>::close_bracket(bool square)
{
    const int at = pos_;
    if (depth_ == 0)
        return fail(PAT_EBRACKET, at);
    if constexpr (!Emit) {
        const bool open_square = (stack_top_byte(stack_b) & bracket_bit_) != 0;
        if (open_square != square)
            return fail(PAT_EBRACKET, at);
    }
    if (pending_ >= 0)
        return fail(PAT_ENOITEM, pending_);
    if constexpr (!Emit) {
        bracket_bit_ >>= 1;
        if (bracket_bit_ == 0) {
            stack_pop_byte(stack_b);
            bracket_bit_ = depth_ > 1 ? 0x80 : 0;
        }
    }
    depth_--;
    pos_ = at + 1;
    after_plain_ = false;
    // "]" closes with an empty last alternative: the group may match nothing.
    if (square)
        emit(OP_OR);
    emit(OP_CLOSE);
    bool consuming = false;
    if constexpr (Emit) {
        const unsigned char group = stack_pop_byte(stack_b);
        assert(!(group & KIND_PREFIX) && (group & 0x0F) == (square ? KIND_SQUARE : KIND_PAREN));
        consuming = !square && (group & KIND_ALL_CONSUMING) && (group & KIND_CONSUMING);
    }
    return item_done(consuming, at);
}

template <bool Emit>
int scanner<Emit>::alternation()
{
    if (pending_ >= 0)
        return fail(PAT_ENOITEM, pending_);
    after_plain_ = false;
    emit(OP_OR);
    if constexpr (Emit) {
        unsigned char group = stack_top_byte(stack_b);
        assert(!(group & KIND_PREFIX));
        if (!(group & KIND_CONSUMING))
            group = static_cast<unsigned char>(group & ~KIND_ALL_CONSUMING);
        replace_top_byte(stack_b, static_cast<unsigned char>(group & ~KIND_CONSUMING));
    }
    return 1;
}

template <bool Emit>
int scanner<Emit>::keyword(const keyword_entry &k)
{
    const int at = pos_;
    const int length = static_cast<int>(strlen(k.name));
    if (name_shaped(k.name)) {
        int j = at + length;
        while (j < end_ && is_blank(text_[j]))
            j++;
        if (j < end_ && text_[j] == '>')
            return fail(PAT_ELABEL, at);
    }
    pos_ = at + length;
    const pattern_code code = k.code;
    switch (code) {
    case OP_OR:
        return alternation();
    case OP_NOT:
    case OP_NOEMPTY:
    case OP_LAZY:
    case OP_GREEDY:
        start_item();
        emit(code);
        return prefix(code == OP_NOT ? KIND_NOT : code == OP_NOEMPTY ? KIND_NOEMPTY : KIND_REPEAT, at);
    default:
        start_item();
        emit(code);
        after_plain_ = false;
        return item_done(code != OP_END && code != OP_BREAK, pos_ - 1);
    }
}

// A name: "name >" defines a label for the next item, "name =" is a capture
// prefix, anything else calls a label.
template <bool Emit>
int scanner<Emit>::name()
{
    const int at = pos_;
    int end = at + 1;
    while (end < end_ && is_word(text_[end]))
        end++;
    int after = end;
    while (after < end_ && is_blank(text_[after]))
        after++;
    if (after < end_ && text_[after] == '>') {
        pos_ = after + 1;
        return label_definition(at, end - at);
    }
    if (after < end_ && text_[after] == '=') {
        // No capture target can be named in this engine: pass 1 measures
        // the prefix, pass 2 refuses it.
        if constexpr (Emit)
            return fail(PAT_ECAPTURE, at);
        pos_ = after + 1;
        start_item();
        emit(OP_CAPTURE);
        emit_field(0, false);
        return prefix(KIND_CAPTURE, at);
    }
    pos_ = end;
    start_item();
    after_plain_ = false;
    uint32_t magnitude = 0;
    bool negative = false;
    if constexpr (Emit) {
        uint32_t target = 0;
        if (!find_label(at, end - at, &target)) {
            if (!undefined_calls_)
                return fail(PAT_ENAME, at);
            undefined_calls_->push_back(label_call{at, end - at});
            target = static_cast<uint32_t>(size_ + 5);
        }
        // From the byte after this 5-byte item to the labelled item; both
        // lie below the size limit, so the difference fits 31 bits.
        const int64_t offset = int64_t{target} - static_cast<int64_t>(size_ + 5);
        negative = offset < 0;
        magnitude = static_cast<uint32_t>(negative ? -offset : offset);
    }
    emit(OP_CALL);
    emit_field(magnitude, negative);
    return item_done(true, end - 1);
}

template <bool Emit>
int scanner<Emit>::label_definition(int at, int length)
{
    if constexpr (!Emit) {
        if (find_label(at, length, nullptr))
            return fail(PAT_EDUPLABEL, at);
        unsigned char record[label_record_bytes];
        label_record_put(record, label_record{static_cast<uint32_t>(at), static_cast<uint32_t>(size_)});
        if (!stack_push(stack_a, record, sizeof record) ||
            !index_.add(name_hash(text_ + at, length), static_cast<uint32_t>(at), labels_))
            return fail(PAT_ENOMEM, at);
        labels_++;
        pending_labels_++;
    } else {
        (void)length;
    }
    // A definition emits nothing and leaves after_plain_ as it is.
    pending_ = at;
    return 1;
}

struct measured {
    int status;       // 1 or a negative code
    int position;     // stop, or the error's offset
    uint64_t size;    // compiled size when status is 1
    uint32_t labels;  // label records left on stack_a for pass 2
};

measured measure_pass(const unsigned char *text, int length, int start, label_index &index)
{
    scanner<false> s(text, length, index, nullptr, 0, 0);
    const int rc = s.run(start);
    return measured{rc, s.position(), s.size(), s.labels()};
}

// Pass 2 into out, which has room for m.size bytes; a null out checks the
// pattern without writing. Starts from stack_b as it stood before pass 1.
int emit_pass(engine_activation &activation, const unsigned char *text, int length, int start, const measured &m,
              label_index &index, unsigned char *out, int *position)
{
    activation.reset_b();
    scanner<true> s(text, length, index, out, out ? m.size : 0, m.labels);
    int rc = s.run(start);
    *position = s.position();
    if (rc == 1 && (s.size() != m.size || s.position() != m.position)) {
        // The passes share every decision; this would be a translator bug.
        assert(!"pass 1 and pass 2 disagree");
        rc = PAT_ESPACE;
    }
    return rc;
}

// The text an entry point works on: a null text or a negative length is
// the empty text; the start is *position clamped to 0 .. length.
struct pattern_text {
    const unsigned char *text;
    int length;
    int start;
};

pattern_text pattern_text_of(int length, const char *text, const int *position)
{
    if (!text || length < 0)
        length = 0;
    int start = position ? *position : 0;
    start = start < 0 ? 0 : start > length ? length : start;
    return pattern_text{reinterpret_cast<const unsigned char *>(text), length, start};
}

struct free_block {
    void operator()(unsigned char *p) const { free(p); }
};

// What patran_new and patran_cb share: pass 1 over text[start .. length),
// which must translate completely and within the size limit. 1, or the
// error code with *position set.
int measure_whole(const unsigned char *text, int length, int start, label_index &index, measured *m,
                  int *position)
{
    *m = measure_pass(text, length, start, index);
    *position = m->position;
    if (m->status != 1)
        return m->status;
    if (m->position != length)
        return PAT_ENAME;  // text left over after a complete pattern
    if (m->size >= size_limit)
        return PAT_ESPACE;
    return 1;
}

} // namespace

int patran_undefined_calls(int length, const char *text, int *position, std::vector<label_call> &calls)
{
    engine_activation activation;
    label_index index;
    const pattern_text p = pattern_text_of(length, text, position);
    const measured m = measure_pass(p.text, p.length, p.start, index);
    int rc = m.status;
    int at = m.position;
    if (rc == 1 && m.size >= size_limit)
        rc = PAT_ETOOBIG;
    if (rc == 1) {
        activation.reset_b();
        scanner<true> s(p.text, p.length, index, nullptr, 0, m.labels);
        s.collect_undefined_calls(&calls);
        try {
            rc = s.run(p.start);
            at = s.position();
        } catch (const std::bad_alloc &) {
            rc = PAT_ENOMEM;
        }
    }
    if (position)
        *position = at;
    pat_status = rc;
    return rc;
}

int64_t patran_measure(int length, const char *text, int *position)
{
    engine_activation activation;
    label_index index;
    const pattern_text p = pattern_text_of(length, text, position);
    const measured m = measure_pass(p.text, p.length, p.start, index);
    if (position)
        *position = m.position;
    pat_status = m.status;
    return m.status == 1 ? static_cast<int64_t>(m.size) : m.status;
}

} // namespace engine

extern "C" {

int patran(int length, const char *text, int *position, unsigned char *buffer, int *capacity)
{
    using namespace engine;
    engine_activation activation;
    label_index index;
    const pattern_text p = pattern_text_of(length, text, position);
    const measured m = measure_pass(p.text, p.length, p.start, index);
    int rc = m.status;
    int at = m.position;
    if (rc == 1) {
        const int room = buffer && capacity && *capacity > 0 ? *capacity : 0;
        if (m.size >= size_limit) {
            rc = PAT_ETOOBIG;
        } else if (m.size > static_cast<uint64_t>(room)) {
            rc = PAT_ESPACE;  // nothing written
        } else {
            rc = emit_pass(activation, p.text, p.length, p.start, m, index, buffer, &at);
            if (rc != 1)
                buffer[0] = OP_FAILURE;  // never leave a partial pattern that could run
        }
    }
    if (position)
        *position = at;
    if (capacity)
        *capacity = rc == 1 ? static_cast<int>(m.size) : 0;
    pat_status = rc;
    return rc;
}

unsigned char *patran_new(const char *text)
{
    size_t size;
    return engine::patran_new_sized(text, &size);
}

} // extern "C"

unsigned char *engine::patran_new_sized(const char *text, size_t *size)
{
    using namespace engine;
    *size = 0;
    engine_activation activation;
    if (!text) {
        pat_status = PAT_ESPACE;
        return nullptr;
    }
    const size_t n = strlen(text);
    if (n > static_cast<size_t>(INT_MAX)) {
        pat_status = PAT_ESPACE;
        return nullptr;
    }
    const int length = static_cast<int>(n);
    const auto *t = reinterpret_cast<const unsigned char *>(text);
    label_index index;
    measured m{};
    int at = 0;
    int rc = measure_whole(t, length, 0, index, &m, &at);
    if (rc != 1) {
        pat_status = rc;
        return nullptr;
    }
    std::unique_ptr<unsigned char, free_block> block(static_cast<unsigned char *>(malloc(m.size)));
    if (!block) {
        pat_status = PAT_ENOMEM;
        return nullptr;
    }
    rc = emit_pass(activation, t, length, 0, m, index, block.get(), &at);
    pat_status = rc;
    if (rc != 1)
        return nullptr;
    *size = m.size;
    return block.release();
}

extern "C" {

unsigned char *patran_cb(int length, const char *text, int *position)
{
    using namespace engine;
    engine_activation activation;
    const pattern_text p = pattern_text_of(length, text, position);
    label_index index;
    measured m{};
    int at = p.start;
    int rc = measure_whole(p.text, p.length, p.start, index, &m, &at);
    // alloc_hook has no release counterpart, so the pattern is checked to
    // the end (pass 2 without writing) before a block is asked for. The
    // writing pass then takes the same path on stack segments that are
    // already linked, and cannot fail.
    if (rc == 1)
        rc = emit_pass(activation, p.text, p.length, p.start, m, index, nullptr, &at);
    unsigned char *block = nullptr;
    if (rc == 1) {
        block = alloc_hook ? static_cast<unsigned char *>(alloc_hook(m.size)) : nullptr;
        if (!block)
            rc = PAT_ESPACE;
    }
    if (rc == 1) {
        rc = emit_pass(activation, p.text, p.length, p.start, m, index, block, &at);
        if (rc != 1) {
            block[0] = OP_FAILURE;  // unreachable; the block stays the hook owner's
            block = nullptr;
        }
    }
    if (position)
        *position = at;
    pat_status = rc;
    return rc == 1 ? block : nullptr;
}

} // extern "C"
