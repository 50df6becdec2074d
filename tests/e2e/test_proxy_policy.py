"""Content decisions through the running proxy: each operation and policy,
the tag header, deep scan, white-listed clients, and a pattern that
backtracks without end holding up nobody else."""

import base64
import threading
import time
import unittest

from proxy_harness import ProxyStore, Sink, dyn_dst

CLIENT = "127.0.0.2"
PATTERNS = """
pattern spam { pattern = "ARB <lottery>" operation = 1 }
pattern tagme { pattern = "ARB <newsletter>" operation = 2 }
pattern logme { pattern = "ARB <meeting>" operation = 0 }
"""


def send(store, body, client=CLIENT):
    return store.send_message(body, client)


def filled(size, at, line):
    """A message of `size` bytes of lines of x with `line` starting at
    byte `at`."""
    head = b"Subject: big\r\n\r\n"
    before = at - len(head)
    after = size - at - len(line)
    return head + lines(before) + line + lines(after)


def lines(count):
    """`count` bytes of CRLF-ended lines of x (at least 2 bytes, or none)."""
    whole, rest = divmod(count, 80)
    out = (b"x" * 78 + b"\r\n") * whole
    if rest:
        out += b"x" * (rest - 2) + b"\r\n"
    return out


class PolicyTest(unittest.TestCase):
    def test_operations_and_policies(self):
        lottery = b"Subject: hi\r\n\r\nwin the lottery now\r\n"
        # policy -> (final reply for the op 1 match, what the sink keeps of it)
        outcomes = {
            0: (b"550 5.7.1 ", None),
            1: (b"451 4.7.1 ", None),
            2: (b"250 ", b"X-Tolvane-Pattern: spam\r\n" + lottery),
            3: (b"250 ", lottery),
        }
        for policy, (reply, kept) in outcomes.items():
            with self.subTest(policy=policy):
                sink = Sink(self)
                store = ProxyStore(self, {"policy": policy}, dyn_dst(sink.port) + PATTERNS)
                store.start()
                self.assertTrue(send(store, lottery).startswith(reply))
                newsletter = b"Subject: news\r\n\r\nour newsletter\r\n"
                meeting = b"Subject: m\r\n\r\nthe meeting is at ten\r\n"
                self.assertTrue(send(store, newsletter).startswith(b"250 "))
                self.assertTrue(send(store, meeting).startswith(b"250 "))
                # The white-listed client is not checked.
                self.assertTrue(send(store, lottery, client="127.0.0.1").startswith(b"250 "))
                expected = ([kept] if kept else []) + [b"X-Tolvane-Pattern: tagme\r\n" + newsletter, meeting, lottery]
                self.assertEqual([m[2] for m in sink.wait_for(len(expected))], expected)
                action = {0: "reject", 1: "tempfail", 2: "tag", 3: "log"}[policy]
                self.assertEqual([v for k, v in store.decisions(CLIENT) if k == "content"],
                                 [action, "tag", "log"])
                store.stop()

    def test_max_buffer_bounds_the_search(self):
        # The patterns see the first max_buffer bytes of a message and no
        # more, whether the message stays in memory or partly goes to a
        # file; either way the destination gets every byte unchanged.
        # (max_buffer, message size, where the tagged word starts, tagged)
        cases = [(4096, 60000, 4000, True), (4096, 60000, 4200, False),
                 (4096, 400000, 4000, True), (4096, 400000, 4200, False),
                 (300000, 400000, 299000, True), (300000, 400000, 300100, False),
                 (300000, 200000, 150000, True)]
        for max_buffer, size, at, tagged in cases:
            with self.subTest(max_buffer=max_buffer, size=size, at=at):
                sink = Sink(self)
                store = ProxyStore(self, {"max_buffer": max_buffer}, dyn_dst(sink.port) + PATTERNS)
                store.start()
                message = filled(size, at, b"our newsletter\r\n")
                self.assertEqual(len(message), size)
                self.assertTrue(send(store, message).startswith(b"250 "))
                kept = (b"X-Tolvane-Pattern: tagme\r\n" if tagged else b"") + message
                self.assertEqual([m[2] for m in sink.wait_for(1)], [kept])
                store.stop()

    def test_deep_scan(self):
        encoded = base64.encodebytes(b"You won the lottery, claim it today.\n")
        message = (b"Subject: mime\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n"
                   b"--b\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                   + encoded.replace(b"\n", b"\r\n") + b"--b--\r\n")
        for deep_scan, reply in ((0, b"250 "), (1, b"550 5.7.1 ")):
            with self.subTest(deep_scan=deep_scan):
                sink = Sink(self)
                store = ProxyStore(self, {"deep_scan": deep_scan}, dyn_dst(sink.port) + PATTERNS)
                store.start()
                self.assertTrue(send(store, message).startswith(reply))

    def test_exponential_pattern_holds_up_nobody(self):
        sink = Sink(self)
        store = ProxyStore(self, {"scan_time": 2},
                           dyn_dst(sink.port) + 'pattern slow { pattern = "$(ANY | \\"a\\") \\"b\\"" operation = 1 }\n')
        store.start()
        body = b"X: a\r\n\r\n" + b"".join(b"a" * 60 + b"%d\r\n" % i for i in range(3000))  # no "b" anywhere
        order = []

        def slow():
            order.append(("slow", send(store, body)[:3]))

        thread = threading.Thread(target=slow)
        thread.start()
        time.sleep(0.3)  # the slow message is being checked now
        with store.client("127.0.0.3") as other:
            self.assertEqual(other.code(), 220)
            for _ in range(5):
                other.send(b"NOOP\r\n")
                self.assertEqual(other.code(), 250)
            order.append(("other", b"250"))
        thread.join(60)
        # The other client was served while the check ran; the check ran out
        # of time and let the message pass.
        self.assertEqual(order, [("other", b"250"), ("slow", b"250")])
        self.assertEqual(len(sink.wait_for(1)), 1)


if __name__ == "__main__":
    unittest.main()
