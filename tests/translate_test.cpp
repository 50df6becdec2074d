// The pattern translator through its three entry points: the code written for
// each construct, every error with its offset, the capacity and start rules of
// patran, and patterns deep or label-heavy enough to need more than one stack
// segment. Every call must leave the work stacks exactly where it found them.
#include "engine/format.h"
#include "engine/pattern.h"
#include "engine/stacks.h"
#include "engine/translate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Snapshot of both stacks' four fields.
struct stack_heights {
    engine::seg_stack a = engine::stack_a;
    engine::seg_stack b = engine::stack_b;
};

void expect_unchanged(const stack_heights &before)
{
    EXPECT_EQ(engine::stack_a.top, before.a.top);
    EXPECT_EQ(engine::stack_a.used, before.a.used);
    EXPECT_EQ(engine::stack_a.mark, before.a.mark);
    EXPECT_EQ(engine::stack_a.mark_used, before.a.mark_used);
    EXPECT_EQ(engine::stack_b.top, before.b.top);
    EXPECT_EQ(engine::stack_b.used, before.b.used);
    EXPECT_EQ(engine::stack_b.mark, before.b.mark);
    EXPECT_EQ(engine::stack_b.mark_used, before.b.mark_used);
}

struct outcome {
    int rc;
    int position;
    bytes code;
};

// patran over the whole of text from start, into a buffer with room to
// spare. Checks the stacks, pat_status, and that the measuring pass alone
// agrees with what was written.
outcome translate(const std::string &text, int start = 0)
{
    const stack_heights before;
    bytes buffer(text.size() * 4 + 64, 0xEE);
    int position = start;
    int capacity = static_cast<int>(buffer.size());
    const int rc = patran(static_cast<int>(text.size()), text.data(), &position, buffer.data(), &capacity);
    expect_unchanged(before);
    EXPECT_EQ(pat_status, rc);
    outcome out{rc, position, {}};
    if (rc == 1) {
        out.code.assign(buffer.begin(), buffer.begin() + capacity);
        int measured_at = start;
        EXPECT_EQ(engine::patran_measure(static_cast<int>(text.size()), text.data(), &measured_at), capacity);
        EXPECT_EQ(measured_at, position);
    } else {
        EXPECT_EQ(capacity, 0);
    }
    return out;
}

// OP_CALL with its encoded offset.
bytes call(int offset)
{
    bytes code(1 + engine::field_bytes, OP_CALL);
    engine::field_put(code.data() + 1, static_cast<uint32_t>(offset < 0 ? -offset : offset), offset < 0);
    return code;
}

bytes operator+(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes repeat(unsigned char b, size_t n) { return bytes(n, b); }

struct code_case {
    std::string pattern;
    bytes code;
};

const code_case code_cases[] = {
    {"", {0xFD}},
    {" \t\n", {0xFD}},
    // Literals and the plain-run separator.
    {"\"abc\"", {0x61, 0x62, 0x63, 0xFD}},
    {"'abc'", {0x61, 0x62, 0x63, 0xFD}},
    {"\"ab\" \"cd\"", {0x61, 0x62, 0xCA, 0x63, 0x64, 0xFD}},
    {"\"a\"'b'", {0x61, 0xCA, 0x62, 0xFD}},
    {"\"a\"\t\n\"b\"", {0x61, 0xCA, 0x62, 0xFD}},
    {"\"a\" \"\" \"b\"", {0x61, 0xCA, 0x62, 0xFD}},
    {"\"\"", {0xCA, 0xFD}},
    {"<>", {0xCA, 0xFD}},
    {"\"a\" <b> \"c\"", {0x61, 0xCC, 0x00, 0x62, 0x63, 0xFD}},
    {"<AbC>", {0xCC, 0x02, 0x61, 0x62, 0x63, 0xFD}},
    {"\"a\"<B>", {0x61, 0xCC, 0x00, 0x62, 0xFD}},
    // Escapes: ^c is c XOR 0x40; a ^ just before the delimiter is itself.
    {"\"^A^Z^@^?^^\"", {0xCD, 0x04, 0x01, 0x1A, 0x00, 0x7F, 0x1E, 0xFD}},
    {"\"a^\"", {0x61, 0x5E, 0xFD}},
    {"\"^\"", {0x5E, 0xFD}},
    {"<a^>", {0xCC, 0x01, 0x61, 0x5E, 0xFD}},
    {"<^a>", {0xCC, 0x00, 0x21, 0xFD}},
    {"\"\xE9t\xE9\"", {0xCD, 0x02, 0xE9, 0x74, 0xE9, 0xFD}},
    {"\"a\" \"\xE9\" \"b\"", {0x61, 0xCD, 0x00, 0xE9, 0x62, 0xFD}},
    // Chunks: plain up to 256 bytes, then OP_OPEN, chunks of 256, OP_CLOSE.
    {"\"" + std::string(256, 'a') + "\"", repeat(0x61, 256) + bytes{0xFD}},
    {"\"" + std::string(300, 'a') + "\"",
     bytes{0xFF, 0xCD, 0xFF} + repeat(0x61, 256) + bytes{0xCD, 43} + repeat(0x61, 44) + bytes{0xFD, 0xFD}},
    {"\"" + std::string(257, 'a') + "\"",
     bytes{0xFF, 0xCD, 0xFF} + repeat(0x61, 256) + bytes{0xCD, 0x00, 0x61, 0xFD, 0xFD}},
    {"<" + std::string(512, 'Q') + ">",
     bytes{0xFF, 0xCC, 0xFF} + repeat(0x71, 256) + bytes{0xCC, 0xFF} + repeat(0x71, 256) + bytes{0xFD, 0xFD}},
    {"\"a\"\"" + std::string(300, 'b') + "\"\"c\"",
     bytes{0x61, 0xFF, 0xCD, 0xFF} + repeat(0x62, 256) + bytes{0xCD, 43} + repeat(0x62, 44) +
         bytes{0xFD, 0x63, 0xFD}},
    // Sets.
    {"{abc}", {0xCE, 0x0C, 0x01, 0x0E, 0xFD}},
    {"{}", {0xCE, 0x00, 0x00, 0xFD}},
    {"{az}", {0xCE, 0x0C, 0x04, 0x02, 0x00, 0x00, 0x04, 0xFD}},
    {"{^@}", {0xCE, 0x00, 0x01, 0x01, 0xFD}},
    {"{^}", {0xCE, 0x0B, 0x01, 0x40, 0xFD}},
    {"{\xFF\x01}", {0xCE, 0x00, 0x20, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0xFD}},
    {"\"a\"{b}\"c\"", {0x61, 0xCE, 0x0C, 0x01, 0x04, 0x63, 0xFD}},
    // Counts, and prefixes that stack.
    {"3\"x\"", {0x83, 0x78, 0xFD}},
    {"0\"x\"", {0x80, 0x78, 0xFD}},
    {"63\"x\"", {0xBF, 0x78, 0xFD}},
    {"64\"x\"", {0xF6, 0x80, 0x00, 0x00, 0x00, 0x78, 0xFD}},
    {"1000\"x\"", {0xF6, 0xD0, 0x07, 0x00, 0x00, 0x78, 0xFD}},
    {"214748364\"x\"", {0xF6, 0x98, 0x99, 0x99, 0x19, 0x78, 0xFD}},
    {"00000000007\"x\"", {0x87, 0x78, 0xFD}},
    {"*2\"ab\"", {0xFB, 0x82, 0x61, 0x62, 0xFD}},
    {"\"a\" 2 \"b\"", {0x61, 0x82, 0x62, 0xFD}},
    {"*\"a\" \"b\"", {0xFB, 0x61, 0xCA, 0x62, 0xFD}},
    {"$\"a\" NOT \"b\" ^\"c\" ?{d} NOEMPTY ANY",
     {0xFC, 0x61, 0xFA, 0x62, 0xFA, 0x63, 0xF8, 0xCE, 0x0C, 0x01, 0x10, 0xF8, 0xC1, 0xFD}},
    {"3ANY", {0x83, 0xC1, 0xFD}},
    // Keywords, in either case, with the word-character rule.
    {"ANY % ARB ... .. BLANK + CHARACTER C DIGIT # FENCE : BREAK _ END . FAILURE F "
     "LETTER LCL L W NL / SUCCESS S UCL U",
     {0xC1, 0xC1, 0xF3, 0xF3, 0xF3, 0xC2, 0xC2, 0xC7, 0xC7, 0xC3, 0xC3, 0xF9, 0xF9, 0xC9, 0xC9,
      0xC0, 0xC0, 0xC8, 0xC8, 0xC6, 0xC5, 0xC6, 0xC5, 0xCB, 0xCB, 0x00, 0x00, 0xC4, 0xC4, 0xFD}},
    {"any aNy fence s u", {0xC1, 0xC1, 0xF9, 0x00, 0xC4, 0xFD}},
    {"ANY%ARB.....", {0xC1, 0xC1, 0xF3, 0xF3, 0xF3, 0xFD}},
    {"....", {0xF3, 0xC0, 0xFD}},
    {"any\"a\"", {0xC1, 0x61, 0xFD}},
    {"\"a\"ANY\"b\"", {0x61, 0xC1, 0x62, 0xFD}},
    // Alternation and brackets.
    {"\"a\"|\"b\"!\"c\" OR \"d\" or\"e\"", {0x61, 0xFE, 0x62, 0xFE, 0x63, 0xFE, 0x64, 0xFE, 0x65, 0xFD}},
    {"|", {0xFE, 0xFD}},
    {"(\"a\")", {0xFF, 0x61, 0xFD, 0xFD}},
    {"[\"a\"]", {0xFF, 0x61, 0xFE, 0xFD, 0xFD}},
    {"(|)", {0xFF, 0xFE, 0xFD, 0xFD}},
    {"()[]", {0xFF, 0xFD, 0xFF, 0xFE, 0xFD, 0xFD}},
    {"\"a\"(\"b\")\"c\"", {0x61, 0xFF, 0x62, 0xFD, 0x63, 0xFD}},
    {"$(\"a\"|\"b\")", {0xFC, 0xFF, 0x61, 0xFE, 0x62, 0xFD, 0xFD}},
    {"([(\"a\")])", {0xFF, 0xFF, 0xFF, 0x61, 0xFD, 0xFE, 0xFD, 0xFD, 0xFD}},
    // Repetitions of items flagged consuming are accepted.
    {"*?[\"a\"]", {0xFB, 0xF8, 0xFF, 0x61, 0xFE, 0xFD, 0xFD}},
    {"*:", {0xFB, 0xF9, 0xFD}},
    {"$ARB", {0xFC, 0xF3, 0xFD}},
    {"*{}", {0xFB, 0xCE, 0x00, 0x00, 0xFD}},
    {"$(\"a\" [\"b\"])", {0xFC, 0xFF, 0x61, 0xFF, 0x62, 0xFE, 0xFD, 0xFD, 0xFD}},
    {"$2\"a\"", {0xFC, 0x82, 0x61, 0xFD}},
    {"*SUCCESS *FAILURE", {0xFB, 0x00, 0xFB, 0xC8, 0xFD}},
    // Labels and calls, backward and forward, names in any case.
    {"x>\"a\" x", bytes{0x61} + call(-6) + bytes{0xFD}},
    {"Foo >\t\"a\" FOO", bytes{0x61} + call(-6) + bytes{0xFD}},
    {"x \"a\" x> \"b\"", call(2) + bytes{0x61, 0xCA, 0x62, 0xFD}},
    {"x>(\"a\" x|\"b\")", bytes{0xFF, 0x61} + call(-7) + bytes{0xFE, 0x62, 0xFD, 0xFD}},
    {"\"a\" x> *\"b\" x", bytes{0x61, 0xFB, 0x62} + call(-7) + bytes{0xFD}},
    {"\"a\" x> <b> x", bytes{0x61, 0xCC, 0x00, 0x62} + call(-8) + bytes{0xFD}},
    {"\"a\" x> \"\" x", bytes{0x61, 0xCA} + call(-6) + bytes{0xFD}},
    {"x> y> \"a\" y x", bytes{0x61} + call(-6) + call(-11) + bytes{0xFD}},
    {"anyx> \"a\" ANYX", bytes{0x61} + call(-6) + bytes{0xFD}},
    {"x1>\"a\"x1", bytes{0x61} + call(-6) + bytes{0xFD}},
    // The stop: a character outside all brackets that begins no construct.
    {"\"a\" @ \"b\"", {0x61, 0xFD}},
    {"\"a\" > \"b\"", {0x61, 0xFD}},
    {"\"a\"\r\n", {0x61, 0xFD}},
    {"\"a\" =", {0x61, 0xFD}},

    // Former bugs.
    // A label between two plain literals names the second literal, not the
    // OP_EMPTY that separates them.
    {"\"a\" x> \"b\" x", {0x61, 0xCA, 0x62, 0xF5, 0x0D, 0x00, 0x00, 0x00, 0xFD}},
    {"\"a\" x> y> \"b\" x y", bytes{0x61, 0xCA, 0x62} + call(-6) + call(-11) + bytes{0xFD}},
    {"\"a\" x> z> 'b' \"c\" y> \"d\" z y",
     bytes{0x61, 0xCA, 0x62, 0xCA, 0x63, 0xCA, 0x64} + call(-10) + call(-11) + bytes{0xFD}},
};

TEST(translate, emits_expected_code)
{
    for (const auto &c : code_cases) {
        SCOPED_TRACE(c.pattern);
        const outcome out = translate(c.pattern);
        EXPECT_EQ(out.rc, 1);
        EXPECT_EQ(out.code, c.code);
    }
}

struct error_case {
    std::string pattern;
    int rc;
    int position;
};

const error_case error_cases[] = {
    {")", PAT_EBRACKET, 0},
    {"(\"a\"]", PAT_EBRACKET, 4},
    {"[(\"a\"]", PAT_EBRACKET, 5},
    {"\"a\" ] \"b\"", PAT_EBRACKET, 4},
    {"\"abc", PAT_EUNTERM, 4},
    {"\"", PAT_EUNTERM, 1},
    {"'", PAT_EUNTERM, 1},
    {"\"a^", PAT_EUNTERM, 3},
    {"\"a^\"\"", PAT_EUNTERM, 5},
    {"'^''", PAT_EUNTERM, 4},  // the last apostrophe opens a literal
    {"<AB", PAT_EUNTERM, 3},
    {"{ab", PAT_EUNTERM, 3},
    {"{^}", 1, 3},  // not an error: ^ before the delimiter is itself
    {"214748365\"a\"", PAT_ENUMBER, 0},
    {"\"a\" 99999999999999999999", PAT_ENUMBER, 4},
    {"x> \"a\" X> \"b\"", PAT_EDUPLABEL, 7},
    {"(\"a\" @)", PAT_ECHAR, 5},
    {"[\r]", PAT_ECHAR, 1},
    {"(", PAT_EUNCLOSED, 1},
    {"(\"a\" [\"b\"", PAT_EUNCLOSED, 9},
    {"ANYX", PAT_ENAME, 0},
    {"\"a\" y", PAT_ENAME, 4},
    {"x> \"a\" xy", PAT_ENAME, 7},
    {"x = \"a\"", PAT_ECAPTURE, 0},
    {"\"a\" cap=ANY", PAT_ECAPTURE, 4},
    {"*\"\"", PAT_EEMPTYLOOP, 2},
    {"$[\"a\"]", PAT_EEMPTYLOOP, 5},
    {"**\"a\"", PAT_EEMPTYLOOP, 4},
    {"$0\"a\"", PAT_EEMPTYLOOP, 4},
    {"* NOT \"a\"", PAT_EEMPTYLOOP, 8},
    {"*BREAK", PAT_EEMPTYLOOP, 5},
    {"* end", PAT_EEMPTYLOOP, 4},
    {"$(\"a\"|\"\")", PAT_EEMPTYLOOP, 8},
    {"$()", PAT_EEMPTYLOOP, 2},
    {"$(\"a\" | BREAK \"\")", PAT_EEMPTYLOOP, 16},
    {"ANY> \"a\"", PAT_ELABEL, 0},
    {"\"a\" s \t>\"b\"", PAT_ELABEL, 4},
    {"NOT> \"a\"", PAT_ELABEL, 0},
    // A prefix or label with nothing to apply to.
    {"*", PAT_ENOITEM, 0},
    {"\"a\" $", PAT_ENOITEM, 4},
    {"(* )", PAT_ENOITEM, 1},
    {"[3]", PAT_ENOITEM, 1},
    {"* | \"a\"", PAT_ENOITEM, 0},
    {"\"a\" * @", PAT_ENOITEM, 4},
    {"$ NOT |", PAT_ENOITEM, 2},
    {"?", PAT_ENOITEM, 0},
    {"NOEMPTY", PAT_ENOITEM, 0},
    {"x>", PAT_ENOITEM, 0},
    {"\"a\" x> | \"b\"", PAT_ENOITEM, 4},
    {"(x>)", PAT_ENOITEM, 1},
    {"* x>", PAT_ENOITEM, 2},
    {"x =", PAT_ENOITEM, 0},
    // Pass 1 errors come before the ones found while writing.
    {"y \"abc", PAT_EUNTERM, 6},
    {"*\"\" (", PAT_EUNCLOSED, 5},
};

TEST(translate, reports_errors_with_positions)
{
    for (const auto &c : error_cases) {
        SCOPED_TRACE(c.pattern);
        const outcome out = translate(c.pattern);
        EXPECT_EQ(out.rc, c.rc);
        EXPECT_EQ(out.position, c.position);
    }
}

TEST(translate, keyword_table_search_order)
{
    // "..." before ".." before "."; FENCE and FAILURE before F; a keyword
    // that ends in a word character does not run on into one.
    EXPECT_EQ(translate("FAILUREX").rc, PAT_ENAME);
    EXPECT_EQ(translate("F1").rc, PAT_ENAME);
    EXPECT_EQ(translate("F()").code, (bytes{0xC8, 0xFF, 0xFD, 0xFD}));
    EXPECT_EQ(translate("FENCEF").rc, PAT_ENAME);
    EXPECT_EQ(translate("FENCE F").code, (bytes{0xF9, 0xC8, 0xFD}));
    EXPECT_EQ(translate("..^\"a\"").code, (bytes{0xF3, 0xFA, 0x61, 0xFD}));
}

TEST(translate, extra_letters_widen_names)
{
    const char *saved = extra_letters;
    extra_letters = "_";
    EXPECT_EQ(translate("my_name> \"a\" MY_NAME").code, bytes{0x61} + call(-6) + bytes{0xFD});
    EXPECT_EQ(translate("_ \"a\"").code, (bytes{0xC9, 0x61, 0xFD}));
    extra_letters = saved;
    const outcome out = translate("my_name> \"a\" MY_NAME");  // a call of "my", BREAK, ...
    EXPECT_EQ(out.rc, PAT_ENAME);
    EXPECT_EQ(out.position, 0);
}

TEST(patran, start_position_and_stop)
{
    const std::string text = "\"ab\" \"cd\" @ \"ef\"";
    outcome out = translate(text, 4);
    EXPECT_EQ(out.rc, 1);
    EXPECT_EQ(out.code, (bytes{0x63, 0x64, 0xFD}));
    EXPECT_EQ(out.position, 10);

    out = translate(text, 11);  // starts at the blank after the stop
    EXPECT_EQ(out.code, (bytes{0x65, 0x66, 0xFD}));
    EXPECT_EQ(out.position, static_cast<int>(text.size()));

    out = translate(text, -5);  // clamped to 0
    EXPECT_EQ(out.code, (bytes{0x61, 0x62, 0xCA, 0x63, 0x64, 0xFD}));
    EXPECT_EQ(out.position, 10);

    out = translate(text, 1000);  // clamped to the length: the empty pattern
    EXPECT_EQ(out.code, bytes{0xFD});
    EXPECT_EQ(out.position, static_cast<int>(text.size()));

    // Error offsets count from the start of the text, not from the start.
    out = translate("\"a\" (\"b\"", 4);
    EXPECT_EQ(out.rc, PAT_EUNCLOSED);
    EXPECT_EQ(out.position, 8);
}

TEST(patran, capacity_rules)
{
    const std::string text = "\"ab\" \"cd\"";  // 61 62 CA 63 64 FD
    for (int room : {0, 1, 5}) {
        SCOPED_TRACE(room);
        bytes buffer(8, 0xEE);
        int position = 0, capacity = room;
        EXPECT_EQ(patran(static_cast<int>(text.size()), text.data(), &position, buffer.data(), &capacity),
                  PAT_ESPACE);
        EXPECT_EQ(pat_status, PAT_ESPACE);
        EXPECT_EQ(capacity, 0);
        EXPECT_EQ(buffer, bytes(8, 0xEE));  // nothing written
    }
    bytes buffer(8, 0xEE);
    int position = 0, capacity = 6;
    EXPECT_EQ(patran(static_cast<int>(text.size()), text.data(), &position, buffer.data(), &capacity), 1);
    EXPECT_EQ(capacity, 6);
    EXPECT_EQ(buffer, (bytes{0x61, 0x62, 0xCA, 0x63, 0x64, 0xFD, 0xEE, 0xEE}));

    // A negative capacity, or no buffer, is no room.
    capacity = -1;
    EXPECT_EQ(patran(static_cast<int>(text.size()), text.data(), &position, buffer.data(), &capacity), PAT_ESPACE);
    capacity = 100;
    EXPECT_EQ(patran(static_cast<int>(text.size()), text.data(), &position, nullptr, &capacity), PAT_ESPACE);
    EXPECT_EQ(capacity, 0);

    // Errors found before the size is known win over a small capacity.
    capacity = 0;
    position = 0;
    EXPECT_EQ(patran(4, "\"abc", &position, buffer.data(), &capacity), PAT_EUNTERM);
    EXPECT_EQ(position, 4);
}

TEST(patran, failure_while_writing_leaves_nothing_runnable)
{
    const std::string text = "\"abc\" x";  // written up to the call, then PAT_ENAME
    bytes buffer(16, 0xEE);
    int position = 0, capacity = 16;
    EXPECT_EQ(patran(static_cast<int>(text.size()), text.data(), &position, buffer.data(), &capacity), PAT_ENAME);
    EXPECT_EQ(position, 6);
    EXPECT_EQ(capacity, 0);
    EXPECT_EQ(buffer[0], OP_FAILURE);
}

TEST(patran, never_reads_past_the_length)
{
    // Each text continues, past the length given, with bytes that would
    // change the result if they were read.
    struct bounded_case {
        std::string text;
        int length;
        int rc;
        bytes code;
    };
    const bounded_case cases[] = {
        {"\"ab\"", 3, PAT_EUNTERM, {}},
        {"ANYX", 3, 1, {0xC1, 0xFD}},
        {"x>\"a\"xy", 6, 1, bytes{0x61} + call(-6) + bytes{0xFD}},
        {"12345", 2, PAT_ENOITEM, {}},
        {"..x", 2, 1, {0xF3, 0xFD}},
        {"\"a^\"", 3, PAT_EUNTERM, {}},
        {"x >", 2, PAT_ENAME, {}},
        {"()", 1, PAT_EUNCLOSED, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // A heap copy of exactly length bytes, so a sanitizer sees any read past it.
        std::unique_ptr<char[]> text(new char[c.length]);
        memcpy(text.get(), c.text.data(), c.length);
        bytes buffer(32);
        int position = 0, capacity = 32;
        EXPECT_EQ(patran(c.length, text.get(), &position, buffer.data(), &capacity), c.rc);
        if (c.rc == 1) {
            EXPECT_EQ(bytes(buffer.begin(), buffer.begin() + capacity), c.code);
        }
    }
    // A null text, or a negative length, is the empty text.
    bytes buffer(4);
    int position = 3, capacity = 4;
    EXPECT_EQ(patran(-7, "\"a\"", &position, buffer.data(), &capacity), 1);
    EXPECT_EQ(position, 0);
    EXPECT_EQ(capacity, 1);
    capacity = 4;
    EXPECT_EQ(patran(5, nullptr, nullptr, buffer.data(), &capacity), 1);
    EXPECT_EQ(buffer[0], OP_CLOSE);
}

struct free_pattern {
    void operator()(unsigned char *p) const { free(p); }
};
using pattern_ptr = std::unique_ptr<unsigned char, free_pattern>;

TEST(patran_new, translates_the_whole_text)
{
    for (const auto &c : code_cases) {
        if (c.pattern.find('\0') != std::string::npos)
            continue;
        SCOPED_TRACE(c.pattern);
        const outcome out = translate(c.pattern);
        const stack_heights before;
        pattern_ptr p(patran_new(c.pattern.c_str()));
        expect_unchanged(before);
        if (out.position == static_cast<int>(c.pattern.size())) {
            ASSERT_TRUE(p);
            EXPECT_EQ(pat_status, 1);
            EXPECT_EQ(bytes(p.get(), p.get() + c.code.size()), c.code);
        } else {
            EXPECT_FALSE(p);
            EXPECT_EQ(pat_status, PAT_ENAME);  // text left over after the stop
        }
    }
    for (const auto &c : error_cases) {
        SCOPED_TRACE(c.pattern);
        pattern_ptr p(patran_new(c.pattern.c_str()));
        EXPECT_EQ(p != nullptr, c.rc == 1);
        EXPECT_EQ(pat_status, c.rc);
    }
    EXPECT_EQ(patran_new(nullptr), nullptr);
    EXPECT_EQ(pat_status, PAT_ESPACE);
}

// alloc_hook stand-in: remembers the sizes asked for and serves blocks from
// a small pool that the test owns.
struct hook_log {
    std::vector<size_t> sizes;
    bool refuse = false;
    std::vector<std::unique_ptr<unsigned char[]>> blocks;
};
hook_log *active_log = nullptr;

void *logging_alloc(size_t size)
{
    active_log->sizes.push_back(size);
    if (active_log->refuse)
        return nullptr;
    active_log->blocks.emplace_back(new unsigned char[size]);
    return active_log->blocks.back().get();
}

TEST(patran_cb, memory_from_the_hook)
{
    const std::string text = "@@\"a\" x> \"b\" x";
    hook_log log;
    active_log = &log;

    alloc_hook = nullptr;
    int position = 2;
    EXPECT_EQ(patran_cb(static_cast<int>(text.size()), text.data(), &position), nullptr);
    EXPECT_EQ(pat_status, PAT_ESPACE);

    alloc_hook = logging_alloc;
    position = 2;
    const stack_heights before;
    unsigned char *p = patran_cb(static_cast<int>(text.size()), text.data(), &position);
    expect_unchanged(before);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(pat_status, 1);
    EXPECT_EQ(position, static_cast<int>(text.size()));
    ASSERT_EQ(log.sizes, std::vector<size_t>{9});
    EXPECT_EQ(bytes(p, p + 9), (bytes{0x61, 0xCA, 0x62, 0xF5, 0x0D, 0x00, 0x00, 0x00, 0xFD}));

    log.refuse = true;
    position = 2;
    EXPECT_EQ(patran_cb(static_cast<int>(text.size()), text.data(), &position), nullptr);
    EXPECT_EQ(pat_status, PAT_ESPACE);
    log.refuse = false;

    // Errors, including those found only while writing, and text left
    // over, never ask the hook for memory.
    struct cb_case {
        std::string text;
        int rc;
        int position;
    };
    const cb_case cases[] = {
        {"\"a\" y", PAT_ENAME, 4},
        {"*\"\"", PAT_EEMPTYLOOP, 2},
        {"(", PAT_EUNCLOSED, 1},
        {"\"a\" @", PAT_ENAME, 4},
    };
    log.sizes.clear();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        position = 0;
        EXPECT_EQ(patran_cb(static_cast<int>(c.text.size()), c.text.data(), &position), nullptr);
        EXPECT_EQ(pat_status, c.rc);
        EXPECT_EQ(position, c.position);
    }
    EXPECT_TRUE(log.sizes.empty());
    alloc_hook = nullptr;
    active_log = nullptr;
}

TEST(translate, label_records_across_segments)
{
    // 600 labels: 4800 bytes of label records, more than one segment. Each
    // labels a plain literal after another one, so every record after the
    // first is moved past its separator; a forward call opens the pattern.
    const int labels = 600;
    std::string text = "l599 ";
    for (int i = 0; i < labels; i++)
        text += "l" + std::to_string(i) + "> \"a\" ";
    for (int i = 0; i < labels; i++)
        text += "L" + std::to_string(i) + " ";
    auto label_at = [](int i) { return 5 + 2 * i; };
    bytes code = call(label_at(labels - 1) - 5) + bytes{0x61};
    for (int i = 1; i < labels; i++)
        code = code + bytes{0xCA, 0x61};
    for (int i = 0; i < labels; i++) {
        const int end = static_cast<int>(code.size()) + 5;
        code = code + call(label_at(i) - end);
    }
    code.push_back(0xFD);
    const size_t segments_before = engine::stack_extra_segments(engine::stack_a);
    const outcome out = translate(text);
    EXPECT_EQ(out.rc, 1);
    EXPECT_EQ(out.code, code);
    EXPECT_GE(engine::stack_extra_segments(engine::stack_a), std::max<size_t>(segments_before, 1));

    // A duplicate found among records that span segments.
    EXPECT_EQ(translate(text + "l321> \"b\"").rc, PAT_EDUPLABEL);
}

TEST(translate, deep_nesting)
{
    // Pass 1 keeps a bit per bracket, pass 2 a byte: 40000 brackets need more
    // than one segment for both.
    for (int depth : {5000, 40000}) {
        SCOPED_TRACE(depth);
        std::string text(depth, '(');
        text += "\"a\"";
        text += std::string(depth, ')');
        bytes code = repeat(0xFF, depth) + bytes{0x61} + repeat(0xFD, depth + 1);
        const outcome out = translate(text);
        EXPECT_EQ(out.rc, 1);
        EXPECT_EQ(out.code, code);
        EXPECT_GE(engine::stack_extra_segments(engine::stack_b), 1u);

        // Square and round brackets mixed, one mismatch deep inside.
        std::string mixed;
        for (int i = 0; i < depth; i++)
            mixed += i % 3 ? "(" : "[";
        mixed += "ANY";
        for (int i = depth - 1; i >= 0; i--)
            mixed += i % 3 ? ")" : "]";
        EXPECT_EQ(translate(mixed).rc, 1);
        std::string broken = mixed;
        broken[broken.size() - 2000] = broken[broken.size() - 2000] == ')' ? ']' : ')';
        const outcome bad = translate(broken);
        EXPECT_EQ(bad.rc, PAT_EBRACKET);
        EXPECT_EQ(bad.position, static_cast<int>(broken.size()) - 2000);
        EXPECT_EQ(translate(std::string(depth, '[')).rc, PAT_EUNCLOSED);
        // A repetition of a nullable item at the bottom of the nest.
        EXPECT_EQ(translate(std::string(depth, '(') + "*\"\"" + std::string(depth, ')')).rc, PAT_EEMPTYLOOP);
    }
    match_release();
    EXPECT_EQ(engine::stack_extra_segments(engine::stack_a), 0u);
    EXPECT_EQ(engine::stack_extra_segments(engine::stack_b), 0u);
}

} // namespace
