/* The default add_ends: appends pairs in call order to a list whose array doubles when
 * full. When memory runs out the pair is dropped and the list stays as it was (a list
 * cannot be had at all: NULL, and the next call tries again), so a search never reads or
 * writes outside what is held. */
#include "testing/quelp_add_ends.h"

#include <stdlib.h>

long quelp_add_ends_calls = 0;

struct int_pair_list *add_ends(int start, int end, struct int_pair_list *matches)
{
    quelp_add_ends_calls++;
    if (!matches) {
        matches = malloc(sizeof *matches);
        if (!matches)
            return NULL;
        matches->npairs = 0;
        matches->maxpairs = 0;
        matches->pairs = NULL;
    }
    if (matches->npairs >= matches->maxpairs) {
        int capacity = matches->maxpairs < 8 ? 8 : matches->maxpairs;
        struct int_pair *pairs;
        if (matches->npairs >= capacity) {
            if (capacity > (1 << 28))
                return matches;
            capacity *= 2;
        }
        pairs = realloc(matches->pairs, (size_t)capacity * sizeof *pairs);
        if (!pairs)
            return matches;
        matches->pairs = pairs;
        matches->maxpairs = capacity;
    }
    matches->pairs[matches->npairs].start = start;
    matches->pairs[matches->npairs].end = end;
    matches->npairs++;
    return matches;
}

void quelp_list_free(struct int_pair_list *list)
{
    if (list) {
        free(list->pairs);
        free(list);
    }
}
