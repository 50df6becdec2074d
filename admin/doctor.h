// `doctor`'s parts: what would stop the mail proxy or make it misbehave,
// found before it starts. doctor.cpp runs the checks in order and prints
// the findings; the settings' table and value rules (doctor_settings.cpp),
// the network probes (doctor_net.cpp) and the certificate reading
// (doctor_tls.cpp) each sit behind the small interface below, so each is
// tested on its own (tests/admin_test.cpp) and end to end
// (tests/e2e/test_doctor.py).
#pragma once

#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// How bad a finding is.
enum doctor_severity {
    DOCTOR_ERROR,    // the proxy would not start, or would misbehave: status 1
    DOCTOR_WARNING,  // worth a look; status 1 only under --strict
};

// One finding: one line of output, one object of --json.
struct doctor_finding {
    doctor_severity severity;
    std::string check;    // "store", "setting", "port", "destination", "dns", "zone", "tls", "pattern"
    std::string subject;  // what it is about: a path, a key, "host:port", a zone, a pattern id
    std::string message;  // what is wrong
    std::string fix;      // what to do about it
};

using doctor_findings = std::vector<doctor_finding>;

// The account the proxy runs as, as far as file access goes: the proxy
// drops its supplementary groups, so only the primary group counts.
struct doctor_account {
    std::string name;
    std::string group;  // the primary group's name (its number when it has none)
    uid_t uid = 0;
    gid_t gid = 0;
};

// ---- Settings (doctor_settings.cpp) --------------------------------------

// The settings as system.db's `config` holds them.
using doctor_settings = std::map<std::string, std::string>;

// Whether the proxy reads `key` (the launcher's own keys are not among them).
bool doctor_setting_known(std::string_view key);

// Every key the proxy reads, in its table's order.
std::vector<std::string> doctor_setting_keys();

// The settings read the proxy's way: each value that would stop `start`,
// each key no one reads, each enabled block-list kind without zones.
void doctor_check_settings(const doctor_settings &settings, doctor_findings &findings);

// A value read as the proxy reads an integer setting (blanks around it, a
// sign, 0x/0o/0b prefixes, "_" between digits); none when it does not read.
std::optional<long long> doctor_integer(std::string_view text);

// A setting's integer value: the stored one when it reads and lies in its
// range, else its default. Only for keys of the integer kind.
long long doctor_integer_setting(const doctor_settings &settings, const char *key);

// A setting's text with blanks around it removed; empty when unset.
std::string doctor_text_setting(const doctor_settings &settings, const char *key);

// The DNS servers of `dns_server` as (host, port); those of /etc/resolv.conf
// (`resolv_conf`), or the local host, when it is empty. Words that do not
// read are left out (the settings' check reports them).
std::vector<std::pair<std::string, int>> doctor_dns_servers(const doctor_settings &settings,
                                                           const char *resolv_conf = "/etc/resolv.conf");

// The zone of one block-list entry ZONE[=FILTER][*WEIGHT] as the proxy reads
// it (FILTER: addresses A.B.C.D separated by ";", each admitting 127 in its
// first octet, an octet N or [N..M;N...]; WEIGHT an integer in
// -1000000..1000000), without its trailing dot; nullopt when it does not read.
std::optional<std::string> block_list_entry_zone(std::string_view entry);

// The zones of each enabled block-list kind, in the proxy's order, each once.
std::vector<std::string> doctor_zones(const doctor_settings &settings);

// ---- Network probes (doctor_net.cpp) -------------------------------------

// What binding the listening port says.
enum class port_state {
    free,           // it binds
    in_use,         // another socket listens on it
    not_local,      // public_ip is not an address of this machine
    not_permitted,  // a port below 1024 and no right to bind it
    other,          // any other failure (`reason` says which)
};

// Tries to bind `port` on `host` (every address when empty) as the proxy
// does, and lets it go at once.
port_state doctor_bind_probe(const std::string &host, int port, std::string &reason);

// The processes that have a socket listening on TCP `port`, found through
// /proc (only the caller's own processes unless it is root); empty when no
// process can be named.
std::vector<pid_t> doctor_port_owners(int port);

// The pid holding the proxy's lock on `lock_path`, as the kernel says; none
// when nobody holds it or the file is missing.
std::optional<pid_t> doctor_lock_holder(const std::string &lock_path);

// Connects to host:port and reads the greeting within `timeout_s`. The
// greeting's last line on success (its code is in `code`), else none with
// the reason in `reason`. Says QUIT before it closes.
std::optional<std::string> doctor_smtp_greeting(const std::string &host, int port, int timeout_s, int &code,
                                                std::string &reason);

// The answer to one A query.
struct dns_answer {
    int rcode = -1;                      // the server's response code (0: no error, 3: no such name)
    std::vector<std::string> addresses;  // the A records, dotted
};

// Sends one A query for `name` to host:port over UDP (recursion desired)
// and waits up to `timeout_s` for the reply with its id. None with the
// reason when none comes or it does not read.
std::optional<dns_answer> doctor_dns_query(const std::string &host, int port, const std::string &name,
                                           int timeout_s, std::string &reason);

// ---- Certificates and keys (doctor_tls.cpp) -------------------------------

// What a PEM certificate file says.
struct certificate_facts {
    time_t not_after = 0;  // the end of its validity (the first certificate in the file)
    std::string public_key;  // its subjectPublicKeyInfo's key bits, to compare with a key's
};

// Reads the first certificate of a PEM file's text; none with the reason.
std::optional<certificate_facts> doctor_read_certificate(std::string_view pem, std::string &reason);

// The public key bits a PEM private key's text carries (an RSA key's
// modulus and exponent as its certificate encodes them; an EC key's point
// when the key file holds it); empty when the key does not say (the check
// is then left out). None with the reason when the key does not read or is
// encrypted (the proxy cannot load it without its pass phrase).
std::optional<std::string> doctor_key_public_bits(std::string_view pem, std::string &reason);
