// strcrop: trailing white space removed in place.
#include "kit/kit.h"

#include <cctype>
#include <cstring>

char *strcrop(char *text)
{
    if (!text)
        return text;
    size_t length = strlen(text);
    while (length > 0 && isspace(static_cast<unsigned char>(text[length - 1])))
        text[--length] = '\0';
    return text;
}
