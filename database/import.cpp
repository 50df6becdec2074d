// PLACEHOLDER until the configuration import lands.
#include "database/database.h"

#include <cstdio>
#include <cstdlib>

void import_config(const char *, const char *file)
{
    printf("Can't parse %s\n", file);
    exit(101);
}
