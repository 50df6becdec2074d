// tolvane-admin's shared parts: which list entries can never match under each
// search type, JSON strings for any bytes, and a command's words split into
// operands and options.
#include "admin/admin.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct entry_case {
    std::string entry;
    int type;
    bool never_matches;
};

const entry_case entry_cases[] = {
    {"192.0.2.7", SEARCH_GLOB, false},
    {"10.0.0.0/8", SEARCH_GLOB, false},
    {"2001:db8::/32", SEARCH_GLOB, false},
    {"*.spam.example", SEARCH_GLOB, false},
    {"caf\xc3\xa9", SEARCH_GLOB, false},
    {"\xff\xfe", SEARCH_GLOB, false},         // bytes above 127 may match an address of the same bytes
    {"", SEARCH_GLOB, false},
    {"192.0.2.7 ", SEARCH_GLOB, true},        // the address loses its trailing blanks, the entry keeps them
    {" 192.0.2.7", SEARCH_GLOB, true},
    {"a\tb", SEARCH_GLOB, true},
    {"a\nb", SEARCH_GLOB, true},
    {std::string("a\0b", 3), SEARCH_GLOB, true},
    {"a\x7f", SEARCH_GLOB, true},
    {"10.0.0.0/33", SEARCH_GLOB, true},       // no network: the "/" can never be in an address
    {"host/24", SEARCH_GLOB, true},
    {"*/*", SEARCH_GLOB, true},
    {"^10\\.", SEARCH_REGEX, false},
    {"a b", SEARCH_REGEX, false},             // an expression may hold a blank and still match
    {"[", SEARCH_REGEX, true},
    {"(", SEARCH_WREGEX, true},
    {"\\\\)", SEARCH_REGEX, true},            // refused as the search refuses it
    {std::string("a\0(", 3), SEARCH_REGEX, true},
    {"\"10.\" ARB", SEARCH_PATTERN, false},
    {"\"abc", SEARCH_PATTERN, true},
    {"\"a\" )", SEARCH_PATTERN, true},        // text left over
    {"anything at all", 7, false},            // every row matches under such a type
};

TEST(entry_problem, tells_entries_that_can_never_match)
{
    for (const entry_case &c : entry_cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " entry \"" << c.entry << "\"");
        EXPECT_EQ(entry_problem(c.entry, c.type).has_value(), c.never_matches);
    }
}

TEST(entry_problem, names_the_position_of_an_untranslatable_pattern)
{
    std::optional<std::string> problem = entry_problem("\"abc", SEARCH_PATTERN);
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->find("position 4"), std::string::npos) << *problem;
}

struct json_case {
    std::string text;
    std::string json;
};

const json_case json_cases[] = {
    {"plain", "\"plain\""},
    {"q\"b\\", "\"q\\\"b\\\\\""},
    {"\n\t\x01\x7f", "\"\\n\\t\\u0001\\u007f\""},
    {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    {"\xff", "\"\\u00ff\""},                   // not UTF-8: the byte's value
    {"\xc3", "\"\\u00c3\""},                   // a sequence cut short
    {"\xe0\x80\x80", "\"\\u00e0\\u0080\\u0080\""},  // overlong
    {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},  // a surrogate
    {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
    {std::string("a\0b", 3), "\"a\\u0000b\""},
};

TEST(json_string, writes_valid_json_for_any_bytes)
{
    for (const json_case &c : json_cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(json_string(c.text), c.json);
    }
}

TEST(split_words, separates_operands_and_options)
{
    command_words words;
    std::string hint;
    ASSERT_TRUE(split_words({"export", "--black", "--format", "rbldnsd", "--format=plain", "--", "--white"},
                            {"--black", "--white"}, {"--format"}, words, hint));
    EXPECT_EQ(words.operands, (std::vector<std::string>{"export", "--white"}));
    EXPECT_TRUE(words.has("--black"));
    EXPECT_FALSE(words.has("--white"));
    EXPECT_EQ(words.value("--format", "none"), "plain");
    EXPECT_EQ(words.value("--replace", "none"), "none");

    const std::vector<std::string> wrong[] = {{"--frob"}, {"--format"}, {"--black=1"}};
    for (const auto &w : wrong) {
        command_words out;
        EXPECT_FALSE(split_words(w, {"--black"}, {"--format"}, out, hint)) << w[0];
    }
}

} // namespace
