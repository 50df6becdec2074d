// tolvane-admin doctor reads files and settings an operator points it at:
// the certificate and key readers take any file text, the block-list entry
// reader any word of a zones setting. Whatever the bytes, each answers or
// says why not, and reads nothing outside what it is given.
#include "admin/doctor.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string reason;
    if (!doctor_read_certificate(text, reason) && reason.empty())
        abort();  // a certificate that does not read always has its reason
    reason.clear();
    if (!doctor_key_public_bits(text, reason) && reason.empty())
        abort();
    if (std::optional<std::string> zone = block_list_entry_zone(text))
        if (zone->empty() || zone->size() > text.size())
            abort();
    return 0;
}
