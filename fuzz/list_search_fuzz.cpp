// The list index under the search types other than glob, under libFuzzer.
// The first input byte picks the type (1, 2, 3, or a code outside 0 to 3);
// the rest is lines: rows up to a line "--", addresses after it (without
// one, every line is both a row and an address; a line "NULL" is a NULL
// row). The index must name the row the plain scan names, the first for which
// runtime_search answers 0: the keys it reads from expressions and
// translated patterns must never pass over a row that matches.
#include "kit/kit.h"
#include "lists/list_index.h"
#include "runtime/runtime.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Few enough rows and addresses that a pattern whose backtracking runs to
// its step budget still leaves every input quick.
constexpr size_t max_input = 2048;
constexpr size_t max_lines = 24;

void drop_log_line(int, const char *) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1 || size > max_input)
        return 0;
    system_log_hook = drop_log_line;
    const int types[] = {SEARCH_REGEX, SEARCH_WREGEX, SEARCH_PATTERN, 9};
    const int type = types[data[0] % 4];

    std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    std::vector<std::string> lines;
    for (size_t start = 0; start <= text.size() && lines.size() < max_lines;) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    std::vector<std::optional<std::string>> rows;
    std::vector<std::string> addresses;
    bool after_rows = false, split = false;
    for (const std::string &line : lines)
        split |= line == "--";
    for (const std::string &line : lines) {
        if (line == "--") {
            after_rows = true;
            continue;
        }
        if (!after_rows)
            rows.push_back(line == "NULL" ? std::nullopt : std::optional<std::string>(line));
        if (after_rows || !split)
            addresses.push_back(line);
    }

    list_index index(type);
    for (const auto &row : rows)
        index.add(row ? row->c_str() : nullptr);  // a row is read up to a zero byte
    for (const std::string &address : addresses) {
        std::optional<uint32_t> scanned;
        for (uint32_t i = 0; i < rows.size() && !scanned; i++)
            if (rows[i] && runtime_search(type, rows[i]->c_str(), address.c_str()) == 0)
                scanned = i;
        std::optional<list_hit> hit = index.find(address.c_str());
        if (hit.has_value() != scanned.has_value() || (hit && hit->position != *scanned))
            abort();
    }
    return 0;
}
