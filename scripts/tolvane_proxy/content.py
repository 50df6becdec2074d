"""The stored content patterns and their dependencies, checked against a message.

`ContentRules.load` reads patterns.db once into an immutable graph (blocking:
the caller runs it in a worker thread); one object serves every session until
the next reload. `check` searches a message's lines with the launcher's
pattern search, which holds the interpreter lock and cannot run in a thread,
so `check` is cooperative: it yields to the event loop between searches,
decides each pattern at most once per message, and gives up at its time
limit. Dependencies are walked with an explicit stack, cycles are found when
the store is read, so no store makes it recurse without end.
"""

from __future__ import annotations

import asyncio
import codecs
import email.feedparser
import email.message
import email.policy
import os
import sqlite3
import time
from dataclasses import dataclass
from typing import Callable, Iterator, Optional

from . import log
from .store import open_read_only

# What an acting pattern that matches asks for (the `op` column).
OP_LOG = 0     # the match is only logged
OP_POLICY = 1  # the `policy` setting decides the message's fate
OP_TAG = 2     # the message is delivered with a tag header

# Which list of a pattern a `pdep` row adds to (the `cond` column).
COND_AND = 0  # and_match: every named pattern must match
COND_OR = 1   # or_match: one of the named patterns must match
COND_NOT = 2  # not_match: no named pattern may match

YIELD_INTERVAL_S = 0.005       # searching between two yields to the event loop
FEED_CHUNK_BYTES = 2048        # message bytes handed to the MIME parser per step
DECODE_FLOOR_BYTES = 1 << 20   # decoded text allowed however short the message
DECODE_FACTOR = 4              # decoded text allowed per message byte beyond that
LOGGED_SKIPPED_ROWS = 10       # unreadable rows named one by one per load

_TEXT = -1     # plan step: the pattern's own text (beside the COND_* steps)
_MISSING = -1  # dependency on a name no stored pattern has: never matches
_PATTERN_SEARCH = 3  # search type of the pattern language
_GLOB_SEARCH = 0     # search type of the shell glob, case folded


@dataclass(frozen=True)
class Hit:
    id: str   # pattern id
    op: int   # OP_LOG, OP_POLICY or OP_TAG


@dataclass(frozen=True)
class _Pattern:
    id: str
    ip_patt: Optional[bytes]  # client address glob; None: every client
    patt: bytes               # pattern-language text
    op: int                   # OP_*
    enabled: bool             # acts itself; a named pattern counts either way
    # The checks in the order they are made: (_TEXT, -1) first, then
    # (COND_AND, index)..., (COND_NOT, index)..., (COND_OR, index)... with
    # the index of the named pattern in ContentRules._patterns or _MISSING.
    plan: tuple[tuple[int, int], ...]
    has_or: bool              # at least one or_match row


# A row as the store gives it: untyped values.
Row = tuple[object, ...]


class _Unreadable(ValueError):
    """A stored value that does not read; the text says which and why."""


class _OutOfTime(Exception):
    """The check's time limit has passed."""


# Reading stored values. The columns are untyped: text arrives as bytes (the
# connection's text factory), so text that is not UTF-8 reads too.

def _text_value(value: object, column: str) -> Optional[bytes]:
    """Text, blob or integer as bytes; NULL as None."""
    if value is None or isinstance(value, bytes):
        return value
    if isinstance(value, int):
        return str(value).encode()
    raise _Unreadable("%s is %.40r" % (column, value))


def _integer_value(value: object, column: str) -> Optional[int]:
    """An integer, or text holding one; NULL as None."""
    if value is None or isinstance(value, int):
        return value
    if isinstance(value, float) and value.is_integer():
        return int(value)
    if isinstance(value, bytes):
        try:
            return int(value.strip())
        except ValueError:
            pass
    raise _Unreadable("%s is %.40r" % (column, value))


def _name_value(value: object, column: str) -> str:
    """A pattern id: text that must be there. Bytes that are not UTF-8 stay
    distinct names through surrogate escapes."""
    text = _text_value(value, column)
    if text is None:
        raise _Unreadable("%s is NULL" % column)
    return text.decode("utf-8", "surrogateescape")


def _read_pattern_row(row: Row) -> tuple[str, Optional[bytes], bytes, int, bool]:
    """(id, ip_patt, patt, op, enabled) of one `patterns` row."""
    _, id_value, ip_value, patt_value, op_value, enable_value = row
    name = _name_value(id_value, "id")
    ip_patt = _text_value(ip_value, "ip_patt") or None
    patt = _text_value(patt_value, "patt")
    if patt is None:
        raise _Unreadable("patt is NULL")
    op = _integer_value(op_value, "op")
    if op not in (OP_LOG, OP_POLICY, OP_TAG):
        raise _Unreadable("op is %.40r" % (op_value,))
    return name, ip_patt, patt, op, _integer_value(enable_value, "enable") == 1


def _read_dependency_row(row: Row) -> tuple[str, int, str]:
    """(id, cond, cond_id) of one `pdep` row."""
    _, id_value, cond_value, cond_id_value = row
    cond = _integer_value(cond_value, "cond")
    if cond not in (COND_AND, COND_OR, COND_NOT):
        raise _Unreadable("cond is %.40r" % (cond_value,))
    return _name_value(id_value, "id"), cond, _name_value(cond_id_value, "cond_id")


class _SkippedRows:
    """Logs the rows a load skips: the first few by row id, then the count."""

    def __init__(self) -> None:
        self.count = 0

    def note(self, table: str, rowid: object, reason: str) -> None:
        self.count += 1
        if self.count <= LOGGED_SKIPPED_ROWS:
            log.warning("pattern_row_skipped", table=table, row=rowid, reason=reason)

    def summary(self) -> None:
        if self.count > LOGGED_SKIPPED_ROWS:
            log.warning("pattern_rows_skipped", count=self.count)


def _read_store(path: str) -> tuple[list[Row], list[Row]]:
    """The rows of `patterns` and `pdep`, each in table order, read in one
    transaction. Raises OSError or sqlite3.Error naming the file."""
    # Opening the file first gives the plain reason (no such file, permission
    # denied, a directory) that SQLite would only call "unable to open".
    with open(path, "rb"):
        pass
    try:
        connection = open_read_only(path)
    except sqlite3.Error as error:
        raise type(error)("cannot read %s: %s" % (path, error)) from error
    try:
        connection.text_factory = bytes
        connection.execute("begin")
        patterns = connection.execute(
            "select rowid, id, ip_patt, patt, op, enable from patterns order by rowid").fetchall()
        dependencies = connection.execute(
            "select rowid, id, cond, cond_id from pdep order by rowid").fetchall()
    except sqlite3.Error as error:
        raise type(error)("cannot read %s: %s" % (path, error)) from error
    finally:
        connection.close()
    return patterns, dependencies


def _cycle_members(edges: list[list[int]]) -> set[int]:
    """The nodes that lie on a cycle of the graph `edges` (node -> nodes it
    names): the members of every strongly connected component with more than
    one node or with an edge to itself. Tarjan's algorithm on an explicit
    stack, so chains of any length are walked without recursion."""
    order = [-1] * len(edges)  # visiting order; -1: not yet visited
    low = [0] * len(edges)
    on_stack = [False] * len(edges)
    component_stack: list[int] = []
    members: set[int] = set()
    counter = 0
    for start in range(len(edges)):
        if order[start] != -1:
            continue
        order[start] = low[start] = counter
        counter += 1
        component_stack.append(start)
        on_stack[start] = True
        work = [(start, iter(edges[start]))]
        while work:
            node, children = work[-1]
            for child in children:
                if order[child] == -1:
                    order[child] = low[child] = counter
                    counter += 1
                    component_stack.append(child)
                    on_stack[child] = True
                    work.append((child, iter(edges[child])))
                    break
                if on_stack[child]:
                    low[node] = min(low[node], order[child])
            else:
                work.pop()
                if work:
                    parent = work[-1][0]
                    low[parent] = min(low[parent], low[node])
                if low[node] == order[node]:
                    component = []
                    while True:
                        member = component_stack.pop()
                        on_stack[member] = False
                        component.append(member)
                        if member == node:
                            break
                    if len(component) > 1 or node in edges[node]:
                        members.update(component)
    return members


# The message as lines to search.

def _text_lines(text: bytes) -> list[bytes]:
    """The lines of `text` without their line ends (CRLF, or LF alone). A
    last line without its line end, as in a message cut short by the buffer,
    is kept as far as it goes."""
    lines = text.replace(b"\r\n", b"\n").split(b"\n")
    lines[-1] = lines[-1].removesuffix(b"\r")
    return lines


# The longest subject searched at once: the longest line SMTP allows. One
# search cannot be interrupted and its step budget grows with the subject, so
# a longer line is searched in pieces of this size: the event loop is never
# held longer than one short search, whatever a sender writes.
MAX_SUBJECT_BYTES = 998


def _pieces(line: bytes) -> list[bytes]:
    if len(line) <= MAX_SUBJECT_BYTES:
        return [line]
    return [line[start:start + MAX_SUBJECT_BYTES] for start in range(0, len(line), MAX_SUBJECT_BYTES)]


def _message_lines(message: bytes) -> list[bytes]:
    """The lines of the DATA as received, with the transparency dot of a line
    that starts with "." removed."""
    lines = _text_lines(message)
    if message.startswith(b".") or b"\n." in message:
        lines = [line[1:] if line.startswith(b".") else line for line in lines]
    return lines


def _decoded_text(part: email.message.Message) -> bytes:
    """A text part's content, transfer encoding and charset undone, as UTF-8.
    A charset that does not decode is read as UTF-8: a name Python does not
    know or cannot read, a codec that is no text encoding or refuses
    "replace", and punycode, whose decoder takes time quadratic in its input
    (6 s for 96 KB)."""
    payload = part.get_payload(decode=True)
    if not isinstance(payload, bytes):
        return b""
    charset = part.get_content_charset() or "us-ascii"
    try:
        if codecs.lookup(charset).name == "punycode":
            raise LookupError(charset)
        text = payload.decode(charset, "replace")
    except (LookupError, ValueError, TypeError):
        text = payload.decode("utf-8", "replace")
    return text.encode("utf-8", "replace")


def _mime_text_parts(message: bytes, limit_bytes: int) -> Iterator[Optional[bytes]]:
    """Yields None after each step of work and, among them, the decoded text of
    each text/* part, together at most `limit_bytes`. The sender controls every
    byte: a message the parser or a decoder fails on (nesting too deep for the
    parser, a malformed header or encoding) ends the decoding, or skips the
    part, instead of the check."""
    parser = email.feedparser.BytesFeedParser(policy=email.policy.compat32)
    try:
        for start in range(0, len(message), FEED_CHUNK_BYTES):
            parser.feed(message[start:start + FEED_CHUNK_BYTES])
            yield None
        root = parser.close()
    except Exception:  # untrusted input reaching the parser; see above
        return
    remaining = limit_bytes
    parts: list[email.message.Message] = [root]
    while parts and remaining > 0:
        part = parts.pop()
        yield None
        try:
            payload = part.get_payload()
            if isinstance(payload, list):
                parts.extend(reversed([p for p in payload if isinstance(p, email.message.Message)]))
                continue
            if part.get_content_maintype() != "text":
                continue
            text = _decoded_text(part)
        except Exception:  # untrusted input reaching the decoders; see above
            continue
        text = text[:remaining]
        remaining -= len(text)
        yield text


class _Scan:
    """The state of one check: the lines, the memos and the clock."""

    def __init__(self, search: Callable[[int, bytes, bytes], int], deadline: float,
                 results: dict[int, bool]) -> None:
        self.search = search
        self.deadline = deadline
        self.last_yield = time.monotonic()
        self.lines: list[bytes] = []
        self.results = results                # pattern index -> matches
        self.clients: dict[bytes, bool] = {}  # ip_patt -> the client matches

    async def pace(self) -> None:
        """Yields to the event loop when the last yield is YIELD_INTERVAL_S
        ago; raises _OutOfTime once the deadline has passed."""
        now = time.monotonic()
        if now - self.last_yield >= YIELD_INTERVAL_S:
            await asyncio.sleep(0)
            now = self.last_yield = time.monotonic()
        if now >= self.deadline:
            raise _OutOfTime()

    async def text_matches(self, patt: bytes) -> bool:
        """Whether some line matches `patt`. Called once per pattern and
        message: `results` remembers each pattern's verdict."""
        search = self.search
        clock = time.monotonic
        # pace() inlined up to its yield: this loop runs once per search, so
        # the two limits are taken as one moment.
        due = min(self.last_yield + YIELD_INTERVAL_S, self.deadline)
        for line in self.lines:
            if clock() >= due:
                await self.pace()
                due = min(self.last_yield + YIELD_INTERVAL_S, self.deadline)
            if search(_PATTERN_SEARCH, patt, line) == 0:
                return True
        return False

    async def client_matches(self, ip_patt: bytes, client: bytes) -> bool:
        known = self.clients.get(ip_patt)
        if known is None:
            await self.pace()
            known = self.clients[ip_patt] = self.search(_GLOB_SEARCH, ip_patt, client) == 0
        return known


class ContentRules:
    """The patterns of one store, read once; shared by every session."""

    def __init__(self, patterns: list[_Pattern], fixed_results: dict[int, bool]) -> None:
        self._patterns = patterns
        # Patterns whose result is known before any message: _MISSING and the
        # members of dependency cycles, none of which ever matches.
        self._fixed_results = fixed_results
        self._acting = [index for index, pattern in enumerate(patterns) if pattern.enabled]

    @classmethod
    def load(cls, db_path: str) -> "ContentRules":
        """Reads patterns.db in the store directory `db_path`. Blocks (run it
        in a worker thread). Raises OSError or sqlite3.Error whose text names
        the file when it cannot be read. Rows that do not read are skipped and
        logged, as are names that no pattern has and dependency cycles."""
        pattern_rows, dependency_rows = _read_store(os.path.join(db_path, "patterns.db"))
        skipped = _SkippedRows()
        rows: list[tuple[str, Optional[bytes], bytes, int, bool]] = []
        index_of: dict[str, int] = {}
        for row in pattern_rows:
            try:
                fields = _read_pattern_row(row)
            except _Unreadable as reason:
                skipped.note("patterns", row[0], str(reason))
                continue
            if fields[0] in index_of:
                skipped.note("patterns", row[0], "id %s is stored twice" % fields[0])
                continue
            index_of[fields[0]] = len(rows)
            rows.append(fields)

        named: list[list[list[int]]] = [[[], [], []] for _ in rows]  # index -> cond -> indexes
        missing_logged: set[tuple[str, str]] = set()
        for row in dependency_rows:
            try:
                name, cond, cond_name = _read_dependency_row(row)
            except _Unreadable as reason:
                skipped.note("pdep", row[0], str(reason))
                continue
            owner = index_of.get(name)
            if owner is None:
                # The rows of a pattern that is not stored (one whose text
                # another pattern already had): they name nothing that acts.
                continue
            target = index_of.get(cond_name, _MISSING)
            if target == _MISSING and (name, cond_name) not in missing_logged:
                missing_logged.add((name, cond_name))
                log.warning("pattern_missing", id=name, name=cond_name)
            named[owner][cond].append(target)
        skipped.summary()

        edges = [[target for lists in named[index] for target in lists if target != _MISSING]
                 for index in range(len(rows))]
        fixed_results = {_MISSING: False}
        for index in sorted(_cycle_members(edges)):
            log.warning("pattern_cycle", id=rows[index][0])
            fixed_results[index] = False

        patterns = []
        for (name, ip_patt, patt, op, enabled), lists in zip(rows, named):
            plan = ((_TEXT, -1),) + tuple((cond, target) for cond in (COND_AND, COND_NOT, COND_OR)
                                          for target in lists[cond])
            patterns.append(_Pattern(name, ip_patt, patt, op, enabled, plan, bool(lists[COND_OR])))
        return cls(patterns, fixed_results)

    async def check(self, client: str, message: bytes, deep_scan: bool,
                    time_limit: float) -> list[Hit]:
        """The enabled patterns whose ip_patt takes in `client` and which match
        `message` (the DATA as received, dot-stuffed, perhaps cut short), in
        table order. With `deep_scan` the decoded text parts of a MIME message
        are searched too. Once `time_limit` seconds have passed the patterns
        not yet decided count as not matching and one line is logged."""
        import _tolvanec  # exists only inside the launcher

        scan = _Scan(_tolvanec.search, time.monotonic() + time_limit, dict(self._fixed_results))
        client_text = client.encode("utf-8", "replace")
        hits: list[Hit] = []
        decided = 0
        try:
            acting = []
            for index in self._acting:
                ip_patt = self._patterns[index].ip_patt
                if ip_patt is None or await scan.client_matches(ip_patt, client_text):
                    acting.append(index)
            decided = len(self._acting) - len(acting)
            if acting:  # no message work when no pattern acts for this client
                scan.lines = await self._subjects(message, deep_scan, scan)
            for index in acting:
                if await self._matches(index, scan):
                    hits.append(Hit(self._patterns[index].id, self._patterns[index].op))
                decided += 1
        except _OutOfTime:
            log.warning("content_time_limit", client=client, searched=decided, of=len(self._acting))
        return hits

    @staticmethod
    async def _subjects(message: bytes, deep_scan: bool, scan: _Scan) -> list[bytes]:
        """The distinct non-empty lines to search, in message order. The
        search reads a subject up to its first NUL byte, so NUL bytes are
        dropped: a sender cannot hide the rest of a line behind one. Empty
        lines are left out: no pattern matches an empty subject."""
        lines = _message_lines(message)
        if deep_scan:
            limit_bytes = max(len(message) * DECODE_FACTOR, DECODE_FLOOR_BYTES)
            for text in _mime_text_parts(b"\r\n".join(lines), limit_bytes):
                await scan.pace()
                if text:
                    lines.extend(_text_lines(text))
        joined = b"\n".join(lines)  # whole-text tests run at C speed
        if b"\0" in joined:
            lines = joined.replace(b"\0", b"").split(b"\n")
        if max(map(len, lines), default=0) > MAX_SUBJECT_BYTES:
            lines = [piece for line in lines for piece in _pieces(line)]
        subjects = dict.fromkeys(lines)
        subjects.pop(b"", None)
        return list(subjects)

    async def _matches(self, root: int, scan: _Scan) -> bool:
        """Whether pattern `root` matches: its own text, every and_match, no
        not_match, and one or_match when it has any. Named patterns are
        decided the same way, without their ip_patt and enable flag, on an
        explicit stack; the graph without cycle members is acyclic, so no
        pattern is on the stack twice."""
        results = scan.results
        if root in results:
            return results[root]
        stack = [[root, 0]]  # [pattern index, next step of its plan]
        while stack:
            frame = stack[-1]
            pattern = self._patterns[frame[0]]
            verdict: Optional[bool] = None
            while frame[1] < len(pattern.plan):
                cond, target = pattern.plan[frame[1]]
                if cond == _TEXT:
                    value = await scan.text_matches(pattern.patt)
                elif target in results:
                    value = results[target]
                else:
                    stack.append([target, 0])
                    break
                frame[1] += 1
                if cond == COND_OR:
                    if value:
                        verdict = True  # the or_match steps come last
                        break
                elif value == (cond == COND_NOT):
                    verdict = False
                    break
            else:
                verdict = not pattern.has_or
            if verdict is not None:
                results[frame[0]] = verdict
                stack.pop()
        return results[root]
