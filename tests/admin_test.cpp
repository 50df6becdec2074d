// tolvane-admin's shared parts: which list entries can never match under each
// search type, JSON strings for any bytes, a command's words split into
// operands and options, and the black list's rows as rbldnsd entries.
#include "admin/admin.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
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

struct network_case {
    const char *row;  // null: a NULL entry
    std::optional<dns_list_network> network;
};

dns_list_network v4(const char *text)
{
    return {text, false};
}

dns_list_network v6(const char *text)
{
    return {text, true};
}

const network_case network_cases[] = {
    {"192.0.2.7", v4("192.0.2.7")},
    {"192.0.2.7/32", v4("192.0.2.7")},
    {"10.0.0.0/8", v4("10.0.0.0/8")},
    {"10.1.2.3/8", v4("10.0.0.0/8")},           // host bits cleared: rbldnsd refuses them
    {"0.0.0.0/0", v4("0.0.0.0/0")},
    {"10.*", v4("10.0.0.0/8")},
    {"10.66.*", v4("10.66.0.0/16")},
    {"192.0.2.*", v4("192.0.2.0/24")},
    {"0.*", v4("0.0.0.0/8")},
    {"2001:DB8::1", v6("2001:db8::1")},
    {"2001:db8:0:0:1:0:0:1", v6("2001:db8::1:0:0:1")},  // the first of two equal zero runs
    {"2001:0:0:1:0:0:0:1", v6("2001:0:0:1::1")},         // the longest zero run
    {"1:0:0:0:0:0:0:0", v6("1::")},
    {"::", v6("::")},
    {"::a01:203", v6("::a01:203")},             // never the dotted form, which ip6trie does not read
    {"2001:db8::/32", v6("2001:db8::/32")},
    {"2001:db8:ffff::1/32", v6("2001:db8::/32")},
    {"::/0", v6("::/0")},
    {"::ffff:10.1.2.3", v4("10.1.2.3")},        // the proxy asks for a mapped client's IPv4 address
    {"::FFFF:a01:203", v4("10.1.2.3")},
    {"::ffff:10.1.0.0/112", v4("10.1.0.0/16")},
    {"::ffff:0:0/96", v4("0.0.0.0/0")},
    {"::ffff:0:0/80", v6("::/80")},             // more than the mapped addresses
    {"10.6*", std::nullopt},                    // ends inside an octet: 10.6, 10.60 to 10.69
    {"10.66.1.2*", std::nullopt},
    {"10.66.1.2.*", std::nullopt},
    {"010.*", std::nullopt},                    // no address is written so
    {"256.*", std::nullopt},
    {"10..*", std::nullopt},
    {"*", std::nullopt},
    {"2001:db8:*", std::nullopt},               // text, not a network: "2001:db8::" is also 2001:db8:0::
    {"192.0.2.[7]", std::nullopt},
    {"*.spam.example", std::nullopt},
    {"mail.example.com", std::nullopt},
    {"010.0.0.1", std::nullopt},
    {"192.0.2.7 ", std::nullopt},               // never matches: the address loses its blanks
    {"10.0.0.0/33", std::nullopt},
    {"", std::nullopt},
    {nullptr, std::nullopt},
};

TEST(dns_list_network_of, expresses_addresses_networks_and_octet_prefixes)
{
    for (const network_case &c : network_cases) {
        SCOPED_TRACE(c.row ? c.row : "NULL");
        EXPECT_EQ(dns_list_network_of(c.row), c.network);
    }
}

TEST(dns_list_network_of, reads_a_row_up_to_its_first_zero_byte_as_the_lists_do)
{
    const std::string row("192.0.2.7\0/8", 12);
    EXPECT_EQ(dns_list_network_of(row.c_str()), v4("192.0.2.7"));
}

struct txt_case {
    std::string reason;
    std::string txt;
};

const std::string x252(252, 'x'), x253(253, 'x');

const txt_case txt_cases[] = {
    {"open relays", "open relays"},
    {"", ""},
    {"  \t ", ""},
    {"  spaced out  ", "spaced out"},
    {"line\nbreak\ttab\r", "line break tab"},
    {std::string("a\0b", 3), "a b"},
    {"\x01\x7f", ""},
    {"$5 a day", "$$5 a day"},                  // "$" alone would be the address asked for
    {"$$", "$$$$"},
    {"=not a template", "==not a template"},    // rbldnsd drops one leading "="
    {"a=b", "a=b"},
    {"# ; : \" \\", "# ; : \" \\"},
    {"caf\xc3\xa9 \xff", "caf\xc3\xa9 \xff"},
    {std::string(300, 'x'), std::string(254, 'x')},  // the longest text rbldnsd answers whole
    {x253 + "$", x253},                         // no room for both dollars
    {x252 + "$", x252 + "$$"},
    {x253 + "\xc3\xa9", x253},                  // no half of a character
    {x252 + "\xc3\xa9", x252 + "\xc3\xa9"},
    {x253 + " y", x253},
};

TEST(rbldnsd_txt, makes_a_reason_safe_as_an_entry_text)
{
    for (const txt_case &c : txt_cases) {
        SCOPED_TRACE(json_string(c.reason));
        EXPECT_EQ(rbldnsd_txt(c.reason), c.txt);
    }
}

struct dataset_row {
    const char *entry;
    const char *reason;
};

const dataset_row dataset_rows[] = {
    {"10.66.0.0/16", "open relays"},
    {"2001:DB8::1", ""},
    {"*.spam.example", "names"},
    {nullptr, ""},
    {"10.66.*", "the same network again"},
    {"192.0.2.7", "$1 a day"},
    {"10.6*", ""},
    {"192.0.2.8", "  "},
};

TEST(rbldnsd_dataset, lists_each_network_once_with_its_first_reason)
{
    rbldnsd_dataset dataset(SEARCH_GLOB);
    for (const dataset_row &row : dataset_rows)
        dataset.add(row.entry, row.reason);
    EXPECT_EQ(dataset.text(),
              "# tolvane black list: an rbldnsd combined dataset, served as ZONE:combined:FILE\n"
              "$DATASET ip4trie @\n"
              ":127.0.0.2:listed in the tolvane black list\n"
              "10.66.0.0/16 :127.0.0.2:open relays\n"
              "192.0.2.7 :127.0.0.2:$$1 a day\n"
              "192.0.2.8\n"
              "$DATASET ip6trie @\n"
              ":127.0.0.2:listed in the tolvane black list\n"
              "2001:db8::1\n");
    EXPECT_EQ(dataset.summary(), "5 rows exported, 3 skipped (not an address or network)");
}

TEST(rbldnsd_dataset, exports_no_expression)
{
    for (int type : {int(SEARCH_REGEX), int(SEARCH_WREGEX), int(SEARCH_PATTERN), 7}) {
        SCOPED_TRACE(type);
        rbldnsd_dataset dataset(type);
        for (const dataset_row &row : dataset_rows)
            dataset.add(row.entry, row.reason);
        EXPECT_EQ(dataset.text(), rbldnsd_dataset(SEARCH_GLOB).text());  // no entries
        EXPECT_EQ(dataset.exported(), 0u);
        EXPECT_EQ(dataset.skipped(), std::size(dataset_rows));
        EXPECT_EQ(dataset.summary(), "0 rows exported, 8 skipped (search type " + std::to_string(type) +
                                         ": the rows are expressions, not addresses)");
    }
}

} // namespace
