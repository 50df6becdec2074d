// `doctor [--connect] [--strict]`: what would stop the mail proxy or make it
// misbehave, found before it starts, one line per finding with its fix.
// The checks run in the order an operator mends things: the account, the
// settings, the store's files, the port, the destinations, the DNS servers
// and zones, the TLS files, the patterns. Status 1 when an error is found
// (or, under --strict, a warning), 0 otherwise, 3 when system.db cannot be
// read. Changes nothing; --connect also speaks to every destination.
#include "admin/admin.h"
#include "admin/doctor.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The store's files the proxy and the launcher open.
const char *const store_files[] = {"system", "whitelist", "blacklist", "patterns", "sessions", "statistic", "dyn_dst"};

// A destination answers its greeting within this, whatever `timeout` says.
constexpr int CONNECT_TIMEOUT_MAX_S = 10;
// A DNS server answers within this (the proxy's whole lookup takes at most 5 s).
constexpr int DNS_TIMEOUT_MAX_S = 5;
// A certificate ending within this is a warning.
constexpr time_t EXPIRY_WARNING_S = 30 * 86400;

// What the checks share: the findings so far and what they are judged against.
struct doctor_run {
    std::string directory;  // the store, as -d names it
    doctor_settings settings;
    std::optional<doctor_account> account;  // none: the account is unknown (already reported)
    // Printed in the order they were appended, so the order of the checks is the order of the
    // output. The exit status is worked out from this list too.
    doctor_findings findings;

    // Takes its texts by value and moves them into the finding, so callers can build them in
    // place. An error makes the command end with ADMIN_PROBLEM, with or without --strict.
    void error(const char *check, std::string subject, std::string message, std::string fix)
    {
        findings.push_back({DOCTOR_ERROR, check, std::move(subject), std::move(message), std::move(fix)});
    }
    void warning(const char *check, std::string subject, std::string message, std::string fix)
    {
        findings.push_back({DOCTOR_WARNING, check, std::move(subject), std::move(message), std::move(fix)});
    }
};

// The store the proxy uses: `db_path`, or its default.
std::string proxy_db_path(const doctor_settings &settings)
{
    // Unset and blank settings both come back empty here, so both fall to the default path below.
    const std::string db_path = doctor_text_setting(settings, "db_path");
    return db_path.empty() ? "/opt/tolvane/db" : db_path;
}

// ---- The account --------------------------------------------------------

std::optional<doctor_account> account_of(const passwd &pw)
{
    // Copies the fields out at once: getpwuid and getgrgid return pointers to static storage,
    // which later lookups such as those in owner_text overwrite.
    doctor_account a;
    a.name = pw.pw_name;
    a.uid = pw.pw_uid;
    a.gid = pw.pw_gid;
    const group *g = getgrgid(pw.pw_gid);
    // A primary group without an entry in the group database is kept as its number, which chown
    // and chgrp accept as well, so the suggested commands still work.
    a.group = g ? g->gr_name : std::to_string(pw.pw_gid);
    return a;
}

// The proxy's account as its start chooses it: `user`, or the one that
// starts it when that is not root.
void check_account(doctor_run &run)
{
    const std::string user = doctor_text_setting(run.settings, "user");
    if (user.empty()) {
        // With no `user` set, the proxy would run as the caller, so the caller's own entry is
        // looked up. Under root, or for a uid without a passwd entry, run.account stays empty and
        // the later file access checks are left out.
        const passwd *self = getpwuid(geteuid());
        if (geteuid() == 0 || !self)
            run.warning("setting", "user",
                        "not set: the proxy refuses to start as root, and runs as whoever starts it otherwise",
                        "tolvane-admin config set user tolvane (the account the proxy runs as)");
        else
            run.account = account_of(*self);
        return;
    }
    const passwd *pw = getpwnam(user.c_str());
    if (!pw) {
        run.error("setting", "user", "no account " + user + " on this machine: the proxy does not start",
                  "create the account, or tolvane-admin config set user NAME");
        return;
    }
    // Compares the uid and not the name, so another account name that shares uid 0 is refused too.
    if (pw->pw_uid == 0) {
        run.error("setting", "user", "user " + user + " is root: the proxy refuses to run as root",
                  "tolvane-admin config set user tolvane (an account of its own)");
        return;
    }
    // Reached only for an existing account that is not root. Together with the branch above, this
    // means run.account never holds uid 0.
    run.account = account_of(*pw);
}

// ---- File access as the account -----------------------------------------

// The permission bits (4 read, 2 write, 1 search) the account has on a file.
int access_bits(const struct stat &st, const doctor_account &a)
{
    // Exactly one class of bits counts, as in the kernel: an owner is judged by the owner bits
    // even when the group or others have more. For mode 0460 the owning account gets 4 (read), and
    // a member of its group gets 6.
    if (st.st_uid == a.uid)
        return (st.st_mode >> 6) & 7;
    if (st.st_gid == a.gid)
        return (st.st_mode >> 3) & 7;
    return st.st_mode & 7;
}

// The mask 07777 keeps the setuid, setgid and sticky bits, so a sticky directory shows as 1777 and
// a plain file as 0640. Four octal digits and the terminator fit in the buffer.
std::string mode_text(const struct stat &st)
{
    char text[8];
    snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

// The owner as "user:group", with the number in place of a name that does not resolve. The two
// lookups keep separate static results, so both pointers can be held at once.
std::string owner_text(const struct stat &st)
{
    const passwd *pw = getpwuid(st.st_uid);
    const group *g = getgrgid(st.st_gid);
    return (pw ? std::string(pw->pw_name) : std::to_string(st.st_uid)) + ":" +
           (g ? std::string(g->gr_name) : std::to_string(st.st_gid));
}

// The first directory above `path` (itself excluded) the account cannot
// search, or empty.
std::string unsearchable_parent(const std::string &path, const doctor_account &a)
{
    char resolved[PATH_MAX];
    // Resolves symbolic links first, so the directories tested are the ones really crossed. A path
    // that does not resolve gives the same empty result as a reachable one, so a missing file has
    // to be reported by the caller's own check.
    if (!realpath(path.c_str(), resolved))
        return "";
    std::string dir = resolved;
    // Climbs from the nearest directory to the root: /opt/tolvane/db gives /opt/tolvane, then
    // /opt, then /. The directory returned is therefore the blocked one closest to the path, and
    // one further up shows on the next run, once this one is mended.
    while (dir.size() > 1) {
        // For "/opt" the last slash is at position 0, and a cut there would leave an empty string.
        // The lower bound of 1 keeps "/", which is tested before the loop ends.
        dir = dir.substr(0, std::max<size_t>(dir.rfind('/'), 1));
        struct stat st;
        if (stat(dir.c_str(), &st) == 0 && !(access_bits(st, a) & 1))
            return dir;
    }
    return "";
}

// What is wrong with the account's access to one file.
enum class access_fault {
    none,
    cannot_use,      // the account cannot read it, or write it when it must
    root_owned,      // owned by root, writable by the account only through its group
    world_writable,  // every account may change it
};

// A file or directory the proxy must read (and write, when `write`): its
// owner and mode against the account. `what` says what is missing.
access_fault access_of(const std::string &path, const doctor_account &a, bool write, bool directory,
                       struct stat &st, std::string &what)
{
    // On this return `st` is not filled in, so a caller may look at it only when a fault comes
    // back.
    if (stat(path.c_str(), &st) != 0)
        return access_fault::none;  // missing files are reported by their own check
    // The bits add up to 4 for a file to read, 6 for a file to write and 7 for a directory to
    // write in, which also has to be searched.
    const int need = (directory ? 1 : 0) | 4 | (write ? 2 : 0);
    // Tested before the other faults, so each path gets one fault at most, and the ones below
    // speak of paths the account can already use.
    if ((access_bits(st, a) & need) != need) {
        what = write ? (directory ? "write in it" : "write it") : "read it";
        return access_fault::cannot_use;
    }
    // Safety: a store file anyone may write lets any local account change
    // the lists and the settings.
    if (write && (st.st_mode & S_IWOTH) && !(directory && (st.st_mode & S_ISVTX)))
        return access_fault::world_writable;
    // The account has passed the access test without being the owner, so its right comes from the
    // group bits or, in a sticky directory, from those for others. It works today but hangs on the
    // group staying as it is, hence a warning and not an error.
    if (write && st.st_uid == 0 && a.uid != 0)
        return access_fault::root_owned;
    return access_fault::none;
}

// The files of one fault, reported as one finding: the file itself when it
// is alone, else the directory with a count and the first few names.
// `owned`: the account owns every file of a cannot_use fault, so their
// modes are what is wrong.
void report_access(doctor_run &run, const char *check, access_fault fault, const std::vector<std::string> &paths,
                   const std::string &directory, const std::string &detail, bool owned)
{
    if (paths.empty())
        return;
    // The account must be known here; check_store returns before it gets this far without one.
    const doctor_account &a = *run.account;
    std::string subject = paths.front(), names;
    bool recursive = false;
    // Several paths become one finding on the directory, with a recursive command. Five paths a,
    // b, c, d and e give "5 paths (a, b, c, ...): " before the message, and three give the names
    // without the dots.
    if (paths.size() > 1) {
        subject = directory;
        recursive = true;
        for (size_t i = 0; i < paths.size() && i < 3; i++)
            names += (i ? ", " : "") + paths[i].substr(paths[i].rfind('/') + 1);
        names = std::to_string(paths.size()) + " paths (" + names + (paths.size() > 3 ? ", ..." : "") + "): ";
    }
    switch (fault) {
    case access_fault::cannot_use:
        // `detail` describes the first path of the list only, so "the first " is put before it
        // when there are more. The capital X in the chmod adds search permission to directories
        // without making plain data files executable. When some file belongs to another account,
        // chmod of the owner bits would not help, so chown is advised instead.
        run.error(check, subject, names + (recursive ? "the first " : "") + detail,
                  owned ? std::string("chmod ") + (recursive ? "-R " : "") + "u+rwX " + subject
                        : std::string("chown ") + (recursive ? "-R " : "") + a.name + ":" + a.group + " " + subject);
        break;
    case access_fault::root_owned:
        run.warning(check, subject, names + "owned by root, writable by user " + a.name + " only through its group",
                    std::string("chown ") + (recursive ? "-R " : "") + a.name + ":" + a.group + " " + subject);
        break;
    case access_fault::world_writable:
        run.error(check, subject, names + "every account on this machine may change " + (recursive ? "them" : "it"),
                  std::string("chmod ") + (recursive ? "-R " : "") + "o-w " + subject);
        break;
    case access_fault::none:
        break;
    }
}

// One file alone (a TLS file): read access only.
void check_readable(doctor_run &run, const char *check, const std::string &path)
{
    // With `write` false, access_of can return only none or cannot_use, so that one comparison
    // covers its faults. A missing file gives none and stays silent here. The advice grants
    // reading through the group and leaves the owner in place.
    struct stat st;
    std::string what;
    if (access_of(path, *run.account, false, false, st, what) == access_fault::cannot_use)
        run.error(check, path,
                  "owned by " + owner_text(st) + " with mode " + mode_text(st) + ": user " + run.account->name +
                      " cannot read it",
                  "chgrp " + run.account->group + " " + path + " && chmod g+r " + path);
}

// ---- The store ----------------------------------------------------------

void check_store(doctor_run &run)
{
    const std::string &dir = run.directory;
    // Looks for presence alone and needs no account, so it still runs when check_account found
    // none.
    for (const char *name : store_files) {
        const std::string path = database_path(dir.c_str(), name);
        struct stat st;
        if (stat(path.c_str(), &st) != 0)
            run.error("store", path, std::string("missing: ") + strerror(errno),
                      "tolvane -d " + dir + " -i (creates the missing files and leaves the others)");
    }
    const std::string db_path = proxy_db_path(run.settings);
    char here[PATH_MAX], there[PATH_MAX];
    // Compares resolved paths, so a symbolic link or a trailing slash does not count as a
    // different store. A path that cannot be resolved does count as different, and the short
    // circuit keeps strcmp away from a buffer that was not filled.
    if (!realpath(dir.c_str(), here) || !realpath(db_path.c_str(), there) || strcmp(here, there) != 0)
        run.warning("setting", "db_path",
                    "\"" + db_path + "\" is not this store (" + dir +
                        "): the proxy keeps its lock, records and spool there",
                    "tolvane-admin -d " + dir + " config set db_path " + (realpath(dir.c_str(), here) ? here : dir));
    // What follows judges owners and modes against the account, which has no meaning without one.
    if (!run.account)
        return;
    const std::string parent = unsearchable_parent(dir, *run.account);
    if (!parent.empty())
        run.error("store", parent, "user " + run.account->name + " cannot reach the store through this directory",
                  "chmod o+x " + parent);
    // The directory and every file in it, the logs, the lock and the spool
    // among them: the proxy writes them all.
    std::vector<std::pair<std::string, bool>> paths = {{dir, true}};
    std::vector<std::string> names;
    // The handle closes the directory on leaving the statement. If the directory cannot be opened
    // no names are gathered, but the directory itself is already in `paths` and is still judged.
    if (std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir); d)
        while (dirent *e = readdir(d.get()))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(dir + "/" + e->d_name);
    // readdir gives names in no fixed order. Sorting keeps the path described in detail, and the
    // three names quoted, the same from run to run.
    std::sort(names.begin(), names.end());
    for (const std::string &path : names) {
        struct stat st;
        // lstat looks at the entry itself, so links are left out instead of being judged by their
        // targets. An entry that vanished since the listing is skipped as well.
        if (lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            continue;
        paths.emplace_back(path, S_ISDIR(st.st_mode));
        // Only the spool is entered, and only one level deep; other subdirectories are judged by
        // their own mode and owner.
        if (S_ISDIR(st.st_mode) && path.ends_with("/spool"))
            if (std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(path.c_str()), closedir); d)
                while (dirent *e = readdir(d.get()))
                    if (e->d_type == DT_REG)
                        paths.emplace_back(path + "/" + e->d_name, false);
    }
    // Gathers the paths by fault, so a store with forty files of the wrong owner gives one finding
    // and not forty. The map's order follows the enum, so unusable files are reported before
    // root-owned and world-writable ones.
    std::map<access_fault, std::vector<std::string>> faults;
    std::string detail;
    // Starts true and is turned off by the first unusable path that belongs to another account. It
    // picks between the chmod and the chown advice for the whole group.
    bool owned = true;
    for (const auto &[path, directory] : paths) {
        struct stat st;
        std::string what;
        const access_fault fault = access_of(path, *run.account, true, directory, st, what);
        // The list is still empty only for the first such path, because the path is added further
        // down. Moving that push_back above this test would leave `detail` blank.
        if (fault == access_fault::cannot_use && faults[fault].empty())
            detail = "owned by " + owner_text(st) + " with mode " + mode_text(st) + ": user " + run.account->name +
                     " cannot " + what + " (the proxy stops with \"store ... is not writable by user " +
                     run.account->name + "\")";
        if (fault == access_fault::cannot_use && st.st_uid != run.account->uid)
            owned = false;
        if (fault != access_fault::none)
            faults[fault].push_back(path);
    }
    // `detail` and `owned` describe the cannot_use group; report_access does not use them for the
    // other faults.
    for (const auto &[fault, list] : faults)
        report_access(run, "store", fault, list, dir, detail, owned);
}

// ---- The port -----------------------------------------------------------

std::string process_name(pid_t pid)
{
    // A process that ended in the meantime has no such file. The read then leaves the name empty
    // and the result falls back to "pid 812" in place of "name (pid 812)".
    std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name.empty() ? "pid " + std::to_string(pid) : name + " (pid " + std::to_string(pid) + ")";
}

void check_port(doctor_run &run)
{
    const long long port = doctor_integer_setting(run.settings, "port");
    if (port <= 0)
        return;  // reported with the settings
    const std::string host = doctor_text_setting(run.settings, "public_ip");
    // Looks in the store the proxy is configured to use, which may differ from the one given with
    // -d, because that is where a running proxy holds its lock.
    const std::string lock = proxy_db_path(run.settings) + "/tolvane.lock";
    const std::optional<pid_t> holder = doctor_lock_holder(lock);
    const std::string subject = (host.empty() ? std::string("*") : host) + ":" + std::to_string(port);
    std::string reason;
    // Binding alone cannot tell a foreign program from the proxy itself already running, so the
    // result is read together with the lock holder.
    switch (doctor_bind_probe(host, static_cast<int>(port), reason)) {
    case port_state::free:
        // A port that binds while the lock is held means the running proxy listens elsewhere.
        // Without a holder, a free port is the good case and nothing is reported.
        if (holder)
            run.warning("port", subject,
                        "the proxy (pid " + std::to_string(*holder) +
                            ") runs but does not listen here: the port changed since it started",
                        "tolvane -R (a restart takes the new port)");
        return;
    case port_state::in_use: {
        const std::vector<pid_t> owners = doctor_port_owners(static_cast<int>(port));
        // When no owner can be named, as may happen without root, a held lock is taken as reason
        // enough to believe the port is the proxy's. When owners are known, the lock holder has to
        // be among them.
        if (holder && (owners.empty() || std::find(owners.begin(), owners.end(), *holder) != owners.end()))
            return;  // this proxy, running
        // Several processes can share one listening socket; the message and the advice name the
        // first.
        const std::string who = owners.empty() ? std::string("another process") : process_name(owners.front());
        run.error("port", subject, "in use by " + who + ": the proxy cannot listen",
                  "stop " + who + ", or tolvane-admin config set port N with a free port");
        return;
    }
    case port_state::not_local:
        run.error("port", subject, "public_ip " + host + " is not an address of this machine (" + reason + ")",
                  "tolvane-admin config set public_ip ADDRESS, or unset it for every address");
        return;
    case port_state::not_permitted:
        // Without root the refusal may come from the caller's lack of rights and says little about
        // the proxy's start, so it is a warning. As root the same refusal is a real obstacle.
        if (geteuid() != 0)
            run.warning("port", subject, "cannot be checked without root (" + reason + ")",
                        "run tolvane-admin doctor as root, as the proxy is started");
        else
            run.error("port", subject, "cannot be bound: " + reason,
                      "check what forbids binding it, or tolvane-admin config set port N");
        return;
    case port_state::other:
        run.error("port", subject, "cannot be bound: " + reason, "tolvane-admin config set port N with a free port");
        return;
    }
}

// ---- The destinations ---------------------------------------------------

// A column as the proxy's decimal reading takes it: blanks, a sign, digits.
long long c_integer(sqlite3_stmt *row, int column)
{
    // SQLite types each value and not the column, so a port may be stored as an integer or as
    // text; integers need no parsing.
    if (sqlite3_column_type(row, column) == SQLITE_INTEGER)
        return sqlite3_column_int64(row, column);
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(row, column));
    if (!text)
        return 0;
    // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
    // spoil a good value.
    errno = 0;
    // Reading stops at the first character that is no digit: "25abc" gives 25 and "abc" gives 0.
    // An overflow becomes LLONG_MAX, so in check_destinations both "abc" and a value too large
    // fall outside 1..65535.
    const long long value = strtoll(text, nullptr, 10);
    return errno == ERANGE ? LLONG_MAX : value;
}

// The text is taken with its byte count, so a value with a zero byte inside is kept whole. The
// count is asked for after the text, since fetching the text may convert the value and change its
// length.
std::string column_text(sqlite3_stmt *row, int column)
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(row, column));
    return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(row, column))) : std::string();
}

void check_destinations(doctor_run &run, bool connect)
{
    std::string error;
    database_handle db = admin_open(run.directory, "dyn_dst", false, error);
    if (!db)
        return;  // reported as a missing store file
    const std::string path = database_path(run.directory.c_str(), "dyn_dst");
    std::vector<std::pair<std::string, int>> usable;
    bool read = each_row_read(db.get(), "select rowid, ip, dst_ip, dst_port from dyn_dst order by rowid", {},
                              [&](sqlite3_stmt *row) {
        // The rowid goes into the suggested delete, so the command removes exactly this row even
        // when others have the same client pattern.
        const std::string rowid = std::to_string(sqlite3_column_int64(row, 0));
        const std::string ip = column_text(row, 1), host = column_text(row, 2);
        const bool port_null = sqlite3_column_type(row, 3) == SQLITE_NULL;
        const long long port = c_integer(row, 3);
        std::string problem;
        if (ip.empty())
            problem = "no client pattern (ip)";
        else if (host.empty())
            problem = "no server (dst_ip)";
        else if (port_null || port <= 0 || port > 65535)
            problem = "dst_port \"" + column_text(row, 3) + "\" is not a port 1..65535";
        if (!problem.empty()) {
            run.error("destination", "dyn_dst row " + rowid + " (ip \"" + ip + "\")",
                      problem + ": the proxy ignores the row",
                      "sqlite3 " + path + " \"delete from dyn_dst where rowid = " + rowid +
                          "\", then import a corrected dyn_dst section (the import never replaces a row)");
            // Leaves the callback for this row only; a bad row does not keep later ones from being
            // checked.
            return;
        }
        // Many client patterns may lead to one server. Each host and port pair is kept once, so
        // --connect greets it once.
        if (std::find(usable.begin(), usable.end(), std::make_pair(host, static_cast<int>(port))) == usable.end())
            usable.emplace_back(host, static_cast<int>(port));
    });
    // Rows may have been gathered before the failure, so the list cannot be relied on; returning
    // here avoids a misleading "no usable destination".
    if (!read) {
        run.error("store", path, std::string("cannot be read: ") + sqlite3_errmsg(db.get()),
                  "restore the file from a backup, or tolvane -i and import the configuration again");
        return;
    }
    if (usable.empty())
        run.error("destination", path, "no usable destination: the proxy has nowhere to pass mail",
                  "add a dyn_dst section (clientip \"*\", serverip, serverport) and import it");
    if (!connect)
        return;
    // The cap keeps one dead server from holding up the run: a `timeout` of 300 waits 10 seconds
    // here, and one of 5 waits 5.
    const int timeout_s =
        static_cast<int>(std::min<long long>(doctor_integer_setting(run.settings, "timeout"), CONNECT_TIMEOUT_MAX_S));
    for (const auto &[host, port] : usable) {
        int code = 0;
        std::string reason;
        const std::string subject = host + ":" + std::to_string(port);
        // No greeting means the connection or the reading failed, and `reason` says how. A
        // greeting with another code, such as 554, comes from a server that is up but turns this
        // host away, so it gets different advice.
        std::optional<std::string> greeting = doctor_smtp_greeting(host, port, timeout_s, code, reason);
        if (!greeting)
            run.error("destination", subject, reason, "start the mail server there, or correct its dyn_dst row");
        else if (code != 220)
            run.error("destination", subject, "greets with \"" + *greeting + "\", not 220",
                      "see why the mail server there refuses connections from this host");
    }
}

// ---- DNS servers and block-list zones -----------------------------------

// Whether an A answer lists the address asked for: an address in
// 127.0.0.0/8 other than the lists' own error answers (127.255.255.x).
bool lists(const dns_answer &answer, std::string &refused)
{
    for (const std::string &a : answer.addresses) {
        if (a.starts_with("127.255.255."))
            refused = a;
        else if (a.starts_with("127."))
            return true;
    }
    return false;
}

void check_dns(doctor_run &run)
{
    const std::vector<std::string> zones = doctor_zones(run.settings);
    if (zones.empty())
        return;  // no block list asks the DNS
    const std::vector<std::pair<std::string, int>> servers = doctor_dns_servers(run.settings);
    const int timeout_s =
        static_cast<int>(std::min<long long>(doctor_integer_setting(run.settings, "timeout"), DNS_TIMEOUT_MAX_S));
    std::vector<std::pair<std::string, int>> answering;
    for (const auto &[host, port] : servers) {
        std::string reason;
        if (doctor_dns_query(host, port, "2.0.0.127." + zones.front(), timeout_s, reason))
            answering.emplace_back(host, port);
        else
            run.error("dns", host + ":" + std::to_string(port), "does not answer: " + reason,
                      "start the DNS server, or tolvane-admin config set dns_server HOST[:PORT] "
                      "(empty: the servers of /etc/resolv.conf)");
    }
    // Each silent server has already been reported; going on would blame the zones for it.
    if (answering.empty())
        return;  // the zones cannot be judged
    // The zones are judged through the first server that answered, so a dead one earlier in the
    // list does not spoil their results.
    const auto &[host, port] = answering.front();
    for (const std::string &zone : zones) {
        std::string reason, refused;
        const std::string fix = "check the zone's name; a list that refuses the resolver needs dns_server naming "
                                "a resolver of your own; or remove the zone from its *_zones setting";
        std::optional<dns_answer> test = doctor_dns_query(host, port, "2.0.0.127." + zone, timeout_s, reason);
        if (!test) {
            run.error("zone", zone, "the test entry 2.0.0.127." + zone + " got no answer: " + reason, fix);
            // Goes on to the next zone, as one broken list says nothing about the others.
            continue;
        }
        if (!lists(*test, refused)) {
            const std::string said = !refused.empty()      ? "the answer " + refused + " (the list refuses this resolver)"
                                     : test->rcode == 3    ? std::string("no such name")
                                     : test->rcode != 0    ? "response code " + std::to_string(test->rcode)
                                     : test->addresses.empty() ? std::string("no address")
                                                           : "the answer " + test->addresses.front();
            run.error("zone", zone,
                      "does not list its test entry 127.0.0.2 (2.0.0.127." + zone + ": " + said +
                          "): its listings would never be seen",
                      fix);
            continue;
        }
        // A list must never list 127.0.0.1: one that does answers every name.
        std::optional<dns_answer> local = doctor_dns_query(host, port, "1.0.0.127." + zone, timeout_s, reason);
        // Having no address here is the healthy result. A query that fails is passed over too,
        // since the zone has just proved that it answers for its test entry.
        if (local && lists(*local, refused))
            run.error("zone", zone, "lists 127.0.0.1 as well: it answers every address, so every client is refused",
                      "remove the zone from its *_zones setting");
    }
}

// ---- TLS files ----------------------------------------------------------

bool read_whole(const std::string &path, std::string &text)
{
    // Returns false only when the file does not open. An empty file gives true with empty text,
    // and it is then up to the PEM readers to reject it.
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream all;
    all << in.rdbuf();
    text = all.str();
    return true;
}

std::string day_text(time_t when)
{
    // Always in UTC, so the text does not depend on the machine's time zone. The format gives 20
    // characters, as in "2031-04-09 12:00 UTC", which fits with its terminator.
    char text[32];
    tm t{};
    gmtime_r(&when, &t);
    strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &t);
    return text;
}

void check_tls(doctor_run &run)
{
    // Holds the file contents by setting name. A setting that is unset, or whose file is missing,
    // gets no entry, and the certificate and key steps below are then skipped.
    std::map<std::string, std::string> texts;
    for (const char *key : {"tls_cert_file", "tls_key_file", "tls_ca_file"}) {
        const std::string path = doctor_text_setting(run.settings, key);
        if (path.empty() || path[0] != '/')
            continue;  // unset, or reported with the settings
        struct stat st;
        if (stat(path.c_str(), &st) != 0) {
            run.error("tls", path, std::string(key) + ": " + strerror(errno),
                      std::string("put the file there, or tolvane-admin config set ") + key + " PATH");
            continue;
        }
        // Judges access for the proxy's account from owner and mode, whereas read_whole below
        // reads with the rights of whoever runs this command. Run as root, the reading alone would
        // hide a file the proxy cannot open.
        if (run.account) {
            const std::string parent = unsearchable_parent(path, *run.account);
            if (!parent.empty())
                run.error("tls", parent, "user " + run.account->name + " cannot reach " + path, "chmod o+x " + parent);
            check_readable(run, "tls", path);
        }
        if (!read_whole(path, texts[key]))
            run.error("tls", path, std::string(key) + ": cannot be read", "chmod u+r " + path);
    }
    // Declared outside the block because the key is compared with it later; it stays empty when
    // the certificate is unset or does not read.
    std::optional<certificate_facts> cert;
    if (auto found = texts.find("tls_cert_file"); found != texts.end()) {
        const std::string path = doctor_text_setting(run.settings, "tls_cert_file");
        std::string reason;
        cert = doctor_read_certificate(found->second, reason);
        // One reading of the clock serves both comparisons. A certificate ending at this very
        // second counts as expired, one with 10 days left (864000 s against the limit of 2592000
        // s) gives the warning, and one with 31 days left gives nothing.
        const time_t now = time(nullptr);
        if (!cert)
            run.error("tls", path, reason, "put the PEM certificate chain there");
        else if (cert->not_after <= now)
            run.error("tls", path, "the certificate expired on " + day_text(cert->not_after),
                      "renew the certificate");
        else if (cert->not_after - now < EXPIRY_WARNING_S)
            run.warning("tls", path,
                        "the certificate expires on " + day_text(cert->not_after) + ", within 30 days",
                        "renew the certificate");
    }
    if (auto found = texts.find("tls_key_file"); found != texts.end()) {
        const std::string path = doctor_text_setting(run.settings, "tls_key_file");
        std::string reason;
        // There are three outcomes: none is an error, empty text means the key does not reveal its
        // public part and cannot be compared, and anything else has to equal the certificate's
        // bits. Without a readable certificate the comparison is left out.
        std::optional<std::string> bits = doctor_key_public_bits(found->second, reason);
        if (!bits)
            run.error("tls", path, reason, "put the certificate's unencrypted PEM private key there");
        else if (cert && !bits->empty() && *bits != cert->public_key)
            run.error("tls", path,
                      std::string("the key is not the one of the certificate ") + doctor_text_setting(run.settings, "tls_cert_file"),
                      "set tls_key_file to the certificate's own key");
    }
}

// ---- Patterns -----------------------------------------------------------

void check_patterns(doctor_run &run)
{
    std::string error;
    database_handle db = admin_open(run.directory, "patterns", false, error);
    if (!db)
        return;  // reported as a missing store file
    bool read = each_row_read(db.get(), "select id, patt from patterns order by rowid", {}, [&](sqlite3_stmt *row) {
        const std::string id = column_text(row, 0);
        // A row with a NULL pattern is passed over without a finding; an empty text is not NULL
        // and is still checked.
        if (sqlite3_column_type(row, 1) == SQLITE_NULL)
            return;
        // One pattern may have several faults, and each becomes its own finding under the same id.
        for (std::string &message : pattern_findings(id, column_text(row, 1)))
            run.error("pattern", id, message,
                      "correct the pattern section \"" + id + "\", then tolvane-admin check it and import it again");
    });
    if (!read)
        run.error("store", database_path(run.directory.c_str(), "patterns"),
                  std::string("cannot be read: ") + sqlite3_errmsg(db.get()),
                  "restore the file from a backup, or tolvane -i and import the configuration again");
}

// ---- Output -------------------------------------------------------------

// A finding's text on one line: values from the store may hold any byte,
// and a line break in one would forge a finding of its own.
std::string one_line(const std::string &text)
{
    std::string out;
    // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative and fall
    // under the first comparison. They pass unchanged, so UTF-8 text stays readable, while a line
    // break comes out as \x0a.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            char escaped[8];
            snprintf(escaped, sizeof escaped, "\\x%02x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

void print_findings(const doctor_findings &findings, bool json)
{
    if (json) {
        std::string out = "[";
        // The output is longer than its opening bracket from the second finding on, which is when
        // a separator is due. Without findings the result is "[]", still a valid document, whereas
        // the text form prints nothing.
        for (const doctor_finding &f : findings)
            out += std::string(out.size() > 1 ? ",\n " : "") + "{\"check\": " + json_string(f.check) +
                   ", \"severity\": " + json_string(f.severity == DOCTOR_ERROR ? "error" : "warning") +
                   ", \"subject\": " + json_string(f.subject) + ", \"message\": " + json_string(f.message) +
                   ", \"fix\": " + json_string(f.fix) + "}";
        printf("%s]\n", out.c_str());
        return;
    }
    for (const doctor_finding &f : findings)
        printf("%s: %s %s: %s; fix: %s\n", f.severity == DOCTOR_ERROR ? "error" : "warning", f.check.c_str(),
               one_line(f.subject).c_str(), one_line(f.message).c_str(), one_line(f.fix).c_str());
}

} // namespace

int admin_doctor(const admin_request &request)
{
    command_words words;
    std::string hint;
    // Unknown options and stray operands are turned down before any store file is opened.
    if (!split_words(request.words, {"--connect", "--strict"}, {}, words, hint))
        return admin_usage("doctor: " + hint);
    if (!words.operands.empty())
        return admin_usage("doctor takes no operands");

    doctor_run run;
    run.directory = request.directory;
    std::string error;
    database_handle db = admin_open(run.directory, "system", false, error);
    // Stops at a failed open, so the query never runs without a handle. The whole config table is
    // copied into run.settings, and the checks work from that copy.
    bool read = db && each_row_read(db.get(), "select key, value from config", {}, [&](sqlite3_stmt *row) {
        // A row without a key is no setting: the launcher skips it too;
        // the first row of a key is the one read.
        if (sqlite3_column_type(row, 0) != SQLITE_NULL)
            run.settings.emplace(column_text(row, 0), column_text(row, 1));
    });
    if (!read) {
        // With an open handle the reason comes from SQLite; without one it is the text admin_open
        // left in `error`. No check has run by then, since nearly all of them depend on the
        // settings.
        admin_error("doctor: " + (db ? database_path(run.directory.c_str(), "system") + ": " + sqlite3_errmsg(db.get())
                                     : error));
        return ADMIN_STORE;
    }
    db.reset();

    // Has to come first: it fills in run.account, which check_store and check_tls use to judge
    // file access. Later checks also pass over faults that earlier ones report, such as a bad port
    // or a missing store file.
    check_account(run);
    doctor_check_settings(run.settings, run.findings);
    check_store(run);
    check_port(run);
    check_destinations(run, words.has("--connect"));
    check_dns(run);
    check_tls(run);
    check_patterns(run);

    print_findings(run.findings, request.json);
    const bool strict = words.has("--strict");
    // An error ends the search at once, and under --strict the first finding of either kind does.
    // With warnings alone and no --strict, the loop runs out and the status is ADMIN_OK.
    for (const doctor_finding &f : run.findings)
        if (f.severity == DOCTOR_ERROR || strict)
            return ADMIN_PROBLEM;
    return ADMIN_OK;
}
