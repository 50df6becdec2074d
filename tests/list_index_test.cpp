// The list index: the kind of each row, verdicts on hand-picked lists, and a
// differential test against the plain scan (every row through the glob
// search, in order) plus the network and IPv6 rules written out directly.
// Under the other search types: the index's answer is the first row
// runtime_search matches, on a table of rows and addresses and on random
// ones, for every type; a row that does not compile is logged once, when it
// is added; a back-reference never runs; and finds run beside the module's
// searches on other threads.
#include "lists/list_index.h"
#include "kit/kit.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <syslog.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(classify_glob_row, sorts_rows_into_kinds)
{
    // The expected kind is optional because a null row has none, which is not the same as exact,
    // the kind of the empty row.
    struct {
        const char *row;
        std::optional<list_row_kind> kind;
    } cases[] = {
        {nullptr, std::nullopt},
        {"10.1.2.3", list_row_kind::exact},
        {"mail.example.org", list_row_kind::exact},
        {"", list_row_kind::exact},
        {"10.1.2.3 ", list_row_kind::exact},  // never matches: the address is trimmed
        {"10.1.*", list_row_kind::prefix},
        {"*", list_row_kind::prefix},
        {"10.1.**", list_row_kind::glob},
        {"10.*.1", list_row_kind::glob},
        {"10.1.2.?", list_row_kind::glob},
        {"10.1.2.[1-3]", list_row_kind::glob},
        {"10\\.1.*", list_row_kind::glob},
        {"10.0.0.0/8", list_row_kind::network},
        {"10.1.2.3/8", list_row_kind::network},  // host bits are ignored
        {"0.0.0.0/0", list_row_kind::network},
        {"10.1.2.3/32", list_row_kind::network},
        {"2001:db8::/32", list_row_kind::network},
        {"::/0", list_row_kind::network},
        {"::1/128", list_row_kind::network},
        {"10.0.0.0/33", list_row_kind::exact},    // longer than the family: not a network
        {"::/129", list_row_kind::exact},
        {"10.0.0.0/", list_row_kind::exact},
        {"10.0.0.0/+8", list_row_kind::exact},
        {"10.0.0.0/0008", list_row_kind::exact},
        {"10.0.0/8", list_row_kind::exact},
        {"10.0.0.0/8 ", list_row_kind::exact},
        {" 10.0.0.0/8", list_row_kind::exact},
        {"10.0.0.*/8", list_row_kind::glob},
        {"2001:DB8::1", list_row_kind::address},
        {"::ffff:10.1.2.3", list_row_kind::address},
        {"2001:db8::1%eth0", list_row_kind::exact},
        {"2001:db8:::1", list_row_kind::exact},
    };
    for (const auto &c : cases) {
        // The trace text cannot be built from a null pointer, so the null row gets a printable
        // label.
        SCOPED_TRACE(c.row ? c.row : "(null)");
        EXPECT_EQ(classify_glob_row(c.row), c.kind);
    }
}

// The default kind is only a filler for misses, so it says nothing when position is -1.
struct verdict {
    int position;  // -1: not on the list
    list_row_kind kind = list_row_kind::exact;
};

// Flattens the optional hit into a plain struct, with the position made signed so that a miss can
// be -1.
verdict find(const list_index &index, const char *address)
{
    auto hit = index.find(address);
    return hit ? verdict{static_cast<int>(hit->position), hit->kind} : verdict{-1, list_row_kind::exact};
}

// Adds the rows in order, nulls included, so a row's position in the vector is the position a find
// reports.
list_index build(int type, const std::vector<const char *> &rows)
{
    list_index index(type);
    for (const char *row : rows)
        index.add(row);
    return index;
}

TEST(list_index, finds_the_first_row_that_matches)
{
    using k = list_row_kind;
    struct {
        const char *name;
        std::vector<const char *> rows;
        const char *address;
        // A miss is written {-1}, which leaves the kind at its default; the loop below does not
        // look at the kind then.
        verdict expected;
    } cases[] = {
        {"empty list", {}, "10.1.2.3", {-1}},
        {"null address", {"*"}, nullptr, {-1}},
        {"NULL rows never match", {nullptr, "10.1.2.3"}, "10.1.2.3", {1, k::exact}},
        {"exact", {"10.1.2.4", "10.1.2.3"}, "10.1.2.3", {1, k::exact}},
        {"exact ignores letter case", {"MAIL.Example"}, "mail.EXAMPLE", {0, k::exact}},
        {"trailing blanks of the address", {"10.1.2.3"}, "10.1.2.3 \t\r\n", {0, k::exact}},
        {"leading blanks stay", {"10.1.2.3"}, " 10.1.2.3", {-1}},
        {"a row with a trailing blank never matches", {"10.1.2.3 "}, "10.1.2.3 ", {-1}},
        {"prefix", {"10.2.*", "10.1.*"}, "10.1.2.3", {1, k::prefix}},
        {"prefix of the whole address", {"10.1.2.3*"}, "10.1.2.3", {0, k::prefix}},
        {"star alone", {"192.168.*", "*"}, "10.1.2.3", {1, k::prefix}},
        {"star alone matches the empty address", {"*"}, "", {0, k::prefix}},
        {"empty row matches the empty address", {""}, "  ", {0, k::exact}},
        {"earlier row wins across kinds", {"10.1.*", "10.1.2.3", "10.0.0.0/8"}, "10.1.2.3", {0, k::prefix}},
        {"earlier row wins across kinds 2", {"10.0.0.0/8", "10.1.*", "10.1.2.3"}, "10.1.2.3", {0, k::network}},
        {"network /8", {"10.0.0.0/8"}, "10.255.1.2", {0, k::network}},
        {"network outside", {"10.0.0.0/8"}, "11.0.0.1", {-1}},
        {"network /0", {"0.0.0.0/0"}, "203.0.113.9", {0, k::network}},
        {"network /32", {"10.1.2.3/32"}, "10.1.2.3", {0, k::network}},
        {"network /32 outside", {"10.1.2.3/32"}, "10.1.2.4", {-1}},
        {"network with host bits", {"10.1.2.3/16"}, "10.1.99.1", {0, k::network}},
        {"network /31", {"10.1.2.2/31"}, "10.1.2.3", {0, k::network}},
        {"IPv4 network never matches IPv6", {"0.0.0.0/0"}, "::1", {-1}},
        {"IPv6 network", {"2001:db8::/32"}, "2001:DB8:1::5", {0, k::network}},
        {"IPv6 network /0", {"::/0"}, "fe80::1", {0, k::network}},
        {"IPv6 network /128", {"::1/128"}, "0:0:0:0:0:0:0:1", {0, k::network}},
        {"IPv6 network /127", {"2001:db8::/127"}, "2001:db8::1", {0, k::network}},
        {"IPv6 network /127 outside", {"2001:db8::/127"}, "2001:db8::2", {-1}},
        {"IPv6 spelling", {"2001:DB8::1"}, "2001:db8:0:0::0001", {0, k::address}},
        {"IPv6 own text", {"2001:DB8::1"}, "2001:db8::1", {0, k::exact}},
        {"mapped address checked as IPv4", {"10.1.2.3"}, "::ffff:10.1.2.3", {0, k::exact}},
        {"mapped address against a prefix", {"10.1.*"}, "::FFFF:10.1.2.3", {0, k::prefix}},
        {"mapped address against a network", {"10.0.0.0/8"}, "::ffff:a01:203", {0, k::network}},
        {"mapped address against a glob", {"10.?.2.3"}, "::ffff:10.1.2.3", {0, k::glob}},
        {"mapped address as IPv6 too", {"::ffff:0:0/96"}, "::ffff:10.1.2.3", {0, k::network}},
        {"IPv4 address not against a mapped row", {"::ffff:10.1.2.3"}, "10.1.2.3", {-1}},
        {"a network row matches its own text", {"10.0.0.0/8"}, "10.0.0.0/8", {0, k::exact}},
        {"glob", {"10.?.2.3"}, "10.1.2.3", {0, k::glob}},
        {"glob with a set", {"10.1.2.[0-5]"}, "10.1.2.3", {0, k::glob}},
        {"glob with a leading star", {"*.example"}, "mail.EXAMPLE", {0, k::glob}},
        {"glob with a backslash", {"10\\.1.2.3"}, "10.1.2.3", {0, k::glob}},
        {"glob after an exact match loses", {"10.1.2.3", "10.?.2.3"}, "10.1.2.3", {0, k::exact}},
        {"glob before an exact match wins", {"10.?.2.3", "10.1.2.3"}, "10.1.2.3", {0, k::glob}},
        {"earliest of two glob groups", {"10.1.?.3", "1*.3", "10.*"}, "10.1.2.3", {0, k::glob}},
        {"star matches slashes", {"a*c"}, "a/b/c", {0, k::glob}},
        {"duplicate exact rows: the first", {"abc", "ABC"}, "aBc", {0, k::exact}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        list_index index = build(SEARCH_GLOB, c.rows);
        verdict v = find(index, c.address);
        EXPECT_EQ(v.position, c.expected.position);
        // The kind means something only when a row was both expected and found. A wrong position
        // has already been reported above.
        if (v.position >= 0 && c.expected.position >= 0) {
            // Comparing the names rather than the enum values makes a failure print readable
            // kinds.
            EXPECT_STREQ(list_row_kind_name(v.kind), list_row_kind_name(c.expected.kind));
        }
    }
}

TEST(list_index, other_search_types_search_every_row_in_order)
{
    struct {
        int type;
        std::vector<const char *> rows;
        const char *address;
        int position;
        list_row_kind kind;
    } cases[] = {
        {SEARCH_REGEX, {"^11\\.", "^10\\.1", "10"}, "10.1.2.3", 1, list_row_kind::regex},
        {SEARCH_REGEX, {"10.0.0.0/8"}, "10.1.2.3", -1, list_row_kind::regex},
        {SEARCH_WREGEX, {"MAIL"}, "mail.example", 0, list_row_kind::regex},
        {SEARCH_PATTERN, {"\"11\"", "\"10.\""}, "10.1.2.3", 1, list_row_kind::pattern},
        {7, {nullptr, "x"}, "10.1.2.3", 1, list_row_kind::any},
        {-1, {nullptr}, "10.1.2.3", -1, list_row_kind::any},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        list_index index = build(c.type, c.rows);
        verdict v = find(index, c.address);
        EXPECT_EQ(v.position, c.position);
        // On a miss there is no kind to compare; the one in the table is a filler.
        if (v.position >= 0) {
            EXPECT_EQ(v.kind, c.kind);
        }
    }
}

TEST(list_index, keeps_the_rows_as_added)
{
    // The temporary string behind the third row dies at the end of this statement, so the checks
    // below read the index after the caller's buffer is gone.
    list_index index = build(SEARCH_GLOB, {"10.*", nullptr, std::string(100000, 'x').c_str()});
    // A null row counts towards the size and takes up a position; otherwise the positions of later
    // rows would shift.
    EXPECT_EQ(index.size(), 3u);
    EXPECT_EQ(index.row(0), "10.*");
    EXPECT_TRUE(index.is_null(1));
    EXPECT_EQ(index.row(2).size(), 100000u);
    // Reading one past the last row is defined: it looks like a null row with empty text.
    EXPECT_TRUE(index.is_null(3));
    EXPECT_EQ(index.row(3), "");
}

// ---- Differential test -------------------------------------------------------

// The reference: every row in order through the glob search; a network row
// or an IPv6 address row also matches by comparing the leading bits, one at
// a time; a mapped address is also tried as its IPv4 text.
struct parsed_address {
    bool ok = false;
    // Meaningful only when ok is set.
    bool v6 = false;
    // In network order, so bytes[0] holds the leading bits. An IPv4 address uses the first four
    // bytes and an IPv6 address all sixteen.
    unsigned char bytes[16] = {};
};

// Tries IPv4 and then IPv6. inet_pton takes only a complete address, so a trailing blank, a zone
// or a prefix length leaves ok false, and callers must trim the text first.
parsed_address parse(const std::string &text)
{
    parsed_address a;
    if (inet_pton(AF_INET, text.c_str(), a.bytes) == 1)
        a.ok = true;
    else if (inet_pton(AF_INET6, text.c_str(), a.bytes) == 1)
        a.ok = a.v6 = true;
    return a;
}

// Bit 0 is the most significant bit of the first byte. For i = 9 this reads byte 1 with the mask
// 0x40.
bool bit(const unsigned char *bytes, int i)
{
    return bytes[i / 8] & (0x80 >> (i % 8));
}

bool rule_matches(const std::string &row, const std::string &subject)
{
    if (row.find_first_of("*?[\\") != std::string::npos)
        return false;
    parsed_address address = parse(subject);
    if (!address.ok)
        return false;
    size_t slash = row.find('/');
    if (slash == std::string::npos) {
        parsed_address r = parse(row);
        // An IPv4 row without a slash gives false here, because reference_find already compares
        // its text through the glob search.
        return r.ok && r.v6 && address.v6 && memcmp(r.bytes, address.bytes, 16) == 0;
    }
    // Limiting the text to one to three digits keeps std::stoi from throwing or overflowing, and
    // turns away signs, blanks and "0008". A shorter zero-padded length such as "008" is still
    // accepted and reads as 8.
    std::string digits = row.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    parsed_address net = parse(row.substr(0, slash));
    int length = std::stoi(digits);
    if (!net.ok || net.v6 != address.v6 || length > (net.v6 ? 128 : 32))
        return false;
    for (int i = 0; i < length; i++)
        if (bit(net.bytes, i) != bit(address.bytes, i))
            return false;
    return true;
}

// Returns the position of the first matching row, or -1. It shares no code with the index apart
// from the runtime's glob search, which is what makes the comparison worth something.
int reference_find(const std::vector<std::optional<std::string>> &rows, const std::string &address)
{
    std::vector<std::string> subjects = {address};
    std::string trimmed = address;
    while (!trimmed.empty() && strchr(" \t\n\v\f\r", trimmed.back()))
        trimmed.pop_back();
    parsed_address a = parse(trimmed);
    // The first twelve bytes of an IPv4-mapped IPv6 address: ten zeros, then two of 0xFF. The last
    // four bytes are the IPv4 address.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (a.ok && a.v6 && memcmp(a.bytes, mapped, 12) == 0)
        subjects.push_back(std::to_string(a.bytes[12]) + "." + std::to_string(a.bytes[13]) + "." +
                           std::to_string(a.bytes[14]) + "." + std::to_string(a.bytes[15]));
    // Rows are the outer loop and spellings the inner one, so the earliest row wins whichever
    // spelling it matched. Swapped, a late row matching the IPv6 text would beat an early one
    // matching the IPv4 text.
    for (size_t i = 0; i < rows.size(); i++) {
        if (!rows[i])
            continue;
        for (const std::string &s : subjects) {
            std::string t = s;
            while (!t.empty() && strchr(" \t\n\v\f\r", t.back()))
                t.pop_back();
            // The glob search gets the subject untrimmed, while the address rules need the trimmed
            // copy. A result of 0 from runtime_search is a match.
            if (runtime_search(SEARCH_GLOB, rows[i]->c_str(), s.c_str()) == 0 || rule_matches(*rows[i], t))
                return static_cast<int>(i);
        }
    }
    return -1;
}

// Makes rows and addresses from the same small pool of values, so that they often meet, and then
// disturbs them with letter case, blanks and glob characters. All draws come from one generator,
// so adding or moving a call changes everything that follows it for a given seed.
class random_lists {
public:
    // A seed repeats its lists within one build. The results of std::uniform_int_distribution, and
    // the order in which the operands of + are evaluated, may differ between toolchains, so a
    // failing seed need not fail elsewhere.
    explicit random_lists(unsigned seed) : rng_(seed) {}

    // Gives 0 to n - 1; n must be at least 1.
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

    std::string ipv4()
    {
        // Few distinct values, so rows and addresses meet often.
        return std::to_string(10 + below(2)) + "." + std::to_string(below(3)) + "." + std::to_string(below(3)) +
               "." + std::to_string(below(4));
    }

    // An IPv6 address in one of several spellings.
    std::string ipv6()
    {
        // The last group is 0, 1 or 2 and the third is nearly always 0, so different spellings of
        // the same address come up often.
        unsigned groups[8] = {0x2001, 0xdb8, 0, 0, 0, 0, 0, static_cast<unsigned>(below(3))};
        if (below(4) == 0)
            groups[2] = below(2);
        // Built from ipv4(), so that a mapped address can also meet the IPv4 rows.
        if (below(5) == 0) {  // an IPv4-mapped address
            std::string v4 = ipv4();
            return (below(2) ? "::ffff:" : "::FFFF:") + v4;
        }
        char buffer[64];
        // Two of the four draws reach the default, so half of these addresses are compressed and a
        // quarter take each of the full forms.
        switch (below(4)) {
        case 0: {  // full, leading zeros
            std::string text;
            for (int i = 0; i < 8; i++) {
                snprintf(buffer, sizeof buffer, "%s%04x", i ? ":" : "", groups[i]);
                text += buffer;
            }
            return case_noise(text);
        }
        case 1: {  // full, no leading zeros
            std::string text;
            for (int i = 0; i < 8; i++) {
                snprintf(buffer, sizeof buffer, "%s%x", i ? ":" : "", groups[i]);
                text += buffer;
            }
            return case_noise(text);
        }
        default: {  // compressed, as inet_ntop writes it
            unsigned char bytes[16];
            for (int i = 0; i < 8; i++) {
                // inet_ntop wants network order, so the high byte of each group goes first: 0x0db8
                // becomes 0x0d, 0xb8.
                bytes[2 * i] = static_cast<unsigned char>(groups[i] >> 8);
                bytes[2 * i + 1] = static_cast<unsigned char>(groups[i]);
            }
            inet_ntop(AF_INET6, bytes, buffer, sizeof buffer);
            return case_noise(buffer);
        }
        }
    }

    // Upper-cases about one letter in three; digits and punctuation stay as they are. The cast
    // matters because toupper is undefined for negative char values.
    std::string case_noise(std::string text)
    {
        for (char &c : text)
            if (below(3) == 0)
                c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return text;
    }

    std::string address()
    {
        std::string text;
        // Half of the draws give a plain IPv4 address. The others give an IPv6 address, a host
        // name, or an IPv4 address with a stray character in front that may itself be glob syntax.
        switch (below(6)) {
        case 0: text = ipv6(); break;
        case 1: text = "mail" + std::to_string(below(3)) + ".Example"; break;
        case 2: text = std::string(1, "ab*?[\\/. 1"[below(10)]) + ipv4(); break;
        default: text = ipv4(); break;
        }
        if (below(8) == 0)
            text += " ";
        return case_noise(text);
    }

    // Turns some characters of an address into glob syntax.
    std::string globbed(std::string text)
    {
        // The size is read anew on each pass, so inserted text is walked too and may be altered
        // again, which also yields malformed sets. The loop still ends: on average a step adds
        // 7/12 of a character to what remains and consumes one.
        for (size_t i = 0; i < text.size(); i++) {
            switch (below(12)) {
            case 0: text[i] = '?'; break;
            case 1: text.replace(i, 1, "*"); break;
            case 2: text.replace(i, 1, std::string("[") + text[i] + "-9]"); break;
            // The extra step moves past the character just escaped, so that it stays as it was
            // behind its backslash.
            case 3: text.insert(i, "\\"); i++; break;
            case 4: text.replace(i, 1, "[!x]"); break;
            default: break;
            }
        }
        return text;
    }

    std::optional<std::string> row()
    {
        switch (below(10)) {
        case 0: return std::nullopt;
        case 1: {
            std::string base = below(3) ? ipv4() : ipv6();
            int max = base.find(':') == std::string::npos ? 32 : 128;
            int length = below(4) == 0 ? max : below(max + 1);
            if (below(10) == 0)
                length = max + 1 + below(3);  // too long: not a network
            return case_noise(base) + "/" + std::to_string(length);
        }
        case 2: return ipv6();
        case 3: {
            std::string base = address();
            // The cut may fall anywhere from 0 to the full length, so both a lone star and a whole
            // address followed by a star occur.
            return base.substr(0, below(static_cast<int>(base.size()) + 1)) + "*";
        }
        case 4:
        case 5: return globbed(address());
        // A row ending in a blank can never equal a trimmed address, so these rows check that the
        // index does not trim the row as well.
        case 6: return address() + (below(2) ? " " : "");
        default: return address();
        }
    }

private:
    std::mt19937 rng_;
};

// Each random address is answered three ways: by the reference scan, by the index and by
// list_address one row at a time. All three must name the same row. The seed in the failure
// message is enough to build the list again.
TEST(list_index, agrees_with_the_plain_scan_plus_the_address_rules)
{
    int lists = 0, hits = 0;
    for (unsigned seed = 1; seed <= 400; seed++) {
        random_lists random(seed);
        std::vector<std::optional<std::string>> rows;
        // Every fourth seed may have up to 200 rows, the others up to 12, so both short and long
        // lists are covered.
        int size = 1 + random.below(seed % 4 == 0 ? 200 : 12);
        list_index index(SEARCH_GLOB);
        for (int i = 0; i < size; i++) {
            rows.push_back(random.row());
            // The pointer may go stale as soon as rows grows and moves its strings, so the test
            // relies on add not holding on to it.
            index.add(rows.back() ? rows.back()->c_str() : nullptr);
        }
        lists++;
        for (int probe = 0; probe < 25; probe++) {
            std::string address = random.address();
            int expected = reference_find(rows, address);
            auto hit = index.find(address.c_str());
            int got = hit ? static_cast<int>(hit->position) : -1;
            // The row-at-a-time matcher stops at the same row.
            list_address prepared(address.c_str());
            int streamed = -1;
            // Stops at the first match, as the reference does; rows after it are not tried.
            for (size_t i = 0; i < rows.size() && streamed < 0; i++)
                if (prepared.match(rows[i] ? rows[i]->c_str() : nullptr))
                    streamed = static_cast<int>(i);
            ASSERT_EQ(streamed, expected) << "seed " << seed << " address '" << address << "'";
            ASSERT_EQ(got, expected) << "seed " << seed << " address '" << address << "' row "
                                     << (expected >= 0 && rows[expected] ? *rows[expected] : "-") << " got "
                                     << (got >= 0 && rows[got] ? *rows[got] : "-");
            hits += got >= 0;
        }
    }
    // The generator must produce both outcomes often enough to mean something.
    EXPECT_GT(hits, lists * 25 / 5);
    // With 400 lists of 25 probes there are 10000 answers, of which more than 2000 and fewer than
    // 8000 must be hits.
    EXPECT_LT(hits, lists * 25 * 4 / 5);
}

// ---- Compiled rows (search types 1 to 3) -------------------------------------

// The plain scan: the first row runtime_search matches.
int scan_find(int type, const std::vector<std::optional<std::string>> &rows, const char *address)
{
    // Null rows are passed over but keep their position, as they do in the index.
    for (size_t i = 0; i < rows.size(); i++)
        if (rows[i] && runtime_search(type, rows[i]->c_str(), address) == 0)
            return static_cast<int>(i);
    return -1;
}

// Global because the hook is a plain function with no test object to write to. There is no lock,
// so nothing may log from two threads at once.
std::vector<std::string> captured;
void capture(int, const char *text)
{
    captured.push_back(text);
}

// The system log captured for the test's duration; the rows' compile lines
// are of no interest to the comparisons.
class compiled_rows : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Emptied before the hook goes in, so that lines from an earlier test cannot show up in
        // this one.
        captured.clear();
        system_log_hook = capture;
    }
    void TearDown() override { system_log_hook = nullptr; }
};

// Rows of each kind that exercise what the index reads from them: anchors,
// any-byte positions, bracket expressions, classes, escapes, groups,
// repetitions, alternatives, letter case, rows that do not compile and NULL
// rows.
const std::vector<std::optional<std::string>> expression_rows = {
    "^10\\.1\\.2\\.3$", "^11\\.0\\.", "10.0.0.1", "^12\\.1\\.[0-9]+$", "13.0.?1.*", "\\.example\\.org$",
    "^MAIL\\.", "2001:db8::1$", "^2001:DB8:0:", "[[:digit:]]{1,3}\\.9\\.", "\\d\\.7\\.\\d", "x\\.y|^10\\.2\\.",
    "(10|11)\\.5\\.", ")x", "a[]b]c", "a[^]b]c", "ab*c", "ab+c", "a{2}b", "^(ab)?cd", "\\bmail\\b", "^$", "",
    "z\\wz", "q\\sq", "^^10\\.3", "1[.]1[.]1", "\\x41b", "(?i)abc", "[[.a.]]", "(", "(a)\\1", "\\(x\\)", "%",
    "10\\.4\\.$", "\xc3\xa4x", "\\.\\.", "^[^.]+\\.[^.]+$", "^[a-f0-9:]+$", std::nullopt, "a\\{", "^\\^",
};

// Patterns in the pattern language: literal starts, folded chunks, classes,
// sets, repetitions, alternatives, SUCCESS and FENCE, untranslatable text.
const std::vector<std::optional<std::string>> pattern_rows = {
    "\"10.1.2.3\" END", "\"11.0.\"", "\"12.1.\" DIGIT $DIGIT END", "\"13.0.\" ANY \"1.\"", "<MAIL.>",
    "\"10.\" $DIGIT \".\" $DIGIT \".\" $DIGIT", "\"a\" | \"10.\"", "ARB \".example.org\" END", "ANY \"0.\"",
    "$ANY \"x\"", ": \"10.4.\"", "S \"nothing\"", "F", "\"unclosed", "\"2001:db8::\"", "\"\" \"10.5\"",
    "(\"10.6\" | \"10.7\") \".\"", "NOT \"10.\" ARB", "BLANK \"x\"", std::nullopt, "\"x\" END", "END",
    "<ABC> \"d\"", "ARB <mail> _", "4 ANY \"7\"",
};

// Includes the empty address, trailing blanks, line breaks before and after an address, and a last
// byte that is not valid UTF-8, since anchors, trimming and character decoding are where an index
// could part from the scan.
const std::vector<std::string> addresses = {
    "10.1.2.3", "10.1.2.34", "10.1.2.3 ", "11.0.4.4", "10.0.0.1", "10x0y0z1", "110.0.0.15", "12.1.250",
    "12.1.25.0", "13.0.1.1", "13.0.11.1", "host.example.org", "mail.Example.ORG", "MAIL.example", "mail.x",
    "2001:db8::1", "2001:DB8:0:0::1", "2001:db8:0:1::1", "1.9.4", "1.7.1", "10.2.0.0", "x.y", "10.5.1.1",
    "11.5.1.1", ")x", "a]c", "abc", "aac", "ac", "abbbc", "aab", "cd", "abcd", "mail", "email", "",
    "zaz", "z z", "q q", "10.3.1.1", "1.1.1", "Ab", "ABC", "(x)", "%", "10.4.", "10.4.1", "\xc3\xa4x",
    "..", "a.b", "2001:db8::ff", "\n10.2.0.1", "x\n10.1.2.3", "10.6.1", "10.7.1", "10.8.1", " x", "x",
    "10.1.2.3\n", "a{", "^", "d", "abcd", "4444447", "10.0.0.1\xff",
};

// The index's answer for every address is the plain scan's, for the whole
// list and for each row alone (so a row the index would wrongly pass over
// cannot hide behind an earlier match).
void expect_scan_answers(int type, const std::vector<std::optional<std::string>> &rows)
{
    list_index whole(type);
    for (const auto &row : rows)
        whole.add(row ? row->c_str() : nullptr);
    // One index per row, each holding that row at position 0, so only whether it hits is of
    // interest.
    std::vector<list_index> alone;
    for (const auto &row : rows) {
        alone.emplace_back(type);
        alone.back().add(row ? row->c_str() : nullptr);
    }
    int matched = 0;
    for (const std::string &address : addresses) {
        SCOPED_TRACE(testing::Message() << "type " << type << " address '" << address << "'");
        int expected = scan_find(type, rows, address.c_str());
        std::optional<list_hit> hit = whole.find(address.c_str());
        // A failed ASSERT leaves only this function, so the calling test still goes on to the next
        // type.
        ASSERT_EQ(hit ? static_cast<int>(hit->position) : -1, expected)
            << "row " << (hit && rows[hit->position] ? *rows[hit->position] : "-");
        if (hit) {
            EXPECT_EQ(hit->kind, searched_row_kind(type));
        }
        for (size_t i = 0; i < rows.size(); i++) {
            // A null row must not match, so the scan's answer for it is false without a search.
            const bool scan = rows[i] && runtime_search(type, rows[i]->c_str(), address.c_str()) == 0;
            ASSERT_EQ(alone[i].find(address.c_str()).has_value(), scan) << "row '" << rows[i].value_or("NULL") << "'";
            // Counts pairs of row and address over the single-row indexes, not the hits of the
            // whole list.
            matched += scan;
        }
    }
    // Both outcomes, often: the table means something for this type.
    EXPECT_GT(matched, 20);
}

// The same expressions run under both expression types and again under a code that searches
// nothing, so the three runs differ only in how the type treats them.
TEST_F(compiled_rows, answers_are_the_plain_scans_for_every_type)
{
    expect_scan_answers(SEARCH_REGEX, expression_rows);
    expect_scan_answers(SEARCH_WREGEX, expression_rows);
    expect_scan_answers(SEARCH_PATTERN, pattern_rows);
    expect_scan_answers(7, expression_rows);  // a code outside 0 to 3: the first row that is not NULL
}

// Random rows made of the constructs the index reads (and some it does not),
// against random addresses: the index answers as the plain scan does.
class random_searches {
public:
    explicit random_searches(unsigned seed) : rng_(seed) {}
    // n must be at least 1: n - 1 is unsigned and would wrap to a huge bound for 0.
    size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

    // The array is taken by reference so that its length n is deduced and the draw always stays
    // inside it. A count of 0 gives an empty string.
    template <size_t n>
    std::string pieces(const char *const (&from)[n], size_t count)
    {
        std::string text;
        for (size_t i = 0; i < count; i++)
            text += from[below(n)];
        return text;
    }

    // Joins one to seven parts with no regard for grammar, so some rows do not compile. Those must
    // match nothing in the index, just as in the scan.
    std::string expression()
    {
        static const char *const parts[] = {
            "1", "0", ".", "a", "B", ":", "\\.", "\\d", "\\w", "[0-9]", "[^a]", "[[:alpha:]]", "[]a]", "(",
            ")", "|", "*", "+", "?", "{2}", "{1,2}", "^", "$", "\\b", "\\s", "(?i)", "x", "\\", "[a-c]", "10",
        };
        return pieces(parts, 1 + below(7));
    }

    // The blank in front of the word parts keeps neighbours apart: " ANY" and " DIGIT" join as two
    // words rather than one.
    std::string pattern()
    {
        static const char *const parts[] = {
            "\"10.\"", "\"1\"", "<Ab>", " ANY", " DIGIT", " $", " *", " (", " )", " |", " END", " ARB",
            " BLANK", "\"a\"", " S", " :", " %", " _", " 2", " NOT", "\".\"", "\"0\"", " LETTER", "\"B\"",
        };
        return pieces(parts, 1 + below(6));
    }

    // Zero to nine parts, so the empty address comes up as well.
    std::string address()
    {
        static const char *const parts[] = {"1", "0", ".", "a", "A", "b", ":", " ", "\n", "x", "10.", "\xc3\xa4"};
        return pieces(parts, below(10));
    }

private:
    std::mt19937 rng_;
};

TEST_F(compiled_rows, random_rows_and_addresses_answer_as_the_plain_scan)
{
    int hits = 0, probes = 0;
    for (unsigned seed = 1; seed <= 300; seed++) {
        random_searches random(seed);
        // The three types draw in turn from one generator, so the rows of a later type depend on
        // the draws made for the earlier ones.
        for (int type : {SEARCH_REGEX, SEARCH_WREGEX, SEARCH_PATTERN}) {
            std::vector<std::optional<std::string>> rows;
            list_index index(type);
            // The row count, 1 to 12, is drawn once when the loop starts; drawn in the condition
            // it would change on every pass.
            for (size_t i = 0, n = 1 + random.below(12); i < n; i++) {
                rows.push_back(type == SEARCH_PATTERN ? random.pattern() : random.expression());
                index.add(rows.back()->c_str());
            }
            for (int probe = 0; probe < 20; probe++) {
                std::string address = random.address();
                int expected = scan_find(type, rows, address.c_str());
                std::optional<list_hit> hit = index.find(address.c_str());
                ASSERT_EQ(hit ? static_cast<int>(hit->position) : -1, expected)
                    << "seed " << seed << " type " << type << " address '" << address << "' expected row '"
                    << (expected >= 0 ? *rows[expected] : "-") << "'";
                hits += expected >= 0;
                probes++;
            }
        }
    }
    EXPECT_GT(hits, probes / 10);
    // There are 300 seeds, three types and 20 probes, 18000 in all, so hits must lie between 1800
    // and 16200.
    EXPECT_LT(hits, probes * 9 / 10);
}

// A row that does not compile writes its line once, when it is added; finds
// write none, however many.
TEST_F(compiled_rows, a_row_that_does_not_compile_is_logged_once_per_build)
{
    // The second round builds a fresh index from the same rows and expects the same lines again:
    // once per build, not once per process.
    for (int round = 0; round < 2; round++) {
        captured.clear();
        list_index index(SEARCH_REGEX);
        for (const char *row : {"^10\\.", "(", "(a*)*\\1b", "^11\\."})
            index.add(row);
        EXPECT_EQ(captured, (std::vector<std::string>{"Can't compile regular expression '('",
                                                      "Can't compile regular expression '(a*)*\\1b'"}));
        captured.clear();
        for (int i = 0; i < 5; i++) {
            // The two rows that do not compile keep their positions, so "^11\\." still answers as
            // row 3.
            EXPECT_EQ(find(index, "11.0.0.1").position, 3);
            EXPECT_EQ(find(index, "(aaaab").position, -1);
        }
        // The message is evaluated only on failure, so captured[0] is not read while the vector is
        // empty.
        EXPECT_TRUE(captured.empty()) << captured[0];
    }
}

// Expressions with a back-reference are refused as not compiling, in the
// index as in runtime_search: TRE would take seconds on the first two (and
// on a longer text, years); the third would match.
TEST_F(compiled_rows, back_references_never_run)
{
    struct {
        int type;
        const char *row;
        std::string address;
    } cases[] = {
        {SEARCH_REGEX, "(a*)*\\1b", std::string(26, 'a')},
        {SEARCH_WREGEX, "([0-9a-f:]*)*\\1x", "2001:db8:85a3:8d3:1319:8a2e:370"},
        {SEARCH_REGEX, "([0-9a-f:]*)*\\1x", "2001:db8:85a3:8d3:1319:8a2e:370"},
        {SEARCH_REGEX, "(a)\\1", "aa"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row);
        captured.clear();
        list_index index(c.type);
        index.add(c.row);
        // Checked before runtime_search is called, so the line can only have come from the index.
        EXPECT_EQ(captured, std::vector<std::string>{std::string("Can't compile regular expression '") + c.row + "'"});
        EXPECT_FALSE(index.find(c.address.c_str()));
        // A refused expression gives 1, the result for no match, even for "(a)\\1" on "aa", which
        // would match if it ran.
        EXPECT_EQ(runtime_search(c.type, c.row, c.address.c_str()), 1);
        EXPECT_EQ(search_expression_refusal(c.type, c.row), expression_refusal::back_reference);
    }
}

// Finds under the pattern kind and the expression kinds on other threads
// while this one runs the module's searches and runtime_search: every answer
// stays right (shared work stacks would mix the matches' frames up).
TEST_F(compiled_rows, finds_run_beside_other_searches_on_other_threads)
{
    list_index patterns(SEARCH_PATTERN), expressions(SEARCH_REGEX);
    for (int i = 0; i < 200; i++) {
        // The dot after the number keeps row 1 from answering for 10.12.1.2. Row n is therefore
        // the only right answer for 10.n.1.2, in both lists.
        patterns.add(("\"10." + std::to_string(i) + ".\" $DIGIT \".\" $(DIGIT | \".\") END").c_str());
        expressions.add(("^10\\." + std::to_string(i) + "\\.[0-9]+\\.[0-9]+$").c_str());
    }
    // The threads only count their wrong answers here; the check itself waits until both have been
    // joined.
    std::atomic<int> wrong{0};
    auto finder = [&](const list_index &index) {
        for (int round = 0; round < 300; round++) {
            // Runs from 0 to 249 while the rows stop at 199, so the finders check misses as well
            // as hits.
            const int n = round % 250;
            const std::string address = "10." + std::to_string(n) + ".1.2";
            std::optional<list_hit> hit = index.find(address.c_str());
            // Below 200 the hit must exist and name row n; from 200 on there must be none. The
            // test for an empty hit comes first, so that position is not read from it.
            if (n < 200 ? !hit || hit->position != static_cast<uint32_t>(n) : hit.has_value())
                wrong++;
        }
    };
    // std::thread copies its arguments, so std::cref is needed to make each finder use the index
    // declared above.
    std::thread one(finder, std::cref(patterns)), two(finder, std::cref(expressions));
    // A long text keeps these searches busy while the finders run. The first looks for a "b" that
    // is not there and must report 1; the other two must match.
    const std::string deep(20000, 'a');
    for (int round = 0; round < 30; round++) {
        if (search(SEARCH_PATTERN, "$ANY \"b\"", 0, deep.c_str(), 0) != 1 ||
            runtime_search(SEARCH_PATTERN, "$ANY END", deep.c_str()) != 0 ||
            search(SEARCH_REGEX, "^a+$", 0, deep.c_str(), 0) != 0)
            wrong++;
    }
    // Both threads must be joined before the results are read and before the indexes they use go
    // out of scope.
    one.join();
    two.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_TRUE(captured.empty());
}

} // namespace
