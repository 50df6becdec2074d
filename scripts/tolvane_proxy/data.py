"""The message of a DATA command: where it ends, what it may hold, where it is kept.

The message ends only at CRLF "." CRLF, also when the "." line comes straight
after the 354 (an empty message). A CR not followed by LF or an LF not
preceded by CR anywhere in the message is refused: those are the bytes with
which a sender tries to end a message differently for the proxy and for the
server behind it, and nothing of such a message may go on. The checks count
bytes in whole chunks (C speed); only a CR at the very end of a chunk is
carried over to the next one.
"""

from __future__ import annotations

import os
import tempfile
from typing import IO, Iterator, Optional, Union

TERMINATOR = b"\r\n.\r\n"


class BareLineEnd(ValueError):
    """The message holds a CR without LF or an LF without CR."""


def plain_line_ends(chunk: Union[bytes, bytearray]) -> bool:
    """True when every CR in `chunk` starts a CRLF and every LF ends one."""
    # Without the CRLFs no CR or LF may be left. A search for one byte runs
    # at memchr speed, where counting CR and LF one by one takes four times
    # as long for a chunk of text.
    rest = chunk.replace(b"\r\n", b"")
    return b"\r" not in rest and b"\n" not in rest


class DataScanner:
    """Finds the end of one message in the chunks read after the 354.

    feed() takes each chunk and returns (message bytes, rest): the message
    bytes that the chunk completes (without the final "." line) and, once the
    end is found, the bytes that followed it (the next pipelined commands);
    rest is None while the message goes on. Raises BareLineEnd.
    """

    def __init__(self) -> None:
        # The last bytes already accepted, for a terminator split across
        # chunks; the message starts as if right after a CRLF.
        self._tail = b"\r\n"
        self._held = b""  # accepted bytes not yet given out (at most 4)
        self.size = 0     # message bytes given out so far

    def feed(self, chunk: bytes) -> tuple[bytes, Optional[bytes]]:
        data = self._held + chunk if self._held else chunk
        tail = self._tail
        # The terminator is looked for in `tail` + `data` without joining
        # them (a copy of the whole chunk): one that begins in the tail ends
        # within the first four bytes of data.
        end = (tail + data[:4]).find(TERMINATOR)
        if end < 0:
            found = data.find(TERMINATOR)
            if found >= 0:
                end = found + len(tail)
        if end >= 0:
            # The message ends with the CRLF of the terminator (absent for an
            # empty message, whose CRLF belongs to the DATA line).
            cut = end + 2 - len(tail)
            message = data[:max(cut, 0)]
            rest = data[end + len(TERMINATOR) - len(tail):]
            self._check(message)
            self.size += len(message)
            self._held = b""
            return message, rest
        # Hold back what could begin a terminator or a CRLF: up to four bytes.
        last = (tail + data[-4:])[-4:]
        keep = 0
        for n in (4, 3, 2, 1):
            if n <= len(last) and TERMINATOR.startswith(last[-n:]):
                keep = n
                break
        keep = min(keep, len(data))
        if keep:
            ready, self._held = data[:len(data) - keep], data[len(data) - keep:]
        else:
            ready, self._held = data, b""
        self._check(ready)
        if ready:
            self._tail = (tail + ready[-4:])[-4:]
            self.size += len(ready)
        return ready, None

    @staticmethod
    def _check(part: bytes) -> None:
        if not plain_line_ends(part):
            raise BareLineEnd()


# A message is kept in memory up to this many bytes (or `max_buffer`, when
# that is more); a larger one goes on to an unnamed file, so a session's
# memory stays bounded. Most messages fit: no file, no writes and reads of
# it for them.
SPOOL_MEMORY_BYTES = 131072


class Spool:
    """A message's bytes: in memory up to the larger of `memory_limit` and
    SPOOL_MEMORY_BYTES, and once it grows past that, all but the first
    `memory_limit` bytes in an unnamed temporary file under `directory`
    (gone when closed). `head` is always the first `memory_limit` bytes."""

    def __init__(self, memory_limit: int, directory: str) -> None:
        self._limit = memory_limit
        self._hold = max(memory_limit, SPOOL_MEMORY_BYTES)
        self._directory = directory
        self._memory = bytearray()
        self._file: Optional[IO[bytes]] = None
        self.size = 0

    def write(self, data: bytes) -> None:
        if not data:
            return
        self.size += len(data)
        if self._file is None:
            if len(self._memory) + len(data) <= self._hold:
                self._memory += data
                return
            # Past the bound: the file takes everything after the head,
            # what was held beyond it and all that follows.
            os.makedirs(self._directory, mode=0o700, exist_ok=True)
            self._file = tempfile.TemporaryFile(dir=self._directory)  # unnamed: gone with the process
            room = self._limit - len(self._memory)
            if room > 0:
                self._memory += data[:room]
                data = data[room:]
            elif room < 0:
                self._file.write(memoryview(self._memory)[self._limit:])
                del self._memory[self._limit:]
        self._file.write(data)

    @property
    def head(self) -> bytes:
        """The first `memory_limit` bytes: the start of the message, what is scanned."""
        if len(self._memory) <= self._limit:
            return bytes(self._memory)
        return bytes(memoryview(self._memory)[:self._limit])

    def chunks(self, size: int = 65536) -> Iterator[bytes]:
        """The whole message from its start, in pieces of at most `size`."""
        with memoryview(self._memory) as memory:
            for start in range(0, len(memory), size):
                yield bytes(memory[start:start + size])
        if self._file is not None:
            self._file.flush()
            self._file.seek(0)
            while True:
                piece = self._file.read(size)
                if not piece:
                    break
                yield piece

    def close(self) -> None:
        if self._file is not None:
            self._file.close()
            self._file = None
        self._memory = bytearray()
