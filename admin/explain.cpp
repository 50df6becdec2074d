// `explain ADDRESS`: the verdict `tolvane -F -I ADDRESS` gives and the row
// that decided it. The lists are read as the launcher reads them: the black
// list first, then the white list, each through list_find_on under the
// store's search type, and an answer only from lists read to their end.
#include "admin/admin.h"

#include "lists/store_lists.h"

#include <cstdio>

int admin_explain(const admin_request &request)
{
    command_words words;
    std::string hint;
    if (!split_words(request.words, {}, {}, words, hint))
        return admin_usage("explain: " + hint);
    if (words.operands.size() != 1)
        return admin_usage("explain takes one address");
    const std::string &address = words.operands[0];

    std::string error;
    std::optional<int> type = admin_search_type(request.directory, error);
    if (!type) {
        admin_error("explain: " + error);
        return ADMIN_STORE;
    }
    const struct {
        const char *name;
        const char *verdict;
    } lists[] = {{"blacklist", "BLACKLIST"}, {"whitelist", "WHITELIST"}};
    list_verdict verdict;
    for (const auto &list : lists) {
        database_handle db = admin_open(request.directory, list.name, false, error);
        if (!db) {
            admin_error("explain: " + error);
            return ADMIN_STORE;
        }
        std::optional<list_hit> hit;
        std::string row;
        if (!list_find_on(db.get(), *type, address.c_str(), hit, row)) {
            admin_error("explain: " + database_path(request.directory.c_str(), list.name) + ": " +
                        sqlite3_errmsg(db.get()));
            return ADMIN_STORE;
        }
        if (hit) {
            verdict.verdict = list.verdict;
            verdict.list = list.name;
            verdict.row = row;
            verdict.kind = hit->kind;
            break;
        }
    }

    const bool none = verdict.list == nullptr;
    if (request.json) {
        printf("{\"address\": %s, \"verdict\": %s, \"list\": %s, \"row\": %s, \"kind\": %s}\n",
               json_string(address).c_str(), json_string(verdict.verdict).c_str(),
               none ? "null" : json_string(verdict.list).c_str(), none ? "null" : json_string(verdict.row).c_str(),
               none ? "null" : json_string(list_row_kind_name(verdict.kind)).c_str());
    } else if (none) {
        printf("%s: NONE\n", address.c_str());
    } else {
        printf("%s: %s by %s row \"%s\" (%s)\n", address.c_str(), verdict.verdict, verdict.list, verdict.row.c_str(),
               list_row_kind_name(verdict.kind));
    }
    return ADMIN_OK;
}
