"""The records writer against a store made by the import: what a batch
writes (many rows to a statement, every value as it was given), the
snapshots of sessions that end within one batch or after it, and a batch
that could not be written because another writer held the file, which is
written with the records that came meanwhile once the file is free."""

import os
import sqlite3
import time
import unittest

from proxy_harness import ProxyStore
from tolvane_proxy import records
from tolvane_proxy.records import Recorder


class RecorderTest(unittest.TestCase):
    def setUp(self):
        self.store = ProxyStore(self)
        self.recorder = Recorder(self.store.db)
        self.addCleanup(self.recorder.stop)

    def query(self, name, sql):
        with sqlite3.connect(os.path.join(self.store.db, name + ".db")) as db:
            return db.execute(sql).fetchall()

    def settle(self):
        """Waits past the next batch."""
        time.sleep(records.FLUSH_INTERVAL_S * 3)

    def test_a_batch_of_many_rows_keeps_every_value(self):
        # Several statements' worth of rows, with values that SQL text or a
        # text encoding would change: quotes, a NUL, non-ASCII, an integer.
        odd = ["it's", 'a "q"', "nul\0inside", "é€😀", "x" * 300, "--", "?"]
        self.recorder.start()
        expected = []
        for index in range(records._ROWS_PER_STATEMENT * 2 + 7):
            value = odd[index % len(odd)]
            self.recorder.decision("s%04d" % index, "192.0.2.%d" % (index % 250), "check", value)
            expected.append(("s%04d" % index, "192.0.2.%d" % (index % 250), "check", value))
        self.recorder.session("live", {"client": "192.0.2.1", "helo": odd[0], "mail": odd[2]})
        self.settle()
        rows = self.query("statistic", "select sid, client, key, value, typeof(stamp) from stat order by sid")
        self.assertEqual([row[:4] for row in rows], expected)
        self.assertEqual({row[4] for row in rows}, {"integer"})
        counts = dict(self.query("statistic", "select key, sum(value) from slot_stat group by key"))
        self.assertEqual(counts, {"check=" + value: sum(1 for row in expected if row[3] == value)
                                  for value in odd})
        self.assertEqual(sorted(self.query("sessions", "select sid, key, val from session")),
                         [("live", "client", "192.0.2.1"), ("live", "helo", odd[0]), ("live", "mail", odd[2])])

    def test_snapshots_of_short_and_long_sessions(self):
        self.recorder.start()
        # Ends within the batch: never written. Lasts past it: written, then
        # replaced by its next snapshot, then deleted at its end.
        self.recorder.session("short", {"state": "greeted"})
        self.recorder.session("short", None)
        self.recorder.session("long", {"state": "greeted", "helo": "a"})
        self.settle()
        self.assertEqual(sorted(self.query("sessions", "select sid, key, val from session")),
                         [("long", "helo", "a"), ("long", "state", "greeted")])
        self.recorder.session("long", {"state": "rcpt"})
        self.settle()
        self.assertEqual(self.query("sessions", "select sid, key, val from session"), [("long", "state", "rcpt")])
        self.recorder.session("long", None)
        self.settle()
        self.assertEqual(self.query("sessions", "select count(*) from session"), [(0,)])

    def test_a_batch_held_back_by_a_lock_is_written_later_in_order(self):
        self.recorder.start()
        self.recorder.session("s1", {"state": "greeted"})
        self.settle()
        # Another writer holds both files past a few batches (and past the
        # writer's busy wait) while the session goes on and ends.
        holders = [sqlite3.connect(os.path.join(self.store.db, name + ".db"), isolation_level=None)
                   for name in ("sessions", "statistic")]
        for holder in holders:
            holder.execute("begin immediate")
        self.recorder.session("s1", {"state": "rcpt"})
        self.recorder.decision("s1", "192.0.2.1", "list", "none")
        self.recorder.session("s2", {"state": "greeted"})
        time.sleep(records.BUSY_TIMEOUT_S + records.FLUSH_INTERVAL_S * 2)
        self.recorder.session("s1", None)
        self.recorder.decision("s1", "192.0.2.1", "delivery", "accepted")
        self.recorder.count("sessions")
        time.sleep(records.FLUSH_INTERVAL_S)
        for holder in holders:
            holder.rollback()
            holder.close()
        time.sleep(records.BUSY_TIMEOUT_S + records.FLUSH_INTERVAL_S * 3)
        self.assertEqual(self.query("sessions", "select sid, key, val from session"), [("s2", "state", "greeted")])
        self.assertEqual(self.query("statistic", "select sid, key, value from stat order by rowid"),
                         [("s1", "list", "none"), ("s1", "delivery", "accepted")])
        self.assertEqual(dict(self.query("statistic", "select key, value from slot_stat")),
                         {"list=none": 1, "delivery=accepted": 1, "sessions": 1})

    def test_statements_come_in_a_few_shapes(self):
        # The connection keeps every statement it compiled: a shape per
        # batch size would keep up to 128 large ones.
        shapes = set()
        for count in range(300):
            sizes = [len(chunk) for chunk in records._chunks(list(range(count)), records._ROWS_PER_STATEMENT)]
            self.assertEqual(sum(sizes), count)
            shapes.update(sizes)
        self.assertEqual(shapes, {1 << bit for bit in range(records._ROWS_PER_STATEMENT.bit_length())})

    def test_stop_writes_what_was_handed_over(self):
        self.recorder.start()
        self.recorder.decision("s1", "192.0.2.1", "list", "none")
        self.recorder.session("s1", {"state": "greeted"})
        self.recorder.stop()
        self.assertEqual(self.query("statistic", "select sid, key, value from stat"), [("s1", "list", "none")])
        self.assertEqual(self.query("sessions", "select sid, key, val from session"), [("s1", "state", "greeted")])


if __name__ == "__main__":
    unittest.main()
