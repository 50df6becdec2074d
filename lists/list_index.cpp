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
// Under the other search types each row is compiled once, when it is added,
// and grouped by a key: up to eight bytes of text every subject it matches
// contains (a window of one of its required runs, compiled_search's
// required_runs), some positions of which may be any byte, found at the
// subject's or a line's start or anywhere. An address is read at every place
// each shape of key (length, positions of any byte, anchoring) can stand, and
// only the rows of the groups found, and the rows without a key, are searched
// with their compiled forms.
// The tables are open-addressed arrays of row positions with a part of each
// key's hash, so a table of a million rows is a few arrays, not a million
// nodes. Row texts live in fixed blocks that never move.
#include "lists/list_index.h"

#include "runtime/runtime.h"

#include <arpa/inet.h>
#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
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

uint32_t short_hash(uint64_t h)
{
    return static_cast<uint32_t>(h ^ (h >> 32));
}

uint32_t folded_hash(std::string_view text)
{
    uint64_t h = hash_seed;
    for (char c : text)
        h = hash_step(h, c);
    return short_hash(h);
}

bool folded_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); i++)
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// An open-addressed set of 32-bit values (row positions, or places in a side
// array) with the hash of each value's key beside it. The table knows no
// keys: the caller's `same_key(value)` compares. Keeps the first value
// inserted for a key.
class flat_table {
public:
    // The value stored for the key with hash `hash`, or none.
    template <typename same_key_fn>
    std::optional<uint32_t> find(uint32_t hash, same_key_fn same_key) const
    {
        if (slots_.empty())
            return std::nullopt;
        for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
            const slot &s = slots_[at];
            if (s.value == empty)
                return std::nullopt;
            if (s.hash == hash && same_key(s.value))
                return s.value;
        }
    }

    // Adds `value` unless a value with the same key is there already; true
    // when it was added.
    template <typename same_key_fn>
    bool insert_first(uint32_t hash, uint32_t value, same_key_fn same_key)
    {
        if ((used_ + 1) * 2 > slots_.size())
            grow();
        for (size_t at = hash & mask_;; at = (at + 1) & mask_) {
            slot &s = slots_[at];
            if (s.value == empty) {
                s = slot{hash, value};
                used_++;
                return true;
            }
            if (s.hash == hash && same_key(s.value))
                return false;
        }
    }

    // Notes a value for settle(): while a table is built, its values are
    // only gathered, since inserting a million values one by one into a
    // table far larger than the cache waits for memory at every one.
    void defer(uint32_t hash, uint32_t value) { pending_.push_back(slot{hash, value}); }
    // Room for `values` deferred values; untouched room costs no memory.
    void reserve(size_t values) { pending_.reserve(values); }

    // Inserts the deferred values, sorted by their home slot so the table is
    // written front to back; values with one home keep their order, so the
    // first value of a key still wins. `same_values(a, b)`: a and b have one
    // key.
    template <typename same_values_fn>
    void settle(same_values_fn same_values)
    {
        if (pending_.empty())
            return;
        size_t capacity = std::max<size_t>(16, slots_.size());
        while ((used_ + pending_.size()) * 2 > capacity)
            capacity *= 2;
        if (capacity != slots_.size())
            grow(capacity);
        sort_by_home(pending_, mask_);
        for (const slot &s : pending_)
            insert_first(s.hash, s.value, [&](uint32_t other) { return same_values(other, s.value); });
        pending_.clear();
        pending_.shrink_to_fit();
    }

    bool unsettled() const { return !pending_.empty(); }
    size_t bytes() const { return (slots_.capacity() + pending_.capacity()) * sizeof(slot); }

private:
    static constexpr uint32_t empty = UINT32_MAX;
    struct slot {
        uint32_t hash;
        uint32_t value;
    };

    // A stable sort of `values` by (hash & mask): two passes of a radix sort.
    static void sort_by_home(std::vector<slot> &values, size_t mask)
    {
        std::vector<slot> other(values.size());
        for (unsigned shift : {0u, 12u}) {
            size_t counts[4097] = {};
            for (const slot &s : values)
                counts[((s.hash & mask) >> shift & 4095) + 1]++;
            for (size_t i = 1; i < 4097; i++)
                counts[i] += counts[i - 1];
            for (const slot &s : values)
                other[counts[(s.hash & mask) >> shift & 4095]++] = s;
            values.swap(other);
        }
    }

    void grow(size_t capacity = 0)
    {
        std::vector<slot> old = std::move(slots_);
        slots_.assign(capacity ? capacity : std::max<size_t>(16, old.size() * 2), slot{0, empty});
        mask_ = slots_.size() - 1;
        for (const slot &s : old) {
            if (s.value == empty)
                continue;
            size_t at = s.hash & mask_;
            while (slots_[at].value != empty)
                at = (at + 1) & mask_;
            slots_[at] = s;
        }
    }

    std::vector<slot> slots_;
    std::vector<slot> pending_;  // deferred values, not yet in slots_
    size_t mask_ = 0;
    size_t used_ = 0;
};

// An IPv4 or IPv6 network with its host bits cleared; an address is the
// network of full length.
struct network_key {
    std::array<unsigned char, 16> bytes{};
    unsigned char length = 0;
    bool v6 = false;

    bool operator==(const network_key &) const = default;
};

uint32_t network_hash(const network_key &key)
{
    uint64_t h = hash_seed ^ (key.v6 ? 0x100u : 0u) ^ key.length;
    for (unsigned char b : key.bytes)
        h = (h ^ b) * 1099511628211ull;
    return short_hash(h);
}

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

// The length of the row's literal start: the text before its first glob
// metacharacter (the whole row when it has none).
size_t literal_length(std::string_view row)
{
    size_t length = 0;
    while (length < row.size() && !is_glob_metacharacter(row[length]))
        length++;
    return length;
}

// A row without metacharacters read as a network ("address/length") or as
// an IPv6 address; none when it is neither.
std::optional<network_key> plain_row_network(std::string_view row, list_row_kind *kind = nullptr)
{
    network_key key;
    if (row.find('/') != std::string_view::npos && parse_network(row, key)) {
        if (kind)
            *kind = list_row_kind::network;
        return key;
    }
    if (row.find(':') != std::string_view::npos && parse_address(row, key) && key.v6) {
        if (kind)
            *kind = list_row_kind::address;
        return key;
    }
    return std::nullopt;
}

// The address as the glob sees it: its trailing white space removed.
std::string trimmed_address(const char *address)
{
    std::string text(address);
    while (!text.empty() && strchr(" \t\n\v\f\r", text.back()))
        text.pop_back();
    return text;
}

// The address's other form: an IPv4-mapped IPv6 address as its IPv4 text.
std::optional<std::string> mapped_form(std::string_view address)
{
    network_key key;
    char ipv4[INET_ADDRSTRLEN];
    if (parse_address(address, key) && mapped_ipv4(key, ipv4))
        return std::string(ipv4);
    return std::nullopt;
}

// ---- Keys of compiled rows (search types 1 to 3) ------------------------------

constexpr uint32_t no_row = UINT32_MAX;

// Bytes a key holds at most: one 64-bit word, read from an address in one load.
constexpr size_t key_bytes = 8;

// Where a key's bytes stand, apart from what they are: its length, which of
// its positions take any byte (bit i: position i), and whether it stands at
// the start of the subject or of a line (the rows' anchoring) or anywhere.
struct key_shape {
    uint8_t length = 0;
    uint8_t any_positions = 0;
    bool anchored = false;

    bool operator==(const key_shape &) const = default;

    // The bits of a word of subject bytes the key compares.
    uint64_t compared_bits() const
    {
        uint64_t bits = 0;
        for (unsigned i = 0; i < length; i++)
            if (!(any_positions >> i & 1))
                bits |= uint64_t{0xFF} << (8 * i);
        return bits;
    }
};

// A key: its shape and its bytes (lower-cased; 0 at positions of any byte),
// byte i in bits 8i to 8i+7.
struct search_key {
    key_shape shape;
    uint64_t bytes = 0;
};

uint32_t key_hash(const key_shape &shape, uint64_t bytes)
{
    uint64_t h = bytes ^ (uint64_t{shape.length} << 56) ^ (uint64_t{shape.any_positions} << 48) ^
                 (uint64_t{shape.anchored} << 47);
    // The finalizer of MurmurHash3: every input bit moves every output bit.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ull;
    h ^= h >> 33;
    return short_hash(h);
}

// The best key of a row's required runs: the window of at most key_bytes
// positions, starting and ending with a known byte, that fixes the most
// bytes; between equals an anchored one (fewer places to read), then the
// shorter, then the first. A window that does not start its run stands
// anywhere. None when no run fixes a byte.
std::optional<search_key> choose_key(const std::vector<search_run> &runs)
{
    std::optional<search_key> best;
    unsigned best_fixed = 0;
    for (const search_run &run : runs) {
        const std::string &b = run.bytes;
        for (size_t start = 0; start < b.size(); start++) {
            if (b[start] == 0)
                continue;
            unsigned fixed = 0;
            for (size_t end = start; end < b.size() && end < start + key_bytes; end++) {
                if (b[end] == 0)
                    continue;
                fixed++;
                const bool anchored = run.anchored && start == 0;
                const auto length = static_cast<uint8_t>(end - start + 1);
                const bool better = !best || fixed > best_fixed ||
                                    (fixed == best_fixed && anchored && !best->shape.anchored) ||
                                    (fixed == best_fixed && anchored == best->shape.anchored &&
                                     length < best->shape.length);
                if (!better)
                    continue;
                search_key key;
                key.shape.length = length;
                key.shape.anchored = anchored;
                for (size_t i = start; i <= end; i++) {
                    const auto byte = static_cast<unsigned char>(b[i]);
                    if (byte == 0)
                        key.shape.any_positions = static_cast<uint8_t>(key.shape.any_positions | 1u << (i - start));
                    key.bytes |= uint64_t{byte} << (8 * (i - start));
                }
                best = key;
                best_fixed = fixed;
            }
        }
    }
    return best;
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

list_row_kind searched_row_kind(int type)
{
    return type == SEARCH_REGEX || type == SEARCH_WREGEX ? list_row_kind::regex
           : type == SEARCH_PATTERN                       ? list_row_kind::pattern
                                                          : list_row_kind::any;
}

std::optional<list_row_kind> classify_glob_row(const char *row)
{
    if (!row)
        return std::nullopt;
    std::string_view text(row);
    size_t meta = literal_length(text);
    if (meta == text.size()) {
        list_row_kind kind = list_row_kind::exact;
        plain_row_network(text, &kind);
        return kind;
    }
    if (meta + 1 == text.size() && text[meta] == '*')
        return list_row_kind::prefix;
    return list_row_kind::glob;
}

list_address::list_address(const char *address)
{
    std::string trimmed = trimmed_address(address);
    auto add_form = [&](std::string text) {
        form &f = forms_[count_++];
        f.text = std::move(text);
        network_key key;
        if (parse_address(f.text, key)) {
            f.parsed = true;
            f.v6 = key.v6;
            memcpy(f.bytes, key.bytes.data(), sizeof f.bytes);
        }
    };
    add_form(trimmed);
    if (std::optional<std::string> ipv4 = mapped_form(trimmed))
        add_form(*ipv4);
}

std::optional<list_row_kind> list_address::match(const char *row) const
{
    if (!row)
        return std::nullopt;
    std::string_view text(row);
    size_t meta = literal_length(text);
    const bool plain = meta == text.size();
    const bool prefix = !plain && meta + 1 == text.size() && text[meta] == '*';
    std::optional<network_key> network;  // parsed once, for the first form that needs it
    for (int i = 0; i < count_; i++) {
        const form &f = forms_[i];
        std::string_view subject = f.text;
        if (plain) {
            if (f.parsed && !network)
                network = plain_row_network(text);
            if (folded_equal(text, subject))
                return list_row_kind::exact;
            if (network && f.parsed && network->v6 == f.v6) {
                network_key address{};
                memcpy(address.bytes.data(), f.bytes, sizeof f.bytes);
                address.v6 = f.v6;
                address.length = network->length;
                clear_host_bits(address);
                if (address.bytes == network->bytes)
                    return network->length == 128 && text.find('/') == std::string_view::npos
                               ? list_row_kind::address
                               : list_row_kind::network;
            }
        } else if (prefix) {
            if (subject.size() >= meta && folded_equal(text.substr(0, meta), subject.substr(0, meta)))
                return list_row_kind::prefix;
        } else if (subject.size() >= meta && folded_equal(text.substr(0, meta), subject.substr(0, meta)) &&
                   fnmatch(row, f.text.c_str(), FNM_CASEFOLD) == 0) {
            return list_row_kind::glob;
        }
    }
    return std::nullopt;
}

struct list_index::tables {
    int type;
    // Row texts, zero-terminated, in blocks that never move.
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t block_used = 0, block_size = 0, block_bytes = 0;
    std::vector<const char *> rows;  // null for a NULL row
    std::vector<uint32_t> lengths;   // of each row's text

    flat_table exact;                // row positions, keyed by the folded text
    flat_table prefix;               // row positions, keyed by the text before the '*'
    std::vector<uint32_t> prefix_lengths;
    struct network_entry {
        network_key key;
        uint32_t position;
        list_row_kind kind;
    };
    std::vector<network_entry> network_entries;
    flat_table networks;             // places in network_entries
    std::vector<uint32_t> network_lengths[2];  // IPv4, IPv6
    struct glob_group {
        uint32_t first;              // the first row of the group; its literal start is the key
        uint32_t literal;            // the literal start's length
        std::vector<uint32_t> rows;  // in order
    };
    std::vector<glob_group> glob_groups;
    flat_table globs;                // places in glob_groups
    std::vector<uint32_t> glob_lengths;

    // Under the other types: each row's compiled search (null for a NULL row
    // and for one that does not compile), the rows' groups by key and the
    // rows without one, each a chain of positions in order.
    std::vector<std::unique_ptr<compiled_search>> forms;
    std::vector<uint32_t> next_in_chain;  // per row: the next row of its chain, or no_row
    struct chain {
        uint32_t first = no_row, last = no_row;
        void append(std::vector<uint32_t> &next, uint32_t position)
        {
            if (last == no_row)
                first = position;
            else
                next[last] = position;
            last = position;
        }
    };
    struct search_group {
        search_key key;
        chain rows;
    };
    std::vector<search_group> search_groups;
    flat_table search_keys;               // places in search_groups
    std::vector<key_shape> shapes;        // every shape some key has
    chain unkeyed;                        // compiled rows without a key
    bool any_compiled = false;

    std::string_view text(uint32_t position, uint32_t length) const { return {rows[position], length}; }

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

    void add_exact(uint32_t position, std::string_view key) { exact.defer(folded_hash(key), position); }

    void add_network(uint32_t position, const network_key &key, list_row_kind kind)
    {
        networks.defer(network_hash(key), static_cast<uint32_t>(network_entries.size()));
        network_entries.push_back({key, position, kind});
        note_length(network_lengths[key.v6], key.length);
    }

    // Inserts what add gathered into the exact, prefix and network tables.
    void settle()
    {
        exact.settle([&](uint32_t a, uint32_t b) {
            return folded_equal(text(a, lengths[a]), text(b, lengths[b]));
        });
        prefix.settle([&](uint32_t a, uint32_t b) {
            return folded_equal(text(a, lengths[a] - 1), text(b, lengths[b] - 1));
        });
        networks.settle([&](uint32_t a, uint32_t b) { return network_entries[a].key == network_entries[b].key; });
    }

    void add_glob_row(uint32_t position, std::string_view row, list_row_kind kind)
    {
        switch (kind) {
        case list_row_kind::network:
        case list_row_kind::address: {
            add_network(position, *plain_row_network(row), kind);
            // The glob matched the row's own text; so does the index.
            add_exact(position, row);
            break;
        }
        case list_row_kind::exact:
            add_exact(position, row);
            break;
        case list_row_kind::prefix: {
            std::string_view key = row.substr(0, row.size() - 1);
            prefix.defer(folded_hash(key), position);
            note_length(prefix_lengths, static_cast<uint32_t>(key.size()));
            break;
        }
        default: {
            const auto literal = static_cast<uint32_t>(literal_length(row));
            std::string_view key = row.substr(0, literal);
            const auto place = static_cast<uint32_t>(glob_groups.size());
            auto same = [&](uint32_t other) {
                return folded_equal(text(glob_groups[other].first, glob_groups[other].literal), key);
            };
            uint32_t hash = folded_hash(key);
            if (auto found = globs.find(hash, same)) {
                glob_groups[*found].rows.push_back(position);
            } else {
                glob_groups.push_back({position, literal, {position}});
                globs.insert_first(hash, place, same);
            }
            note_length(glob_lengths, literal);
            break;
        }
        }
    }

    // Files a compiled row under its key, or among the rows without one.
    void add_compiled_row(uint32_t position, std::unique_ptr<compiled_search> form)
    {
        std::optional<search_key> key = choose_key(form->required_runs());
        forms[position] = std::move(form);
        any_compiled = true;
        if (!key) {
            unkeyed.append(next_in_chain, position);
            return;
        }
        const uint32_t hash = key_hash(key->shape, key->bytes);
        auto same = [&](uint32_t place) {
            const search_key &other = search_groups[place].key;
            return other.bytes == key->bytes && other.shape == key->shape;
        };
        if (std::optional<uint32_t> place = search_keys.find(hash, same)) {
            search_groups[*place].rows.append(next_in_chain, position);
            return;
        }
        const auto place = static_cast<uint32_t>(search_groups.size());
        search_groups.push_back({*key, {}});
        search_groups.back().rows.append(next_in_chain, position);
        search_keys.insert_first(hash, place, same);
        if (std::find(shapes.begin(), shapes.end(), key->shape) == shapes.end())
            shapes.push_back(key->shape);
    }

    // The first row of a chain, from `position` on and before `best`, whose
    // compiled search matches the subject.
    void search_chain(uint32_t position, const search_subject &subject, std::optional<list_hit> &best) const
    {
        const list_row_kind kind = searched_row_kind(type);
        for (; position != no_row && (!best || position < best->position); position = next_in_chain[position])
            if (forms[position]->matches(subject)) {
                best = list_hit{position, kind};
                return;
            }
    }

    // The first compiled row that matches `address`, under the types other
    // than glob.
    std::optional<list_hit> find_compiled(const char *address) const
    {
        std::optional<list_hit> best;
        if (!any_compiled)
            return best;
        const search_subject subject(address);
        const size_t length = subject.length();
        const auto *text = reinterpret_cast<const unsigned char *>(address);
        // The keys hold for subjects of ASCII bytes only (search_run): any
        // other subject is searched with every row.
        if (std::any_of(text, text + length, [](unsigned char c) { return c >= 0x80; })) {
            const list_row_kind kind = searched_row_kind(type);
            for (uint32_t position = 0; position < forms.size(); position++)
                if (forms[position] && forms[position]->matches(subject))
                    return list_hit{position, kind};
            return best;
        }

        // The subject lower-cased, with a word of zero bytes after it so that
        // a key's word can be loaded at every place.
        std::vector<unsigned char> folded(length + key_bytes, 0);
        for (size_t i = 0; i < length; i++)
            folded[i] = fold(text[i]);
        std::vector<uint32_t> places;  // groups found
        for (const key_shape &shape : shapes) {
            if (shape.length > length)
                continue;
            const uint64_t bits = shape.compared_bits();
            auto probe = [&](size_t at) {
                uint64_t word;
                memcpy(&word, folded.data() + at, sizeof word);
                static_assert(std::endian::native == std::endian::little, "byte i of a key is bits 8i to 8i+7");
                word &= bits;
                if (auto place = search_keys.find(key_hash(shape, word), [&](uint32_t other) {
                        const search_key &key = search_groups[other].key;
                        return key.bytes == word && key.shape == shape;
                    }))
                    places.push_back(*place);
            };
            if (!shape.anchored) {
                for (size_t at = 0; at + shape.length <= length; at++)
                    probe(at);
                continue;
            }
            // An anchored key stands at a line's start: the subject's start
            // or just after a '\n' (the pattern kind's anchored rows are
            // matched at the subject's start only; finding more candidates
            // than that costs a search, never an answer).
            for (size_t at = 0; at + shape.length <= length;) {
                probe(at);
                const void *newline = memchr(text + at, '\n', length - at);
                if (!newline)
                    break;
                at = static_cast<size_t>(static_cast<const unsigned char *>(newline) - text) + 1;
            }
        }
        std::sort(places.begin(), places.end(), [&](uint32_t a, uint32_t b) {
            return search_groups[a].rows.first < search_groups[b].rows.first;
        });
        places.erase(std::unique(places.begin(), places.end()), places.end());
        search_chain(unkeyed.first, subject, best);
        for (uint32_t place : places)
            search_chain(search_groups[place].rows.first, subject, best);
        return best;
    }

    // Improves `best` with the first match for one form of the address;
    // `subject` is followed by a zero byte.
    void find_glob(std::string_view subject, std::optional<list_hit> &best) const
    {
        auto improve = [&](uint32_t position, list_row_kind kind) {
            if (!best || position < best->position)
                best = list_hit{position, kind};
        };

        // Hashes of every prefix of the subject, in one pass.
        std::vector<uint64_t> hashes;  // hashes[n]: the first n bytes
        hashes.reserve(subject.size() + 1);
        hashes.push_back(hash_seed);
        for (char c : subject)
            hashes.push_back(hash_step(hashes.back(), c));

        if (auto found = exact.find(short_hash(hashes[subject.size()]), [&](uint32_t other) {
                return folded_equal(text(other, lengths[other]), subject);
            }))
            improve(*found, list_row_kind::exact);
        for (uint32_t length : prefix_lengths) {
            if (length > subject.size())
                break;
            std::string_view key = subject.substr(0, length);
            if (auto found = prefix.find(short_hash(hashes[length]), [&](uint32_t other) {
                    return folded_equal(text(other, lengths[other] - 1), key);
                }))
                improve(*found, list_row_kind::prefix);
        }

        network_key address;
        if (!network_entries.empty() && parse_address(subject, address)) {
            for (uint32_t length : network_lengths[address.v6]) {
                network_key key = address;
                key.length = static_cast<unsigned char>(length);
                clear_host_bits(key);
                if (auto found = networks.find(network_hash(key),
                                               [&](uint32_t other) { return network_entries[other].key == key; }))
                    improve(network_entries[*found].position, network_entries[*found].kind);
            }
        }

        for (uint32_t length : glob_lengths) {
            if (length > subject.size())
                break;
            std::string_view key = subject.substr(0, length);
            auto found = globs.find(short_hash(hashes[length]), [&](uint32_t other) {
                return folded_equal(text(glob_groups[other].first, glob_groups[other].literal), key);
            });
            if (!found)
                continue;
            for (uint32_t position : glob_groups[*found].rows) {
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
        t_->lengths.push_back(0);
        if (t_->type != SEARCH_GLOB) {
            t_->forms.emplace_back();
            t_->next_in_chain.push_back(no_row);
        }
        return;
    }
    std::string_view text(t_->keep(row));
    t_->rows.push_back(text.data());
    t_->lengths.push_back(static_cast<uint32_t>(text.size()));
    if (t_->type != SEARCH_GLOB) {
        t_->forms.emplace_back();
        t_->next_in_chain.push_back(no_row);
        // An expression that does not compile logs its line here, once.
        if (std::unique_ptr<compiled_search> form = compiled_search::compile(t_->type, text.data()))
            t_->add_compiled_row(position, std::move(form));
        return;
    }
    t_->add_glob_row(position, text, *classify_glob_row(text.data()));
}

void list_index::settle()
{
    t_->settle();
}

std::optional<list_hit> list_index::find(const char *address) const
{
    if (!address)
        return std::nullopt;
    if (t_->exact.unsettled() || t_->prefix.unsettled() || t_->networks.unsettled())
        t_->settle();
    const tables &t = *t_;
    std::optional<list_hit> best;
    if (t.type == SEARCH_GLOB) {
        std::string subject = trimmed_address(address);
        t.find_glob(subject, best);
        if (std::optional<std::string> ipv4 = mapped_form(subject))
            t.find_glob(*ipv4, best);
        return best;
    }
    return t.find_compiled(address);
}

void list_index::reserve(size_t rows)
{
    t_->rows.reserve(rows);
    t_->lengths.reserve(rows);
    if (t_->type != SEARCH_GLOB) {
        t_->forms.reserve(rows);
        t_->next_in_chain.reserve(rows);
        return;
    }
    // Any share of the rows may be of one kind; the room a kind does not use
    // is never touched, so it costs address space, not memory.
    t_->exact.reserve(rows);
    t_->prefix.reserve(rows);
    t_->networks.reserve(rows);
    t_->network_entries.reserve(rows);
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
    size_t bytes = t.block_bytes + t.rows.capacity() * sizeof(const char *) + t.lengths.capacity() * sizeof(uint32_t) +
                   t.exact.bytes() + t.prefix.bytes() + t.networks.bytes() + t.globs.bytes() +
                   t.network_entries.capacity() * sizeof(tables::network_entry) +
                   t.glob_groups.capacity() * sizeof(tables::glob_group) +
                   t.forms.capacity() * sizeof(std::unique_ptr<compiled_search>) +
                   t.next_in_chain.capacity() * sizeof(uint32_t) +
                   t.search_groups.capacity() * sizeof(tables::search_group) + t.search_keys.bytes() +
                   t.shapes.capacity() * sizeof(key_shape);
    for (const auto &group : t.glob_groups)
        bytes += group.rows.capacity() * sizeof(uint32_t);
    for (const auto &form : t.forms)
        if (form)
            bytes += form->memory_bytes();
    return bytes;
}
