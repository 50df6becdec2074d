// UTF-8 decoding for the wide expression kind: 8-bit text becomes wide
// characters, and a byte that starts no valid sequence stands for itself, so
// every text decodes.
#include "runtime/runtime_internal.h"

#include <cstdint>
#include <cstring>

namespace runtime {
namespace {

// Length of the UTF-8 sequence that starts at `text`, or 0 when none does:
// a stray continuation byte, a lead byte that no sequence uses, an overlong
// form, a surrogate, a value beyond U+10FFFF or a sequence cut short (by the
// zero byte too, which is never a continuation byte).
size_t utf8_sequence(const unsigned char *text, char32_t *value)
{
    unsigned char lead = text[0];
    if (lead < 0x80) {
        *value = lead;
        return 1;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    char32_t code;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0F;
        if (lead == 0xE0)
            low = 0xA0;   // overlong below U+0800
        else if (lead == 0xED)
            high = 0x9F;  // surrogates U+D800 to U+DFFF
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07;
        if (lead == 0xF0)
            low = 0x90;   // overlong below U+10000
        else if (lead == 0xF4)
            high = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    for (size_t i = 1; i < length; i++) {
        unsigned char byte = text[i];
        if (i == 1 ? (byte < low || byte > high) : (byte < 0x80 || byte > 0xBF))
            return 0;
        code = (code << 6) | (byte & 0x3F);
    }
    *value = code;
    return length;
}

} // namespace

// Decodes 8-bit text as UTF-8 into a new tracked wide string ended by a zero
// character. A byte that does not start a valid sequence becomes one wide
// character of its own value and decoding goes on at the next byte, so every
// text decodes and nothing is read beyond its zero byte. Null when memory is
// exhausted.
tracked_ptr<wchar_t> decode_utf8(const char *text)
{
    size_t length = strlen(text);
    if (length >= SIZE_MAX / sizeof(wchar_t))
        return nullptr;
    // A byte never yields more than one wide character.
    tracked_ptr<wchar_t> wide(static_cast<wchar_t *>(mem_alloc((length + 1) * sizeof(wchar_t))));
    if (!wide)
        return wide;
    const auto *in = reinterpret_cast<const unsigned char *>(text);
    wchar_t *out = wide.get();
    while (*in) {
        char32_t value;
        size_t used = utf8_sequence(in, &value);
        if (used == 0) {
            value = *in;
            used = 1;
        }
        *out++ = static_cast<wchar_t>(value);
        in += used;
    }
    *out = L'\0';
    return wide;
}

} // namespace runtime
