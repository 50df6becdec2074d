/* A plain C program that links libquelp.a with the C compiler and no C++ run-time,
 * supplying add_ends from testing/quelp_add_ends.c: compiles a pattern, searches, and
 * checks the pairs. Exits 0 when all is as expected. */
#include "Modules/quelp.h"
#include "testing/quelp_add_ends.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(void)
{
    const char *text = "say hellxo now, a jello b";
    struct param_struct *rec = quelp_compile("hello", 5, 1);
    struct int_pair_list *list;
    int ok;
    if (!rec) {
        fprintf(stderr, "quelp_compile failed\n");
        return 1;
    }
    list = exec_quelp("hello", 5, text, (int)strlen(text), 0, rec);
    ok = list && list->npairs == 2 && list->pairs[0].start == 4 && list->pairs[0].end == 7 &&
         list->pairs[1].start == 19 && list->pairs[1].end == 22 && INT_BYTES == 4 &&
         furthest_zero(0xFFFFFFFEu) == 31;
    if (!ok)
        fprintf(stderr, "unexpected pairs\n");
    quelp_list_free(list);
    free(rec);
    return ok ? 0 : 1;
}
