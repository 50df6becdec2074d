"""TLS on both sides of a session: the context offered to clients after
STARTTLS, and the contexts for STARTTLS to the destination.

The client side exists only when `tls_cert_file` and `tls_key_file` are set
and load; without it the proxy offers no STARTTLS. `Contexts` holds the
contexts of the moment: a reload (SIGHUP, or a change to one of the files
seen by the heartbeat) builds new ones for new sessions and keeps the old
when a file does not load. A session keeps the context it started TLS with.

Toward the destination, `may` and `encrypt` encrypt without checking who
answers (as opportunistic TLS between mail servers does: a check would fail
for most of them); `verify` checks the certificate against `tls_ca_file`
(the system's CAs without it) and the destination's host as its dyn_dst row
names it.
"""

from __future__ import annotations

import asyncio
import ssl
from typing import Optional

from . import log
from .settings import TLS_VERIFY, TlsSettings
from .store import StatState, stat_state

# The files a context is read from, and their states when it was read.
FileStates = dict[str, StatState]


class TlsError(Exception):
    """A context that cannot be made; the text is the one-line reason."""


def _minimum(name: str) -> ssl.TLSVersion:
    return {"TLSv1": ssl.TLSVersion.TLSv1, "TLSv1.1": ssl.TLSVersion.TLSv1_1,
            "TLSv1.2": ssl.TLSVersion.TLSv1_2, "TLSv1.3": ssl.TLSVersion.TLSv1_3}[name]


def client_context(tls: TlsSettings) -> Optional[ssl.SSLContext]:
    """The server-side context for clients; None without a certificate.
    Raises TlsError naming the file or setting that does not load."""
    if tls.cert_file is None or tls.key_file is None:
        return None
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    try:
        context.minimum_version = _minimum(tls.min_version)
    except ValueError as error:
        raise TlsError("setting tls_protocols = %r: %s" % (tls.min_version, error)) from None
    if tls.ciphers:
        try:
            context.set_ciphers(tls.ciphers)
        except ssl.SSLError:
            raise TlsError("setting tls_ciphers = %r: no cipher can be selected" % tls.ciphers) from None
    try:
        context.load_cert_chain(tls.cert_file, tls.key_file)
    except OSError as error:
        # Safety: the reason names the files, never their contents (a key).
        raise TlsError("certificate %s with key %s: %s" % (
            tls.cert_file, tls.key_file, error.strerror or _ssl_reason(error))) from None
    # Mail clients rarely resume; one ticket key per process would only
    # widen what a stolen key reveals.
    context.options |= ssl.OP_NO_TICKET
    return context


def upstream_context(tls: TlsSettings, verify: bool) -> ssl.SSLContext:
    """The client-side context toward destinations: checking the peer's
    certificate and name (`verify`) or encrypting only. Raises TlsError
    when tls_ca_file does not load."""
    if not verify:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        return context
    try:
        return ssl.create_default_context(cafile=tls.ca_file)
    except (OSError, ssl.SSLError) as error:
        raise TlsError("setting tls_ca_file = %r: %s" % (tls.ca_file, _ssl_reason(error))) from None


def _ssl_reason(error: BaseException) -> str:
    if isinstance(error, ssl.SSLError) and error.reason:
        return str(error.reason).lower().replace("_", " ")
    return str(error) or type(error).__name__


def describe(ssl_object: Optional[ssl.SSLObject]) -> str:
    """A connection's TLS as the log and the Received header name it:
    "TLSv1.3/TLS_AES_256_GCM_SHA384", or "none"."""
    if ssl_object is None:
        return "none"
    cipher = ssl_object.cipher()
    return "%s/%s" % (ssl_object.version() or "?", cipher[0] if cipher else "?")


class Contexts:
    """The TLS contexts of the moment, for new sessions."""

    def __init__(self, tls: TlsSettings) -> None:
        self.settings = tls
        self.client: Optional[ssl.SSLContext] = None
        self._upstream: dict[bool, ssl.SSLContext] = {}
        self._files: FileStates = {}

    def _paths(self) -> list[str]:
        return [path for path in (self.settings.cert_file, self.settings.key_file, self.settings.ca_file)
                if path is not None]

    def load(self) -> None:
        """Makes every context; raises TlsError (a start that fails)."""
        # The files' states first: a change while they are read is seen by
        # the next look. Taken also when they fail, so a file that does not
        # load is reported once, not at every look.
        self._files = {path: stat_state(path) for path in self._paths()}
        client = client_context(self.settings)
        upstream = {False: upstream_context(self.settings, False)}
        if self.settings.upstream == TLS_VERIFY or TLS_VERIFY in self.settings.upstream_map.values():
            upstream[True] = upstream_context(self.settings, True)
        self.client, self._upstream = client, upstream

    def reload(self, why: str) -> None:
        """load(), keeping the contexts of before when it fails."""
        try:
            self.load()
        except TlsError as failure:
            log.error("tls_reload_failed", why=why, reason=str(failure))
            return
        log.event("tls_reloaded", why=why, starttls="offered" if self.client is not None else "not offered")

    def files_changed(self) -> bool:
        return any(stat_state(path) != state for path, state in self._files.items())

    def upstream(self, verify: bool) -> ssl.SSLContext:
        context = self._upstream.get(verify)
        if context is None:  # not made at load: no destination asked for it then
            context = self._upstream[verify] = upstream_context(self.settings, verify)
        return context
