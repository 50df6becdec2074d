// The script module's cache of compiled searches (compiled_search: TRE's
// compiled expressions for the two expression kinds, translated patterns for
// the pattern kind), keyed by kind and pattern bytes, so that a script
// checking many subjects against the same few patterns compiles each pattern
// once. Bounded in entries and in the length of a pattern it keeps; the least
// recently used entry goes first. Only successful compilations are kept: a
// pattern that fails is tried (and logged) again on every call. Private to
// the runtime component; tested by tests/runtime_test.cpp.
#pragma once

#include "runtime/runtime.h"

#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

class search_cache {
public:
    // Holds at most `capacity` entries of patterns no longer than
    // `max_pattern_bytes`.
    search_cache(size_t capacity, size_t max_pattern_bytes);
    search_cache(const search_cache &) = delete;
    search_cache &operator=(const search_cache &) = delete;

    // The entry for (type, pattern), now the most recently used; null when
    // there is none. Never allocates.
    const compiled_search *find(int type, std::string_view pattern);

    // True when a pattern of this length is kept at all; longer ones are
    // compiled for each call as before.
    bool keeps(std::string_view pattern) const { return pattern.size() <= max_pattern_bytes_; }

    // Takes `entry` over when its (type, pattern) is not cached yet and its
    // pattern is one the cache keeps, evicting the least recently used entry
    // when full; `entry` is then null and the cache owns it. Otherwise, and
    // when memory for the bookkeeping cannot be had, `entry` stays with the
    // caller. The entry itself is never evicted by its own insertion.
    bool insert(std::unique_ptr<compiled_search> &entry) noexcept;

    size_t size() const { return entries_.size(); }
    size_t capacity() const { return capacity_; }
    void clear();

private:
    struct key {
        int type;
        std::string_view pattern;  // viewed in the entry's own string, which never moves
        bool operator==(const key &other) const { return type == other.type && pattern == other.pattern; }
    };
    struct key_hash {
        size_t operator()(const key &k) const
        {
            return std::hash<std::string_view>()(k.pattern) * 31 + static_cast<size_t>(k.type);
        }
    };

    size_t capacity_;
    size_t max_pattern_bytes_;
    using entry_list = std::list<std::unique_ptr<compiled_search>>;
    entry_list entries_;  // most recently used first
    std::unordered_map<key, entry_list::iterator, key_hash> index_;
};
