// Tracked memory: each block is preceded by a header that links it into a list
// of live blocks together with the source file and line that allocated it.
// The list answers "what is still outstanding?" for tests and for the
// launcher's leak report; a mutex keeps it sound should two threads ever
// allocate at once.
#include "kit/kit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr unsigned block_magic = 0x70AD1E55u;

struct alignas(16) block_header {
    block_header *prev;
    block_header *next;
    const char *file;
    size_t size;
    int line;
    unsigned magic;
};

std::mutex list_lock;
block_header *live_blocks;
size_t live_count;
size_t live_bytes;

} // namespace

void *mem_alloc_(void *, size_t size, const char *file, int line)
{
    if (size > static_cast<size_t>(-1) - sizeof(block_header))
        return nullptr;
    auto *header = static_cast<block_header *>(malloc(sizeof(block_header) + size));
    if (!header)
        return nullptr;
    header->file = file;
    header->line = line;
    header->size = size;
    header->magic = block_magic;
    header->prev = nullptr;
    std::lock_guard<std::mutex> guard(list_lock);
    header->next = live_blocks;
    if (live_blocks)
        live_blocks->prev = header;
    live_blocks = header;
    live_count++;
    live_bytes += size;
    return header + 1;
}

char *mem_strdup_(void *pool, const char *text, const char *file, int line)
{
    if (!text)
        return nullptr;
    size_t length = strlen(text);
    auto *copy = static_cast<char *>(mem_alloc_(pool, length + 1, file, line));
    if (copy)
        memcpy(copy, text, length + 1);
    return copy;
}

void mem_free_(void *block, const char *file, int line)
{
    if (!block)
        return;
    block_header *header = static_cast<block_header *>(block) - 1;
    // Checked in every build, not only where assertions are on: unlinking a
    // block that is not ours, or one freed already, would corrupt the list
    // and the heap, so the process stops here with the caller named.
    if (header->magic != block_magic) {
        fprintf(stderr, "mem_free_ of a block not from mem_alloc_ (%s:%d)\n", file ? file : "?", line);
        abort();
    }
    {
        std::lock_guard<std::mutex> guard(list_lock);
        if (header->prev)
            header->prev->next = header->next;
        else
            live_blocks = header->next;
        if (header->next)
            header->next->prev = header->prev;
        live_count--;
        live_bytes -= header->size;
    }
    header->magic = 0;
    free(header);
}

size_t mem_outstanding_blocks()
{
    std::lock_guard<std::mutex> guard(list_lock);
    return live_count;
}

size_t mem_outstanding_bytes()
{
    std::lock_guard<std::mutex> guard(list_lock);
    return live_bytes;
}

size_t mem_report_outstanding()
{
    std::lock_guard<std::mutex> guard(list_lock);
    for (const block_header *h = live_blocks; h; h = h->next)
        fprintf(stderr, "tracked block outstanding: %s:%d %zu bytes\n", h->file, h->line, h->size);
    return live_count;
}
