// The black list as an rbldnsd dataset: the rows a DNS list can express
// turned into ip4trie and ip6trie entries, each with its reason as the TXT
// text, inside one "combined" dataset, so one file (replaced whole) serves
// both address families under one zone. Pure functions of the rows; the
// command that reads the store and writes the file is list.cpp's.
#include "admin/admin.h"

#include "lists/list_index.h"
#include "runtime/runtime.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The longest TXT text rbldnsd answers whole: it cuts a longer one (and
// warns about it from 256 bytes on).
constexpr size_t txt_max_bytes = 254;

const char default_txt[] = "listed in the tolvane black list";

struct network_bytes {
    unsigned char bytes[16] = {};
    int length = 0;
    bool v6 = false;
};

void clear_host_bits(network_bytes &n)
{
    const int bits = n.v6 ? 128 : 32;
    for (int bit = n.length; bit < bits; bit++)
        n.bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
}

bool parse_address(const std::string &text, network_bytes &n)
{
    n = network_bytes{};
    if (inet_pton(AF_INET, text.c_str(), n.bytes) == 1) {
        n.length = 32;
        return true;
    }
    if (inet_pton(AF_INET6, text.c_str(), n.bytes) == 1) {
        n.v6 = true;
        n.length = 128;
        return true;
    }
    return false;
}

// A prefix row's literal start ("10.66.") as the IPv4 network of the whole
// octets it names; none unless it is one to three octets, each followed by
// a dot and written as an address's text writes it (no leading zero), which
// is the only way the row's text can start every address of the network and
// no other.
std::optional<network_bytes> octet_prefix(std::string_view start)
{
    network_bytes n;
    int octets = 0;
    while (!start.empty()) {
        const size_t dot = start.find('.');
        if (dot == std::string_view::npos || dot == 0 || dot > 3 || octets == 3)
            return std::nullopt;
        const std::string_view digits = start.substr(0, dot);
        if (digits.size() > 1 && digits[0] == '0')
            return std::nullopt;
        int value = 0;
        for (char c : digits) {
            if (c < '0' || c > '9')
                return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > 255)
            return std::nullopt;
        n.bytes[octets++] = static_cast<unsigned char>(value);
        start.remove_prefix(dot + 1);
    }
    if (octets == 0)
        return std::nullopt;
    n.length = octets * 8;
    return n;
}

// An IPv6 address in hex groups with the longest run of two or more zero
// groups written "::" (the first of equal runs), lower case; never the
// dotted forms inet_ntop writes for some addresses, which rbldnsd's
// ip6trie does not read.
std::string ipv6_text(const unsigned char (&bytes)[16])
{
    unsigned groups[8];
    for (int i = 0; i < 8; i++)
        groups[i] = static_cast<unsigned>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
    int best = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && groups[j] == 0)
            j++;
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        i = j == i ? i + 1 : j;
    }
    std::string out;
    char group[8];
    for (int i = 0; i < 8; i++) {
        if (i == best) {
            out += "::";
            i += best_length - 1;
            continue;
        }
        if (!out.empty() && out.back() != ':')
            out += ':';
        snprintf(group, sizeof group, "%x", groups[i]);
        out += group;
    }
    return out;
}

dns_list_network network_text(network_bytes n)
{
    // An IPv4-mapped network: the proxy looks such a client up by its IPv4
    // address, so only the IPv4 form is ever asked for.
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (n.v6 && n.length >= 96 && memcmp(n.bytes, mapped, sizeof mapped) == 0) {
        network_bytes v4;
        memcpy(v4.bytes, n.bytes + 12, 4);
        v4.length = n.length - 96;
        n = v4;
    }
    clear_host_bits(n);
    dns_list_network out;
    out.v6 = n.v6;
    if (n.v6) {
        out.text = ipv6_text(n.bytes);
    } else {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, n.bytes, text, sizeof text);
        out.text = text;
    }
    if (n.length != (n.v6 ? 128 : 32))
        out.text += "/" + std::to_string(n.length);
    return out;
}

} // namespace

std::optional<dns_list_network> dns_list_network_of(const char *row)
{
    const std::optional<list_row_kind> kind = classify_glob_row(row);
    if (!kind)
        return std::nullopt;
    const std::string text = row;
    network_bytes n;
    switch (*kind) {
    case list_row_kind::exact:    // an IPv4 address, or a name
    case list_row_kind::address:  // an IPv6 address
        if (!parse_address(text, n))
            return std::nullopt;
        break;
    case list_row_kind::network: {
        const size_t slash = text.find('/');
        if (!parse_address(text.substr(0, slash), n))
            return std::nullopt;
        n.length = atoi(text.c_str() + slash + 1);
        break;
    }
    case list_row_kind::prefix: {
        std::optional<network_bytes> prefix = octet_prefix(std::string_view(text).substr(0, text.size() - 1));
        if (!prefix)
            return std::nullopt;
        n = *prefix;
        break;
    }
    default:
        return std::nullopt;
    }
    return network_text(n);
}

std::string rbldnsd_txt(std::string_view reason)
{
    std::string text(reason);
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = ' ';
    // rbldnsd drops blanks at both ends of a text itself.
    const size_t first = text.find_first_not_of(' ');
    text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') + 1 - first);
    // rbldnsd replaces "$" by the address asked for ("$$" is one dollar),
    // and drops a leading "=" (one more keeps it). Whole characters are kept
    // while the written text, escapes included, fits rbldnsd's limit, so it
    // never cuts an escape or a UTF-8 sequence in two.
    std::string out;
    for (size_t i = 0; i < text.size();) {
        size_t length = 1;
        while (static_cast<unsigned char>(text[i]) >= 0xC0 && length < 4 && i + length < text.size() &&
               (static_cast<unsigned char>(text[i + length]) & 0xC0) == 0x80)
            length++;
        const bool doubled = text[i] == '$' || (i == 0 && text[i] == '=');
        if (out.size() + length + doubled > txt_max_bytes)
            break;
        if (doubled)
            out += text[i];
        out.append(text, i, length);
        i += length;
    }
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

rbldnsd_dataset::rbldnsd_dataset(int type) : type_(type) {}

void rbldnsd_dataset::add(const char *row, std::string_view reason)
{
    std::optional<dns_list_network> network = type_ == SEARCH_GLOB ? dns_list_network_of(row) : std::nullopt;
    if (!network) {
        skipped_++;
        return;
    }
    exported_++;
    // The same network twice (10.0.0.1 and 10.0.0.1/32): rbldnsd keeps the
    // first and warns; the first row is also the one the lists go by.
    if (!seen_.insert((network->v6 ? "6 " : "4 ") + network->text).second)
        return;
    std::string &lines = network->v6 ? v6_ : v4_;
    lines += network->text;
    const std::string txt = rbldnsd_txt(reason);
    if (!txt.empty())
        lines += " :127.0.0.2:" + txt;
    lines += '\n';
}

std::string rbldnsd_dataset::text() const
{
    const std::string answer = std::string(":127.0.0.2:") + default_txt + "\n";
    return "# tolvane black list: an rbldnsd combined dataset, served as ZONE:combined:FILE\n"
           "$DATASET ip4trie @\n" + answer + v4_ +
           "$DATASET ip6trie @\n" + answer + v6_;
}

std::string rbldnsd_dataset::summary() const
{
    std::string line = std::to_string(exported_) + " rows exported, " + std::to_string(skipped_) + " skipped";
    if (type_ == SEARCH_GLOB)
        return line + " (not an address or network)";
    return line + " (search type " + std::to_string(type_) + ": the rows are expressions, not addresses)";
}
