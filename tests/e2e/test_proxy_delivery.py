"""Delivery as real senders and servers expect it: one copy of a message
whatever the destination's pace, the destination's own refusals never
ending a session, a destination kept (or found again) across a slow upload,
clients over max_conn held instead of refused, and the destination's
transaction kept in step with the client's."""

import threading
import time
import unittest

from proxy_harness import ProxyStore, ScriptedDestination, Sink, dyn_dst
from test_proxy_smtp import envelope, greet

CLIENT = "127.0.0.2"
EHLO_REPLY = b"250-dest\r\n250 8BITMIME\r\n"


def plain_destination(data_reply=b"250 2.0.0 queued\r\n", data_delay=0.0, on_data=None):
    """A respond function for ScriptedDestination: EHLO, 250 to the rest,
    DATA taken whole, answered `data_reply` after `data_delay` seconds.
    `on_data(connection number)` may return another reply to DATA itself."""
    messages = []

    def respond(verb, line, conn, stream, destination=None):
        if verb == b"EHLO":
            return EHLO_REPLY
        if verb == b"DATA":
            early = on_data() if on_data else None
            if early is not None:
                return early
            conn.sendall(b"354 go\r\n")
            body = b""
            for data_line in stream:
                if data_line == b".\r\n":
                    break
                body += data_line
            messages.append(body)
            time.sleep(data_delay)
            return data_reply
        if verb == b"QUIT":
            conn.sendall(b"221 bye\r\n")
            return None
        return b"250 ok\r\n"

    return respond, messages


class EndOfDataTest(unittest.TestCase):
    def test_slow_answer_to_the_dot_is_waited_for(self):
        # The destination takes longer than `timeout` to answer the dot: the
        # client gets its answer, and there is one copy, not one per retry.
        respond, messages = plain_destination(b"250 2.0.0 queued after a long scan\r\n", data_delay=3.5)
        destination = ScriptedDestination(self, respond)
        store = ProxyStore(self, {"timeout": 2}, dyn_dst(destination.port))
        store.start()
        with store.client(CLIENT) as client:
            greet(client)
            self.assertEqual(envelope(client), [250, 250, 354])
            client.send(b"Subject: slow\r\n\r\nbody\r\n.\r\n")
            self.assertEqual(client.reply(), b"250 2.0.0 queued after a long scan\r\n")
            client.send(b"QUIT\r\n")
            self.assertEqual(client.code(), 221)
        self.assertEqual(len(messages), 1)
        self.assertIn(("delivery", "accepted"), store.decisions(CLIENT))

    def test_data_done_timeout_ends_the_wait(self):
        respond, messages = plain_destination(data_delay=4)
        destination = ScriptedDestination(self, respond)
        store = ProxyStore(self, {"timeout": 1, "data_done_timeout": 2}, dyn_dst(destination.port))
        store.start()
        with store.client(CLIENT) as client:
            greet(client)
            self.assertEqual(envelope(client), [250, 250, 354])
            started = time.monotonic()
            client.send(b"Subject: slow\r\n\r\nbody\r\n.\r\n")
            reply = client.reply()
            self.assertTrue(reply.startswith(b"421 4.4.2 "), reply)
            self.assertGreaterEqual(time.monotonic() - started, 1.8)


class ErrorLimitTest(unittest.TestCase):
    def test_destination_refusals_do_not_end_the_session(self):
        refused = ["soft%d@d.test" % i for i in range(12)]
        sink = Sink(self, refuse={address: "450 4.2.0 <%s>: mailbox busy" % address for address in refused})
        store = ProxyStore(self, {}, dyn_dst(sink.port))
        store.start()
        good = ["good%d@d.test" % i for i in range(3)]
        with store.client(CLIENT) as client:
            greet(client)
            client.send(b"MAIL FROM:<a@c.test>\r\n")
            self.assertEqual(client.code(), 250)
            codes = []
            for address in refused + good:
                client.send(b"RCPT TO:<%s>\r\n" % address.encode())
                codes.append(client.code())
            self.assertEqual(codes, [450] * 12 + [250] * 3)
            client.send(b"DATA\r\n")
            self.assertEqual(client.code(), 354)
            client.send(b"Subject: three\r\n\r\nbody\r\n.\r\n")
            self.assertEqual(client.code(), 250)
        self.assertEqual([rcpts for _, rcpts, _ in sink.wait_for(1)], [good])


class IdleDestinationTest(unittest.TestCase):
    def test_slow_upload_keeps_the_destination(self):
        # The destination drops a connection silent for 3 s; the client
        # takes over 8 s for its message. NOOPs keep the connection.
        sink = Sink(self, idle_timeout=3)
        store = ProxyStore(self, {"timeout": 4}, dyn_dst(sink.port))
        store.start()
        with store.client(CLIENT) as client:
            greet(client)
            self.assertEqual(envelope(client), [250, 250, 354])
            client.send(b"Subject: slow upload\r\n\r\n")
            for number in range(9):
                time.sleep(1)
                client.send(b"line %d\r\n" % number)
            client.send(b".\r\n")
            self.assertEqual(client.code(), 250)
            client.send(b"QUIT\r\n")
            self.assertEqual(client.code(), 221)
        self.assertEqual(len(sink.wait_for(1)), 1)
        self.assertNotIn(("upstream", "reconnect"), store.decisions(CLIENT))

    def test_lost_destination_is_found_again_with_the_envelope(self):
        # (name, what the first connection does, second connection refuses
        #  RCPT, the client's final reply, messages delivered)
        cases = [
            ("closed at the keep-alive NOOP", "close at NOOP", False, b"250 ", 1),
            ("421 to DATA", "421 at DATA", False, b"250 ", 1),
            ("the replayed RCPT refused", "close at NOOP", True, b"451 4.4.1 ", 0),
        ]
        for name, first, refuse_again, final, delivered in cases:
            with self.subTest(name):
                respond_plain, messages = plain_destination()
                holder = {}

                def respond(verb, line, conn, stream):
                    destination = holder["destination"]
                    if destination.serving == 0:
                        # Closed silently at the keep-alive NOOP, or at DATA
                        # should a busy machine send no NOOP in time: either
                        # way the destination is gone by the end of data.
                        if verb in (b"NOOP", b"DATA") and first == "close at NOOP":
                            return None
                        if verb == b"DATA" and first == "421 at DATA":
                            conn.sendall(b"421 4.4.2 dest Error: timeout exceeded\r\n")
                            return None
                    elif verb == b"RCPT" and refuse_again:
                        return b"550 5.1.1 no longer\r\n"
                    return respond_plain(verb, line, conn, stream)

                destination = holder["destination"] = ScriptedDestination(self, respond, connections=2)
                store = ProxyStore(self, {"timeout": 2}, dyn_dst(destination.port))
                store.start()
                with store.client(CLIENT) as client:
                    greet(client)
                    client.send(b"MAIL FROM:<a@c.test> BODY=8BITMIME\r\nRCPT TO:<b@d.test>\r\n"
                                b"RCPT TO:<c@d.test>\r\nDATA\r\n")
                    self.assertEqual([client.code() for _ in range(4)], [250, 250, 250, 354])
                    client.send(b"Subject: x\r\n\r\n")
                    time.sleep(1.5 if first == "close at NOOP" else 0)
                    client.send(b"body\r\n.\r\n")
                    reply = client.reply()
                    self.assertTrue(reply.startswith(final), reply)
                    client.send(b"RSET\r\nQUIT\r\n")
                    self.assertEqual([client.code(), client.code()], [250, 221])
                self.assertEqual(len(messages), delivered)
                envelope = [b"MAIL FROM:<a@c.test> BODY=8BITMIME\r\n", b"RCPT TO:<b@d.test>\r\n",
                            b"RCPT TO:<c@d.test>\r\n"]
                first_lines, second_lines = destination.seen_by
                self.assertEqual([line for line in first_lines if line[:4] in (b"MAIL", b"RCPT")], envelope)
                replayed = [line for line in second_lines if line[:4] in (b"MAIL", b"RCPT")]
                self.assertEqual(replayed, envelope[:2] if refuse_again else envelope)
                self.assertIn(("upstream", "reconnect"), store.decisions(CLIENT))
                store.stop()


class ConnectionCapTest(unittest.TestCase):
    def test_clients_over_max_conn_wait_for_a_slot(self):
        sink = Sink(self)
        store = ProxyStore(self, {"max_conn": 2}, dyn_dst(sink.port))
        store.start()
        replies = []

        def one_message(number):
            with store.client("127.0.0.9", timeout=30) as client:
                codes = [client.code()]
                client.send(b"EHLO c%d.test\r\n" % number)
                codes.append(client.code())
                client.send(b"MAIL FROM:<a%d@c.test>\r\nRCPT TO:<b@d.test>\r\nDATA\r\n" % number)
                codes += [client.code() for _ in range(3)]
                time.sleep(0.5)  # holds its slot a while
                client.send(b"Subject: %d\r\n\r\nbody\r\n.\r\nQUIT\r\n" % number)
                codes += [client.code(), client.code()]
                replies.append(codes)

        threads = [threading.Thread(target=one_message, args=(number,)) for number in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(60)
        self.assertEqual(replies, [[220, 250, 250, 250, 354, 250, 221]] * 6)
        self.assertEqual(len(sink.wait_for(6)), 6)
        self.assertNotIn(("max_conn", "exceeded"), store.decisions("127.0.0.9"))

    def test_conn_wait_runs_out(self):
        sink = Sink(self)
        store = ProxyStore(self, {"max_conn": 1, "conn_wait": 1}, dyn_dst(sink.port))
        store.start()
        with store.client("127.0.0.9") as held:
            self.assertEqual(held.code(), 220)
            started = time.monotonic()
            with store.client("127.0.0.9") as waiting:
                reply = waiting.reply()
                self.assertTrue(reply.startswith(b"421 4.7.0 "), reply)
            self.assertGreaterEqual(time.monotonic() - started, 0.9)
        self.assertIn(("max_conn", "exceeded"), store.decisions("127.0.0.9"))


class TransactionInStepTest(unittest.TestCase):
    def test_refusals_of_the_proxy_and_of_data_reset_the_destination(self):
        # (name, settings, sections, DATA answer, message, the client's reply to it, decision)
        pattern = 'pattern stop { clientip = "*" pattern = "ARB <forbidden>" operation = 1 }\n'
        cases = [
            ("DATA refused", {}, "", b"554 5.5.1 Error: no valid recipients\r\n", b"Subject: x\r\n\r\nx\r\n",
             b"554 5.5.1 ",
             ("data", "refused")),
            ("content refused", {"policy": 0}, pattern, None, b"Subject: forbidden\r\n\r\nx\r\n", b"550 5.7.1 ",
             ("content", "reject")),
            ("over SIZE", {}, "", None, b"Subject: big\r\n\r\n" + b"x" * 3000 + b"\r\n", b"552 5.3.4 ",
             ("size", "over")),
        ]
        for name, settings, sections, data_answer, message, reply_start, decision in cases:
            with self.subTest(name):
                respond_plain, messages = plain_destination(on_data=(lambda answer=data_answer: answer))

                def respond(verb, line, conn, stream):
                    if verb == b"EHLO":
                        return b"250-dest\r\n250 SIZE 2000\r\n"
                    return respond_plain(verb, line, conn, stream)

                destination = ScriptedDestination(self, respond)
                store = ProxyStore(self, settings, dyn_dst(destination.port) + sections)
                store.start()
                with store.client(CLIENT) as client:
                    greet(client)
                    self.assertEqual(envelope(client), [250, 250, 354])
                    client.send(message + b".\r\n")
                    reply = client.reply()
                    self.assertTrue(reply.startswith(reply_start), reply)
                    client.send(b"MAIL FROM:<again@c.test>\r\n")
                    self.assertEqual(client.code(), 250)
                    client.send(b"QUIT\r\n")
                    client.reply()
                time.sleep(0.3)
                verbs = [line[:4] for line in destination.seen]
                after = verbs[verbs.index(b"RCPT") + 1:]
                self.assertEqual(after[after.index(b"MAIL") - 1], b"RSET", verbs)
                self.assertEqual(messages, [])
                self.assertIn(decision, store.decisions(CLIENT))
                store.stop()


if __name__ == "__main__":
    unittest.main()
