// PLACEHOLDER until the text search lands: glob only.
#include "runtime/runtime.h"

#include <fnmatch.h>

int runtime_search(int type, const char *pattern, const char *subject)
{
    if (!pattern || !subject)
        return 1;
    if (type != SEARCH_GLOB)
        return 1;
    return fnmatch(pattern, subject, FNM_CASEFOLD) == 0 ? 0 : 1;
}

int search(int p_type, const char *pattern, int, const char *buffer, int)
{
    return runtime_search(p_type, pattern, buffer);
}
