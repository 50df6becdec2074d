"""The proxy's SMTP dialogue with real clients and a real destination server.

One proxy in front of one aiosmtpd sink serves most cases; the cases that
need other settings (time limits, connection caps, a destination that fails)
start their own. Clients come from 127.0.0.2 and up: 127.0.0.1 is on every
new white list.
"""

import smtplib
import time
import unittest

from proxy_harness import ProxyStore, ScriptedDestination, Sink, dyn_dst, free_port

CLIENT = "127.0.0.2"
REFUSED = b"550 5.1.1 <nobody@dest.test>: Recipient address rejected: no such user\r\n"


def greet(client, helo=b"EHLO client.test\r\n"):
    """Reads the greeting and says EHLO; returns the EHLO reply."""
    assert client.code() == 220
    client.send(helo)
    return client.reply()


def envelope(client, rcpt=b"rcpt@dest.test"):
    client.send(b"MAIL FROM:<sender@client.test>\r\nRCPT TO:<" + rcpt + b">\r\nDATA\r\n")
    return [client.code() for _ in range(3)]


class ProxyCase(unittest.TestCase):
    settings = {"transparent": 1, "buffer_size": 512, "timeout": 3}

    def setUp(self):
        self.sink = Sink(self, refuse={"nobody@dest.test": REFUSED.decode().rstrip("\r\n")}, size_limit=20000)
        self.store = ProxyStore(self, self.settings, dyn_dst(self.sink.port))
        self.store.start()


class DialogueTest(ProxyCase):
    def test_message_goes_through_unchanged(self):
        body = b"Subject: hello\r\n\r\nline one\r\n\r\nline three\r\n"
        with smtplib.SMTP("127.0.0.1", self.store.port, source_address=(CLIENT, 0), timeout=10) as smtp:
            code, ehlo = smtp.ehlo("client.test")
            smtp.sendmail("sender@client.test", ["rcpt@dest.test"], body)
        self.assertEqual(code, 250)
        features = ehlo.decode().upper().split("\n")
        self.assertIn("PIPELINING", features)
        self.assertIn("SIZE 20000", features)
        for hidden in ("STARTTLS", "AUTH", "CHUNKING", "XCLIENT", "XFORWARD"):
            self.assertFalse([f for f in features if f.startswith(hidden)], hidden)
        self.assertEqual(self.sink.wait_for(1), [("sender@client.test", ["rcpt@dest.test"], body)])
        self.assertEqual(self.store.decisions(CLIENT),
                         [("list", "none"), ("destination", "127.0.0.1:%d" % self.sink.port),
                          ("content", "clean"), ("delivery", "accepted")])

    def test_replies_in_order(self):
        # (what the client sends, the reply codes it then reads)
        cases = [
            ("pipelined envelope with a refused recipient",
             [(b"MAIL FROM:<a@client.test>\r\nRCPT TO:<rcpt@dest.test>\r\nRCPT TO:<nobody@dest.test>\r\n"
               b"NOOP\r\nRSET\r\n", [250, 250, 550, 250, 250])]),
            ("commands before HELO are refused", []),
            ("DATA without MAIL, DATA without an accepted recipient",
             [(b"DATA\r\n", [503]),
              (b"MAIL FROM:<a@client.test>\r\nRCPT TO:<nobody@dest.test>\r\nDATA\r\n", [250, 550, 554])]),
            ("nested MAIL, RCPT before MAIL, bad syntax",
             [(b"RCPT TO:<x@y>\r\nMAIL FROM:<a@b>\r\nMAIL FROM:<a@b>\r\nMAIL <a@b>\r\n", [503, 250, 503, 503]),
              (b"RSET\r\nMAIL <a@b>\r\nRCPT <x@y>\r\n", [250, 501, 503])]),
            ("a line longer than buffer_size, then the session goes on",
             [(b"NOOP " + b"x" * 600 + b"\r\nNOOP\r\n", [500, 250]),
              (b"NOOP " + b"y" * 2000 + b"\r\nNOOP\r\n", [500, 250])]),
            ("NUL, non-ASCII, bare CR, unknown and withheld commands",
             [(b"NO\0OP\r\n", [500]), (b"NOOP \xff\r\n", [500]), (b"NO\rOP\r\n", [500]),
              (b"FROB\r\n", [500]), (b"STARTTLS\r\n", [502]), (b"AUTH PLAIN\r\n", [502]),
              (b"BDAT 10 LAST\r\n", [502]), (b"VRFY x\r\n", [252]), (b"HELO again.test\r\n", [250])]),
        ]
        for name, steps in cases:
            with self.subTest(name), self.store.client(CLIENT) as client:
                if name.startswith("commands before HELO"):
                    self.assertEqual(client.code(), 220)
                    client.send(b"MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\nNOOP\r\n")
                    self.assertEqual([client.code() for _ in range(4)], [503, 503, 503, 250])
                    continue
                greet(client)
                for data, codes in steps:
                    client.send(data)
                    self.assertEqual([client.code() for _ in codes], codes)

    def test_refused_recipient_is_relayed_byte_for_byte(self):
        with self.store.client(CLIENT) as client:
            greet(client)
            client.send(b"MAIL FROM:<a@client.test>\r\nRCPT TO:<nobody@dest.test>\r\n")
            self.assertEqual(client.code(), 250)
            self.assertEqual(client.reply(), REFUSED)

    def test_ten_errors_end_the_session(self):
        with self.store.client(CLIENT) as client:
            greet(client)
            client.send(b"FROB\r\n" * 12)
            codes = [client.code() for _ in range(11)]
            self.assertEqual(codes, [500] * 10 + [421])
            self.assertTrue(client.closed())

    def test_idle_client_times_out(self):
        with self.store.client(CLIENT) as client:
            greet(client)
            reply = client.reply()  # nothing sent: the proxy's read times out (3 s)
            self.assertTrue(reply.startswith(b"421 4.4.2 "), reply)
            self.assertTrue(client.closed())

    def test_message_over_the_destination_size(self):
        with self.store.client(CLIENT) as client:
            greet(client)
            self.assertEqual(envelope(client), [250, 250, 354])
            client.send(b"Subject: big\r\n\r\n" + (b"z" * 78 + b"\r\n") * 400 + b".\r\nNOOP\r\n")
            reply = client.reply()
            self.assertTrue(reply.startswith(b"552 5.3.4 "), reply)
            self.assertEqual(client.code(), 250)
        self.assertEqual(self.sink.messages, [])


class EndOfDataTest(ProxyCase):
    def test_end_of_data(self):
        # (name, pieces written after the 354, replies expected, what the sink keeps)
        cases = [
            ("plain", [b"a\r\nb\r\n.\r\n"], [250], b"a\r\nb\r\n"),
            ("empty body: the dot right after the 354", [b".\r\n"], [250], b""),
            ("dot-stuffed lines", [b"..a\r\n..\r\n...\r\n.\r\n"], [250], b".a\r\n.\r\n..\r\n"),
            ("terminator split over writes", [b"x\r\n", b".", b"\r", b"\n"], [250], b"x\r\n"),
            ("CR and LF in separate writes", [b"x\r", b"\ny\r", b"\n.\r\n"], [250], b"x\r\ny\r\n"),
            ("commands pipelined after the dot", [b"x\r\n.\r\nNOOP\r\nRSET\r\n"], [250, 250, 250], b"x\r\n"),
            ("a lone dot inside a line does not end it", [b"a.\r\n .\r\n.x\r\n.\r\n"], [250], b"a.\r\n .\r\nx\r\n"),
            ("bare LF", [b"a\nb\r\n.\r\n"], [421], None),
            ("bare CR", [b"a\rb\r\n.\r\n"], [421], None),
            ("LF.LF, the smuggling end", [b"a\r\n\n.\n\r\nMAIL FROM:<x@y>\r\n.\r\n"], [421], None),
            ("CR at the end of one write, no LF next", [b"a\r", b"b\r\n.\r\n"], [421], None),
        ]
        for name, pieces, codes, kept in cases:
            with self.subTest(name), self.store.client(CLIENT) as client:
                before = len(self.sink.messages)
                greet(client)
                self.assertEqual(envelope(client), [250, 250, 354])
                for piece in pieces:
                    client.send(piece)
                    time.sleep(0.05)
                self.assertEqual([client.code() for _ in codes], codes)
                if kept is None:
                    self.assertTrue(client.closed())
                    time.sleep(0.2)
                    self.assertEqual(len(self.sink.messages), before)
                else:
                    self.assertEqual(self.sink.wait_for(before + 1)[before][2], kept)

    def test_sender_that_stops_inside_a_line(self):
        # The message is read in large pieces; a sender that stops inside a
        # line after a bare CR or LF still hears why at once, not the
        # time-out (both are 421).
        for name, piece in (("bare LF", b"a\nb"), ("bare CR", b"a\rb")):
            with self.subTest(name), self.store.client(CLIENT) as client:
                greet(client)
                self.assertEqual(envelope(client), [250, 250, 354])
                client.send(piece)
                reply = client.reply()
                self.assertIn(b"Bare CR or LF in message refused", reply)


class OwnSettingsTest(unittest.TestCase):
    def test_received_header_when_not_transparent(self):
        sink = Sink(self)
        store = ProxyStore(self, {"transparent": 0}, dyn_dst(sink.port, transparent=0))
        store.start()
        with smtplib.SMTP("127.0.0.1", store.port, source_address=(CLIENT, 0), timeout=10) as smtp:
            smtp.ehlo("client.test")
            smtp.sendmail("a@client.test", ["b@dest.test"], b"Subject: s\r\n\r\nbody\r\n")
        content = sink.wait_for(1)[0][2]
        self.assertRegex(content.split(b"\r\n\r\n")[0],
                         rb"^Received: from client.test \(\[127.0.0.2\]\)\r\n\tby proxy.test \(tolvane\) "
                         rb"with ESMTP id [0-9a-f.]+;\r\n\t[^\r\n]+\r\nSubject: s$")

    def test_the_row_decides_only_when_its_section_names_transparent(self):
        sink = Sink(self)
        # (the system setting, the dyn_dst section's own transparent or None
        #  when it leaves it out, whether the proxy adds a Received header)
        cases = [(0, None, True), (1, None, False), (1, 0, True), (0, 1, False)]
        for setting, own, received in cases:
            with self.subTest(setting=setting, own=own):
                store = ProxyStore(self, {"transparent": setting}, dyn_dst(sink.port, transparent=own))
                self.assertEqual(store.query("dyn_dst", "select transparent from dyn_dst"), [(own,)])
                store.start()
                before = len(sink.messages)
                with smtplib.SMTP("127.0.0.1", store.port, source_address=(CLIENT, 0), timeout=10) as smtp:
                    smtp.ehlo("client.test")
                    smtp.sendmail("a@client.test", ["b@dest.test"], b"Subject: s\r\n\r\nbody\r\n")
                content = sink.wait_for(before + 1)[before][2]
                self.assertEqual(content.startswith(b"Received: from client.test "), received, content)
                self.assertTrue(content.endswith(b"Subject: s\r\n\r\nbody\r\n"), content)
                self.assertEqual(store.stop().returncode, 0)

    def test_xclient_when_the_destination_offers_it(self):
        def respond(verb, line, conn, stream):
            return {b"EHLO": b"250-dest\r\n250-XCLIENT ADDR NAME HELO PROTO\r\n250 8BITMIME\r\n",
                    b"XCLI": b"220 dest ESMTP again\r\n", b"QUIT": b"221 bye\r\n"}.get(verb, b"250 ok\r\n")

        destination = ScriptedDestination(self, respond)
        port, seen = destination.port, destination.seen
        store = ProxyStore(self, {"transparent": 1}, dyn_dst(port, transparent=1))
        store.start()
        with store.client(CLIENT) as client:
            # The client's HELO name is its own text: xtext keeps '+' and '='
            # from forging attributes.
            reply = greet(client, b"EHLO bad+name=x\r\n")
            self.assertTrue(reply.startswith(b"250-proxy.test"), reply)
            self.assertNotIn(b"XCLIENT", reply)
            client.send(b"QUIT\r\n")
            self.assertEqual(client.code(), 221)
        time.sleep(0.3)
        self.assertEqual(seen[:3], [b"EHLO proxy.test\r\n",
                                    b"XCLIENT ADDR=127.0.0.2 NAME=[UNAVAILABLE] HELO=bad+2Bname+3Dx PROTO=ESMTP\r\n",
                                    b"EHLO bad+name=x\r\n"])

    def test_session_alarm(self):
        sink = Sink(self)
        store = ProxyStore(self, {"session_alarm": 2}, dyn_dst(sink.port))
        store.start()
        with store.client(CLIENT) as client:
            greet(client)
            codes = []
            for _ in range(40):  # a busy client is still cut at the alarm
                client.send(b"NOOP\r\n")
                reply = client.reply()
                codes.append(int(reply[:3]))
                if codes[-1] != 250:
                    self.assertTrue(reply.startswith(b"421 4.4.2 "), reply)
                    break
                time.sleep(0.2)
            self.assertEqual(codes[-1], 421)
            self.assertTrue(client.closed())

    def test_max_conn(self):
        sink = Sink(self)
        store = ProxyStore(self, {"max_conn": 2, "conn_wait": 0}, dyn_dst(sink.port))
        store.start()
        held = [store.client("127.0.0.9") for _ in range(2)] + [store.client("127.0.0.1") for _ in range(3)]
        try:
            self.assertEqual([c.code() for c in held], [220] * 5)  # 127.0.0.1 is white-listed: no cap
            with store.client("127.0.0.9") as third:
                reply = third.reply()
                self.assertTrue(reply.startswith(b"421 4.7.0 "), reply)
            with store.client("127.0.0.10") as other:
                self.assertEqual(other.code(), 220)
        finally:
            for client in held:
                client.close()
        time.sleep(0.3)
        with store.client("127.0.0.9") as again:
            self.assertEqual(again.code(), 220)

    def test_destination_down(self):
        store = ProxyStore(self, {}, dyn_dst(free_port()))
        store.start()
        with store.client(CLIENT) as client:
            reply = greet(client)  # the destination is reached at EHLO only
            self.assertTrue(reply.startswith(b"421 4.4.1 "), reply)
            self.assertTrue(client.closed())
        self.assertIn(("upstream", "unreachable"), store.decisions(CLIENT))

    def test_destination_ehlo_replies(self):
        # (the destination's reply to EHLO, the SIZE the client is offered;
        # None: the reply does not read as SMTP and the client hears 421)
        cases = [
            (b"250-dest\r\n250-PIPELINING\r\n250 SIZE 1234\r\n", b"1234"),
            (b"250-dest\n250 SIZE 1234\n", b"1234"),                 # bare LF line ends pass
            (b"250-dest\r\n250-x\ry\r\n250 SIZE 7\r\n", b"7"),      # a CR inside a line
            (b"250-dest\r\n" + b"250-X\r\n" * 254 + b"250 SIZE 9\r\n", b"9"),  # 256 lines
            (b"250-dest\r\n" + b"250-X\r\n" * 255 + b"250 SIZE 9\r\n", None),  # 257 lines
            (b"250-" + b"d" * 8187 + b"\r\n250 SIZE 5\r\n", b"5"),   # the longest line
            (b"250-" + b"d" * 8188 + b"\r\n250 SIZE 5\r\n", None),
            (b"250-dest\r\n251 SIZE 5\r\n", None),                  # codes differ
            (b"250-dest\r\n25x SIZE 5\r\n", None),
            (b"250-dest\r\n250+SIZE 5\r\n", None),
        ]
        for ehlo, size in cases:
            with self.subTest(ehlo=ehlo[:40], lines=ehlo.count(b"\n")):
                def respond(verb, line, conn, stream, ehlo=ehlo):
                    return ehlo if verb == b"EHLO" else b"250 ok\r\n"

                destination = ScriptedDestination(self, respond)
                store = ProxyStore(self, {"transparent": 0}, dyn_dst(destination.port, transparent=0))
                store.start()
                with store.client(CLIENT) as client:
                    reply = greet(client)
                if size is None:
                    self.assertTrue(reply.startswith(b"421 4.4.1 "), reply)
                else:
                    self.assertIn(b"\r\n250-SIZE " + size + b"\r\n", reply.replace(b"250 SIZE", b"250-SIZE"))
                store.stop()

    def test_no_destination(self):
        store = ProxyStore(self, {}, dyn_dst(25, clientip="10.*"))
        store.start()
        with store.client(CLIENT) as client:
            reply = client.reply()
            self.assertTrue(reply.startswith(b"421 4.3.0 "), reply)

    def test_destination_that_stops_answering(self):
        def respond(verb, line, conn, stream):
            if verb == b"MAIL":
                time.sleep(4)  # longer than the proxy's timeout
                return None
            return b"250-dest\r\n250 8BITMIME\r\n" if verb == b"EHLO" else b"250 ok\r\n"

        destination = ScriptedDestination(self, respond)
        store = ProxyStore(self, {"timeout": 2}, dyn_dst(destination.port))
        store.start()
        with store.client(CLIENT) as client:
            greet(client)
            client.send(b"MAIL FROM:<a@c.test>\r\n")
            reply = client.reply()
            self.assertTrue(reply.startswith(b"421 4.4.2 "), reply)
            self.assertTrue(client.closed())
        self.assertIn(("upstream", "timeout"), store.decisions(CLIENT))

    def test_destination_closes_during_data(self):
        def respond(verb, line, conn, stream):
            if verb == b"DATA":
                conn.sendall(b"354 go\r\n")
                stream.readline()
                return None  # closes with the message half sent
            return b"250-dest\r\n250 8BITMIME\r\n" if verb == b"EHLO" else b"250 ok\r\n"

        port = ScriptedDestination(self, respond).port
        store = ProxyStore(self, {}, dyn_dst(port))
        store.start()
        with store.client(CLIENT) as client:
            greet(client)
            self.assertEqual(envelope(client), [250, 250, 354])
            client.send(b"Subject: x\r\n\r\n" + b"line\r\n" * 20000 + b".\r\n")
            reply = client.reply()
            self.assertTrue(reply.startswith(b"421 4.4.1 "), reply)


if __name__ == "__main__":
    unittest.main()
