// PLACEHOLDER until address verification lands.
#include "database/database.h"

#include "kit/kit.h"
#include "runtime/runtime.h"

#include <cstdlib>

const char *verify_address(sqlite3 *, sqlite3 *, const symbol_table *, const char *)
{
    return "NONE";
}
