// The list index under libFuzzer: the input's lines are rows (a line "NULL"
// stands for a NULL row), and each line is also asked as an address, under
// the glob type. The index and the row-at-a-time matcher must name the same
// first row, and a row found must be one of the rows added.
#include "lists/list_index.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 8192)
        return 0;
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> lines;
    for (size_t start = 0; start <= text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    list_index index(0);
    for (const std::string &line : lines)
        index.add(line == "NULL" ? nullptr : line.c_str());  // a row is read up to a zero byte
    for (const std::string &line : lines) {
        std::optional<list_hit> hit = index.find(line.c_str());
        list_address address(line.c_str());
        std::optional<uint32_t> streamed;
        for (uint32_t i = 0; i < lines.size() && !streamed; i++)
            if (address.match(lines[i] == "NULL" ? nullptr : lines[i].c_str()))
                streamed = i;
        if (hit.has_value() != streamed.has_value() || (hit && hit->position != *streamed) ||
            (hit && hit->position >= index.size()))
            abort();
    }
    return 0;
}
