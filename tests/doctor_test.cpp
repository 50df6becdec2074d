// `doctor`'s parts without a store: numbers read as the proxy reads them,
// each kind of setting's rule, the DNS servers from the settings or the
// resolver's file, certificate and key texts that do not read, and the
// settings' table against the proxy's reader (every key of the table must
// be one the reader reads; the other direction, with the ranges, is held by
// tests/e2e/test_doctor.py against the reader itself).
#include "admin/doctor.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

namespace {

struct integer_case {
    const char *text;
    std::optional<long long> value;
};

const integer_case integer_cases[] = {
    {"25", 25},         {" 25\t", 25},   {"+7", 7},          {"-1", -1},     {"0", 0},
    {"00", 0},          {"0x1F", 31},    {"0X1f", 31},       {"0o17", 15},   {"0b101", 5},
    {"1_000", 1000},    {"0x_1f", 31},   {"0_0", 0},         {"", std::nullopt},
    {"017", std::nullopt},               // a leading 0 on a decimal number other than zero
    {"0_1", std::nullopt},               {"1__0", std::nullopt}, {"_1", std::nullopt}, {"1_", std::nullopt},
    {"0x", std::nullopt}, {"0b2", std::nullopt}, {"x", std::nullopt}, {"1.5", std::nullopt},
    {"2 5", std::nullopt}, {"+", std::nullopt},
};

TEST(doctor_integer, reads_numbers_as_the_proxy_does)
{
    for (const integer_case &c : integer_cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(doctor_integer(c.text), c.value);
    }
}

struct setting_case {
    const char *key;
    const char *value;
    bool error;  // an error finding about `key`
};

const setting_case setting_cases[] = {
    {"timeout", "1", false},          {"timeout", "86400", false},     {"timeout", "0", true},
    {"timeout", "86401", true},       {"timeout", "soon", true},       {"timeout", " ", false},  // blank: the default
    {"policy", "3", false},           {"policy", "4", true},           {"max_buffer", "0x40000000", false},
    {"max_buffer", "1073741825", true}, {"port", "65536", true},       {"port", "99999999999999999999999", true},
    {"event_loop", "uvloop", false},  {"event_loop", "UVLOOP", true},  {"tls_upstream", "verify", false},
    {"tls_upstream", "always", true}, {"tls_protocols", "TLSv1.3", false}, {"tls_protocols", "SSLv3", true},
    {"log_target", "file:/var/log/t.log", false}, {"log_target", "file:t.log", true}, {"log_target", "journal", true},
    {"dns_server", "127.0.0.1:5353 [::1]:53 ns.example", false},    {"dns_server", "127.0.0.1:0", true},
    {"dns_server", "[::1]:x", true},  {"dns_server", "::1", false},    // two colons: a bare IPv6 address
    {"tls_upstream_map", "mx.example:25=verify [2001:db8::1]:25=none", false},
    {"tls_upstream_map", "mx.example:25=maybe", true}, {"tls_upstream_map", "mx.example=may", true},
    {"proxy_protocol_from", "10.0.0.0/8 192.0.2.10 ::1 2001:db8::/32", false},
    {"proxy_protocol_from", "10.0.0.1/8", true},       // host bits set
    {"proxy_protocol_from", "10.0.0.0/255.0.0.0", false}, {"proxy_protocol_from", "10.0.0.0/33", true},
    {"proxy_protocol_from", "01.2.3.4", true},         {"proxy_protocol_from", "lb.example", true},
    {"metrics_listen", "127.0.0.1:9125", false}, {"metrics_listen", "[::1]:9125", false},
    {"metrics_listen", "::1:9125", true},  {"metrics_listen", "[127.0.0.1]:9125", true},
    {"metrics_listen", "127.0.0.1:0", true},
    {"tls_ca_file", "/etc/ssl/ca.pem", false}, {"tls_ca_file", "ca.pem", true},
    {"rbl_zones", "bl.example.org zen.example.", false},
    {"rbl_zones", "bl..example.org", true},   // an empty label cannot be asked
    {"hostname", "anything at all", false},
};

bool has_error(const doctor_findings &findings, const char *key)
{
    for (const doctor_finding &f : findings)
        if (f.severity == DOCTOR_ERROR && f.check == "setting" && f.subject == key)
            return true;
    return false;
}

TEST(doctor_check_settings, holds_each_kind_to_its_rule)
{
    for (const setting_case &c : setting_cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        doctor_settings settings = {{"port", "25"}};
        settings[c.key] = c.value;
        doctor_findings findings;
        doctor_check_settings(settings, findings);
        EXPECT_EQ(has_error(findings, c.key), c.error);
    }
}

TEST(doctor_check_settings, reports_what_start_refuses_beyond_single_values)
{
    doctor_findings findings;
    doctor_check_settings({{"tls_cert_file", "/etc/t/mx.crt"}, {"enable_rbl", "1"}, {"enable_dul", "0"},
                           {"enable_rss", "0"}, {"colour", "blue"}, {"pattern", "0"}},
                          findings);
    EXPECT_TRUE(has_error(findings, "port"));          // unset: no start
    EXPECT_TRUE(has_error(findings, "tls_key_file"));  // a certificate without its key
    std::set<std::string> warned;
    for (const doctor_finding &f : findings)
        if (f.severity == DOCTOR_WARNING)
            warned.insert(f.subject);
    // A key nobody reads, and a kind switched on without zones; the
    // launcher's own key `pattern` is no stranger.
    EXPECT_EQ(warned, (std::set<std::string>{"colour", "enable_rbl"}));
}

TEST(doctor_integer_setting, falls_back_to_the_default_as_the_reader_does)
{
    EXPECT_EQ(doctor_integer_setting({}, "timeout"), 60);
    EXPECT_EQ(doctor_integer_setting({{"timeout", "0x10"}}, "timeout"), 16);
    EXPECT_EQ(doctor_integer_setting({{"timeout", "7"}}, "scan_time"), 7);  // min(timeout, 10)
    EXPECT_EQ(doctor_integer_setting({{"timeout", "300"}}, "scan_time"), 10);
}

TEST(doctor_dns_servers, takes_the_setting_or_the_resolvers_file)
{
    char name[] = "/tmp/doctor-resolv-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    std::ofstream(name) << "# a comment\nsearch example\nnameserver 192.0.2.53\nnameserver ::1\n";
    using servers = std::vector<std::pair<std::string, int>>;
    EXPECT_EQ(doctor_dns_servers({{"dns_server", "127.0.0.1:5353 [::1] ns.example:54"}}, name),
              (servers{{"127.0.0.1", 5353}, {"::1", 53}, {"ns.example", 54}}));
    EXPECT_EQ(doctor_dns_servers({{"dns_server", "  "}}, name), (servers{{"192.0.2.53", 53}, {"::1", 53}}));
    EXPECT_EQ(doctor_dns_servers({}, "/nonexistent/resolv.conf"), (servers{{"127.0.0.1", 53}}));
    unlink(name);
}

TEST(doctor_zones, lists_the_zones_of_enabled_kinds_in_order)
{
    EXPECT_EQ(doctor_zones({{"rbl_zones", "a.example. b.example"}, {"dul_zones", "c.example"},
                            {"enable_dul", "0"}, {"rss_zones", "d.example"}}),
              (std::vector<std::string>{"a.example", "b.example", "d.example"}));
}

const char *const unreadable_pems[] = {
    "",
    "-----BEGIN CERTIFICATE-----\n",
    "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n",
    "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n",              // a length past the end
    "-----BEGIN CERTIFICATE-----\nMIQAAAAA\n-----END CERTIFICATE-----\n",          // a 4-byte length
    "-----BEGIN CERTIFICATE-----\nMAMCAQE=\n-----END CERTIFICATE-----\n",          // a sequence of one integer
    "-----BEGIN PRIVATE KEY-----\nMAA=\n-----END PRIVATE KEY-----\n",
    "-----BEGIN RSA PRIVATE KEY-----\nMAMCAQA=\n-----END RSA PRIVATE KEY-----\n",  // a version and nothing else
};

TEST(doctor_tls, gives_a_reason_for_every_text_that_does_not_read)
{
    for (const char *pem : unreadable_pems) {
        SCOPED_TRACE(pem);
        std::string reason;
        const std::string_view text(pem);
        if (text.find("KEY") == std::string_view::npos) {
            EXPECT_FALSE(doctor_read_certificate(text, reason));
        } else {
            EXPECT_FALSE(doctor_key_public_bits(text, reason));
        }
        EXPECT_FALSE(reason.empty());
    }
}

TEST(doctor_tls, refuses_encrypted_keys_the_proxy_cannot_load)
{
    for (const char *pem : {"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMAA=\n-----END ENCRYPTED PRIVATE KEY-----\n",
                            "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00\n\n"
                            "MAA=\n-----END RSA PRIVATE KEY-----\n"}) {
        std::string reason;
        EXPECT_FALSE(doctor_key_public_bits(pem, reason));
        EXPECT_NE(reason.find("encrypted"), std::string::npos) << reason;
    }
}

// Every key of the table is one the proxy's reader reads: quoted in its
// source, or made there from a block-list kind ("enable_" + kind,
// kind + "_zones").
TEST(doctor_setting_keys, are_read_by_the_proxy)
{
    const char *source = getenv("TOLVANE_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::ifstream in(std::string(source) + "/scripts/tolvane_proxy/settings.py");
    std::stringstream text;
    text << in.rdbuf();
    const std::string reader = text.str();
    ASSERT_FALSE(reader.empty());
    ASSERT_NE(reader.find("\"enable_\" + kind"), std::string::npos);
    ASSERT_NE(reader.find("kind + \"_zones\""), std::string::npos);
    for (const std::string &key : doctor_setting_keys()) {
        SCOPED_TRACE(key);
        const bool made = (key.starts_with("enable_") || key.ends_with("_zones")) &&
                          reader.find('"' + key.substr(key.starts_with("enable_") ? 7 : 0, 3) + '"') != std::string::npos;
        EXPECT_TRUE(made || reader.find('"' + key + '"') != std::string::npos);
    }
}

} // namespace
