// The list index: rows sorted by kind into hash tables keyed so that one
// address needs a handful of lookups, whatever the list's length.
//   exact    folded text -> first row
//   prefix   folded text before the '*' -> first row; probed at each length
//            some prefix row has, with hashes of the address's prefixes
//            computed once in one pass
//   network  (family, length, masked address) -> first row; probed at each
//            length some network of the family has
//   glob     grouped by their literal start (the text before the first
//            metacharacter, which any subject they match begins with, letter
//            case ignored); only the groups whose start the address has are
//            scanned
// Row texts live in fixed blocks that never move, so the tables hold views.
#include "lists/list_index.h"

#include "runtime/runtime.h"

#include <arpa/inet.h>
#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

unsigned char fold(unsigned char c)
{
    // The glob search runs in the C locale: only ASCII letters fold.
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

bool is_glob_metacharacter(char c)
{
    return c == '*' || c == '?' || c == '[' || c == '\\';
}

// FNV-1a over the folded bytes: a prefix's hash is a step of the next one's.
constexpr uint64_t hash_seed = 14695981039346656037ull;
uint64_t hash_step(uint64_t h, char c)
{
    return (h ^ fold(static_cast<unsigned char>(c))) * 1099511628211ull;
}

uint64_t folded_hash(std::string_view text)
{
    uint64_t h = hash_seed;
    for (char c : text)
        h = hash_step(h, c);
    return h;
}

// A text with its hash computed beforehand, for probing without rehashing.
struct hashed_text {
    std::string_view text;
    uint64_t hash;
};

struct folded_hasher {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return folded_hash(text); }
    size_t operator()(const hashed_text &key) const { return key.hash; }
};

bool folded_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

struct folded_equality {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return folded_equal(a, b); }
    bool operator()(const hashed_text &a, std::string_view b) const { return folded_equal(a.text, b); }
    bool operator()(std::string_view a, const hashed_text &b) const { return folded_equal(a, b.text); }
};

struct entry {
    uint32_t position;
    list_row_kind kind;
};

using text_table = std::unordered_map<std::string_view, entry, folded_hasher, folded_equality>;
using glob_groups = std::unordered_map<std::string_view, std::vector<uint32_t>, folded_hasher, folded_equality>;

// An IPv4 or IPv6 network with its host bits cleared; an address is the
// network of full length.
struct network_key {
    std::array<unsigned char, 16> bytes{};
    unsigned char length = 0;
    bool v6 = false;

    bool operator==(const network_key &) const = default;
};

struct network_hasher {
    size_t operator()(const network_key &key) const
    {
        uint64_t h = hash_seed ^ (key.v6 ? 0x100u : 0u) ^ key.length;
        for (unsigned char b : key.bytes)
            h = (h ^ b) * 1099511628211ull;
        return h;
    }
};

void clear_host_bits(network_key &key)
{
    const unsigned total = key.v6 ? 16 : 4;
    for (unsigned i = 0; i < total; i++) {
        unsigned kept = key.length > i * 8 ? std::min(8u, key.length - i * 8) : 0;
        key.bytes[i] &= static_cast<unsigned char>(kept == 0 ? 0 : 0xFF << (8 - kept));
    }
}

// Parses an IPv4 or IPv6 address written as inet_pton reads it (dotted quad;
// the IPv6 text forms), nothing before or after it.
bool parse_address(std::string_view text, network_key &key)
{
    char buffer[INET6_ADDRSTRLEN + 1];
    if (text.empty() || text.size() >= sizeof buffer)
        return false;
    memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    key.bytes = {};
    if (inet_pton(AF_INET, buffer, key.bytes.data()) == 1) {
        key.v6 = false;
        key.length = 32;
        return true;
    }
    if (inet_pton(AF_INET6, buffer, key.bytes.data()) == 1) {
        key.v6 = true;
        key.length = 128;
        return true;
    }
    return false;
}

// "address/length": the length one to three decimal digits, at most the
// family's bits. Host bits may be set; they are cleared.
bool parse_network(std::string_view text, network_key &key)
{
    size_t slash = text.find('/');
    if (slash == std::string_view::npos)
        return false;
    std::string_view digits = text.substr(slash + 1);
    if (digits.empty() || digits.size() > 3 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    unsigned length = 0;
    for (char c : digits)
        length = length * 10 + static_cast<unsigned>(c - '0');
    if (!parse_address(text.substr(0, slash), key) || length > key.length)
        return false;
    key.length = static_cast<unsigned char>(length);
    clear_host_bits(key);
    return true;
}

// The IPv4 address inside an IPv4-mapped IPv6 address, as dotted text.
bool mapped_ipv4(const network_key &key, char (&text)[INET_ADDRSTRLEN])
{
    static const unsigned char mapped_prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (!key.v6 || memcmp(key.bytes.data(), mapped_prefix, sizeof mapped_prefix) != 0)
        return false;
    return inet_ntop(AF_INET, key.bytes.data() + 12, text, sizeof text) != nullptr;
}

// Inserts `value` into the sorted set `lengths` unless it is there.
void note_length(std::vector<uint32_t> &lengths, uint32_t value)
{
    auto at = std::lower_bound(lengths.begin(), lengths.end(), value);
    if (at == lengths.end() || *at != value)
        lengths.insert(at, value);
}

} // namespace

const char *list_row_kind_name(list_row_kind kind)
{
    switch (kind) {
    case list_row_kind::exact: return "exact";
    case list_row_kind::prefix: return "prefix";
    case list_row_kind::network: return "network";
    case list_row_kind::address: return "address";
    case list_row_kind::glob: return "glob";
    case list_row_kind::regex: return "regex";
    case list_row_kind::pattern: return "pattern";
    case list_row_kind::any: return "any";
    }
    return "?";
}

std::optional<list_row_kind> classify_glob_row(const char *row)
{
    if (!row)
        return std::nullopt;
    std::string_view text(row);
    size_t meta = 0;
    while (meta < text.size() && !is_glob_metacharacter(text[meta]))
        meta++;
    if (meta == text.size()) {
        network_key key;
        if (parse_network(text, key))
            return list_row_kind::network;
        if (parse_address(text, key) && key.v6)
            return list_row_kind::address;
        return list_row_kind::exact;
    }
    if (meta + 1 == text.size() && text[meta] == '*')
        return list_row_kind::prefix;
    return list_row_kind::glob;
}

struct list_index::tables {
    int type;
    // Row texts, zero-terminated, in blocks that never move.
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t block_used = 0, block_size = 0, block_bytes = 0;
    std::vector<const char *> rows;  // null for a NULL row

    text_table exact, prefix;
    std::vector<uint32_t> prefix_lengths;
    std::unordered_map<network_key, entry, network_hasher> networks;
    std::vector<uint32_t> network_lengths[2];  // IPv4, IPv6
    glob_groups globs;
    std::vector<uint32_t> glob_lengths;
    std::vector<uint32_t> scanned;  // every row, under the types other than glob

    const char *keep(std::string_view text)
    {
        constexpr size_t standard_block = 64 * 1024;
        size_t need = text.size() + 1;
        if (block_used + need > block_size) {
            block_size = std::max(standard_block, need);
            blocks.emplace_back(new char[block_size]);
            block_bytes += block_size;
            block_used = 0;
        }
        char *copy = blocks.back().get() + block_used;
        memcpy(copy, text.data(), text.size());
        copy[text.size()] = '\0';
        block_used += need;
        return copy;
    }

    void add_glob_row(uint32_t position, std::string_view text, list_row_kind kind)
    {
        switch (kind) {
        case list_row_kind::network:
        case list_row_kind::address: {
            network_key key;
            if (kind == list_row_kind::network)
                parse_network(text, key);
            else
                parse_address(text, key);
            networks.emplace(key, entry{position, kind});
            note_length(network_lengths[key.v6], key.length);
            // The glob matched the row's own text; so does the index.
            exact.emplace(text, entry{position, list_row_kind::exact});
            break;
        }
        case list_row_kind::exact:
            exact.emplace(text, entry{position, kind});
            break;
        case list_row_kind::prefix:
            prefix.emplace(text.substr(0, text.size() - 1), entry{position, kind});
            note_length(prefix_lengths, static_cast<uint32_t>(text.size() - 1));
            break;
        default: {
            size_t literal = 0;
            while (literal < text.size() && !is_glob_metacharacter(text[literal]))
                literal++;
            globs[text.substr(0, literal)].push_back(position);
            note_length(glob_lengths, static_cast<uint32_t>(literal));
            break;
        }
        }
    }

    // Improves `best` with the first match for one form of the address;
    // `subject` is followed by a zero byte.
    void find_glob(std::string_view subject, std::optional<list_hit> &best) const
    {
        auto improve = [&](const entry *e) {
            if (e && (!best || e->position < best->position))
                best = list_hit{e->position, e->kind};
        };
        auto lookup = [](const text_table &table, const hashed_text &key) -> const entry * {
            auto it = table.find(key);
            return it == table.end() ? nullptr : &it->second;
        };

        // Hashes of every prefix of the subject, in one pass.
        std::vector<uint64_t> hashes;  // hashes[n]: the first n bytes
        hashes.reserve(subject.size() + 1);
        hashes.push_back(hash_seed);
        for (char c : subject)
            hashes.push_back(hash_step(hashes.back(), c));

        improve(lookup(exact, {subject, hashes[subject.size()]}));
        for (uint32_t length : prefix_lengths) {
            if (length > subject.size())
                break;
            improve(lookup(prefix, {subject.substr(0, length), hashes[length]}));
        }

        network_key address;
        if (!networks.empty() && parse_address(subject, address)) {
            const bool is_v6 = address.v6;
            for (uint32_t length : network_lengths[is_v6]) {
                network_key key = address;
                key.length = static_cast<unsigned char>(length);
                clear_host_bits(key);
                auto it = networks.find(key);
                if (it != networks.end())
                    improve(&it->second);
            }
        }

        for (uint32_t length : glob_lengths) {
            if (length > subject.size())
                break;
            auto group = globs.find(hashed_text{subject.substr(0, length), hashes[length]});
            if (group == globs.end())
                continue;
            for (uint32_t position : group->second) {
                if (best && position >= best->position)
                    break;
                if (fnmatch(rows[position], subject.data(), FNM_CASEFOLD) == 0) {
                    best = list_hit{position, list_row_kind::glob};
                    break;
                }
            }
        }
    }
};

list_index::list_index(int type) : t_(std::make_unique<tables>())
{
    t_->type = type;
}

list_index::~list_index() = default;
list_index::list_index(list_index &&) noexcept = default;
list_index &list_index::operator=(list_index &&) noexcept = default;

void list_index::add(const char *row)
{
    const auto position = static_cast<uint32_t>(t_->rows.size());
    if (!row) {
        t_->rows.push_back(nullptr);
        return;
    }
    std::string_view text(t_->keep(row));
    t_->rows.push_back(text.data());
    if (t_->type != SEARCH_GLOB) {
        t_->scanned.push_back(position);
        return;
    }
    t_->add_glob_row(position, text, *classify_glob_row(text.data()));
}

std::optional<list_hit> list_index::find(const char *address) const
{
    if (!address)
        return std::nullopt;
    const tables &t = *t_;
    std::optional<list_hit> best;
    if (t.type == SEARCH_GLOB) {
        std::string subject(address);
        while (!subject.empty() && strchr(" \t\n\v\f\r", subject.back()))
            subject.pop_back();
        t.find_glob(subject, best);
        network_key key;
        char ipv4[INET_ADDRSTRLEN];
        if (parse_address(subject, key) && mapped_ipv4(key, ipv4))
            t.find_glob(ipv4, best);
        return best;
    }
    const list_row_kind kind = t.type == SEARCH_REGEX || t.type == SEARCH_WREGEX ? list_row_kind::regex
                               : t.type == SEARCH_PATTERN                         ? list_row_kind::pattern
                                                                                  : list_row_kind::any;
    for (uint32_t position : t.scanned)
        if (runtime_search(t.type, t.rows[position], address) == 0 && !best)
            best = list_hit{position, kind};
    return best;
}

std::string_view list_index::row(uint32_t position) const
{
    const char *text = position < t_->rows.size() ? t_->rows[position] : nullptr;
    return text ? std::string_view(text) : std::string_view();
}

bool list_index::is_null(uint32_t position) const
{
    return position >= t_->rows.size() || !t_->rows[position];
}

uint32_t list_index::size() const
{
    return static_cast<uint32_t>(t_->rows.size());
}

int list_index::type() const
{
    return t_->type;
}

size_t list_index::memory_bytes() const
{
    const tables &t = *t_;
    // A hash node holds its value, a link and the cached hash; a bucket is a
    // pointer.
    auto table_bytes = [](const auto &table, size_t value_size) {
        return table.size() * (value_size + 2 * sizeof(void *)) + table.bucket_count() * sizeof(void *);
    };
    size_t bytes = t.block_bytes + t.rows.capacity() * sizeof(const char *) +
                   t.scanned.capacity() * sizeof(uint32_t);
    bytes += table_bytes(t.exact, sizeof(text_table::value_type));
    bytes += table_bytes(t.prefix, sizeof(text_table::value_type));
    bytes += table_bytes(t.networks, sizeof(std::pair<network_key, entry>));
    bytes += table_bytes(t.globs, sizeof(glob_groups::value_type));
    for (const auto &[start, positions] : t.globs)
        bytes += positions.capacity() * sizeof(uint32_t);
    return bytes;
}
