// Text helpers: strcrop, and decimal numbers read without wrapping round.
#include "kit/kit.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

// Trims trailing whitespace in place and reads decimal numbers clamped to the range of int.
char *strcrop(char *text)
{
    if (!text)
        return text;
    size_t length = strlen(text);
    // The cast keeps bytes above 127 from reaching isspace as negative values, which is undefined
    // behaviour.
    while (length > 0 && isspace(static_cast<unsigned char>(text[length - 1])))
        text[--length] = '\0';
    return text;
}

int decimal_int(const char *text)
{
    if (!text)
        return 0;
    long value = strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}
