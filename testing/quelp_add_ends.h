/* The default add_ends for programs that link libquelp.a for tests and measurements,
 * with the matching release of a list. Plain C. */
#ifndef TOLVANE_QUELP_ADD_ENDS_H
#define TOLVANE_QUELP_ADD_ENDS_H

#include "Modules/quelp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Number of add_ends calls since the process started. */
extern long quelp_add_ends_calls;

/* Releases a list that add_ends made (and exec_quelp returned); NULL is accepted. */
void quelp_list_free(struct int_pair_list *list);

#ifdef __cplusplus
}
#endif

#endif /* TOLVANE_QUELP_ADD_ENDS_H */
