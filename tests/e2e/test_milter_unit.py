"""The milter client without an outside peer: the packet codec, every reply
kind and the malformed ones, the message as milters see it (dot-stuffing,
header block, header changes), and seeded random and mutated replies from an
in-process milter that must end in a verdict or a MilterError, never a crash
or a hang."""

import asyncio
import random
import struct
import unittest

import proxy_harness  # noqa: F401 (puts the proxy's package on sys.path)
from tolvane_proxy import milter
from tolvane_proxy.settings import SettingsError, parse_address, read_settings
from tolvane_proxy.milter import (Header, MessageParts, MilterError, ProtocolError, apply_headers,
                                  decode_reply, stuffed, unstuffed)


def reply_packet(kind, data=b""):
    return milter.packet(kind.encode(), data)


class DecodeReply(unittest.TestCase):
    CASES = [
        ("a", b"", milter.Reply("a")),
        ("c", b"", milter.Reply("c")),
        ("r", b"", milter.Reply("r")),
        ("t", b"", milter.Reply("t")),
        ("d", b"", milter.Reply("d")),
        ("p", b"", milter.Reply("p")),
        ("s", b"", milter.Reply("s")),
        ("y", b"550 5.7.1 go away\0", milter.Reply("y", code="550 5.7.1 go away")),
        ("y", b"451-4.7.1 one\r\n451 4.7.1 two\0", milter.Reply("y", code="451-4.7.1 one\r\n451 4.7.1 two")),
        ("y", b"550 5.7.1 bad\x01byte\0", milter.Reply("y", code="550 5.7.1 bad?byte")),
        ("y", b"250 ok\0", "not 4xx or 5xx"),
        ("y", b"55x\0", "not 4xx or 5xx"),
        ("y", b"550 a\r\n451 b\0", "does not start with 550"),
        ("y", b"550 no nul", "not ended by NUL"),
        ("h", b"X-Spam\0yes\0", milter.Reply("h", name=b"X-Spam", value=b"yes")),
        ("h", b"X Spam\0yes\0", "header name"),
        ("h", b"X-Spam:\0yes\0", "header name"),
        ("h", b"\0yes\0", "header name"),
        ("h", b"A\0b\0c\0", "3 fields"),
        ("m", struct.pack(">I", 2) + b"Subject\0\0", milter.Reply("m", name=b"Subject", index=2)),
        ("m", b"\0\0", "no index"),
        ("i", struct.pack(">I", 0) + b"X-First\0v\0", milter.Reply("i", name=b"X-First", value=b"v")),
        ("b", b"new body\r\n", milter.Reply("b", data=b"new body\r\n")),
        ("+", b"<x@y.test>\0", milter.Reply("+", name=b"<x@y.test>")),
        ("+", b"\0", "empty address"),
        ("-", b"<x@y.test>\0", milter.Reply("-", name=b"<x@y.test>")),
        ("2", b"<x@y.test>\0NOTIFY=NEVER\0", milter.Reply("2", name=b"<x@y.test>", value=b"NOTIFY=NEVER")),
        ("e", b"<s@y.test>\0", milter.Reply("e", name=b"<s@y.test>")),
        ("q", b"looks odd\0", milter.Reply("q", name=b"looks odd")),
        ("Z", b"", "unknown reply"),
    ]

    def test_table(self):
        for kind, data, expected in self.CASES:
            with self.subTest(kind=kind, data=data):
                if isinstance(expected, milter.Reply):
                    self.assertEqual(decode_reply(ord(kind), data), expected)
                else:
                    with self.assertRaisesRegex(ProtocolError, expected):
                        decode_reply(ord(kind), data)

    def test_optneg(self):
        self.assertEqual(milter.decode_optneg(struct.pack(">III", 6, 0xFFFFFFFF, 0xFFFFFFFF) + b"\0\0\0\1j\0"),
                         milter.Negotiated(6, milter.ACTIONS_OFFERED, milter.PROTOCOL_OFFERED))
        for data in (b"", struct.pack(">III", 1, 0, 0), struct.pack(">III", 7, 0, 0), b"\0" * 11):
            with self.subTest(data=data), self.assertRaises(ProtocolError):
                milter.decode_optneg(data)


class Packets(unittest.TestCase):
    def test_encode(self):
        self.assertEqual(milter.packet(b"H", b"c.test\0"), b"\0\0\0\x08Hc.test\0")
        self.assertEqual(milter.macros(b"M", [("{mail_addr}", "a@b")]),
                         milter.packet(b"D", b"M{mail_addr}\0a@b\0"))
        self.assertEqual(milter.connect_data("[192.0.2.1]", "192.0.2.1", 2525),
                         b"[192.0.2.1]\0" + b"4" + struct.pack(">H", 2525) + b"192.0.2.1\0")
        self.assertEqual(milter.connect_data("[::1]", "::1", 25)[6:7], b"6")
        self.assertEqual(milter.strings(b"a\0b", b"c"), b"a\0c\0")  # a NUL inside a value cuts it

    def test_reader_splits_any_way(self):
        stream = reply_packet("c") + reply_packet("h", b"A\0b\0") + reply_packet("a")
        for cut in range(len(stream) + 1):
            with self.subTest(cut=cut):
                reader = milter.PacketReader()
                got = []
                for part in (stream[:cut], stream[cut:]):
                    reader.feed(part)
                    while (taken := reader.take()) is not None:
                        got.append(taken)
                self.assertEqual([chr(k) for k, _ in got], ["c", "h", "a"])

    def test_reader_bounds(self):
        for size in (0, milter.MAX_PACKET + 1, 0xFFFFFFFF):
            with self.subTest(size=size), self.assertRaises(ProtocolError):
                reader = milter.PacketReader()
                reader.feed(struct.pack(">I", size) + b"c")
                reader.take()


class Addresses(unittest.TestCase):
    CASES = [
        ("inet:127.0.0.1:8891", ("inet", "127.0.0.1", 8891, "")),
        ("inet:8891@localhost", ("inet", "localhost", 8891, "")),
        ("inet6:[::1]:8891", ("inet6", "::1", 8891, "")),
        ("unix:/run/m.sock", ("unix", "", 0, "/run/m.sock")),
        ("local:/run/m.sock", ("unix", "", 0, "/run/m.sock")),
        ("unix:run/m.sock", None), ("inet:host", None), ("inet:host:0", None), ("inet:host:99999", None),
        ("inet::25", None), ("tcp:h:25", None), ("inet:h:2x", None),
    ]

    def test_table(self):
        for word, expected in self.CASES:
            with self.subTest(word=word):
                if expected is None:
                    with self.assertRaises(ValueError):
                        parse_address(word)
                else:
                    a = parse_address(word)
                    self.assertEqual((a.family, a.host, a.port, a.path), expected)


class MilterSettings(unittest.TestCase):
    CASES = [
        ({}, ((), 30, "tempfail", "all")),
        ({"milters": "inet:127.0.0.1:8891 unix:/run/m.sock", "milter_timeout": "5",
          "milter_default_action": "accept", "milter_scope": "not_whitelisted"},
         (("inet:127.0.0.1:8891", "unix:/run/m.sock"), 5, "accept", "not_whitelisted")),
        ({"milters": "inet:127.0.0.1:8891 tcp:x"}, "setting milters: 'tcp:x' is not inet:HOST:PORT"),
        ({"milter_timeout": "0"}, "setting milter_timeout = 0 is outside 1..3600"),
        ({"milter_timeout": "soon"}, "setting milter_timeout = 'soon' is not an integer"),
        ({"milter_default_action": "drop"}, "setting milter_default_action = 'drop' is not accept, tempfail, reject"),
        ({"milter_scope": "some"}, "setting milter_scope = 'some' is not all, not_whitelisted"),
    ]

    def test_table(self):
        for values, expected in self.CASES:
            with self.subTest(values=values):
                values = dict(values, hostname="proxy.test")
                if isinstance(expected, str):
                    with self.assertRaises(SettingsError) as refused:
                        read_settings(values)
                    self.assertIn(expected, str(refused.exception))
                else:
                    got = read_settings(values)
                    self.assertEqual((tuple(a.name for a in got.milters), got.milter_timeout,
                                      got.milter_default_action, got.milter_scope), expected)


def split_into(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)] or [b""]


class Message(unittest.TestCase):
    def test_dot_stuffing_both_ways_any_chunking(self):
        wire = b"..leading\r\nmid.dle\r\n...three\r\n..\r\nend\r\n"
        plain = b".leading\r\nmid.dle\r\n..three\r\n.\r\nend\r\n"
        for size in range(1, len(wire) + 1):
            with self.subTest(size=size):
                self.assertEqual(b"".join(unstuffed(split_into(wire, size))), plain)
                self.assertEqual(b"".join(stuffed(split_into(plain, size))), wire)

    def test_line_ends_made_crlf(self):
        for size in (1, 2, 3, 100):
            with self.subTest(size=size):
                self.assertEqual(b"".join(milter.crlf(split_into(b"a\nb\r\nc\rd\r", size))), b"a\r\nb\r\nc\r\nd\r\n")

    CASES = [
        # (message, headers (name, value), body)
        (b"Subject: hi\r\nTo: b@d\r\n\r\nbody\r\n", [(b"Subject", b"hi"), (b"To", b"b@d")], b"body\r\n"),
        (b"Subject: a\r\n\tfolded\r\n\r\nx\r\n", [(b"Subject", b"a\r\n\tfolded")], b"x\r\n"),
        (b"Subject:tight\r\n\r\n", [(b"Subject", b"tight")], b""),
        (b"no header here\r\n", [], b"no header here\r\n"),
        (b"A: 1\r\nnot a header\r\n", [(b"A", b"1")], b"not a header\r\n"),
        (b"A: 1\r\n", [(b"A", b"1")], b""),
        (b"", [], b""),
    ]

    def test_parts(self):
        for message, headers, body in self.CASES:
            for size in (1, 3, 7, 1000):
                with self.subTest(message=message, size=size):
                    parts = MessageParts(lambda: split_into(message, size))
                    self.assertEqual([(h.name, h.value) for h in parts.headers], headers)
                    self.assertEqual(b"".join(parts.body()), body)
                    self.assertEqual(b"".join(h.raw for h in parts.headers) + (b"\r\n" if message.count(b"\r\n\r\n") else b"")
                                     + b"".join(parts.body()), message)

    def test_header_changes(self):
        headers = [Header(b"Subject", b"Subject: one\r\n"), Header(b"X-A", b"X-A: 1\r\n"),
                   Header(b"x-a", b"x-a: 2\r\n")]
        R = milter.Reply
        cases = [
            ([R("h", name=b"X-New", value=b"v")], [b"Subject: one\r\n", b"X-A: 1\r\n", b"x-a: 2\r\n", b"X-New: v\r\n"]),
            ([R("i", name=b"X-Top", value=b"v", index=0)], [b"X-Top: v\r\n", b"Subject: one\r\n", b"X-A: 1\r\n", b"x-a: 2\r\n"]),
            ([R("i", name=b"X-Mid", value=b"v", index=1)], [b"Subject: one\r\n", b"X-Mid: v\r\n", b"X-A: 1\r\n", b"x-a: 2\r\n"]),
            ([R("m", name=b"X-A", value=b"two", index=2)], [b"Subject: one\r\n", b"X-A: 1\r\n", b"x-a: two\r\n"]),
            ([R("m", name=b"x-A", value=b"", index=1)], [b"Subject: one\r\n", b"x-a: 2\r\n"]),
            ([R("m", name=b"X-A", value=b"", index=5)], [b"Subject: one\r\n", b"X-A: 1\r\n", b"x-a: 2\r\n"]),
            ([R("m", name=b"X-B", value=b"new", index=1)], [b"Subject: one\r\n", b"X-A: 1\r\n", b"x-a: 2\r\n", b"X-B: new\r\n"]),
            # A value's line ends cannot start a header of their own.
            ([R("h", name=b"X-F", value=b"a\nInjected: 1\r\n b")],
             [b"Subject: one\r\n", b"X-A: 1\r\n", b"x-a: 2\r\n", b"X-F: a\r\n\tInjected: 1\r\n b\r\n"]),
        ]
        for changes, expected in cases:
            with self.subTest(changes=changes):
                self.assertEqual([h.raw for h in apply_headers(headers, changes)], expected)


class FakeMilter:
    """An in-process milter that answers the negotiation and then sends the
    bytes `answer(command)` returns for each command packet (None: close)."""

    def __init__(self, answer, protocol=0, pieces=False):
        self.answer = answer
        self.protocol = protocol   # the steps it asks not to get or not to answer
        self.pieces = pieces       # each answer written a byte at a time, each byte on its own
        self.seen = []             # the commands it got, macros, abort and quit aside

    async def start(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        return self.server.sockets[0].getsockname()[1]

    async def _serve(self, reader, writer):
        packets = milter.PacketReader()
        try:
            while True:
                more = await reader.read(65536)
                if not more:
                    break
                packets.feed(more)
                while (taken := packets.take()) is not None:
                    command = bytes([taken[0]])
                    if command == b"O":
                        await self._send(writer, reply_packet("O", struct.pack(">III", 6, 0x1FF, self.protocol)))
                        continue
                    if command in (b"D", b"A", b"Q"):
                        continue
                    self.seen.append(command)
                    out = self.answer(command)
                    if out is None:
                        writer.close()
                        return
                    await self._send(writer, out)
        except (ConnectionError, OSError, asyncio.CancelledError):
            pass
        finally:
            writer.close()


    async def _send(self, writer, out):
        if not self.pieces:
            writer.write(out)
            return
        for at in range(len(out)):
            writer.write(out[at:at + 1])
            await writer.drain()
            await asyncio.sleep(0.001)   # the next byte in a segment of its own


def run(coroutine):
    return asyncio.run(coroutine)


class Chain(unittest.TestCase):
    def _chain(self, answer, timeout=5.0, default="tempfail", pieces=False):
        decisions = []

        async def go(steps):
            fake = FakeMilter(answer, pieces=pieces)
            port = await fake.start()
            chain = milter.MilterChain((parse_address("inet:127.0.0.1:%d" % port),), timeout, default,
                                       lambda verdict, fields: decisions.append((verdict, fields)))
            try:
                return await steps(chain)
            finally:
                await chain.quit()
                fake.server.close()
        return go, decisions

    def test_message_changes_and_verdicts(self):
        def answer(command):
            if command == b"E":
                return (reply_packet("h", b"X-Checked\0yes\0") + reply_packet("+", b"<new@d.test>\0")
                        + reply_packet("b", b"new ") + reply_packet("b", b"body\r\n") + reply_packet("q", b"odd\0")
                        + reply_packet("p") + reply_packet("c"))
            return reply_packet("c")
        go, decisions = self._chain(answer)

        async def steps(chain):
            self.assertEqual((await chain.connect("[127.0.0.2]", "127.0.0.2", 4000, {"j": "p.test"})).action, "continue")
            self.assertEqual((await chain.mail("<a@c.test>", [], "q1")).action, "continue")
            parts = MessageParts(lambda: [b"Subject: x\r\n\r\nbody\r\n"])
            return await chain.message(parts, "q1")
        verdict, changes = run(go(steps))
        self.assertEqual(verdict.action, "continue")
        self.assertEqual([(h.kind, h.name) for h in changes.headers], [("h", b"X-Checked")])
        self.assertEqual(b"".join(changes.body), b"new body\r\n")
        self.assertEqual(changes.add_rcpt, [(b"<new@d.test>", b"")])
        self.assertEqual(changes.quarantine[1], b"odd")
        self.assertEqual([v for v, _ in decisions], ["add_header", "replace_body", "add_rcpt", "quarantine", "pass"])

    def test_replies_in_pieces_and_together(self):
        # Each reply a byte at a time (the proxy waits for the rest of a
        # packet in its buffer), and several replies in one write (the
        # proxy takes the next from its buffer without waiting).
        def answer(command):
            if command == b"E":
                return reply_packet("p") + reply_packet("h", b"X-Checked\0yes\0") + reply_packet("a")
            if command == b"R":
                return reply_packet("y", b"550 5.7.1 no such user\0")
            return reply_packet("c")
        for pieces in (True, False):
            with self.subTest(pieces=pieces):
                go, decisions = self._chain(answer, pieces=pieces)

                async def steps(chain):
                    verdicts = [await chain.connect("[127.0.0.2]", "127.0.0.2", 4000, {"j": "p.test"}),
                                await chain.helo("c.test", {}), await chain.mail("<a@c.test>", [], "q1"),
                                await chain.rcpt("<b@d.test>", [])]
                    parts = MessageParts(lambda: [b"Subject: x\r\nX-Two: 2\r\n\r\nbody\r\n"])
                    return verdicts, await chain.message(parts, "q1")
                verdicts, (verdict, changes) = run(go(steps))
                self.assertEqual([v.action for v in verdicts], ["continue", "continue", "continue", "reject"])
                self.assertEqual(verdicts[3].reply, "550 5.7.1 no such user")
                self.assertEqual(verdict.action, "continue")
                self.assertEqual([(h.kind, h.name, h.value) for h in changes.headers],
                                 [("h", b"X-Checked", b"yes")])
                self.assertEqual([v for v, _ in decisions], ["reject", "accept", "add_header"])

    def test_failures_give_the_default_action(self):
        cases = [
            ("closes", lambda c: None if c == b"M" else reply_packet("c"), "reject", "closed"),
            ("garbage", lambda c: b"\xff\xff\xff\xff" if c == b"M" else reply_packet("c"), "tempfail", "packet of"),
            ("change before the end", lambda c: reply_packet("h", b"A\0b\0") if c == b"M" else reply_packet("c"),
             "tempfail", "reply 'h'"),
            ("silent", lambda c: b"" if c == b"M" else reply_packet("c"), "tempfail", "timed out"),
            ("accept as default", lambda c: None if c == b"M" else reply_packet("c"), "accept", "closed"),
        ]
        for name, answer, default, reason in cases:
            with self.subTest(name):
                go, decisions = self._chain(answer, timeout=0.5, default=default)

                async def steps(chain):
                    await chain.connect("[127.0.0.2]", "127.0.0.2", 4000, {})
                    return await chain.mail("<a@c.test>", [], "q1")
                verdict = run(go(steps))
                self.assertEqual(verdict.action, "continue" if default == "accept" else default)
                self.assertEqual(decisions[-1][0], "unavailable")
                self.assertIn(reason, decisions[-1][1]["reason"])

    def test_negotiated_steps(self):
        """Steps the milter asks not to get are not sent; steps it asks no
        reply for are not waited for (it never answers MAIL here)."""
        protocol = milter.P_NOHELO | milter.P_NOHDRS | milter.P_NR_MAIL | milter.P_NR_BODY

        def answer(command):
            if command in (b"M", b"B"):
                return b""
            return reply_packet("a" if command == b"E" else "c")
        decisions = []

        async def go():
            fake = FakeMilter(answer, protocol)
            port = await fake.start()
            chain = milter.MilterChain((parse_address("inet:127.0.0.1:%d" % port),), 1, "tempfail",
                                       lambda v, f: decisions.append(v))
            await chain.connect("[127.0.0.2]", "127.0.0.2", 4000, {})
            actions = [(await chain.helo("c.test", {})).action, (await chain.mail("<a@c.test>", [], "q")).action,
                       (await chain.message(MessageParts(lambda: [b"A: 1\r\n\r\nbody\r\n"]), "q"))[0].action]
            await chain.quit()
            fake.server.close()
            return actions, fake.seen
        actions, seen = run(go())
        self.assertEqual(actions, ["continue"] * 3)
        self.assertEqual(seen, [b"C", b"M", b"T", b"N", b"B", b"E"])
        self.assertEqual(decisions, ["accept"])

    def test_unreachable(self):
        decisions = []

        async def go():
            chain = milter.MilterChain((parse_address("inet:127.0.0.1:1"),), 2, "tempfail",
                                       lambda v, f: decisions.append((v, f)))
            return await chain.connect("[127.0.0.2]", "127.0.0.2", 4000, {})
        self.assertEqual(run(go()).action, "tempfail")
        self.assertEqual(decisions[0][1]["step"], "connect")


class RandomReplies(unittest.TestCase):
    """Seeded random and mutated reply streams: each step ends in a verdict
    or a MilterError within the time limit."""

    VALID = [reply_packet("c"), reply_packet("a"), reply_packet("y", b"550 5.7.1 no\0"),
             reply_packet("h", b"X\0y\0"), reply_packet("m", struct.pack(">I", 1) + b"X\0\0"),
             reply_packet("b", b"body"), reply_packet("+", b"<r@d>\0"), reply_packet("q", b"why\0"),
             reply_packet("p"), reply_packet("s")]

    def mutate(self, rng, data):
        data = bytearray(data)
        for _ in range(rng.randint(1, 4)):
            choice = rng.random()
            if choice < 0.4 and data:
                data[rng.randrange(len(data))] = rng.randrange(256)
            elif choice < 0.6 and data:
                del data[rng.randrange(len(data)):]
            elif choice < 0.8:
                data[rng.randrange(len(data) + 1):0] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 8)))
            else:
                data += rng.choice(self.VALID)
        return bytes(data)

    def test_decoder_never_fails_otherwise(self):
        rng = random.Random(28)
        for _ in range(20000):
            kind = rng.choice(b"acrtdpsyhmib+-2eqfO4Z\0")
            data = self.mutate(rng, rng.choice(self.VALID)[5:])
            try:
                decode_reply(kind, data)
            except ProtocolError:
                pass

    def test_streams(self):
        rng = random.Random(2801)
        streams = [self.mutate(rng, b"".join(rng.choice(self.VALID) for _ in range(rng.randint(1, 3))))
                   for _ in range(150)]

        async def go():
            index = [0]

            def answer(command):
                return streams[index[0] % len(streams)] if command == b"E" else reply_packet("c")
            fake = FakeMilter(answer)
            port = await fake.start()
            outcomes = set()
            for i in range(len(streams)):
                index[0] = i
                chain = milter.MilterChain((parse_address("inet:127.0.0.1:%d" % port),), 0.3, "tempfail",
                                           lambda v, f: None)
                await chain.connect("[127.0.0.2]", "127.0.0.2", 4000, {})
                await chain.mail("<a@c.test>", [], "q")
                verdict, _ = await asyncio.wait_for(
                    chain.message(MessageParts(lambda: [b"A: b\r\n\r\nc\r\n"]), "q"), 5)
                outcomes.add(verdict.action)
                await chain.quit()
            fake.server.close()
            return outcomes
        outcomes = run(go())
        self.assertIn("tempfail", outcomes)   # the broken ones
        self.assertTrue(outcomes & {"continue", "reject"})


if __name__ == "__main__":
    unittest.main()
