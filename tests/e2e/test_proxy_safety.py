"""Bad input and abrupt ends never crash the proxy or leave half a message
at the destination."""

import random
import socket
import struct
import time
import unittest

from proxy_harness import ProxyStore, Sink, dyn_dst

CLIENT = "127.0.0.2"
TRANSCRIPT = (b"EHLO c.test\r\nMAIL FROM:<a@c.test>\r\nRCPT TO:<b@d.test>\r\nDATA\r\n"
              b"Subject: s\r\n\r\nbody\r\n.\r\nQUIT\r\n")
MESSAGE_END = TRANSCRIPT.index(b"\r\n.\r\n") + 5


def cut_off(client, reset):
    """Closes the client at once; with `reset`, with a TCP reset."""
    if reset:
        client.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    client.close()


class SafetyTest(unittest.TestCase):
    def setUp(self):
        self.sink = Sink(self)
        self.store = ProxyStore(self, {"buffer_size": 512, "timeout": 5}, dyn_dst(self.sink.port))
        self.store.start()
        self.pid = self.store.pid()

    def assertServing(self):
        with self.store.client(CLIENT) as client:
            self.assertEqual(client.code(), 220)
            client.send(b"EHLO c.test\r\nQUIT\r\n")
            client.reply()
            self.assertEqual(client.code(), 221)
        self.assertEqual(self.store.pid(), self.pid)

    def test_disconnect_at_every_byte(self):
        # A client that half-closes after each prefix of a dialogue still
        # reads its replies: exactly the prefixes that hold the whole message
        # deliver it. One that closes or resets may lose its replies, so the
        # proxy may stop anywhere, but never with half a message sent on.
        half_closed = 0
        for ending in ("half-close", "close", "reset"):
            for cut in range(len(TRANSCRIPT) + 1):
                client = self.store.client(CLIENT)
                self.assertEqual(client.code(), 220)
                client.send(TRANSCRIPT[:cut])
                if ending == "half-close":
                    client.sock.shutdown(socket.SHUT_WR)
                    while client.reply():
                        pass
                    client.close()
                    half_closed += cut >= MESSAGE_END
                    self.assertEqual(len(self.sink.messages), half_closed, cut)
                else:
                    cut_off(client, reset=ending == "reset")
        self.assertServing()
        time.sleep(0.5)
        self.assertEqual({m[2] for m in self.sink.messages}, {b"Subject: s\r\n\r\nbody\r\n"})
        deadline = time.monotonic() + 5
        while self.store.query("sessions", "select count(*) from session") != [(0,)] and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(self.store.query("sessions", "select count(*) from session"), [(0,)])

    def test_garbage(self):
        rng = random.Random(17)
        words = [b"EHLO x\r\n", b"MAIL FROM:<a@b>\r\n", b"RCPT TO:<c@d>\r\n", b"DATA\r\n", b".\r\n",
                 b"\r\n", b"\n", b"\r", b"\0", b"\xff\xfe", b"BDAT 5\r\n", b"RSET\r\n", b"X" * 700]
        for round_ in range(150):
            client = self.store.client(CLIENT)
            self.assertEqual(client.code(), 220)
            if round_ % 3 == 0:
                data = bytes(rng.randrange(256) for _ in range(rng.randrange(1, 3000)))
            else:
                data = b"".join(rng.choice(words) for _ in range(rng.randrange(1, 40)))
            try:
                client.send(data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # the proxy may have hung up already (too many errors)
            cut_off(client, reset=round_ % 2 == 0)
        self.assertServing()
        time.sleep(0.5)
        for _, _, content in self.sink.messages:  # whatever got through ended properly
            self.assertNotIn(b"\r\n.\r\n", b"\r\n" + content)


if __name__ == "__main__":
    unittest.main()
