// Certificates and keys as `doctor` reads them: PEM text decoded, then just
// enough DER walked to find a certificate's end of validity and public key,
// and the public key a private key carries. No cryptography is done (the
// store's tools link no TLS library): a key matches its certificate when
// the public key written in both is the same, which an RSA key always says
// and an EC key says when its file keeps the public point (OpenSSL writes
// it). Anything the walk does not expect is a reason, never a crash: the
// reader checks every length against what is left.
#include "admin/doctor.h"

#include <cstring>

namespace {

// A DER value: its tag and its content.
struct der_value {
    unsigned char tag = 0;
    std::string_view content;
};

// Reads the value at the front of `in` and moves past it; false when the
// bytes do not hold a whole value.
bool der_next(std::string_view &in, der_value &out)
{
    if (in.size() < 2)
        return false;
    out.tag = static_cast<unsigned char>(in[0]);
    size_t length = static_cast<unsigned char>(in[1]);
    size_t header = 2;
    if (length & 0x80) {
        const size_t bytes = length & 0x7F;
        if (bytes == 0 || bytes > 4 || in.size() < 2 + bytes)
            return false;
        length = 0;
        for (size_t i = 0; i < bytes; i++)
            length = (length << 8) | static_cast<unsigned char>(in[2 + i]);
        header += bytes;
    }
    if (in.size() - header < length)
        return false;
    out.content = in.substr(header, length);
    in.remove_prefix(header + length);
    return true;
}

// The content of the value at the front of `in` when its tag is `tag`.
bool der_expect(std::string_view &in, unsigned char tag, std::string_view &content)
{
    der_value v;
    if (!der_next(in, v) || v.tag != tag)
        return false;
    content = v.content;
    return true;
}

constexpr unsigned char DER_INTEGER = 0x02, DER_BIT_STRING = 0x03, DER_OCTET_STRING = 0x04, DER_OID = 0x06,
                        DER_UTC_TIME = 0x17, DER_GENERALIZED_TIME = 0x18, DER_SEQUENCE = 0x30,
                        DER_CONTEXT_0 = 0xA0, DER_CONTEXT_1 = 0xA1;

// The OIDs of the key algorithms whose public key is read.
const std::string_view oid_rsa("\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01", 9);
const std::string_view oid_ec("\x2A\x86\x48\xCE\x3D\x02\x01", 7);

// A DER length and tag around `content`.
std::string der_wrap(unsigned char tag, std::string_view content)
{
    std::string out(1, static_cast<char>(tag));
    const size_t n = content.size();
    if (n < 0x80) {
        out += static_cast<char>(n);
    } else {
        std::string bytes;
        for (size_t v = n; v; v >>= 8)
            bytes.insert(bytes.begin(), static_cast<char>(v & 0xFF));
        out += static_cast<char>(0x80 | bytes.size());
        out += bytes;
    }
    out += content;
    return out;
}

// The base64 body of the first PEM block whose label starts with `label`
// ("CERTIFICATE", "PRIVATE KEY" ...), decoded; `found_label` is the whole
// label and `headers` whether the block has "Name: value" lines (an
// encrypted key in the old form).
bool pem_block(std::string_view pem, std::string_view label, std::string &der, std::string &found_label, bool &headers)
{
    size_t at = 0;
    for (;;) {
        at = pem.find("-----BEGIN ", at);
        if (at == std::string_view::npos)
            return false;
        const size_t label_at = at + 11;
        const size_t label_end = pem.find("-----", label_at);
        if (label_end == std::string_view::npos)
            return false;
        found_label = std::string(pem.substr(label_at, label_end - label_at));
        at = label_end + 5;
        if (found_label.find(label) != std::string::npos)
            break;
    }
    const size_t end = pem.find("-----END ", at);
    if (end == std::string_view::npos)
        return false;
    const std::string_view body = pem.substr(at, end - at);
    headers = body.find(':') != std::string_view::npos;
    der.clear();
    unsigned bits = 0;
    int count = 0;
    for (char c : body) {
        int v;
        if (c >= 'A' && c <= 'Z')
            v = c - 'A';
        else if (c >= 'a' && c <= 'z')
            v = c - 'a' + 26;
        else if (c >= '0' && c <= '9')
            v = c - '0' + 52;
        else if (c == '+')
            v = 62;
        else if (c == '/')
            v = 63;
        else
            continue;  // line ends, padding
        bits = (bits << 6) | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            der += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return true;
}

// A certificate's time ("YYMMDDHHMMSSZ" or "YYYYMMDDHHMMSSZ") as seconds.
bool der_time(const der_value &v, time_t &out)
{
    const std::string text(v.content);
    const size_t year_digits = v.tag == DER_UTC_TIME ? 2 : v.tag == DER_GENERALIZED_TIME ? 4 : 0;
    if (year_digits == 0 || text.size() < year_digits + 10)
        return false;
    for (size_t i = 0; i < year_digits + 10; i++)
        if (text[i] < '0' || text[i] > '9')
            return false;
    auto number = [&](size_t from, size_t digits) { return std::stoi(text.substr(from, digits)); };
    tm when{};
    when.tm_year = number(0, year_digits);
    if (year_digits == 2)
        when.tm_year += when.tm_year < 50 ? 2000 : 1900;
    when.tm_year -= 1900;
    when.tm_mon = number(year_digits, 2) - 1;
    when.tm_mday = number(year_digits + 2, 2);
    when.tm_hour = number(year_digits + 4, 2);
    when.tm_min = number(year_digits + 6, 2);
    when.tm_sec = number(year_digits + 8, 2);
    out = timegm(&when);
    return true;
}

// A BIT STRING's bits without its count of unused bits.
std::string_view bit_string_bits(std::string_view content)
{
    return content.empty() ? content : content.substr(1);
}

// The public key an RSAPrivateKey holds, as a certificate writes it: the
// sequence of its modulus and public exponent.
std::optional<std::string> rsa_public(std::string_view key)
{
    std::string_view body, version, modulus, exponent;
    if (!der_expect(key, DER_SEQUENCE, body))
        return std::nullopt;
    std::string_view rest = body;
    if (!der_expect(rest, DER_INTEGER, version))
        return std::nullopt;
    const std::string_view from = rest;
    if (!der_expect(rest, DER_INTEGER, modulus) || !der_expect(rest, DER_INTEGER, exponent))
        return std::nullopt;
    return der_wrap(DER_SEQUENCE, from.substr(0, from.size() - rest.size()));
}

// The public point an ECPrivateKey holds; empty when it keeps none.
std::optional<std::string> ec_public(std::string_view key)
{
    std::string_view body, version, secret;
    if (!der_expect(key, DER_SEQUENCE, body) || !der_expect(body, DER_INTEGER, version) ||
        !der_expect(body, DER_OCTET_STRING, secret))
        return std::nullopt;
    der_value v;
    while (der_next(body, v))
        if (v.tag == DER_CONTEXT_1) {
            std::string_view inner = v.content, bits;
            if (!der_expect(inner, DER_BIT_STRING, bits))
                return std::nullopt;
            return std::string(bit_string_bits(bits));
        }
    return std::string();
}

} // namespace

std::optional<certificate_facts> doctor_read_certificate(std::string_view pem, std::string &reason)
{
    std::string der, label;
    bool headers = false;
    if (!pem_block(pem, "CERTIFICATE", der, label, headers)) {
        reason = "no PEM certificate in the file";
        return std::nullopt;
    }
    std::string_view in = der, certificate, tbs, skip, validity, spki, algorithm, bits;
    der_value v, not_before, not_after;
    bool ok = der_expect(in, DER_SEQUENCE, certificate) && der_expect(certificate, DER_SEQUENCE, tbs);
    // [0] version (optional), serial number, signature algorithm, issuer.
    if (ok && !tbs.empty() && static_cast<unsigned char>(tbs[0]) == DER_CONTEXT_0)
        ok = der_next(tbs, v);
    ok = ok && der_expect(tbs, DER_INTEGER, skip) && der_expect(tbs, DER_SEQUENCE, skip) &&
         der_expect(tbs, DER_SEQUENCE, skip) && der_expect(tbs, DER_SEQUENCE, validity) &&
         der_next(validity, not_before) && der_next(validity, not_after) && der_expect(tbs, DER_SEQUENCE, skip) &&
         der_expect(tbs, DER_SEQUENCE, spki) && der_expect(spki, DER_SEQUENCE, algorithm) &&
         der_expect(spki, DER_BIT_STRING, bits);
    certificate_facts facts;
    if (!ok || !der_time(not_after, facts.not_after)) {
        reason = "the certificate does not read (not DER inside the PEM block)";
        return std::nullopt;
    }
    facts.public_key = std::string(bit_string_bits(bits));
    return facts;
}

std::optional<std::string> doctor_key_public_bits(std::string_view pem, std::string &reason)
{
    std::string der, label;
    bool headers = false;
    if (!pem_block(pem, "PRIVATE KEY", der, label, headers)) {
        reason = "no PEM private key in the file";
        return std::nullopt;
    }
    if (label.find("ENCRYPTED") != std::string::npos || headers) {
        reason = "the key is encrypted: the proxy cannot load it without its pass phrase";
        return std::nullopt;
    }
    std::optional<std::string> bits;
    if (label == "RSA PRIVATE KEY") {
        bits = rsa_public(der);
    } else if (label == "EC PRIVATE KEY") {
        bits = ec_public(der);
    } else if (label == "PRIVATE KEY") {
        // PKCS #8: a version, the algorithm, the algorithm's own key.
        std::string_view in = der, body, version, algorithm, oid, key;
        if (der_expect(in, DER_SEQUENCE, body) && der_expect(body, DER_INTEGER, version) &&
            der_expect(body, DER_SEQUENCE, algorithm) && der_expect(algorithm, DER_OID, oid) &&
            der_expect(body, DER_OCTET_STRING, key))
            bits = oid == oid_rsa ? rsa_public(key) : oid == oid_ec ? ec_public(key) : std::string();
    } else {
        return std::string();  // a kind of key this reader does not know: not checked
    }
    if (!bits)
        reason = "the key does not read (not DER inside the PEM block)";
    return bits;
}
