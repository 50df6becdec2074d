// A least-recently-used cache of compiled searches: a list of entries, most
// recently used first, and a hash index whose keys view the patterns held by
// the entries themselves, so a lookup builds no string.
#include "runtime/search_cache.h"

#include <cassert>
#include <new>

search_cache::search_cache(size_t capacity, size_t max_pattern_bytes)
    : capacity_(capacity), max_pattern_bytes_(max_pattern_bytes)
{
    assert(capacity_ > 0);
}

const compiled_search *search_cache::find(int type, std::string_view pattern)
{
    auto found = index_.find(key{type, pattern});
    if (found == index_.end())
        return nullptr;
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->get();
}

bool search_cache::insert(std::unique_ptr<compiled_search> &entry) noexcept
{
    if (!entry || !keeps(entry->pattern()) || index_.count(key{entry->type(), entry->pattern()}))
        return false;
    try {
        if (entries_.size() >= capacity_) {
            const compiled_search &oldest = *entries_.back();
            index_.erase(key{oldest.type(), oldest.pattern()});
            entries_.pop_back();
        }
        // The key views the entry's own string, which stays where it is when
        // the entry changes hands.
        entries_.push_front(nullptr);
        try {
            index_.emplace(key{entry->type(), entry->pattern()}, entries_.begin());
        } catch (...) {
            entries_.pop_front();
            throw;
        }
        entries_.front() = std::move(entry);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

void search_cache::clear()
{
    index_.clear();
    entries_.clear();
}
