"""The proxy's metrics: the counters, gauges and the one histogram of a
process, their sum over worker processes, and the small HTTP endpoint that
serves them in the Prometheus text format (version 0.0.4) at GET /metrics.

Each process counts into `process`; the places that count (the server's
accept, the session's decisions and end, the destination's connection) do
so with one call each. A sample is keyed by its name and its label values;
every label value comes from a fixed vocabulary (the reasons, outcomes and
directions below, the checks and verdicts of DECISIONS), never from a
client or a text, so the series are a few dozen whatever the traffic.

With `workers` 1 the server's event loop serves the endpoint (`serve`).
With more, each worker sends its samples to the hub once a second (`encode`,
`decode`) and the hub serves their sum (`merge`) from its own selectors
loop (`SelectorEndpoint`): the hub forks replacement workers, and a thread
of its own would be copied into them in whatever state it was. The counters
of a worker that ended stay in the sum (`counters_only`), so a counter never
goes back; what it counted after its last report is lost.

The endpoint answers one request per connection, reads at most MAX_REQUEST
bytes of it and gives each connection SCRAPE_TIMEOUT_S for its whole life
(request in, answer out, the scraper's close), with at most MAX_SCRAPES at
once: a slow or hostile scraper holds nothing for long. It serves plain
HTTP on the address of `metrics_listen`, bound by the daemon after it left
root, so it needs a port above 1023.
"""

from __future__ import annotations

import asyncio
import bisect
import functools
import math
import re
import selectors
import socket
import time
from dataclasses import dataclass
from typing import Callable, Literal, Optional, get_args

COUNTER, GAUGE, HISTOGRAM = "counter", "gauge", "histogram"

# Label vocabularies.
Refusal = Literal["busy", "stopping", "proxy_header"]
Outcome = Literal["delivered", "refused", "quit", "closed", "timeout", "stopped", "error"]
Direction = Literal["sent", "received"]
OTHER = "other"  # a check or verdict outside DECISIONS

# Every check a session decides and the verdicts it gives. The destination's
# verdict names the host and port chosen; it is counted as "chosen".
DECISIONS: dict[str, tuple[str, ...]] = {
    "list": ("none", "whitelisted", "blacklisted", "unreadable"),
    "max_conn": ("exceeded",),
    "destination": ("chosen", "none"),
    "blocklist": ("pass", "listed"),
    "tls": ("started", "failed"),
    "upstream": ("unreachable", "tls_failed", "tls_unavailable", "reconnect", "timeout", "failed",
                 "replay_refused"),
    "errors": ("too_many",),
    "size": ("over",),
    "data": ("bare_line_end", "refused"),
    "content": ("clean", "log", "tag", "reject", "tempfail", "skipped"),
    "delivery": ("accepted", "refused"),
    "milter": ("pass", "accept", "reject", "tempfail", "discard", "unavailable", "add_header", "change_header",
               "delete_header", "insert_header", "replace_body", "add_rcpt", "delete_rcpt", "change_from",
               "quarantine", "rcpt_refused"),
}

# Upper bounds (seconds) of the reply latency buckets: local destinations
# answer in milliseconds, a content scan after the data may take minutes.
LATENCY_BUCKETS = (0.001, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1.0, 2.5, 5.0, 10.0, 30.0, 60.0, 300.0)

ACCEPTED = "tolvane_connections_accepted_total"
REFUSED = "tolvane_connections_refused_total"
ENDED = "tolvane_sessions_ended_total"
DECIDED = "tolvane_decisions_total"
BYTES = "tolvane_destination_bytes_total"
LATENCY = "tolvane_destination_reply_seconds"
OPEN = "tolvane_sessions_open"
IN_FLIGHT = "tolvane_messages_in_flight"
PROCESSES = "tolvane_serving_processes"


@dataclass(frozen=True)
class Family:
    name: str
    kind: str
    help: str
    labels: tuple[str, ...] = ()
    shown: tuple[tuple[str, ...], ...] = ((),)  # label values answered (as 0) before anything counts
    buckets: tuple[float, ...] = ()             # a histogram's upper bounds


def _each(values: tuple[str, ...]) -> tuple[tuple[str, ...], ...]:
    return tuple((value,) for value in values)


FAMILIES = (
    Family(ACCEPTED, COUNTER, "Connections that became a session."),
    Family(REFUSED, COUNTER, "Connections closed before a session: busy (at the session cap), stopping, "
           "proxy_header (a PROXY header that did not read).", ("reason",), _each(get_args(Refusal))),
    Family(ENDED, COUNTER, "Sessions ended, by how: delivered (a destination accepted a message), refused "
           "(before the greeting), quit, closed (the connection ended without QUIT), timeout, stopped, error.",
           ("outcome",), _each(get_args(Outcome))),
    Family(DECIDED, COUNTER, "Decisions taken, by check and verdict.", ("check", "verdict"),
           tuple((check, verdict) for check, verdicts in DECISIONS.items() for verdict in verdicts)),
    Family(BYTES, COUNTER, "Bytes written to (sent: commands and messages) and read from (received: replies) "
           "destination connections.", ("direction",), _each(get_args(Direction))),
    Family(LATENCY, HISTOGRAM, "Seconds from a command (or the end of a message) sent to a destination "
           "to its reply.", buckets=LATENCY_BUCKETS),
    Family(OPEN, GAUGE, "Sessions now."),
    Family(IN_FLIGHT, GAUGE, "Sessions now reading, checking or delivering a message (after DATA)."),
    Family(PROCESSES, GAUGE, "Processes whose counts are in this answer: 1, or the workers that reported."),
)

# A sample key: (sample name, label values). A histogram's samples are its
# cumulative `_bucket`s (label le), `_sum` and `_count`.
Key = tuple[str, tuple[str, ...]]
Samples = dict[Key, float]


def _bound(value: float) -> str:
    """A bucket's `le` label."""
    return "+Inf" if value == math.inf else "%g" % value


def _sample_names() -> dict[str, tuple[Family, int]]:
    """Each sample name -> its family and its number of label values."""
    names = {}
    for family in FAMILIES:
        if family.kind == HISTOGRAM:
            names[family.name + "_bucket"] = (family, len(family.labels) + 1)
            names[family.name + "_sum"] = (family, len(family.labels))
            names[family.name + "_count"] = (family, len(family.labels))
        else:
            names[family.name] = (family, len(family.labels))
    return names


SAMPLE_NAMES = _sample_names()


def decision_labels(check: str, verdict: str) -> tuple[str, str]:
    """The labels of one decision, within DECISIONS."""
    verdicts = DECISIONS.get(check)
    if verdicts is None:
        return OTHER, OTHER
    if verdict in verdicts:
        return check, verdict
    return check, "chosen" if check == "destination" else OTHER


class Metrics:
    """What one process counted since it started; its gauges are asked
    for at each snapshot."""

    def __init__(self) -> None:
        self.samples: Samples = {}
        self._latency = [0] * (len(LATENCY_BUCKETS) + 1)  # per bucket, not cumulative; the last is +Inf
        self._latency_sum = 0.0

    def add(self, name: str, labels: tuple[str, ...] = (), amount: float = 1) -> None:
        key = (name, labels)
        self.samples[key] = self.samples.get(key, 0) + amount

    def accepted(self) -> None:
        self.add(ACCEPTED)

    def refused(self, reason: Refusal) -> None:
        self.add(REFUSED, (reason,))

    def session_ended(self, outcome: Outcome) -> None:
        self.add(ENDED, (outcome,))

    def decision(self, check: str, verdict: str) -> None:
        self.add(DECIDED, decision_labels(check, verdict))

    def destination_bytes(self, direction: Direction, amount: int) -> None:
        self.add(BYTES, (direction,), amount)

    def reply_latency(self, seconds: float) -> None:
        self._latency[bisect.bisect_left(LATENCY_BUCKETS, seconds)] += 1
        self._latency_sum += seconds

    def snapshot(self, sessions: int, in_flight: int) -> Samples:
        """Every sample now, with the gauges given."""
        samples = dict(self.samples)
        total = 0
        for bound, count in zip(LATENCY_BUCKETS + (math.inf,), self._latency):
            total += count
            samples[(LATENCY + "_bucket", (_bound(bound),))] = total
        samples[(LATENCY + "_sum", ())] = self._latency_sum
        samples[(LATENCY + "_count", ())] = total
        samples[(OPEN, ())] = sessions
        samples[(IN_FLIGHT, ())] = in_flight
        samples[(PROCESSES, ())] = 1
        return samples


# This process's counts.
process = Metrics()


# ----- several processes -----

def merge(*parts: Samples) -> Samples:
    """The sum of several processes' samples (gauges too: sessions now in
    all workers are the sum of each one's)."""
    total: Samples = {}
    for part in parts:
        for key, value in part.items():
            total[key] = total.get(key, 0) + value
    return total


def counters_only(samples: Samples) -> Samples:
    """The samples that only grow: what stays of a process that ended."""
    return {key: value for key, value in samples.items() if SAMPLE_NAMES[key[0]][0].kind != GAUGE}


def encode(samples: Samples) -> list[list[object]]:
    """Samples as JSON can carry them: [name, [label values], value] rows."""
    return [[name, list(labels), value] for (name, labels), value in samples.items()]


def decode(rows: object) -> Samples:
    """`encode`'s rows back; raises ValueError for anything else (an unknown
    name, labels of another number, a value that is not a count)."""
    if not isinstance(rows, list):
        raise ValueError("metrics samples are not a list")
    samples: Samples = {}
    for row in rows:
        if not (isinstance(row, list) and len(row) == 3):
            raise ValueError("metrics sample %.80r does not read" % (row,))
        name, labels, value = row
        known = isinstance(name, str) and name in SAMPLE_NAMES
        if not (known and isinstance(labels, list) and len(labels) == SAMPLE_NAMES[name][1]
                and all(isinstance(label, str) for label in labels)
                and isinstance(value, (int, float)) and not isinstance(value, bool)
                and math.isfinite(value) and value >= 0):
            raise ValueError("metrics sample %.80r does not read" % (row,))
        samples[(name, tuple(labels))] = value
    return samples


# ----- the text format -----

def _escape_label(value: str) -> str:
    return value.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")


def _number(value: float) -> str:
    if value == int(value):
        return "%d" % value
    return repr(float(value))


def _line(name: str, names: tuple[str, ...], values: tuple[str, ...], value: float) -> str:
    if not names:
        return "%s %s" % (name, _number(value))
    labels = ",".join('%s="%s"' % (label, _escape_label(text)) for label, text in zip(names, values))
    return "%s{%s} %s" % (name, labels, _number(value))


def render(samples: Samples) -> str:
    """The text format of `samples`: every family with its HELP and TYPE,
    each series that counted and those of `shown` at 0, sorted by labels."""
    by_name: dict[str, dict[tuple[str, ...], float]] = {}
    for (name, labels), value in samples.items():
        by_name.setdefault(name, {})[labels] = value
    lines = []
    for family in FAMILIES:
        name = family.name
        lines.append("# HELP %s %s" % (name, family.help))
        lines.append("# TYPE %s %s" % (name, family.kind))
        if family.kind == HISTOGRAM:
            buckets = by_name.get(name + "_bucket", {})
            for bound in family.buckets + (math.inf,):
                label = _bound(bound)
                lines.append(_line(name + "_bucket", ("le",), (label,), buckets.get((label,), 0)))
            for suffix in ("_sum", "_count"):
                lines.append(_line(name + suffix, (), (), by_name.get(name + suffix, {}).get((), 0)))
            continue
        series = dict.fromkeys(family.shown, 0.0)
        series.update(by_name.get(name, {}))
        for labels in sorted(series):
            lines.append(_line(name, family.labels, labels, series[labels]))
    return "\n".join(lines) + "\n"


# ----- HTTP -----

PATH = b"/metrics"
CONTENT_TYPE = "text/plain; version=0.0.4"
MAX_REQUEST = 8192          # bytes of a request's head; more is answered 431
SCRAPE_TIMEOUT_S = 5.0      # a scrape connection's whole life
MAX_SCRAPES = 8             # scrape connections at once; more are closed unanswered
READ_BYTES = 65536

_HEAD_END = re.compile(rb"\r?\n\r?\n")
_REASONS = {200: "OK", 400: "Bad Request", 404: "Not Found", 405: "Method Not Allowed",
            431: "Request Header Fields Too Large"}


def _answer(status: int, body: bytes, content_type: str = "text/plain", head_only: bool = False,
            extra: str = "") -> bytes:
    head = ("HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n%s\r\n"
            % (status, _REASONS[status], content_type, len(body), extra))
    return head.encode("ascii") + (b"" if head_only else body)


def respond(request: bytes, render_text: Callable[[], str]) -> Optional[bytes]:
    """The whole answer to `request` (what was read of it so far); None
    while its head is not whole yet and within MAX_REQUEST. Only GET (and
    HEAD) of /metrics is served; a query string is ignored."""
    end = _HEAD_END.search(request)
    if (end.start() if end else len(request)) > MAX_REQUEST:
        return _answer(431, b"request too large\n")
    if end is None:
        return None
    words = request[:end.start()].split(b"\n", 1)[0].rstrip(b"\r").split(b" ")
    if len(words) != 3 or not words[2].startswith(b"HTTP/1."):
        return _answer(400, b"not an HTTP/1 request\n")
    method, target = words[0], words[1]
    if target.split(b"?", 1)[0] != PATH:
        return _answer(404, b"only /metrics is served here\n")
    if method not in (b"GET", b"HEAD"):
        return _answer(405, b"only GET\n", extra="Allow: GET, HEAD\r\n")
    return _answer(200, render_text().encode("utf-8"), CONTENT_TYPE, head_only=method == b"HEAD")


def listen(address: tuple[str, int]) -> socket.socket:
    """The endpoint's listening socket (non-blocking); raises OSError."""
    host, port = address
    sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_STREAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        sock.bind((host, port))
        sock.listen(MAX_SCRAPES)
        sock.setblocking(False)
    except OSError:
        sock.close()
        raise
    return sock


def describe_address(address: tuple[str, int]) -> str:
    host, port = address
    return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)


async def serve(sock: socket.socket, render_text: Callable[[], str]) -> asyncio.base_events.Server:
    """The endpoint on the running event loop, until the returned server is
    closed."""
    scrapes = 0

    async def scrape(reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        nonlocal scrapes
        if scrapes >= MAX_SCRAPES:
            writer.close()
            return
        scrapes += 1
        try:
            async with asyncio.timeout(SCRAPE_TIMEOUT_S):
                request = b""
                while (answer := respond(request, render_text)) is None:
                    more = await reader.read(READ_BYTES)
                    if not more:
                        return
                    request += more
                writer.write(answer)
                await writer.drain()
                # Closed once the scraper closes (or the time is up): closing
                # first, with some of a long request unread, would reset the
                # connection under the answer.
                writer.write_eof()
                while await reader.read(READ_BYTES):
                    pass
        except (TimeoutError, OSError):
            pass
        finally:
            scrapes -= 1
            writer.close()

    return await asyncio.start_server(scrape, sock=sock)


class _Scrape:
    """One connection of the SelectorEndpoint: its request so far, then
    what is left of its answer (b"": all sent, waiting for the close)."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.request = b""
        self.answer: Optional[bytes] = None
        self.deadline = time.monotonic() + SCRAPE_TIMEOUT_S


class SelectorEndpoint:
    """The endpoint on a selectors loop: the loop calls each registered
    key's data with the events, and `expire` each turn."""

    def __init__(self, selector: selectors.BaseSelector, sock: socket.socket,
                 render_text: Callable[[], str]) -> None:
        self._selector = selector
        self._sock = sock
        self._render = render_text
        self._scrapes: dict[socket.socket, _Scrape] = {}
        selector.register(sock, selectors.EVENT_READ, self._accept)

    def _accept(self, events: int) -> None:
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return  # none waiting (BlockingIOError), out of descriptors, reset before it was taken
            if len(self._scrapes) >= MAX_SCRAPES:
                conn.close()
                continue
            conn.setblocking(False)
            scrape = _Scrape(conn)
            self._scrapes[conn] = scrape
            self._selector.register(conn, selectors.EVENT_READ, functools.partial(self._event, scrape))

    def _event(self, scrape: _Scrape, events: int) -> None:
        try:
            if events & selectors.EVENT_WRITE:
                self._write(scrape)
                return
            data = scrape.sock.recv(READ_BYTES)
            if not data:
                self._close(scrape)
            elif scrape.answer is None:
                scrape.request += data
                scrape.answer = respond(scrape.request, self._render)
                if scrape.answer is not None:
                    self._write(scrape)
            # else: answered; what still comes is dropped until the close
        except (BlockingIOError, InterruptedError):
            pass
        except OSError:
            self._close(scrape)

    def _write(self, scrape: _Scrape) -> None:
        assert scrape.answer is not None
        scrape.answer = scrape.answer[scrape.sock.send(scrape.answer):]
        if scrape.answer:
            events = selectors.EVENT_WRITE
        else:
            # As in `serve`: closed once the scraper closes.
            scrape.sock.shutdown(socket.SHUT_WR)
            events = selectors.EVENT_READ
        self._selector.modify(scrape.sock, events, self._selector.get_key(scrape.sock).data)

    def _close(self, scrape: _Scrape) -> None:
        self._scrapes.pop(scrape.sock, None)
        try:
            self._selector.unregister(scrape.sock)
        except (KeyError, ValueError):
            pass
        scrape.sock.close()

    def expire(self) -> Optional[float]:
        """Closes the connections past their time; the seconds to the next
        deadline (None: no connection)."""
        now = time.monotonic()
        for scrape in [s for s in self._scrapes.values() if s.deadline <= now]:
            self._close(scrape)
        if not self._scrapes:
            return None
        return max(0.0, min(s.deadline for s in self._scrapes.values()) - now)

    def abandon(self) -> None:
        """Closes every socket of the endpoint without touching the
        selector: in a forked child the selector is the parent's (an epoll
        instance is shared across fork), and unregistering there would
        unregister in the parent."""
        for scrape in self._scrapes.values():
            scrape.sock.close()
        self._scrapes.clear()
        self._sock.close()
