// Symbol tables: a singly linked list, newest symbol first. The config table
// holds a few dozen settings, so a list beats a hash in size and simplicity.
#include "kit/kit.h"

#include <cstring>

// Keeps name and value pairs in a singly linked list that owns its copies of both strings, so
// symtab_delete frees the strings, each symbol and then the table. symtab_add links at the head
// and symtab_value stops at the first match, so a later duplicate hides the earlier one, though
// both stay in the list and count in size.
symbol_table *symtab_create()
{
    auto *table = static_cast<symbol_table *>(mem_alloc(sizeof(symbol_table)));
    if (table) {
        table->first = nullptr;
        table->size = 0;
    }
    return table;
}

void symtab_delete(symbol_table *table)
{
    if (!table)
        return;
    symbol *sym = table->first;
    while (sym) {
        // Read the link before the symbol that holds it is freed.
        symbol *next = sym->next;
        mem_free(sym->name);
        mem_free(sym->value);
        mem_free(sym);
        sym = next;
    }
    mem_free(table);
}

symbol *symtab_add(symbol_table *table, const char *name, const char *value)
{
    if (!table || !name)
        return nullptr;
    auto *sym = static_cast<symbol *>(mem_alloc(sizeof(symbol)));
    if (!sym)
        return nullptr;
    sym->name = mem_strdup(name);
    sym->value = mem_strdup(value ? value : "");
    // The symbol is not linked yet, so a failed copy leaves the table unchanged.
    if (!sym->name || !sym->value) {
        mem_free(sym->name);
        mem_free(sym->value);
        mem_free(sym);
        return nullptr;
    }
    sym->next = table->first;
    table->first = sym;
    table->size++;
    return sym;
}

const char *symtab_value(const symbol_table *table, const char *name, const char *fallback)
{
    if (!table || !name)
        return fallback;
    for (const symbol *sym = table->first; sym; sym = sym->next)
        if (strcmp(sym->name, name) == 0)
            return sym->value;
    return fallback;
}
