// `quarantine list`: the messages a milter asked the proxy to hold, as kept
// under "<directory>/quarantine/" (one file each, written by the proxy's
// user alone): the file name, its size and time, and the milter, reason,
// session and envelope lines the proxy wrote at the file's top. Only reads:
// a quarantined message is released or dropped by moving or removing its file.
#include "admin/admin.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>

namespace {

struct held_message {
    std::string name;
    long long size = 0;
    time_t stamp = 0;
    std::vector<std::pair<std::string, std::string>> fields;  // Milter, Reason, Session, Envelope...
};

constexpr std::string_view field_prefix = "X-Tolvane-Quarantine-";

// The X-Tolvane-Quarantine-* lines at the top of `path`.
std::vector<std::pair<std::string, std::string>> read_fields(const std::string &path)
{
    std::vector<std::pair<std::string, std::string>> fields;
    std::ifstream in(path, std::ios::binary);
    std::string line;
    while (fields.size() < 1000 && std::getline(in, line) && line.starts_with(field_prefix)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string rest = line.substr(field_prefix.size());
        const size_t colon = rest.find(": ");
        if (colon == std::string::npos)
            break;
        fields.emplace_back(rest.substr(0, colon), rest.substr(colon + 2));
    }
    return fields;
}

int quarantine_list(const admin_request &request)
{
    const std::string directory = request.directory + "/quarantine";
    std::vector<held_message> held;
    DIR *dir = opendir(directory.c_str());
    if (!dir && errno != ENOENT) {
        admin_error("quarantine list: " + directory + ": " + strerror(errno));
        return ADMIN_STORE;
    }
    if (dir) {
        while (const dirent *entry = readdir(dir)) {
            const std::string name = entry->d_name;
            struct stat info;
            // A file still being written ends in ".part" and is not listed.
            if (!name.ends_with(".eml") || stat((directory + "/" + name).c_str(), &info) != 0 ||
                !S_ISREG(info.st_mode))
                continue;
            held.push_back({name, static_cast<long long>(info.st_size), info.st_mtime,
                            read_fields(directory + "/" + name)});
        }
        closedir(dir);
    }
    std::sort(held.begin(), held.end(), [](const held_message &a, const held_message &b) { return a.name < b.name; });
    for (const held_message &m : held) {
        char when[32];
        struct tm tm;
        strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", gmtime_r(&m.stamp, &tm));
        if (request.json) {
            std::string out = "{\"file\": " + json_string(m.name) + ", \"size\": " + std::to_string(m.size) +
                              ", \"time\": " + json_string(when);
            std::string envelope;
            for (const auto &[key, value] : m.fields) {
                if (key == "Envelope")
                    envelope += (envelope.empty() ? "" : ", ") + json_string(value);
                else
                    out += ", " + json_string(key == "Milter" ? "milter" : key == "Reason" ? "reason"
                                                  : key == "Session" ? "session" : key) + ": " + json_string(value);
            }
            printf("%s, \"envelope\": [%s]}\n", out.c_str(), envelope.c_str());
            continue;
        }
        printf("%s\t%lld bytes\t%s", m.name.c_str(), m.size, when);
        for (const auto &[key, value] : m.fields)
            printf("\t%s: %s", key.c_str(), value.c_str());
        printf("\n");
    }
    return ADMIN_OK;
}

} // namespace

int admin_quarantine(const admin_request &request)
{
    command_words words;
    std::string hint;
    if (!split_words(request.words, {}, {}, words, hint))
        return admin_usage("quarantine: " + hint);
    if (words.operands.size() == 1 && words.operands[0] == "list")
        return quarantine_list(request);
    return admin_usage(words.operands.empty() ? "quarantine: no subcommand given"
                                              : "quarantine: " + words.operands[0] + " is no subcommand");
}
