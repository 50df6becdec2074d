// pattern_review and patran_undefined_calls: a table of pattern texts, each
// with the warnings it must get, held against the translator's own verdict
// (a text with no warning translates whole; one with an undefined label fails
// with PAT_ENAME at the first such call), so a warning is never given to a
// pattern that works, nor withheld from one that never matches.
#include "engine/pattern.h"
#include "engine/pattern_review.h"
#include "engine/translate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string undefined(const std::string &name)
{
    return "pattern 'x' calls undefined label '" + name + "'; write <" + name + "> or \"" + name +
           "\" to match the word";
}

struct review_case {
    const char *text;
    std::vector<std::string> warnings;
};

TEST(pattern_review, table)
{
    const review_case cases[] = {
        // Words that match.
        {"<casino>", {}},
        {"\"casino\"", {}},
        {"'casino'", {}},
        {"ARB <cheap> ARB <watches>", {}},
        {"", {}},
        // Keywords are no labels: C, L, S and F stand alone, ANY in any case.
        {"ARB any C L S F", {}},
        // Bare words are calls.
        {"casino", {undefined("casino")}},
        {"ARB casino", {undefined("casino")}},
        {"ARB <cheap> ARB watches", {undefined("watches")}},
        {"casino | poker | Casino", {undefined("casino"), undefined("poker")}},
        {"anyx", {undefined("anyx")}},
        // Defined labels, before or after the call, nested in brackets, in
        // any letter case, recursive.
        {"word > <casino> ARB word", {}},
        {"ARB word word > <casino>", {}},
        {"(outer > (inner > <a> <b>)) inner outer", {}},
        {"[x > <a>] X", {}},
        {"list > (<a> [\",\" list])", {}},
        {"word > <a> ARB wrod", {undefined("wrod")}},
        // Each pattern has its own labels only.
        {"(a > <x>) | b", {undefined("b")}},
        // Texts that do not translate.
        {"\"casino", {"pattern 'x' does not translate: a literal or set not closed (error -4 at position 7)"}},
        {"(<a>", {"pattern 'x' does not translate: a bracket not closed (error -8 at position 4)"}},
        {"a > <x> a > <y>", {"pattern 'x' does not translate: a label defined twice (error -6 at position 8)"}},
        {"ANY > <x>", {"pattern 'x' does not translate: a keyword used as a label (error -15 at position 0)"}},
        {"$ <a>0", {"pattern 'x' does not translate: a prefix or label with no item after it (error -17 at position 5)"}},
        {"$ BREAK", {"pattern 'x' does not translate: a repetition of an item that may match nothing (error -14 at "
                     "position 6)"}},
        // An undefined call beside another fault: both said.
        {"casino $ END",
         {undefined("casino"),
          "pattern 'x' does not translate: a repetition of an item that may match nothing (error -14 at position "
          "11)"}},
        // The pattern stops at a character that begins nothing; calls after it
        // are not part of it, labels after it define nothing.
        {"<a> , casino",
         {"pattern 'x' stops at position 4, where a character begins nothing; the text from there on is never "
          "searched"}},
        {"zz , zz > <a>",
         {undefined("zz"), "pattern 'x' stops at position 3, where a character begins nothing; the text from there "
                          "on is never searched"}},
    };
    for (const review_case &c : cases) {
        SCOPED_TRACE(c.text);
        const std::vector<std::string> warnings = engine::pattern_review("x", c.text);
        EXPECT_EQ(warnings, c.warnings);

        unsigned char *code = patran_new(c.text);
        const int status = pat_status;
        free(code);
        EXPECT_EQ(code != nullptr, c.warnings.empty());
        int position = 0;
        std::vector<engine::label_call> calls;
        (void)engine::patran_undefined_calls(static_cast<int>(std::string(c.text).size()), c.text, &position,
                                             calls);
        if (!calls.empty() && c.warnings.back().find("stops at") == std::string::npos) {
            // patran stops at the first undefined call, unless pass 1 failed first.
            int at = 0;
            unsigned char buffer[256];
            int capacity = sizeof buffer;
            EXPECT_EQ(patran(static_cast<int>(std::string(c.text).size()), c.text, &at, buffer, &capacity),
                      PAT_ENAME);
            EXPECT_EQ(at, calls.front().at);
            EXPECT_EQ(status, PAT_ENAME);
        }
    }
}

TEST(patran_undefined_calls, offsets_in_text_order)
{
    const char text[] = "ARB casino word > <x> poker WORD casino";
    int position = 0;
    std::vector<engine::label_call> calls;
    ASSERT_EQ(engine::patran_undefined_calls(sizeof text - 1, text, &position, calls), 1);
    EXPECT_EQ(position, static_cast<int>(sizeof text - 1));
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(std::string(text + calls[0].at, calls[0].length), "casino");
    EXPECT_EQ(std::string(text + calls[1].at, calls[1].length), "poker");
    EXPECT_EQ(calls[2].at, 33);
}

} // namespace
