// `config`: the settings in the `config` table of system.db. show and get
// read; set and unset write in one immediate transaction. The table keeps the
// first value stored for a key (its unique key ignores a second insert), so a
// set deletes the key's row and inserts the new one in that transaction. Any
// key may be set, since scripts read settings of their own; one the import
// does not know gets a warning line.
#include "admin/admin.h"
#include "admin/doctor.h"

#include <cstdio>
#include <map>

namespace {

// The settings, sorted by key; false when system.db cannot be read.
bool read_settings(const std::string &directory, std::map<std::string, std::string> &settings, std::string &error)
{
    database_handle db = admin_open(directory, "system", false, error);
    if (!db)
        return false;
    bool read = each_row_read(db.get(), "select key, value from config", {}, [&](sqlite3_stmt *row) {
        const auto *key = reinterpret_cast<const char *>(sqlite3_column_text(row, 0));
        const auto *value = reinterpret_cast<const char *>(sqlite3_column_text(row, 1));
        // A row without a key is no setting: the launcher skips it too.
        if (key)
            settings.emplace(key, value ? value : "");
    });
    if (!read)
        error = database_path(directory.c_str(), "system") + ": " + sqlite3_errmsg(db.get());
    return read;
}

int config_show(const admin_request &request)
{
    std::map<std::string, std::string> settings;
    std::string error;
    if (!read_settings(request.directory, settings, error)) {
        admin_error("config show: " + error);
        return ADMIN_STORE;
    }
    if (request.json) {
        std::string out = "{";
        for (const auto &[key, value] : settings)
            out += (out.size() > 1 ? ", " : "") + json_string(key) + ": " + json_string(value);
        printf("%s}\n", out.c_str());
        return ADMIN_OK;
    }
    for (const auto &[key, value] : settings)
        printf("%s = %s\n", key.c_str(), value.c_str());
    return ADMIN_OK;
}

int config_get(const admin_request &request, const std::string &key)
{
    std::map<std::string, std::string> settings;
    std::string error;
    if (!read_settings(request.directory, settings, error)) {
        admin_error("config get: " + error);
        return ADMIN_STORE;
    }
    auto found = settings.find(key);
    if (found == settings.end()) {
        admin_error("config get: no setting " + key);
        return ADMIN_PROBLEM;
    }
    if (request.json)
        printf("{%s: %s}\n", json_string(key).c_str(), json_string(found->second).c_str());
    else
        printf("%s\n", found->second.c_str());
    return ADMIN_OK;
}

// set (value given) or unset (no value): one transaction on system.db.
int config_write(const admin_request &request, const std::string &key, const char *value)
{
    const char *verb = value ? "config set: " : "config unset: ";
    std::string error;
    if (!admin_file_exists(request.directory, "system", error)) {
        admin_error(verb + error);
        return ADMIN_STORE;
    }
    database_transaction db(request.directory.c_str(), "system");
    const int present = db.count("select count(*) from config where key = ?", {key.c_str()});
    db.run("delete from config where key = ?", {key.c_str()});
    if (value)
        db.run("insert into config (key, value) values (?, ?)", {key.c_str(), value});
    if (!db.commit()) {
        admin_error(verb + db.path() + ": " + db.error());
        return ADMIN_STORE;
    }
    if (!value && present == 0) {
        admin_error("config unset: no setting " + key);
        return ADMIN_PROBLEM;
    }
    return ADMIN_OK;
}

} // namespace

int admin_config(const admin_request &request)
{
    command_words words;
    std::string hint;
    if (!split_words(request.words, {}, {}, words, hint))
        return admin_usage("config: " + hint);
    const std::vector<std::string> &w = words.operands;
    const std::string verb = w.empty() ? "" : w[0];
    if (verb == "show" && w.size() == 1)
        return config_show(request);
    if (verb == "get" && w.size() == 2)
        return config_get(request, w[1]);
    if (verb == "set" && w.size() == 3) {
        // A key neither reads is most likely a typo; one the mail proxy
        // alone reads (milters, workers, tls_*) is not.
        if (!import_setting_known(w[1].c_str()) && !doctor_setting_known(w[1]))
            admin_error("config set: warning: " + w[1] + " is not a setting the import or the mail proxy knows");
        return config_write(request, w[1], w[2].c_str());
    }
    if (verb == "unset" && w.size() == 2)
        return config_write(request, w[1], nullptr);
    return admin_usage(verb.empty() ? "config: no subcommand given"
                                    : "config: " + verb + " takes other arguments, or is no subcommand");
}
