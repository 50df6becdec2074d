"""The PROXY header a load balancer (HAProxy `send-proxy`, `send-proxy-v2`)
puts before the client's bytes on each connection it relays, naming the
client it relays for: version 1, one line of text, and version 2, binary.

Only connections from the addresses of the setting `proxy_protocol_from`
are read for one (`take_header`, before the greeting): from anyone else a
header would let a client choose the address every decision is made for.
Any other connection whose first bytes are a header (`starts_like_header`:
a balancer the setting does not name, or a client trying) is refused too,
never served as the balancer's own address.

Pure functions of bytes, tested by a table without sockets.
"""

from __future__ import annotations

import socket
import struct
from dataclasses import dataclass
from ipaddress import ip_address
from typing import Iterable, Optional

from .settings import Network

V1_PREFIX = b"PROXY "
# The longest version 1 line, CRLF included: UNKNOWN with two IPv6
# addresses and two ports.
V1_MAX = 107
V2_SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"
V2_FIXED = 16  # signature, version and command, family, length of the rest
# The longest rest (addresses and TLVs) a version 2 header may announce; the
# field allows 65535. HAProxy's addresses take at most 36 bytes and its TLVs
# (ALPN, authority, a unique id of up to 128 bytes, the client's TLS
# version, cipher and certificate name) a few hundred more: 2 KiB leaves
# room for those and bounds what a connection makes the proxy hold before
# its client is known.
V2_MAX_LENGTH = 2048

_V2_LOCAL, _V2_PROXY = 0x0, 0x1
# Family and transport byte -> (name, socket family, address size); the
# only ones whose addresses are taken.
_V2_TCP = {0x11: ("TCP4", socket.AF_INET, 4), 0x21: ("TCP6", socket.AF_INET6, 16)}
_V1_FAMILIES = {b"TCP4": socket.AF_INET, b"TCP6": socket.AF_INET6}


class HeaderError(ValueError):
    """No header that reads; the text is the reason logged."""


@dataclass(frozen=True)
class Header:
    version: int   # 1 or 2
    # TCP4 or TCP6; UNKNOWN (version 1), LOCAL or UNSPEC (version 2): no
    # client named, the connection's own address stands (health checks,
    # clients of a kind the balancer cannot describe).
    kind: str
    source: Optional[tuple[str, int]] = None       # the client's address and port
    destination: Optional[tuple[str, int]] = None  # where the client connected to


def starts_like_header(data: bytes) -> bool:
    """True when `data`, a connection's first bytes, begins with either
    version's header."""
    return data.startswith(V1_PREFIX) or data.startswith(V2_SIGNATURE)


def listed(address: str, networks: Iterable[Network]) -> bool:
    """True when `address` (a connection's peer, IPv4 as IPv4) is in one of
    `networks`."""
    try:
        ip = ip_address(address)
    except ValueError:
        return False
    return any(ip in network for network in networks)


def take_header(data: bytes) -> Optional[tuple[Header, int]]:
    """The header at the start of `data`, a connection's first bytes, and
    how many bytes it takes (the rest is the client's); None when `data` is
    the beginning of one and more must come. Raises HeaderError when no
    header begins so, or the one that does is malformed or too long."""
    if data.startswith(V2_SIGNATURE):
        return _take_v2(data)
    if data.startswith(V1_PREFIX):
        return _take_v1(data)
    if V2_SIGNATURE.startswith(data) or V1_PREFIX.startswith(data):
        return None
    raise HeaderError("not a PROXY header")


# ----- version 1 -----

def _take_v1(data: bytes) -> Optional[tuple[Header, int]]:
    end = data.find(b"\n", 0, V1_MAX)
    if end < 0:
        if len(data) >= V1_MAX:
            raise HeaderError("v1: no line end within %d bytes" % V1_MAX)
        return None
    if data[end - 1:end] != b"\r":
        raise HeaderError("v1: line not ended by CRLF")
    return _v1_line(data[:end - 1]), end + 1


def _v1_line(line: bytes) -> Header:
    """The header of one line without its CRLF: exactly one space between
    the fields, no field of UNKNOWN read."""
    words = line.split(b" ")
    if words[1] == b"UNKNOWN":
        return Header(1, "UNKNOWN")
    family = _V1_FAMILIES.get(words[1])
    if family is None:
        raise HeaderError("v1: unknown protocol %r" % _shown(words[1]))
    if len(words) != 6:
        raise HeaderError("v1: %d fields, not PROXY, protocol, two addresses and two ports" % len(words))
    kind = words[1].decode("ascii")
    source, destination = (_v1_address(family, kind, word) for word in words[2:4])
    source_port, destination_port = (_v1_port(word) for word in words[4:6])
    return Header(1, kind, (source, source_port), (destination, destination_port))


def _v1_address(family: int, kind: str, word: bytes) -> str:
    """The address in the form the kernel gives a peer's (IPv6 compressed,
    lower case): the dotted quad without leading zeros for TCP4, eight
    groups or a "::" for TCP6."""
    try:
        return socket.inet_ntop(family, socket.inet_pton(family, word.decode("ascii")))
    except (UnicodeDecodeError, OSError):
        raise HeaderError("v1: %r is not a %s address" % (_shown(word), kind)) from None


def _v1_port(word: bytes) -> int:
    """0..65535 in decimal, without leading zeros."""
    if word.isdigit() and len(word) <= 5 and (word == b"0" or not word.startswith(b"0")) and int(word) <= 65535:
        return int(word)
    raise HeaderError("v1: %r is not a port" % _shown(word))


def _shown(word: bytes) -> str:
    """A word of a refused header as a log line shows it (log quotes and
    escapes it), cut short."""
    return word[:48].decode("ascii", "backslashreplace")


# ----- version 2 -----

def _take_v2(data: bytes) -> Optional[tuple[Header, int]]:
    if len(data) < V2_FIXED:
        return None
    version, command = data[12] >> 4, data[12] & 0xF
    if version != 2:
        raise HeaderError("v2: version %d" % version)
    if command not in (_V2_LOCAL, _V2_PROXY):
        raise HeaderError("v2: unknown command %d" % command)
    family = data[13]
    # Family 0..3 (unspecified, IPv4, IPv6, UNIX) and transport 0..2
    # (unspecified, stream, datagram); any other value is no header.
    if family >> 4 > 3 or family & 0xF > 2:
        raise HeaderError("v2: unknown family 0x%02x" % family)
    (length,) = struct.unpack_from("!H", data, 14)
    if length > V2_MAX_LENGTH:
        raise HeaderError("v2: length %d over %d" % (length, V2_MAX_LENGTH))
    tcp = _V2_TCP.get(family)
    if command == _V2_PROXY and tcp is not None and length < 2 * tcp[2] + 4:
        raise HeaderError("v2: length %d too short for %s addresses" % (length, tcp[0]))
    size = V2_FIXED + length
    if len(data) < size:
        return None
    if command == _V2_LOCAL:
        # The balancer's own connection (a health check): its family and
        # addresses are not the client's.
        return Header(2, "LOCAL"), size
    if tcp is None:
        # Unspecified, UDP or UNIX: no TCP client to name; the connection
        # is taken as the balancer's own.
        return Header(2, "UNSPEC"), size
    kind, af, width = tcp
    source = socket.inet_ntop(af, data[16:16 + width])
    destination = socket.inet_ntop(af, data[16 + width:16 + 2 * width])
    source_port, destination_port = struct.unpack_from("!HH", data, 16 + 2 * width)
    # Whatever follows the addresses within `length` is TLVs: not needed.
    return Header(2, kind, (source, source_port), (destination, destination_port)), size
