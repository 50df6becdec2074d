"""The time limit of a connection's steps (a read, a write, a reply), kept
with one timer per connection instead of a timeout scope per step.

A scope per step (asyncio.timeout) schedules a timer and cancels it again
for every read and write: a fifth of the proxy's CPU went there. Here a
step only notes when it began; the connection's one timer, when it fires,
looks whether a step is running and has been for too long. If so it cancels
the task in that step, and the step turns the cancellation into its own
time-out; if not, it sleeps until the running step would be due, or until
the next step begins.
"""

from __future__ import annotations

import asyncio
from typing import Optional


class StepTimer:
    """The steps of one connection, taken one at a time by one task at a
    time (a session's, or its keep-alive's)."""

    def __init__(self, seconds: float) -> None:
        self.seconds = seconds
        self._loop = asyncio.get_running_loop()
        self._due: Optional[float] = None        # when the running step runs out; None: no step
        self._task: Optional[asyncio.Task[object]] = None
        self._timer: Optional[asyncio.TimerHandle] = None
        self._fired = False

    def begin(self, seconds: Optional[float] = None) -> None:
        """A step begins (in the current task), to end within `seconds`
        (the connection's own limit when None)."""
        loop = self._loop
        self._due = loop.time() + (self.seconds if seconds is None else seconds)
        self._task = asyncio.current_task(loop)  # the loop given: no look-up of the running one
        self._fired = False
        if self._timer is None:
            self._timer = self._loop.call_at(self._due, self._look)
        elif self._due < self._timer.when():  # a shorter step than the one the timer waits for
            self._timer.cancel()
            self._timer = self._loop.call_at(self._due, self._look)

    def end(self) -> None:
        self._due = None
        self._task = None

    def timed_out(self) -> bool:
        """In the step's handler of CancelledError: True when the cancel was
        this timer's, which is then taken back (the step raises its own
        time-out instead). False for any other cancel, which goes on."""
        if not self._fired:
            return False
        self._fired = False
        task = asyncio.current_task()
        # A cancel of someone else's may have come at the same moment: it wins.
        return task is None or task.uncancel() == 0

    def close(self) -> None:
        if self._timer is not None:
            self._timer.cancel()
            self._timer = None
        self.end()

    def _look(self) -> None:
        self._timer = None
        if self._due is None or self._task is None:
            return  # between steps: the next one arms the timer
        if self._loop.time() < self._due:
            self._timer = self._loop.call_at(self._due, self._look)
            return
        self._fired = True
        self._task.cancel()
