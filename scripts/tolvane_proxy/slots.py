"""Sessions at once per client address, and waiting for one to end.

A client over `max_conn` is held before the greeting until one of its
sessions ends (up to `conn_wait`), instead of being refused at once: mail
senders open several connections to a destination and wait minutes for a
greeting, but take a 421 as a reason to suspend delivery.
"""

from __future__ import annotations

import asyncio


class ClientSlots:
    """The sessions each client address holds; used from one event loop."""

    def __init__(self) -> None:
        self._held: dict[str, int] = {}
        # client -> (set at its next release, sessions waiting for it)
        self._waits: dict[str, tuple[asyncio.Event, list[int]]] = {}

    def held(self, client: str) -> int:
        return self._held.get(client, 0)

    def take(self, client: str) -> None:
        self._held[client] = self._held.get(client, 0) + 1

    def release(self, client: str) -> None:
        left = self._held[client] - 1
        if left:
            self._held[client] = left
        else:
            del self._held[client]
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
