"""The stored settings as the proxy reads them: checked, typed, with defaults.

Every setting arrives from the launcher as a string. A value that does not
read (a port of "x", a negative timeout) stops `start` with one line naming
the setting, instead of a server that misbehaves later. Unknown keys are
ignored: the same configuration also carries the launcher's own settings.

A reload (SIGHUP) reads them all again with the same checks; every setting
takes effect for new sessions except those of RESTART_ONLY, which are bound
at start.
"""

from __future__ import annotations

import os
from dataclasses import dataclass, field
from ipaddress import IPv4Network, IPv6Network, ip_address, ip_network
from types import MappingProxyType
from typing import Mapping, Optional, Union

from . import dnsbl
from .dnsbl import Entry

DEFAULT_DB_PATH = "/opt/tolvane/db"

# Verdict of an `op` 1 pattern that matches (setting `policy`).
POLICY_REJECT = 0   # 550 5.7.1, the message is not delivered
POLICY_TEMPFAIL = 1  # 451 4.7.1, the sender tries again later
POLICY_TAG = 2      # delivered with an X-Tolvane-Pattern header
POLICY_LOG = 3      # delivered unchanged, the match only logged

# Where the log lines go (setting `log_target`).
LOG_SYSLOG = "syslog"   # the system log, facility mail (/dev/log)
LOG_STDERR = "stderr"   # standard error: the daemon runs in the foreground under a supervisor
LOG_FILE = "file:"      # "file:PATH": appended to PATH

# The kinds of DNS block list, each switched on by enable_<kind> and given its
# entries (ZONE[=FILTER][*WEIGHT], see dnsbl) by <kind>_zones. All kinds add
# to one score.
BLOCKLIST_KINDS = ("rbl", "dul", "rss")

# The event loop (setting `event_loop`).
LOOP_AUTO = "auto"        # uvloop when installed, else asyncio's own
LOOP_ASYNCIO = "asyncio"
LOOP_UVLOOP = "uvloop"    # uvloop or a start that fails
EVENT_LOOPS = (LOOP_AUTO, LOOP_ASYNCIO, LOOP_UVLOOP)

# Worker processes (setting `workers`): by default one per CPU, at most 8.
DEFAULT_WORKERS_MAX = 8
WORKERS_MAX = 64

# TLS toward the destination (setting `tls_upstream`, and per destination
# `tls_upstream_map`).
TLS_NONE = "none"        # never STARTTLS
TLS_MAY = "may"          # STARTTLS when offered, plaintext otherwise
TLS_ENCRYPT = "encrypt"  # STARTTLS or nothing: 421 4.7.0 to the client
TLS_VERIFY = "verify"    # encrypt, and the certificate checked against the CAs and the host
TLS_MODES = (TLS_NONE, TLS_MAY, TLS_ENCRYPT, TLS_VERIFY)
# The lowest protocol version clients may use (setting `tls_protocols`).
TLS_VERSIONS = ("TLSv1", "TLSv1.1", "TLSv1.2", "TLSv1.3")

# An address or network of `proxy_protocol_from`.
Network = Union[IPv4Network, IPv6Network]


# The settings bound at start, each a key of the configuration and the field
# of Settings it reads into: the listening socket (port, public_ip), the
# account the daemon dropped to, the store it locked and registered in, the
# processes forked and the event loop they run, the metrics endpoint bound and
# where the log lines go. A reload that finds one of them changed logs that it
# needs a restart and keeps the running value; every other setting, those
# added later included, takes effect for the sessions that begin after it.
RESTART_ONLY = ("port", "public_ip", "user", "db_path", "workers", "event_loop", "metrics_listen", "log_target")

# What a milter that fails stands for (setting `milter_default_action`).
DEFAULT_ACTIONS = ("accept", "tempfail", "reject")
# Which clients' sessions the milters see (setting `milter_scope`).
SCOPE_ALL = "all"
SCOPE_NOT_WHITELISTED = "not_whitelisted"
SCOPES = (SCOPE_ALL, SCOPE_NOT_WHITELISTED)


@dataclass(frozen=True)
class Address:
    name: str               # as configured, the milter's name in the log and records
    family: str             # "inet", "inet6" or "unix"
    host: str = ""          # inet/inet6
    port: int = 0
    path: str = ""          # unix


def parse_address(word: str) -> Address:
    """`inet:HOST:PORT`, `inet:PORT@HOST`, `inet6:[HOST]:PORT` or
    `unix:PATH` (also `local:PATH`); raises ValueError."""
    family, _, rest = word.partition(":")
    family = family.lower()
    if family in ("unix", "local"):
        if not rest.startswith("/"):
            raise ValueError("%r: unix:PATH needs an absolute path" % word)
        return Address(word, "unix", path=rest)
    if family in ("inet", "inet6"):
        if "@" in rest:
            port, _, host = rest.partition("@")
        else:
            host, _, port = rest.rpartition(":")
        if host.startswith("[") and host.endswith("]"):
            host = host[1:-1]
        if not host or not (port.isascii() and port.isdigit()) or not 0 < int(port) < 65536:
            raise ValueError("%r is not %s:HOST:PORT" % (word, family))
        return Address(word, family, host=host, port=int(port))
    raise ValueError("%r is not inet:HOST:PORT, inet6:[HOST]:PORT or unix:PATH" % word)


class SettingsError(ValueError):
    """A setting that does not read; the text is the one-line reason."""


def _integer(settings: Mapping[str, str], key: str, default: int, low: int, high: int) -> int:
    text = settings.get(key)
    if text is None or text.strip() == "":
        return default
    try:
        value = int(text.strip(), 0)
    except ValueError:
        raise SettingsError("setting %s = %r is not an integer" % (key, text)) from None
    if not low <= value <= high:
        raise SettingsError("setting %s = %d is outside %d..%d" % (key, value, low, high))
    return value


def _text(settings: Mapping[str, str], key: str) -> Optional[str]:
    text = settings.get(key)
    if text is None:
        return None
    text = text.strip()
    return text or None


def _words(settings: Mapping[str, str], key: str) -> tuple[str, ...]:
    return tuple((settings.get(key) or "").split())


def _milters(settings: Mapping[str, str]) -> tuple[Address, ...]:
    """`milters`: space-separated inet:HOST:PORT, inet6:[HOST]:PORT or
    unix:PATH, asked in that order."""
    addresses = []
    for word in _words(settings, "milters"):
        try:
            addresses.append(parse_address(word))
        except ValueError as failure:
            raise SettingsError("setting milters: %s" % failure) from None
    return tuple(addresses)


def _choice(settings: Mapping[str, str], key: str, choices: tuple[str, ...], default: str) -> str:
    value = _text(settings, key) or default
    if value not in choices:
        raise SettingsError("setting %s = %r is not %s" % (key, value, ", ".join(choices)))
    return value


def _log_target(settings: Mapping[str, str]) -> str:
    """`log_target`: syslog (default), stderr or file:PATH with an absolute PATH."""
    target = _text(settings, "log_target") or LOG_SYSLOG
    if target in (LOG_SYSLOG, LOG_STDERR):
        return target
    if target.startswith(LOG_FILE) and os.path.isabs(target[len(LOG_FILE):]):
        return target
    raise SettingsError("setting log_target = %r is not syslog, stderr or file:/absolute/path" % target)


def _blocklists(settings: Mapping[str, str]) -> dict[str, tuple[Entry, ...]]:
    """The entries of each enabled kind; an entry that does not read stops
    the start with the setting and the entry named."""
    blocklists = {}
    for kind in BLOCKLIST_KINDS:
        if not _integer(settings, "enable_" + kind, 1, 0, 1):
            continue
        key = kind + "_zones"
        entries = []
        for word in _words(settings, key):
            try:
                entries.append(dnsbl.parse_entry(kind, word))
            except dnsbl.EntryError as exc:
                raise SettingsError("setting %s: %r is not ZONE[=FILTER][*WEIGHT]: %s" % (key, word, exc)) from None
        blocklists[kind] = tuple(entries)
    return blocklists


def _dns_servers(settings: Mapping[str, str]) -> tuple[tuple[str, int], ...]:
    """`dns_server`: space-separated host or host:port ([v6]:port); empty
    means the resolvers named in /etc/resolv.conf."""
    servers = []
    for word in _words(settings, "dns_server"):
        host, port = word, "53"
        if word.startswith("["):
            host, _, rest = word[1:].partition("]")
            if rest.startswith(":"):
                port = rest[1:]
        elif word.count(":") == 1:
            host, port = word.split(":")
        try:
            number = int(port)
        except ValueError:
            number = 0
        if not host or not 0 < number < 65536:
            raise SettingsError("setting dns_server: %r is not host[:port]" % word)
        servers.append((host, number))
    return tuple(servers)


def _event_loop(settings: Mapping[str, str]) -> str:
    choice = _text(settings, "event_loop") or LOOP_AUTO
    if choice not in EVENT_LOOPS:
        raise SettingsError("setting event_loop = %r is not %s" % (choice, ", ".join(EVENT_LOOPS)))
    return choice


def _tls_mode(settings: Mapping[str, str]) -> str:
    mode = _text(settings, "tls_upstream") or TLS_MAY
    if mode not in TLS_MODES:
        raise SettingsError("setting tls_upstream = %r is not %s" % (mode, ", ".join(TLS_MODES)))
    return mode


def _tls_upstream_map(settings: Mapping[str, str]) -> dict[tuple[str, int], str]:
    """`tls_upstream_map`: space-separated HOST:PORT=MODE ([v6]:PORT=MODE),
    the tls_upstream of the destinations named, as their dyn_dst rows'
    `dst_ip` and `dst_port` read."""
    modes = {}
    for word in _words(settings, "tls_upstream_map"):
        where, _, mode = word.rpartition("=")
        host, _, port = where.rpartition(":")
        if host.startswith("[") and host.endswith("]"):
            host = host[1:-1]
        number = int(port) if port.isdigit() else 0
        if not host or not 0 < number < 65536 or mode not in TLS_MODES:
            raise SettingsError("setting tls_upstream_map: %r is not HOST:PORT=MODE with MODE one of %s"
                                % (word, ", ".join(TLS_MODES)))
        modes[(host.lower(), number)] = mode
    return modes


def _networks(settings: Mapping[str, str], key: str) -> tuple[Network, ...]:
    """Space-separated addresses and networks (`10.0.0.0/8`, `::1`); an
    IPv4-mapped IPv6 one as IPv4, the way client addresses are compared."""
    networks = []
    for word in _words(settings, key):
        try:
            network = ip_network(word)
        except ValueError:
            raise SettingsError("setting %s: %r is not an IPv4 or IPv6 address or network" % (key, word)) from None
        mapped = network.network_address.ipv4_mapped if isinstance(network, IPv6Network) else None
        if mapped is not None and network.prefixlen >= 96:
            network = IPv4Network("%s/%d" % (mapped, network.prefixlen - 96))
        networks.append(network)
    return tuple(networks)


def _listen_address(settings: Mapping[str, str], key: str) -> Optional[tuple[str, int]]:
    """HOST:PORT with an IPv4 HOST or a bracketed IPv6 one (`127.0.0.1:9125`,
    `[::1]:9125`); None when unset."""
    text = _text(settings, key)
    if text is None:
        return None
    host, _, port = text.rpartition(":")
    bracketed = host.startswith("[") and host.endswith("]")
    try:
        address = ip_address(host[1:-1] if bracketed else host)
    except ValueError:
        address = None
    if address is None or bracketed != (address.version == 6) or not (port.isascii() and port.isdigit()) \
            or not 0 < int(port) < 65536:
        raise SettingsError("setting %s = %r is not HOST:PORT (an IPv4 address or an IPv6 one in brackets,"
                            " a port 1..65535)" % (key, text))
    return str(address), int(port)


@dataclass(frozen=True)
class TlsSettings:
    cert_file: Optional[str] = None   # PEM certificate (chain) offered to clients; None: no STARTTLS
    key_file: Optional[str] = None    # its PEM private key
    min_version: str = "TLSv1.2"      # one of TLS_VERSIONS: the lowest a client may use
    ciphers: Optional[str] = None     # an OpenSSL cipher list (TLS 1.2 and below); None: OpenSSL's
    upstream: str = TLS_MAY           # one of TLS_MODES
    ca_file: Optional[str] = None     # CAs for TLS_VERIFY; None: the system's
    upstream_map: dict[tuple[str, int], str] = field(default_factory=dict)  # (host, port) -> mode

    def upstream_mode(self, host: str, port: int) -> str:
        """The mode toward the destination host:port."""
        return self.upstream_map.get((host.lower(), port), self.upstream)


def _tls(settings: Mapping[str, str]) -> TlsSettings:
    cert_file, key_file = _text(settings, "tls_cert_file"), _text(settings, "tls_key_file")
    if (cert_file is None) != (key_file is None):
        raise SettingsError("settings tls_cert_file and tls_key_file: set both or neither")
    for key, path in (("tls_cert_file", cert_file), ("tls_key_file", key_file),
                      ("tls_ca_file", _text(settings, "tls_ca_file"))):
        if path is not None and not os.path.isabs(path):
            raise SettingsError("setting %s = %r is not an absolute path" % (key, path))
    min_version = _text(settings, "tls_protocols") or "TLSv1.2"
    if min_version not in TLS_VERSIONS:
        raise SettingsError("setting tls_protocols = %r is not %s" % (min_version, ", ".join(TLS_VERSIONS)))
    return TlsSettings(cert_file, key_file, min_version, _text(settings, "tls_ciphers"), _tls_mode(settings),
                       _text(settings, "tls_ca_file"), _tls_upstream_map(settings))


@dataclass(frozen=True)
class Settings:
    port: int                      # listening port; 0: not set
    public_ip: Optional[str]       # listening address; None: every address
    user: Optional[str]            # account the server runs as
    db_path: str                   # the store, the lock file, the spool
    timeout: int                   # seconds per client read/write and upstream step
    data_done_timeout: int         # seconds the destination may take to answer the end of data
    conn_wait: int                 # seconds a client over max_conn waits for a slot before 421
    session_alarm: int             # seconds a whole session may last; 0: no cap
    max_conn: int                  # sessions at once per client address; 0: no cap
    buffer_size: int               # read size of commands and longest command line, bytes
    max_buffer: int                # bytes of a message held in memory and scanned
    deep_scan: bool                # also scan the decoded text parts of MIME messages
    transparent: bool              # XCLIENT to upstream and the client's HELO passed on
    policy: int                    # POLICY_* for a matching `op` 1 pattern
    hostname: str                  # the name in the greeting, EHLO and Received
    scan_time: float               # seconds a message's content checks may take
    blocklists: dict[str, tuple[Entry, ...]] = field(default_factory=dict)  # enabled kind -> its entries
    dnsbl_threshold: int = dnsbl.DEFAULT_THRESHOLD  # the score of listings that refuses a client
    dnsbl_allow_skips_content: bool = False  # a score below zero also skips the content checks
    dns_servers: tuple[tuple[str, int], ...] = ()  # () : the system's resolvers
    log_target: str = LOG_SYSLOG   # LOG_SYSLOG, LOG_STDERR or LOG_FILE + path
    tls: TlsSettings = field(default_factory=TlsSettings)
    workers: int = 1               # processes accepting connections; 1: the daemon alone
    event_loop: str = LOOP_AUTO    # one of EVENT_LOOPS
    proxy_protocol_from: tuple[Network, ...] = ()  # peers that start with a PROXY header; (): none
    metrics_listen: Optional[tuple[str, int]] = None  # (host, port) of the metrics endpoint; None: none
    milters: tuple[Address, ...] = ()  # asked in order; (): none
    milter_timeout: int = 30           # seconds a milter may take for one step
    milter_default_action: str = "tempfail"  # what a milter that fails stands for (DEFAULT_ACTIONS)
    milter_scope: str = SCOPE_ALL      # SCOPES: whose sessions the milters see
    # The strings these were read from, every key of the configuration: what
    # a reload compares the stored settings with.
    stored: Mapping[str, str] = field(default_factory=dict, compare=False, repr=False)

    @property
    def lock_path(self) -> str:
        return os.path.join(self.db_path, "tolvane.lock")

    @property
    def quarantine_path(self) -> str:
        return os.path.join(self.db_path, "quarantine")

    @property
    def spool_path(self) -> str:
        return os.path.join(self.db_path, "spool")


def read_settings(settings: Mapping[str, str]) -> Settings:
    """The settings of one launcher call; raises SettingsError."""
    timeout = _integer(settings, "timeout", 60, 1, 86400)
    return Settings(
        port=_integer(settings, "port", 0, 0, 65535),
        public_ip=_text(settings, "public_ip"),
        user=_text(settings, "user"),
        db_path=_text(settings, "db_path") or DEFAULT_DB_PATH,
        timeout=timeout,
        data_done_timeout=_integer(settings, "data_done_timeout", 600, 1, 86400),
        conn_wait=_integer(settings, "conn_wait", 30, 0, 3600),
        session_alarm=_integer(settings, "session_alarm", 900, 0, 7 * 86400),
        max_conn=_integer(settings, "max_conn", 2, 0, 1 << 20),
        buffer_size=_integer(settings, "buffer_size", 4096, 512, 1 << 20),
        max_buffer=_integer(settings, "max_buffer", 25600, 0, 1 << 30),
        deep_scan=bool(_integer(settings, "deep_scan", 0, 0, 1)),
        transparent=bool(_integer(settings, "transparent", 1, 0, 1)),
        policy=_integer(settings, "policy", POLICY_REJECT, 0, 3),
        hostname=_text(settings, "hostname") or _default_hostname(),
        scan_time=float(_integer(settings, "scan_time", min(timeout, 10), 1, 3600)),
        blocklists=_blocklists(settings),
        dnsbl_threshold=_integer(settings, "dnsbl_threshold", dnsbl.DEFAULT_THRESHOLD, 1, dnsbl.WEIGHT_LIMIT),
        dnsbl_allow_skips_content=bool(_integer(settings, "dnsbl_allow_skips_content", 0, 0, 1)),
        dns_servers=_dns_servers(settings),
        log_target=_log_target(settings),
        tls=_tls(settings),
        workers=_integer(settings, "workers", min(os.cpu_count() or 1, DEFAULT_WORKERS_MAX), 1, WORKERS_MAX),
        event_loop=_event_loop(settings),
        proxy_protocol_from=_networks(settings, "proxy_protocol_from"),
        metrics_listen=_listen_address(settings, "metrics_listen"),
        milters=_milters(settings),
        milter_timeout=_integer(settings, "milter_timeout", 30, 1, 3600),
        milter_default_action=_choice(settings, "milter_default_action", DEFAULT_ACTIONS, "tempfail"),
        milter_scope=_choice(settings, "milter_scope", SCOPES, SCOPE_ALL),
        stored=MappingProxyType(dict(settings)),
    )


def _default_hostname() -> str:
    import socket
    return socket.getfqdn() or "localhost"
