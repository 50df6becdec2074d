"""Sessions at once per client address, and waiting for one to end.

A client over `max_conn` is held before the greeting until one of its
sessions ends (up to `conn_wait`), instead of being refused at once: mail
senders open several connections to a destination and wait minutes for a
greeting, but take a 421 as a reason to suspend delivery.
"""

from __future__ import annotations

import asyncio
from typing import Protocol


class Slots(Protocol):
    """What a session asks of the count of its client's sessions."""

    async def take(self, client: str) -> int: ...
    def untake(self, client: str) -> None: ...
    def release(self, client: str) -> None: ...
    async def released(self, client: str, deadline: float) -> None: ...


class ClientSlots:
    """The sessions each client address holds; used from one event loop.
    With several worker processes hub.RemoteSlots stands in for it, with
    the same methods, and the count is the hub's."""

    def __init__(self) -> None:
        self._held: dict[str, int] = {}
        # client -> (set at its next release, sessions waiting for it)
        self._waits: dict[str, tuple[asyncio.Event, list[int]]] = {}

    def held(self, client: str) -> int:
        return self._held.get(client, 0)

    async def take(self, client: str) -> int:
        """Counts one more session of `client`; the sessions it held before."""
        held = self._held.get(client, 0)
        self._held[client] = held + 1
        return held

    def untake(self, client: str) -> None:
        """Undoes a take that turned out over the limit: wakes no one, or
        every waiter would take and undo in turn."""
        left = self._held[client] - 1
        if left:
            self._held[client] = left
        else:
            del self._held[client]

    def release(self, client: str) -> None:
        """A session of `client` ended: its waiters may try again."""
        self.untake(client)
        wait = self._waits.pop(client, None)
        if wait is not None:
            wait[0].set()

    async def released(self, client: str, deadline: float) -> None:
        """Returns at the next release of a session of `client`, or at
        `deadline` (the loop's clock), whichever comes first."""
        wait = self._waits.get(client)
        if wait is None:
            wait = self._waits[client] = (asyncio.Event(), [0])
        event, waiting = wait
        waiting[0] += 1
        try:
            async with asyncio.timeout_at(deadline):
                await event.wait()
        except TimeoutError:
            pass
        finally:
            waiting[0] -= 1
            # The last waiter of a wait nobody ended takes it away.
            if not waiting[0] and self._waits.get(client) is wait:
                del self._waits[client]
