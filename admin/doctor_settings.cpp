// The mail proxy's settings read as the proxy reads them, without its
// interpreter: one table row per key with its kind and range, and one
// reading rule per kind. The table is the proxy's reader written again in
// C++, so the two can drift: tests/e2e/test_doctor.py takes every key the
// proxy's reader reads, with its range, from the reader's own source, and
// checks this table against the reader's verdict on values at and past
// each bound.
#include "admin/doctor.h"
#include "admin/admin.h"

#include <algorithm>
#include <arpa/inet.h>
#include <bit>
#include <cctype>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

// How a setting's value reads.
enum class setting_kind {
    // The bounds are inclusive. Hexadecimal, octal and binary forms and single underscores between
    // digits read too, see number_of.
    integer,       // a number in [low, high]; empty: the default
    text,          // any text
    zones,         // block-list entries ZONE[=FILTER][*WEIGHT] separated by blanks
    choice,        // one of `choices`; empty: the first
    log_target,    // syslog, stderr or file:/absolute/path
    dns_servers,   // host or host:port ([v6]:port) words
    upstream_map,  // HOST:PORT=MODE words
    networks,      // IPv4 or IPv6 addresses and networks, host bits clear
    listen,        // HOST:PORT, an IPv6 HOST in brackets
    path,          // an absolute path
    milters,       // inet:HOST:PORT, inet:PORT@HOST, inet6:[HOST]:PORT, unix:/PATH or local:/PATH words
};

// The null at the end of each list is what stops the loops in value_problem, so it must stay last.
// This list serves two settings: `tls_upstream` and the MODE part of `tls_upstream_map`.
const char *const tls_modes[] = {"may", "none", "encrypt", "verify", nullptr};  // default first
const char *const tls_versions[] = {"TLSv1.2", "TLSv1", "TLSv1.1", "TLSv1.3", nullptr};
const char *const event_loops[] = {"auto", "asyncio", "uvloop", nullptr};
const char *const milter_actions[] = {"tempfail", "accept", "reject", nullptr};
const char *const milter_scopes[] = {"all", "not_whitelisted", nullptr};

// A row of kind `choice` must have its list in `choices`, as value_problem walks it without a null
// check. The other kinds leave `choices` null, and rows that are not integers leave the three
// numbers at 0 unused.
struct setting_rule {
    const char *key;
    setting_kind kind;
    long long low, high, fallback;  // integer: the range and the default
    const char *const *choices;     // choice: the values, the default first
};

// Every setting the proxy reads, with its rule. `scan_time` and `workers`
// have defaults that depend on `timeout` and the CPUs: see
// doctor_integer_setting.
const setting_rule rules[] = {
    {"port", setting_kind::integer, 0, 65535, 0, nullptr},
    {"public_ip", setting_kind::text, 0, 0, 0, nullptr},
    {"user", setting_kind::text, 0, 0, 0, nullptr},
    {"db_path", setting_kind::text, 0, 0, 0, nullptr},
    {"timeout", setting_kind::integer, 1, 86400, 60, nullptr},
    {"data_done_timeout", setting_kind::integer, 1, 86400, 600, nullptr},
    {"conn_wait", setting_kind::integer, 0, 3600, 30, nullptr},
    {"session_alarm", setting_kind::integer, 0, 7 * 86400, 900, nullptr},
    {"max_conn", setting_kind::integer, 0, 1 << 20, 2, nullptr},
    {"buffer_size", setting_kind::integer, 512, 1 << 20, 4096, nullptr},
    {"max_buffer", setting_kind::integer, 0, 1 << 30, 25600, nullptr},
    {"deep_scan", setting_kind::integer, 0, 1, 0, nullptr},
    {"transparent", setting_kind::integer, 0, 1, 1, nullptr},
    {"policy", setting_kind::integer, 0, 3, 0, nullptr},
    {"hostname", setting_kind::text, 0, 0, 0, nullptr},
    {"scan_time", setting_kind::integer, 1, 3600, 10, nullptr},
    {"enable_rbl", setting_kind::integer, 0, 1, 1, nullptr},
    {"enable_dul", setting_kind::integer, 0, 1, 1, nullptr},
    {"enable_rss", setting_kind::integer, 0, 1, 1, nullptr},
    {"rbl_zones", setting_kind::zones, 0, 0, 0, nullptr},
    {"dul_zones", setting_kind::zones, 0, 0, 0, nullptr},
    {"rss_zones", setting_kind::zones, 0, 0, 0, nullptr},
    {"dns_server", setting_kind::dns_servers, 0, 0, 0, nullptr},
    {"dnsbl_threshold", setting_kind::integer, 1, 1000000, 1, nullptr},
    {"dnsbl_allow_skips_content", setting_kind::integer, 0, 1, 0, nullptr},
    {"log_target", setting_kind::log_target, 0, 0, 0, nullptr},
    {"tls_cert_file", setting_kind::path, 0, 0, 0, nullptr},
    {"tls_key_file", setting_kind::path, 0, 0, 0, nullptr},
    {"tls_ca_file", setting_kind::path, 0, 0, 0, nullptr},
    {"tls_protocols", setting_kind::choice, 0, 0, 0, tls_versions},
    {"tls_ciphers", setting_kind::text, 0, 0, 0, nullptr},
    {"tls_upstream", setting_kind::choice, 0, 0, 0, tls_modes},
    {"tls_upstream_map", setting_kind::upstream_map, 0, 0, 0, nullptr},
    {"workers", setting_kind::integer, 1, 64, 8, nullptr},
    {"event_loop", setting_kind::choice, 0, 0, 0, event_loops},
    {"proxy_protocol_from", setting_kind::networks, 0, 0, 0, nullptr},
    {"metrics_listen", setting_kind::listen, 0, 0, 0, nullptr},
    {"milters", setting_kind::milters, 0, 0, 0, nullptr},
    {"milter_timeout", setting_kind::integer, 1, 3600, 30, nullptr},
    {"milter_default_action", setting_kind::choice, 0, 0, 0, milter_actions},
    {"milter_scope", setting_kind::choice, 0, 0, 0, milter_scopes},
};

// The block-list kinds in the order the proxy asks them.
const char *const blocklist_kinds[] = {"rbl", "dul", "rss"};

const setting_rule *rule_of(std::string_view key)
{
    // The match is exact, letter case included, and an unknown key gives null. The pointer refers
    // to the static table, so it stays good for the whole run.
    for (const setting_rule &r : rules)
        if (key == r.key)
            return &r;
    return nullptr;
}

bool blank(char c)
{
    // The set is fixed, so unlike isspace the result does not depend on the locale.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view stripped(std::string_view text)
{
    // The result is a view into the caller's text and must not outlive it. Blanks inside the text
    // stay.
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::vector<std::string> words_of(std::string_view text)
{
    // Runs of blanks count as one separator, and a blank text gives no words. The list settings
    // therefore read without complaint when they are empty.
    std::vector<std::string> words;
    std::istringstream in{std::string(text)};
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

std::string value_of(const doctor_settings &settings, const char *key)
{
    // A key that is not set and one set to an empty text look the same from here on, so both lead
    // to the default.
    auto found = settings.find(key);
    return found == settings.end() ? std::string() : found->second;
}

// Digits of `base` with single "_" between them (and, after a prefix, one
// before the first), as the proxy's number reading takes them.
std::optional<long long> digits_of(std::string_view text, int base, bool underscore_first)
{
    if (text.empty())
        return std::nullopt;
    long long value = 0;
    // `last_digit` says whether an underscore may come next. Starting it from `underscore_first`
    // lets "0x_1F" pass (the part after the prefix is "_1F") while "_1" is refused; "1_000" reads
    // as 1000, and "1__0" and "1_" do not read.
    bool last_digit = underscore_first;
    for (size_t i = 0; i < text.size(); i++) {
        const char c = text[i];
        if (c == '_') {
            if (!last_digit || i + 1 == text.size())
                return std::nullopt;
            last_digit = false;
            continue;
        }
        // Letters count from 10 up in either case, and any other character becomes 99, which no
        // base reaches. The test below then also refuses digits too large for the base, such as 8
        // in octal.
        const int digit = isdigit(static_cast<unsigned char>(c)) ? c - '0'
                          : isalpha(static_cast<unsigned char>(c)) ? tolower(c) - 'a' + 10
                                                                   : 99;
        if (digit >= base)
            return std::nullopt;
        // The division tests whether value * base + digit would pass 2^61 without computing it.
        // Once the value sits at 2^61 the test holds for each further digit, so it stays there,
        // and its negative fits in a long long as well.
        if (value > ((1LL << 61) - digit) / base)
            value = 1LL << 61;  // far past every range: stays out of range without overflow
        else
            value = value * base + digit;
        last_digit = true;
    }
    return last_digit ? std::optional<long long>(value) : std::nullopt;
}

// A number the way the proxy reads one: base 10 only, or (prefixes)
// 0x, 0o, 0b too, where a decimal number other than zero has no leading 0.
std::optional<long long> number_of(std::string_view text, bool prefixes)
{
    // Blanks are dropped only around the number. In "- 5" the blank after the sign reaches
    // digits_of and is refused.
    text = stripped(text);
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    std::optional<long long> value;
    // The sign is already gone, so "-0x10" reads as -16. The prefix's own letter picks the base: x
    // is 16, o is 8 and b is 2.
    if (prefixes && text.size() >= 2 && text[0] == '0' && strchr("xXoObB", text[1])) {
        const int base = tolower(text[1]) == 'x' ? 16 : tolower(text[1]) == 'o' ? 8 : 2;
        value = digits_of(text.substr(2), base, true);
    } else {
        value = digits_of(text, 10, false);
        // With prefixes allowed, "010" does not read, while "0" and "00" do, as their value is
        // zero. Without them, as for the port of a DNS server, "053" reads as 53.
        if (value && prefixes && *value != 0 && text[0] == '0')
            return std::nullopt;
    }
    if (value && negative)
        *value = -*value;
    return value;
}

// An IPv4 or IPv6 network as the proxy reads one: an address, or an address
// with "/" and a prefix length (or, for IPv4, a netmask or host mask), its
// host bits clear.
bool network_reads(const std::string &word)
{
    const size_t slash = word.find('/');
    const std::string address = word.substr(0, slash);
    unsigned char bytes[16];
    // A colon decides the family, as an IPv4 address has none. inet_pton then does the strict
    // check of the address.
    const bool v6 = address.find(':') != std::string::npos;
    if (inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), bytes) != 1)
        return false;
    const int bits = v6 ? 128 : 32;
    int prefix = bits;
    if (slash != std::string::npos) {
        const std::string length = word.substr(slash + 1);
        if (!length.empty() && std::all_of(length.begin(), length.end(), [](char c) { return isdigit(c); })) {
            // More than three digits become 999, which the check against `bits` refuses. This
            // keeps std::stoi away from numbers too long for an int.
            prefix = length.size() > 3 ? 999 : std::stoi(length);
        } else {
            unsigned char mask[4];
            if (v6 || inet_pton(AF_INET, length.c_str(), mask) != 1)
                return false;
            uint32_t m = (uint32_t{mask[0]} << 24) | (mask[1] << 16) | (mask[2] << 8) | mask[3];
            if (m & 0x80000000u)
                m = ~m;  // a netmask: its complement is the host mask
            if ((m & (m + 1)) != 0)
                return false;  // not contiguous
            prefix = 32 - std::popcount(m);
        }
        if (prefix > bits)
            return false;
    }
    for (int bit = prefix; bit < bits; bit++)
        if (bytes[bit / 8] & (0x80 >> (bit % 8)))
            return false;
    return true;
}

bool port_number(long long value)
{
    // The parameter is a long long so that a large number is judged before it is narrowed to int;
    // 65536 must not wrap round to a valid port.
    return value > 0 && value < 65536;
}

// Whether a zone can be asked at all: labels of 1 to 63 bytes, 253 in all.
bool zone_name_reads(std::string_view zone)
{
    // Trailing dots only mark the name as complete, so they do not count towards the 253 bytes and
    // make no empty last label. An empty label elsewhere, as in "a..b", is refused below.
    while (!zone.empty() && zone.back() == '.')
        zone.remove_suffix(1);
    if (zone.empty() || zone.size() > 253)
        return false;
    size_t start = 0;
    while (start <= zone.size()) {
        size_t dot = zone.find('.', start);
        if (dot == std::string_view::npos)
            dot = zone.size();
        const size_t length = dot - start;
        if (length == 0 || length > 63)
            return false;
        // Control characters, blanks and DEL are refused. The cast to unsigned lets bytes from
        // 0x80 up pass, which would be negative as a signed char.
        for (size_t i = start; i < dot; i++)
            if (static_cast<unsigned char>(zone[i]) <= ' ' || zone[i] == 0x7F)
                return false;
        start = dot + 1;
    }
    return true;
}

// A number of a block-list filter: decimal 0..255 with no sign and no
// leading zero, as the proxy reads it.
bool filter_number_reads(std::string_view text, int &value)
{
    // At most three digits means at most 999, so the sum below cannot overflow. "0" reads, "007"
    // does not. `value` has a meaning for the caller only when the result is true.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0'))
        return false;
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return value <= 255;
}

// `text` cut at each `separator` outside [...]; nullopt when the brackets
// do not pair or nest.
std::optional<std::vector<std::string_view>> split_outside_brackets(std::string_view text, char separator)
{
    // The parts are views into `text`, and empty ones are kept: "a;;b" gives three. The readers of
    // the parts are the ones that refuse an empty one. Separators inside brackets do not cut, so
    // "127.0.0.[2..11]" split at "." has four parts.
    std::vector<std::string_view> parts;
    int depth = 0;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] == '[') {
            if (++depth > 1)
                return std::nullopt;
        } else if (text[i] == ']') {
            if (--depth < 0)
                return std::nullopt;
        } else if (text[i] == separator && depth == 0) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (depth != 0)
        return std::nullopt;
    parts.push_back(text.substr(start));
    return parts;
}

// One octet of a filter address: N, or [ITEM;ITEM...] with each ITEM N or
// N..M; whether it admits 127 goes to `admits_127`.
bool filter_octet_reads(std::string_view text, bool &admits_127)
{
    admits_127 = false;
    // The size test keeps a lone "[" out of the bracket branch. It then goes on as a plain number
    // and is refused there; "[]" takes the branch and fails on its empty item.
    if (text.size() < 2 || text.front() != '[' || text.back() != ']') {
        int value = 0;
        if (!filter_number_reads(text, value))
            return false;
        admits_127 = value == 127;
        return true;
    }
    std::string_view items = text.substr(1, text.size() - 2);
    size_t start = 0;
    while (true) {
        size_t end = items.find(';', start);
        std::string_view item = items.substr(start, end == std::string_view::npos ? end : end - start);
        // An item without ".." is a range of one, with `high` equal to `low`. In "[1;126..128]"
        // the first item does not cover 127 but the second does, so `admits_127` ends up true. A
        // range that runs backwards is refused.
        size_t dots = item.find("..");
        int low = 0, high = 0;
        if (!filter_number_reads(item.substr(0, dots), low))
            return false;
        high = low;
        if (dots != std::string_view::npos && !filter_number_reads(item.substr(dots + 2), high))
            return false;
        if (high < low)
            return false;
        admits_127 = admits_127 || (low <= 127 && 127 <= high);
        if (end == std::string_view::npos)
            return true;
        start = end + 1;
    }
}

bool filter_reads(std::string_view text)
{
    // The text is cut twice: at ";" into addresses, then each address at "." into its octets. Both
    // cuts skip what is in brackets, where ";" and ".." belong to a single octet.
    std::optional<std::vector<std::string_view>> addresses = split_outside_brackets(text, ';');
    if (!addresses)
        return false;
    for (std::string_view address : *addresses) {
        std::optional<std::vector<std::string_view>> octets = split_outside_brackets(address, '.');
        if (!octets || octets->size() != 4)
            return false;
        // Only the first octet's flag is used. The flags of the other three go to `admits`, which
        // is never read.
        bool first_admits_127 = false, admits = false;
        for (size_t i = 0; i < 4; i++)
            if (!filter_octet_reads((*octets)[i], i == 0 ? first_admits_127 : admits))
                return false;
        if (!first_admits_127)
            return false;  // listings are 127.x.y.z: this address matches none
    }
    return true;
}

bool weight_reads(std::string_view text)
{
    // The allowed range is the same on both sides of zero, so the sign is dropped and only the
    // size is checked. Seven digits at most keep the sum within a long.
    std::string_view digits = text;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-'))
        digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 7)
        return false;
    long value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    return value <= 1000000;
}

} // namespace

std::optional<std::string> block_list_entry_zone(std::string_view entry)
{
    // Serves both as the check of an entry and as the source of its zone name, so the two agree on
    // what reads. "bl.example=127.0.0.[2..11]*3" splits into zone "bl.example", filter
    // "127.0.0.[2..11]" and weight "3".
    std::string_view zone = entry, filter, weight;
    // The flags tell a missing part from an empty one. "bl.example" has no filter and reads;
    // "bl.example=" has an empty filter, which filter_reads refuses.
    bool has_filter = false, has_weight = false;
    if (size_t equals = entry.find('='); equals != std::string_view::npos) {
        zone = entry.substr(0, equals);
        filter = entry.substr(equals + 1);
        has_filter = true;
        if (size_t star = filter.rfind('*'); star != std::string_view::npos) {
            weight = filter.substr(star + 1);
            filter = filter.substr(0, star);
            has_weight = true;
        }
    } else if (size_t star = entry.find('*'); star != std::string_view::npos) {
        zone = entry.substr(0, star);
        weight = entry.substr(star + 1);
        has_weight = true;
    }
    if (!zone_name_reads(zone) || (has_filter && !filter_reads(filter)) || (has_weight && !weight_reads(weight)))
        return std::nullopt;
    // The name is returned without its trailing dots, so "bl.example." and "bl.example" compare
    // equal when doctor_zones drops duplicates.
    while (!zone.empty() && zone.back() == '.')
        zone.remove_suffix(1);
    return std::string(zone);
}

namespace {

// One word of `dns_server`: host, host:port or [v6]:port (a port 1..65535,
// 53 when none is given); none when it does not read.
std::optional<std::pair<std::string, int>> dns_server_of(const std::string &word)
{
    std::string host = word, port = "53";
    // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:5353"
    // gives host "::1" and port "5353". Without brackets, exactly one colon marks a port, and a
    // word with more is taken whole as an IPv6 address on port 53.
    if (word.starts_with("[")) {
        const size_t close = word.find(']');
        host = word.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        const std::string rest = close == std::string::npos ? "" : word.substr(close + 1);
        if (rest.starts_with(":"))
            port = rest.substr(1);
    } else if (std::count(word.begin(), word.end(), ':') == 1) {
        host = word.substr(0, word.find(':'));
        port = word.substr(word.find(':') + 1);
    }
    // The number is read in base 10 only. "host:" has an empty port, which gives no number, so the
    // word is refused and does not fall back to 53.
    const std::optional<long long> number = number_of(port, false);
    if (host.empty() || !number || !port_number(*number))
        return std::nullopt;
    return std::make_pair(host, static_cast<int>(*number));
}

// HOST:PORT split at its last colon (no colon: all of it is PORT), with
// HOST's brackets taken off; `bracketed` says whether it had them.
struct host_port {
    std::string host, port;
    bool bracketed = false;
};

host_port host_port_of(const std::string &text)
{
    host_port split;
    // The last colon is used so that the colons of an IPv6 address stay in HOST: "[::1]:25" gives
    // "::1" and "25". Nothing is checked here; without a colon `host` is empty, and the callers
    // refuse that.
    const size_t colon = text.rfind(':');
    split.host = colon == std::string::npos ? "" : text.substr(0, colon);
    split.port = colon == std::string::npos ? text : text.substr(colon + 1);
    // The size test stops a lone bracket from counting as a pair, which would make the length in
    // the cut below wrap round.
    split.bracketed = split.host.size() >= 2 && split.host.front() == '[' && split.host.back() == ']';
    if (split.bracketed)
        split.host = split.host.substr(1, split.host.size() - 2);
    return split;
}

// A port written as decimal digits alone, at most `longest` of them, 1..65535.
bool port_digits_read(const std::string &port, size_t longest)
{
    // The order of the tests matters: std::stoll runs only on a non-empty run of digits. `longest`
    // must stay at 18 or less, since a longer number may not fit a long long and would make
    // std::stoll throw.
    return !port.empty() && port.size() <= longest &&
           std::all_of(port.begin(), port.end(), [](unsigned char c) { return isdigit(c) != 0; }) &&
           port_number(std::stoll(port));
}

// A word of `milters` as the proxy reads it: FAMILY:REST with FAMILY (any
// letter case) unix or local and an absolute path, or inet or inet6 and
// HOST:PORT or PORT@HOST, HOST perhaps in brackets, PORT 1..65535.
bool milter_address_reads(const std::string &word)
{
    // Without a colon the whole word becomes the family and `rest` is empty, which the path test
    // and the host test below both refuse.
    const size_t colon = word.find(':');
    std::string family = word.substr(0, colon);
    const std::string rest = colon == std::string::npos ? "" : word.substr(colon + 1);
    std::transform(family.begin(), family.end(), family.begin(),
                   [](unsigned char c) { return static_cast<char>(tolower(c)); });
    if (family == "unix" || family == "local")
        return !rest.empty() && rest[0] == '/';
    if (family != "inet" && family != "inet6")
        return false;
    host_port where = host_port_of(rest);
    // In "10025@[::1]" the host comes last. Adding ":" to it makes that the last colon, so
    // host_port_of keeps the address whole and takes off its brackets; the empty port it finds is
    // then replaced by "10025".
    if (const size_t at = rest.find('@'); at != std::string::npos) {
        where = host_port_of(rest.substr(at + 1) + ":");  // all after the @ is HOST
        where.port = rest.substr(0, at);
    }
    // The proxy reads the port with int(): leading zeros are fine.
    return !where.host.empty() && port_digits_read(where.port, 18);
}


// Why `value` of `rule` stops the proxy's start; empty when it reads.
std::string value_problem(const setting_rule &rule, const std::string &value)
{
    // `text` has its outer blanks removed. The kinds made of words use `value` directly, because
    // words_of drops blanks anyway.
    const std::string_view text = stripped(value);
    switch (rule.kind) {
    case setting_kind::integer: {
        if (text.empty())
            return "";
        std::optional<long long> number = number_of(text, true);
        if (!number)
            return "\"" + value + "\" is not an integer";
        // The message shows the number as it was read, not as it was written: port "0x20000" is
        // reported as 131072 outside 0..65535.
        if (*number < rule.low || *number > rule.high)
            return std::to_string(*number) + " is outside " + std::to_string(rule.low) + ".." +
                   std::to_string(rule.high);
        return "";
    }
    case setting_kind::text:
        return "";
    case setting_kind::zones:
        for (const std::string &entry : words_of(value)) {
            if (block_list_entry_zone(entry))
                continue;
            // The entry has failed, and this finds out which part is to blame. If the piece before
            // the first "=" or "*" is no zone name, that is reported; otherwise the fault lies in
            // the filter or the weight.
            const std::string zone = entry.substr(0, entry.find_first_of("=*"));
            if (!zone_name_reads(zone))
                return "\"" + zone + "\" is not a DNS zone name (labels of 1 to 63 bytes, 253 in all)";
            return "\"" + entry + "\" is not ZONE[=FILTER][*WEIGHT] (FILTER: addresses A.B.C.D of 127.x.y.z "
                   "separated by \";\", each octet N or [N..M;N]; WEIGHT: an integer in -1000000..1000000)";
        }
        return "";
    case setting_kind::choice: {
        if (text.empty())
            return "";
        // The list for the message is gathered while searching and thrown away on a match. The
        // comparison is exact, so another letter case does not count as the same choice.
        std::string all;
        for (const char *const *c = rule.choices; *c; c++) {
            if (text == *c)
                return "";
            all += (all.empty() ? "" : ", ") + std::string(*c);
        }
        return "\"" + std::string(text) + "\" is not one of " + all;
    }
    case setting_kind::log_target:
        if (text.empty() || text == "syslog" || text == "stderr" || (text.starts_with("file:/")))
            return "";
        return "\"" + std::string(text) + "\" is not syslog, stderr or file:/absolute/path";
    case setting_kind::dns_servers:
        for (const std::string &word : words_of(value))
            if (!dns_server_of(word))
                return "\"" + word + "\" is not host[:port]";
        return "";
    case setting_kind::upstream_map:
        for (const std::string &word : words_of(value)) {
            // The cut is at the last "=", as no mode contains one. "[::1]:25=verify" gives
            // "[::1]:25" and "verify". A word without "=" leaves the destination empty and is
            // refused for its empty host.
            const size_t equals = word.rfind('=');
            const std::string where = equals == std::string::npos ? "" : word.substr(0, equals);
            const std::string mode = equals == std::string::npos ? word : word.substr(equals + 1);
            const host_port destination = host_port_of(where);
            bool known = false;
            for (const char *const *m = tls_modes; *m; m++)
                known = known || mode == *m;
            if (destination.host.empty() || !port_digits_read(destination.port, 5) || !known)
                return "\"" + word + "\" is not HOST:PORT=MODE with MODE one of none, may, encrypt, verify";
        }
        return "";
    case setting_kind::networks:
        for (const std::string &word : words_of(value))
            if (!network_reads(word))
                return "\"" + word + "\" is not an IPv4 or IPv6 address or network";
        return "";
    case setting_kind::listen: {
        if (text.empty())
            return "";
        const std::string whole(text);
        const host_port listen = host_port_of(whole);
        unsigned char bytes[16];
        const bool v4 = !listen.bracketed && inet_pton(AF_INET, listen.host.c_str(), bytes) == 1;
        const bool v6 = listen.bracketed && inet_pton(AF_INET6, listen.host.c_str(), bytes) == 1;
        if ((!v4 && !v6) || !port_digits_read(listen.port, 5))
            return "\"" + whole + "\" is not HOST:PORT (an IPv4 address or an IPv6 one in brackets, a port 1..65535)";
        return "";
    }
    case setting_kind::path:
        // Only the form is checked. Whether the file exists or can be read is not looked at here.
        if (!text.empty() && text[0] != '/')
            return "\"" + std::string(text) + "\" is not an absolute path";
        return "";
    case setting_kind::milters:
        for (const std::string &word : words_of(value))
            if (!milter_address_reads(word))
                return "\"" + word + "\" is not inet:HOST:PORT, inet6:[HOST]:PORT or unix:/PATH";
        return "";
    }
    // Each kind returns inside the switch. A kind added to the enum without a case would end up
    // here and pass every value.
    return "";
}

// What to do about a value that does not read.
std::string value_fix(const setting_rule &rule)
{
    // Builds the command to run from the rule alone, so the text does not repeat the bad value.
    // Only integers can name their range here; for a choice the values stand in the problem's text
    // from value_problem.
    const std::string set = std::string("tolvane-admin config set ") + rule.key + " ";
    switch (rule.kind) {
    case setting_kind::integer:
        return set + "N with N in " + std::to_string(rule.low) + ".." + std::to_string(rule.high) +
               ", or tolvane-admin config unset " + rule.key + " for the default";
    case setting_kind::choice:
        return set + "VALUE with one of the values named, or tolvane-admin config unset " + rule.key;
    default:
        return set + "with a corrected value, or tolvane-admin config unset " + rule.key;
    }
}

} // namespace

std::optional<long long> doctor_integer(std::string_view text)
{
    // Gives callers outside this file the same reading that integer settings get, prefixes
    // included. No range is applied, and a text that is not a number gives nullopt.
    return number_of(text, true);
}

bool doctor_setting_known(std::string_view key)
{
    return rule_of(key) != nullptr;
}

std::vector<std::string> doctor_setting_keys()
{
    std::vector<std::string> keys;
    // The keys come in table order, not sorted.
    for (const setting_rule &r : rules)
        keys.push_back(r.key);
    return keys;
}

long long doctor_integer_setting(const doctor_settings &settings, const char *key)
{
    // Gives the value in effect. An unknown key, a setting that is not an integer, a blank value
    // and one that value_problem refuses all yield the fallback, so callers cannot tell these
    // apart from the result.
    const setting_rule *rule = rule_of(key);
    long long fallback = rule ? rule->fallback : 0;
    // The default follows `timeout` but stays at 10 or less: a timeout of 5 gives 5, the usual 60
    // gives 10. The call goes one level deep, as `timeout` has a fixed default.
    if (strcmp(key, "scan_time") == 0)
        fallback = std::min(doctor_integer_setting(settings, "timeout"), 10LL);
    else if (strcmp(key, "workers") == 0)
        fallback = std::clamp<long long>(std::thread::hardware_concurrency(), 1, 8);
    const std::string value = value_of(settings, key);
    // The order matters: `rule` is tested for null before it is used. Past this test the value is
    // neither blank nor refused, so number_of below is sure to hold a number.
    if (!rule || rule->kind != setting_kind::integer || !value_problem(*rule, value).empty() ||
        stripped(value).empty())
        return fallback;
    return *number_of(value, true);
}

std::string doctor_text_setting(const doctor_settings &settings, const char *key)
{
    // Returns a copy, since the text from value_of is gone after this line. An unset and a blank
    // setting both give an empty text, which callers take as "not set".
    return std::string(stripped(value_of(settings, key)));
}

std::vector<std::pair<std::string, int>> doctor_dns_servers(const doctor_settings &settings, const char *resolv_conf)
{
    std::vector<std::pair<std::string, int>> servers;
    // Words that do not read are left out here; doctor_check_settings is what reports them.
    for (const std::string &word : words_of(value_of(settings, "dns_server")))
        if (std::optional<std::pair<std::string, int>> server = dns_server_of(word))
            servers.push_back(*server);
    // The system's servers are used only when the setting has no words at all. If it has words and
    // none reads, the list comes back empty, so nobody is misled by answers from servers the
    // setting does not name.
    if (!servers.empty() || !words_of(value_of(settings, "dns_server")).empty())
        return servers;
    std::ifstream conf(resolv_conf);
    // A file that cannot be opened yields no lines, which leads to the local default below. Only
    // lines whose first word is "nameserver" count, so comments and options are passed over.
    for (std::string line; std::getline(conf, line);) {
        const std::vector<std::string> words = words_of(line);
        if (words.size() >= 2 && words[0] == "nameserver")
            servers.emplace_back(words[1], 53);
    }
    // With no server named, the resolver's usual default is the local machine.
    if (servers.empty())
        servers.emplace_back("127.0.0.1", 53);
    return servers;
}

std::vector<std::string> doctor_zones(const doctor_settings &settings)
{
    std::vector<std::string> zones;
    for (const char *kind : blocklist_kinds) {
        // The three switches default to 1, so a kind that is unset, or whose switch does not read,
        // counts as on.
        if (doctor_integer_setting(settings, ("enable_" + std::string(kind)).c_str()) == 0)
            continue;
        for (const std::string &entry : words_of(value_of(settings, (std::string(kind) + "_zones").c_str())))
            if (std::optional<std::string> zone = block_list_entry_zone(entry);
                zone && std::find(zones.begin(), zones.end(), *zone) == zones.end())
                zones.push_back(*zone);
    }
    return zones;
}

void doctor_check_settings(const doctor_settings &settings, doctor_findings &findings)
{
    // Each setting is first judged alone. The checks after the loop look at what is missing or at
    // settings that depend on each other, which no single row of the table can express.
    for (const auto &[key, value] : settings) {
        const setting_rule *rule = rule_of(key);
        if (!rule) {
            // A key outside the table may still belong to the launcher, and import_setting_known
            // settles that. What neither knows is only a warning, while a value that does not read
            // is an error.
            if (!import_setting_known(key.c_str()))
                findings.push_back({DOCTOR_WARNING, "setting", key, "neither the proxy nor the launcher reads it",
                                    "check its spelling; tolvane-admin config unset " + key + " if it is a typo"});
            continue;
        }
        const std::string problem = value_problem(*rule, value);
        if (!problem.empty())
            findings.push_back({DOCTOR_ERROR, "setting", key, problem, value_fix(*rule)});
    }
    // Port 0 lies within the table's range, so the loop lets it pass and it is caught here along
    // with an unset port. A port that does not read also comes back as 0; the second test keeps it
    // from being reported twice.
    if (doctor_integer_setting(settings, "port") == 0 && value_problem(*rule_of("port"), value_of(settings, "port")).empty())
        findings.push_back({DOCTOR_ERROR, "setting", "port", "not set: the proxy does not start without a port",
                            "tolvane-admin config set port 25"});
    const bool cert = !doctor_text_setting(settings, "tls_cert_file").empty();
    const bool key = !doctor_text_setting(settings, "tls_key_file").empty();
    // The finding goes to the setting that is missing: with only the certificate set it names
    // `tls_key_file`. A blank value counts as not set.
    if (cert != key)
        findings.push_back({DOCTOR_ERROR, "setting", cert ? "tls_key_file" : "tls_cert_file",
                            "tls_cert_file and tls_key_file are set both or neither",
                            std::string("tolvane-admin config set ") + (cert ? "tls_key_file" : "tls_cert_file") +
                                " /absolute/path, or unset the other"});
    for (const char *kind : blocklist_kinds) {
        const std::string zones_key = std::string(kind) + "_zones";
        // The switch is on by default, so this warning also appears when neither the switch nor
        // the zones were ever set. Only an empty list counts; one whose entries do not read was
        // already reported in the loop above.
        if (doctor_integer_setting(settings, ("enable_" + std::string(kind)).c_str()) != 0 &&
            words_of(value_of(settings, zones_key.c_str())).empty())
            findings.push_back({DOCTOR_WARNING, "setting", "enable_" + std::string(kind),
                                std::string("the ") + kind + " block lists are on, but " + zones_key +
                                    " names no zone: nothing is looked up",
                                "tolvane-admin config set " + zones_key + " ZONE, or tolvane-admin config set enable_" +
                                    kind + " 0"});
    }
}
