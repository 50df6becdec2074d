"""The step timer of a connection (one timer per connection for the time
limit of its reads and writes): a step that runs out raises its own
time-out, one that ends in time is never cancelled later, and a cancel of
someone else's (a stop, the session's own time limit) always goes on, also
when it comes at the moment the step runs out.
"""

import asyncio
import os
import sys
import unittest

from harness import SOURCE_DIR

sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))

from tolvane_proxy.steps import StepTimer  # noqa: E402


class StepOut(Exception):
    """The step's own time-out in these tests."""


async def step(timer, work, seconds=None):
    timer.begin(seconds)
    try:
        return await work
    except asyncio.CancelledError:
        if timer.timed_out():
            raise StepOut() from None
        raise
    finally:
        timer.end()


class StepTimerTest(unittest.TestCase):
    def run_loop(self, main):
        return asyncio.run(main())

    def test_steps_in_time_and_out_of_time(self):
        async def main():
            timer = StepTimer(0.2)
            outcomes = []
            # Steps that each end in time, though together they take longer
            # than the limit: none is cut.
            for _ in range(5):
                outcomes.append(await step(timer, asyncio.sleep(0.08, "in time")))
            # A step that runs out.
            try:
                await step(timer, asyncio.sleep(5))
            except StepOut:
                outcomes.append("out")
            # A shorter limit for one step, after a longer one was armed.
            timer.begin(10)
            timer.end()
            try:
                await step(timer, asyncio.sleep(5), 0.1)
            except StepOut:
                outcomes.append("short")
            # Between steps the timer cancels nothing.
            await asyncio.sleep(0.3)
            outcomes.append(await step(timer, asyncio.sleep(0, "after a pause")))
            timer.close()
            return outcomes

        self.assertEqual(self.run_loop(main), ["in time"] * 5 + ["out", "short", "after a pause"])

    def test_a_cancel_of_someone_else_goes_on(self):
        async def main():
            timer = StepTimer(0.2)
            outcomes = []
            # A stop while a step waits.
            task = asyncio.ensure_future(step(timer, asyncio.sleep(5)))
            await asyncio.sleep(0.05)
            task.cancel()
            try:
                await task
            except asyncio.CancelledError:
                outcomes.append("cancelled")
            # A stop at the moment the step runs out (both before the task
            # runs again): the stop wins.
            task = asyncio.ensure_future(step(timer, asyncio.sleep(5)))
            await asyncio.sleep(0.05)
            task.cancel()
            timer._due = asyncio.get_running_loop().time() - 1
            timer._look()
            try:
                await task
            except asyncio.CancelledError:
                outcomes.append("cancelled at the time-out")
            except StepOut:
                outcomes.append("timed out")
            # An outer time limit around a step with a longer one.
            try:
                async with asyncio.timeout(0.1):
                    await step(timer, asyncio.sleep(5), 2)
            except TimeoutError:
                outcomes.append("outer limit")
            timer.close()
            return outcomes

        self.assertEqual(self.run_loop(main), ["cancelled", "cancelled at the time-out", "outer limit"])


if __name__ == "__main__":
    unittest.main()
