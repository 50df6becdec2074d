"""The PROXY header as the proxy reads it, without sockets: version 1 lines
and version 2 blocks that read (the client they name, where the header
ends), beginnings that need more bytes, and every way one is refused; the
first-bytes test of sessions from other peers, and the setting
`proxy_protocol_from`. Runs under a plain interpreter."""

import ipaddress
import os
import socket
import struct
import sys
import unittest

SOURCE_DIR = os.environ.get(
    "TOLVANE_SOURCE_DIR",
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))

from tolvane_proxy.proxy_header import (V1_MAX, V2_MAX_LENGTH, V2_SIGNATURE, Header, HeaderError,  # noqa: E402
                                        listed, starts_like_header, take_header)
from tolvane_proxy.settings import SettingsError, read_settings  # noqa: E402

SMTP = b"EHLO client.test\r\n"  # what a client may have sent right behind the header


def v2(command=0x1, family=0x11, block=None, version=0x2, length=None):
    """A version 2 header: `block` the addresses and TLVs (default: those of
    192.0.2.7:40000 -> 198.51.100.1:25 for TCP4, [2001:db8::7]:40000 ->
    [2001:db8::1]:25 for TCP6, none else), `length` its announced length
    (default the block's)."""
    if block is None:
        block = {0x11: addresses(socket.AF_INET, "192.0.2.7", "198.51.100.1"),
                 0x21: addresses(socket.AF_INET6, "2001:db8::7", "2001:db8::1")}.get(family, b"")
    announced = len(block) if length is None else length
    return V2_SIGNATURE + bytes([version << 4 | command, family]) + struct.pack("!H", announced) + block


def addresses(af, source, destination, ports=(40000, 25)):
    return socket.inet_pton(af, source) + socket.inet_pton(af, destination) + struct.pack("!HH", *ports)


def tlv(kind, value):
    return bytes([kind]) + struct.pack("!H", len(value)) + value


TCP4 = Header(1, "TCP4", ("192.0.2.7", 40000), ("198.51.100.1", 25))
TCP6 = Header(1, "TCP6", ("2001:db8::7", 40000), ("2001:db8::1", 25))
V1_TCP4 = b"PROXY TCP4 192.0.2.7 198.51.100.1 40000 25\r\n"
V1_TCP6 = b"PROXY TCP6 2001:db8::7 2001:db8::1 40000 25\r\n"
# The longest line that reads: UNKNOWN with both addresses and ports at
# their widest.
V1_LONGEST = b"PROXY UNKNOWN " + b" ".join([b"ffff:" * 7 + b"ffff"] * 2) + b" 65535 65535\r\n"
ALPN_AND_ID = tlv(0x01, b"smtp") + tlv(0x05, b"u" * 128)


class TakeHeader(unittest.TestCase):
    # (case, first bytes, expected): (header, its size) when one reads, None
    # when more bytes must come, a text the refusal's reason holds else.
    CASES = [
        # version 1
        ("v1 TCP4", V1_TCP4, (TCP4, len(V1_TCP4))),
        ("v1 TCP4, the client's bytes behind it", V1_TCP4 + SMTP, (TCP4, len(V1_TCP4))),
        ("v1 TCP4 at its widest", b"PROXY TCP4 255.255.255.255 0.0.0.0 65535 0\r\n",
         (Header(1, "TCP4", ("255.255.255.255", 65535), ("0.0.0.0", 0)), 44)),
        ("v1 TCP6", V1_TCP6 + SMTP, (TCP6, len(V1_TCP6))),
        ("v1 TCP6 in upper case and in full, given as the kernel spells it",
         b"PROXY TCP6 2001:DB8:0:0:0:0:0:7 2001:db8::1 40000 25\r\n", (TCP6, 54)),
        ("v1 TCP6 of an IPv4 client", b"PROXY TCP6 ::FFFF:192.0.2.7 ::1 1 2\r\n",
         (Header(1, "TCP6", ("::ffff:192.0.2.7", 1), ("::1", 2)), 37)),
        ("v1 UNKNOWN", b"PROXY UNKNOWN\r\n" + SMTP, (Header(1, "UNKNOWN"), 15)),
        ("v1 UNKNOWN: the rest of its line ignored", b"PROXY UNKNOWN whatever 1 2\r\n", (Header(1, "UNKNOWN"), 28)),
        ("v1 at 107 bytes", V1_LONGEST, (Header(1, "UNKNOWN"), V1_MAX)),
        ("v1 begun", b"PROX", None),
        ("v1 without its line end yet", V1_TCP4[:-2], None),
        ("v1 with CR only yet", V1_TCP4[:-1], None),
        ("v1 over 107 bytes", V1_LONGEST[:-2] + b"f\r\n", "no line end within 107 bytes"),
        ("v1 line ended by LF alone", V1_TCP4[:-2] + b"\n", "not ended by CRLF"),
        ("v1 unknown protocol", b"PROXY UDP4 192.0.2.7 198.51.100.1 40000 25\r\n", "unknown protocol 'UDP4'"),
        ("v1 protocol in lower case", b"PROXY tcp4 192.0.2.7 198.51.100.1 40000 25\r\n", "unknown protocol"),
        ("v1 no protocol", b"PROXY \r\n", "unknown protocol ''"),
        ("v1 trailing field", V1_TCP4[:-2] + b" extra\r\n", "7 fields"),
        ("v1 trailing blank", V1_TCP4[:-2] + b" \r\n", "7 fields"),
        ("v1 double space", b"PROXY TCP4 192.0.2.7  198.51.100.1 40000 25\r\n", "7 fields"),
        ("v1 a port missing", b"PROXY TCP4 192.0.2.7 198.51.100.1 40000\r\n", "5 fields"),
        ("v1 TCP4 with an IPv6 address", b"PROXY TCP4 2001:db8::7 198.51.100.1 40000 25\r\n",
         "'2001:db8::7' is not a TCP4 address"),
        ("v1 TCP6 with an IPv4 address", b"PROXY TCP6 192.0.2.7 2001:db8::1 40000 25\r\n",
         "'192.0.2.7' is not a TCP6 address"),
        ("v1 leading zero in an address", b"PROXY TCP4 192.0.2.07 198.51.100.1 40000 25\r\n", "not a TCP4 address"),
        ("v1 address number over 255", b"PROXY TCP4 192.0.2.7 198.51.100.256 40000 25\r\n", "not a TCP4 address"),
        ("v1 address of three numbers", b"PROXY TCP4 192.0.2 198.51.100.1 40000 25\r\n", "not a TCP4 address"),
        ("v1 host name", b"PROXY TCP4 mx.test 198.51.100.1 40000 25\r\n", "not a TCP4 address"),
        ("v1 IPv6 with a zone", b"PROXY TCP6 fe80::7%eth0 2001:db8::1 40000 25\r\n", "not a TCP6 address"),
        ("v1 non-ASCII address", b"PROXY TCP4 192.0.2.\xb7 198.51.100.1 40000 25\r\n", "not a TCP4 address"),
        ("v1 port over 65535", b"PROXY TCP4 192.0.2.7 198.51.100.1 65536 25\r\n", "'65536' is not a port"),
        ("v1 port with a leading zero", b"PROXY TCP4 192.0.2.7 198.51.100.1 40000 025\r\n", "'025' is not a port"),
        ("v1 negative port", b"PROXY TCP4 192.0.2.7 198.51.100.1 -1 25\r\n", "'-1' is not a port"),
        ("v1 port not decimal", b"PROXY TCP4 192.0.2.7 198.51.100.1 0x19 25\r\n", "'0x19' is not a port"),
        ("v1 CR inside the line", b"PROXY TCP4 192.0.2.7 198.51.100.1 40000 25\r\r\n", "'25\\r' is not a port"),
        # version 2
        ("v2 PROXY TCP4", v2() + SMTP, (Header(2, "TCP4", ("192.0.2.7", 40000), ("198.51.100.1", 25)), 28)),
        ("v2 PROXY TCP6", v2(family=0x21) + SMTP,
         (Header(2, "TCP6", ("2001:db8::7", 40000), ("2001:db8::1", 25)), 52)),
        ("v2 PROXY TCP6 of an IPv4 client",
         v2(family=0x21, block=addresses(socket.AF_INET6, "::ffff:192.0.2.7", "::1")),
         (Header(2, "TCP6", ("::ffff:192.0.2.7", 40000), ("::1", 25)), 52)),
        ("v2 TLVs skipped", v2(block=addresses(socket.AF_INET, "192.0.2.7", "198.51.100.1") + ALPN_AND_ID) + SMTP,
         (Header(2, "TCP4", ("192.0.2.7", 40000), ("198.51.100.1", 25)), 28 + len(ALPN_AND_ID))),
        ("v2 at the longest length", v2(block=addresses(socket.AF_INET, "192.0.2.7", "198.51.100.1")
                                         + tlv(0x04, bytes(V2_MAX_LENGTH - 15))),
         (Header(2, "TCP4", ("192.0.2.7", 40000), ("198.51.100.1", 25)), 16 + V2_MAX_LENGTH)),
        ("v2 LOCAL", v2(command=0x0, family=0x00) + SMTP, (Header(2, "LOCAL"), 16)),
        ("v2 LOCAL: its family and addresses ignored", v2(command=0x0) + SMTP, (Header(2, "LOCAL"), 28)),
        ("v2 PROXY UNSPEC", v2(family=0x00), (Header(2, "UNSPEC"), 16)),
        ("v2 PROXY UNSPEC with an address block skipped", v2(family=0x00, block=bytes(12)) + SMTP,
         (Header(2, "UNSPEC"), 28)),
        ("v2 PROXY UDP4: no TCP client", v2(family=0x12, block=bytes(12)), (Header(2, "UNSPEC"), 28)),
        ("v2 PROXY UNIX stream: no TCP client", v2(family=0x31, block=bytes(216)), (Header(2, "UNSPEC"), 232)),
        ("v2 signature begun", V2_SIGNATURE[:5], None),
        ("v2 first 16 bytes begun", v2()[:15], None),
        ("v2 addresses begun", v2()[:27], None),
        ("v2 TLVs begun", v2(block=addresses(socket.AF_INET, "192.0.2.7", "198.51.100.1") + ALPN_AND_ID)[:40], None),
        ("v2 length over the cap", v2(block=b"", length=V2_MAX_LENGTH + 1), "length 2049 over 2048"),
        ("v2 length at the field's largest", v2(block=b"", length=65535), "length 65535 over 2048"),
        ("v2 length short of TCP4 addresses", v2(length=11), "length 11 too short for TCP4"),
        ("v2 length short of TCP6 addresses", v2(family=0x21, length=35), "length 35 too short for TCP6"),
        ("v2 version 1", v2(version=0x1), "version 1"),
        ("v2 version 3", v2(version=0x3), "version 3"),
        ("v2 unknown command", v2(command=0x2), "unknown command 2"),
        ("v2 unknown family", v2(family=0x41), "unknown family 0x41"),
        ("v2 unknown transport", v2(family=0x13), "unknown family 0x13"),
        ("v2 LOCAL of an unknown family", v2(command=0x0, family=0xf0), "unknown family 0xf0"),
        # neither
        ("a client's command", SMTP, "not a PROXY header"),
        ("PROXY without its blank", b"PROXY\r\n", "not a PROXY header"),
        ("PROXY in lower case", b"proxy TCP4 192.0.2.7 198.51.100.1 40000 25\r\n", "not a PROXY header"),
        ("signature with one byte wrong", V2_SIGNATURE[:11] + b"\r" + v2()[12:], "not a PROXY header"),
        ("an empty line", b"\r\n\r\n\r\n", "not a PROXY header"),
        ("TLS hello", b"\x16\x03\x01\x02\x00\x01", "not a PROXY header"),
        ("nothing yet", b"", None),
    ]

    def test_table(self):
        for case, data, expected in self.CASES:
            with self.subTest(case):
                if isinstance(expected, str):
                    with self.assertRaises(HeaderError) as refused:
                        take_header(data)
                    self.assertIn(expected, str(refused.exception))
                    self.assertIn("v1: " if data.startswith(b"PROXY ") else "v2: " if data.startswith(V2_SIGNATURE)
                                  else "not a PROXY header", str(refused.exception))
                else:
                    self.assertEqual(take_header(data), expected)

    def test_every_beginning_of_a_header_waits_for_the_rest(self):
        # Whatever the reads cut a header into, nothing is decided before
        # it is whole, and then it is the header of the whole.
        for header in (V1_TCP4, V1_TCP6, V1_LONGEST, v2(), v2(family=0x21), v2(command=0x0, family=0x00),
                       v2(block=addresses(socket.AF_INET, "192.0.2.7", "198.51.100.1") + ALPN_AND_ID)):
            with self.subTest(header=header):
                whole = take_header(header)
                self.assertEqual(whole[1], len(header))
                for cut in range(len(header)):
                    self.assertIsNone(take_header(header[:cut]), cut)


class FirstBytes(unittest.TestCase):
    def test_headers_and_commands(self):
        for data, header in [(V1_TCP4, True), (b"PROXY UNKNOWN\r\n", True), (v2(), True), (V2_SIGNATURE, True),
                             (SMTP, False), (b"PROXY\r\n", False), (b"proxy TCP4\r\n", False),
                             (b"\r\n", False), (V2_SIGNATURE[:11], False), (b"", False)]:
            with self.subTest(data=data):
                self.assertEqual(starts_like_header(data), header)


class Setting(unittest.TestCase):
    def networks(self, value):
        return read_settings({"proxy_protocol_from": value, "hostname": "proxy.test"}).proxy_protocol_from

    def test_addresses_and_networks(self):
        self.assertEqual(self.networks(None), ())
        self.assertEqual(self.networks("  "), ())
        self.assertEqual(self.networks("127.0.0.1 10.0.0.0/8 ::1 2001:db8::/32 ::ffff:192.0.2.0/120"),
                         tuple(map(ipaddress.ip_network, ["127.0.0.1/32", "10.0.0.0/8", "::1/128", "2001:db8::/32",
                                                          "192.0.2.0/24"])))

    def test_a_word_that_does_not_read_stops_the_start(self):
        for word in ["10.0.0.0/33", "10.0.0.1/8", "mx.test", "127.0.0.1,", "::1/129", "10.0.0.0/"]:
            with self.subTest(word=word):
                with self.assertRaises(SettingsError) as refused:
                    self.networks("127.0.0.1 " + word)
                self.assertEqual(str(refused.exception), "setting proxy_protocol_from: %r is not an IPv4 or "
                                 "IPv6 address or network" % word)

    def test_which_peers_are_listed(self):
        networks = self.networks("127.0.0.1 10.0.0.0/8 2001:db8::/32 ::ffff:192.0.2.0/120")
        for peer, expected in [("127.0.0.1", True), ("127.0.0.2", False), ("10.255.0.1", True),
                               ("11.0.0.1", False), ("2001:db8::25", True), ("2001:db9::25", False),
                               ("192.0.2.9", True), ("::1", False), ("::ffff:127.0.0.1", False),
                               ("unknown", False)]:
            with self.subTest(peer=peer):
                self.assertEqual(listed(peer, networks), expected)
        self.assertFalse(listed("127.0.0.1", ()))


if __name__ == "__main__":
    unittest.main()
