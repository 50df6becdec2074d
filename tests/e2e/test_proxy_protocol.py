"""The PROXY header in front of the mail proxy: a real HAProxy (`send-proxy`
and `send-proxy-v2`) relays clients from other loopback addresses, and the
proxy must judge, count, log, record and pass on (XCLIENT) the client HAProxy
names, not HAProxy; HAProxy's own health checks (LOCAL) keep its address.
Raw connections then send headers straight to the proxy: what a listed peer
may send, and every header (or lack of one) that closes the connection with
one `proxy_header_refused` line."""

import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

from proxy_harness import Client, ProxyStore, ScriptedDestination, Sink, dyn_dst, free_port
from test_proxy_header import V1_TCP4, V2_SIGNATURE, addresses, v2

FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)')
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
BALANCER = "127.0.0.1"  # HAProxy's address toward the proxy, the only one proxy_protocol_from names


class Haproxy:
    """HAProxy in the foreground, one frontend on a free loopback port per
    entry of `servers` (name -> the options of its `server` lines), whose
    backend takes turns (round robin) over the proxies on `proxy_ports`, one
    `server` line each; `checks` (name -> options) adds backends that only
    health-check those proxies with `option smtpchk`. Killed at the test's
    end."""

    def __init__(self, test, proxy_ports, servers, checks=None):
        self.dir = tempfile.mkdtemp(prefix="tolvane-haproxy-")
        test.addCleanup(shutil.rmtree, self.dir, True)
        self.output = os.path.join(self.dir, "haproxy.out")
        stats = os.path.join(self.dir, "stats.sock")
        for _ in range(3):  # a free port may be taken before HAProxy binds it
            self.ports = {name: free_port() for name in servers}
            config = ["global\n    stats socket %s\n" % stats,
                      "defaults\n    mode tcp\n    timeout connect 5s\n    timeout client 30s\n"
                      "    timeout server 30s\n"]
            for name, options in servers.items():
                config.append("frontend %s\n    bind 127.0.0.1:%d\n    default_backend %s\n"
                              "backend %s\n    balance roundrobin\n%s"
                              % (name, self.ports[name], name, name, self._server_lines(proxy_ports, options)))
            for name, options in (checks or {}).items():
                config.append("backend %s\n    option smtpchk\n%s"
                              % (name, self._server_lines(proxy_ports, options)))
            path = os.path.join(self.dir, "haproxy.cfg")
            with open(path, "w") as out:
                out.write("".join(config))
            with open(self.output, "w") as out:
                self.process = subprocess.Popen([HAPROXY, "-f", path, "-db"], stdin=subprocess.DEVNULL,
                                                stdout=out, stderr=subprocess.STDOUT)
            test.addCleanup(self.stop)
            if self._listening(stats):
                return
            self.stop()
        raise AssertionError("haproxy did not start: %s" % self.said())

    @staticmethod
    def _server_lines(proxy_ports, options):
        return "".join("    server proxy%d 127.0.0.1:%d %s\n" % (number, port, options)
                       for number, port in enumerate(proxy_ports))

    def _listening(self, stats):
        """Waits until the stats socket answers (the frontends are bound
        before it), or HAProxy has exited."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and self.process.poll() is None:
            with socket.socket(socket.AF_UNIX) as probe:
                try:
                    probe.connect(stats)
                    return True
                except OSError:
                    time.sleep(0.05)
        return False

    def said(self):
        with open(self.output, errors="replace") as text:
            return text.read()

    def stop(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(10)

    def client(self, name, source):
        return Client(("127.0.0.1", self.ports[name]), source, 15)


class LogReading:
    def logged(self, settings=None, sections=""):
        """A store whose proxy logs to a file, `proxy_protocol_from` naming
        BALANCER unless `settings` says otherwise."""
        values = {"proxy_protocol_from": BALANCER}
        values.update(settings or {})
        store = ProxyStore(self, values, sections)
        self.log_path = os.path.join(store.db, "proxy.log")
        store.execute("system", "insert into config (key, value) values ('log_target', ?)",
                      ("file:" + self.log_path,))
        return store

    def log(self, event=None, since=0):
        """The key=value fields of the log's lines from line `since` on (of
        `event` only)."""
        with open(self.log_path) as lines:
            found = [dict(FIELD.findall(line)) for line in lines][since:]
        return [f for f in found if event is None or f.get("event") == event]

    def log_length(self):
        with open(self.log_path) as lines:
            return sum(1 for _ in lines)


class ThroughHaproxy(LogReading, unittest.TestCase):
    def test_the_client_is_the_one_haproxy_names(self):
        def respond(verb, line, conn, stream):
            return {b"EHLO": b"250-dest\r\n250-XCLIENT ADDR NAME HELO PROTO\r\n250 8BITMIME\r\n",
                    b"XCLI": b"220 dest ESMTP again\r\n", b"QUIT": b"221 bye\r\n"}.get(verb, b"250 ok\r\n")

        destination = ScriptedDestination(self, respond, connections=2)
        # A blacklist each: its title is the row's reason, and titles are unique.
        blacklist = "".join('blacklist "relayed by %s" { address = "127.0.%d.9" }\n' % (version, number + 1)
                            for number, version in enumerate(("v1", "v2")))
        store = self.logged({"max_conn": 1, "conn_wait": 0},
                            dyn_dst(destination.port, transparent=1) + blacklist)
        store.start()
        haproxy = Haproxy(self, [store.port], {"v1": "send-proxy", "v2": "send-proxy-v2"})
        route = ("destination", "127.0.0.1:%d" % destination.port)
        for number, version in enumerate(("v1", "v2")):
            client, blacklisted, busy, other = ("127.0.%d.%d" % (number + 1, host) for host in (2, 9, 3, 4))
            with self.subTest(version, step="a whole dialogue"):
                with haproxy.client(version, client) as smtp:
                    self.assertEqual(smtp.code(), 220)
                    smtp.send(b"EHLO client.test\r\n")
                    self.assertTrue(smtp.reply().startswith(b"250-proxy.test Hello client.test [%s]"
                                                            % client.encode()))
                    smtp.send(b"MAIL FROM:<a@client.test>\r\nQUIT\r\n")
                    self.assertEqual((smtp.code(), smtp.code()), (250, 221))
                self.assertEqual(store.decisions(client), [("list", "none"), route])
                self.assertEqual({f["client"] for f in self.log("decision") if f["check"] == "list"
                                  and f["client"].startswith("127.0.%d." % (number + 1))}, {client})
                # XCLIENT names the client too; the connection is gone once
                # the destination has seen the proxy's QUIT.
                deadline = time.monotonic() + 10
                while len(destination.seen_by) <= number or destination.seen_by[number][-1:] != [b"QUIT\r\n"]:
                    self.assertLess(time.monotonic(), deadline, destination.seen_by)
                    time.sleep(0.05)
                self.assertEqual(destination.seen_by[number][1],
                                 b"XCLIENT ADDR=%s NAME=[UNAVAILABLE] HELO=client.test PROTO=ESMTP\r\n"
                                 % client.encode())
            with self.subTest(version, step="black list"):
                with haproxy.client(version, blacklisted) as smtp:
                    self.assertEqual(smtp.reply(), b"554 5.7.1 relayed by %s\r\n" % version.encode())
                self.assertEqual(store.decisions(blacklisted), [("list", "blacklisted")])
            with self.subTest(version, step="max_conn counts by the named client"):
                with haproxy.client(version, busy) as first:
                    self.assertEqual(first.code(), 220)
                    with haproxy.client(version, busy) as second:
                        self.assertTrue(second.reply().startswith(b"421 4.7.0 "))
                    with haproxy.client(version, other) as third:
                        self.assertEqual(third.code(), 220)
                self.assertEqual(store.decisions(busy), [("list", "none"), route, ("list", "none"),
                                                         ("max_conn", "exceeded")])
        self.assertEqual(store.decisions(BALANCER), [], "nothing is taken as HAProxy's own")
        self.assertEqual(self.log("proxy_header_refused"), [])

    def test_health_checks_are_sessions_of_haproxys_own_address(self):
        # A version 2 health check says LOCAL: the session is HAProxy's, and
        # the check (HELO, a 2xx) passes through the proxy to the sink.
        sink = Sink(self)
        store = self.logged(sections=dyn_dst(sink.port))
        store.start()
        haproxy = Haproxy(self, [store.port], {}, {"checks": "send-proxy-v2 check inter 200ms"})
        deadline = time.monotonic() + 15
        while len([f for f in self.log("decision") if f["check"] == "destination"]) < 3:
            self.assertLess(time.monotonic(), deadline, haproxy.said())
            time.sleep(0.05)
        self.assertEqual({f["client"] for f in self.log("decision")}, {BALANCER})
        self.assertEqual(self.log("proxy_header_refused"), [])
        self.assertNotIn("DOWN", haproxy.said())


class RawHeaders(LogReading, unittest.TestCase):
    SMTP = b"NOOP\r\n"  # sent right behind an accepted header: the session's first command
    OTHER = "127.0.0.5"  # a peer proxy_protocol_from does not name
    TIMEOUT = 2

    # (case, source, bytes, how the client goes on, outcome). The client
    # sends the bytes, then half-closes ("shut"), waits, or reads the
    # greeting first ("greeted"). Outcome: the client the session is for
    # (greeted, its decisions for that address), or (greeted, peer, reason)
    # of a refusal: closed, with one proxy_header_refused line.
    CASES = [
        ("v1 TCP4 names the client", BALANCER, V1_TCP4, "", "192.0.2.7"),
        ("v1 TCP6 names an IPv6 client", BALANCER, b"PROXY TCP6 2001:DB8::7 ::1 40000 25\r\n", "", "2001:db8::7"),
        ("v1 UNKNOWN keeps the balancer's address", BALANCER, b"PROXY UNKNOWN\r\n", "", BALANCER),
        ("v2 TCP4 names the client", BALANCER, v2(), "", "192.0.2.7"),
        ("v2 TCP6 of an IPv4 client names it as IPv4", BALANCER,
         v2(family=0x21, block=addresses(socket.AF_INET6, "::ffff:192.0.2.8", "::1")), "", "192.0.2.8"),
        ("v2 LOCAL keeps the balancer's address", BALANCER, v2(command=0x0, family=0x00), "", BALANCER),
        ("a listed peer without a header", BALANCER, b"EHLO client.test\r\n", "",
         (False, BALANCER, "not a PROXY header")),
        ("a listed peer that closes at once", BALANCER, b"", "shut", (False, BALANCER, "closed before a header")),
        ("a header cut short", BALANCER, V1_TCP4[:20], "shut", (False, BALANCER, "truncated")),
        ("a header begun, then silence", BALANCER, v2()[:20], "",
         (False, BALANCER, "no whole header within %ds" % TIMEOUT)),
        ("v1 over 107 bytes", BALANCER, b"PROXY UNKNOWN " + b"f" * 100, "", (False, BALANCER, "v1: no line end")),
        ("v1 port out of range", BALANCER, V1_TCP4.replace(b"40000", b"70000"), "",
         (False, BALANCER, "v1: '70000' is not a port")),
        ("v2 longer than 2048", BALANCER, v2(block=b"", length=2049), "", (False, BALANCER, "v2: length 2049")),
        ("v2 signature wrong", BALANCER, V2_SIGNATURE[:-1] + b"\r" + v2()[12:], "",
         (False, BALANCER, "not a PROXY header")),
        ("v2 unknown family", BALANCER, v2(family=0x51), "", (False, BALANCER, "v2: unknown family 0x51")),
        ("v2 unknown command", BALANCER, v2(command=0x3), "", (False, BALANCER, "v2: unknown command 3")),
        ("a second header behind the first", BALANCER, V1_TCP4 + v2(), "",
         (True, "192.0.2.7", "PROXY header in place of a command")),
        ("v1 from a peer not listed", OTHER, V1_TCP4, "", (True, OTHER, "PROXY header in place of a command")),
        ("v2 from a peer not listed", OTHER, v2(), "", (True, OTHER, "PROXY header in place of a command")),
        ("v1 after the greeting from a peer not listed", OTHER, V1_TCP4, "greeted",
         (True, OTHER, "PROXY header in place of a command")),
    ]

    def test_table(self):
        sink = Sink(self)
        store = self.logged({"timeout": self.TIMEOUT}, dyn_dst(sink.port))
        store.start()
        for case, source, data, then, outcome in self.CASES:
            with self.subTest(case):
                since = self.log_length()
                with store.client(source) as client:
                    if then == "greeted":
                        self.assertEqual(client.code(), 220)
                    client.send(data + (self.SMTP if isinstance(outcome, str) else b""))
                    if then == "shut":
                        client.sock.shutdown(socket.SHUT_WR)
                    if isinstance(outcome, str):
                        self.assertEqual((client.code(), client.code()), (220, 250))  # greeting, NOOP
                        client.send(b"QUIT\r\n")
                        self.assertEqual(client.code(), 221)
                        self.assertEqual({f["client"] for f in self.log("decision", since)}, {outcome})
                        self.assertEqual(self.log("proxy_header_refused", since), [])
                        continue
                    greeted, peer, reason = outcome
                    if greeted and then != "greeted":
                        self.assertEqual(client.code(), 220)
                    self.assertEqual(client.reply(), b"", "closed without a word")
                refused, = self.log("proxy_header_refused", since)
                self.assertEqual(refused["peer"], peer)
                self.assertIn(reason, refused["reason"])
                if not greeted:
                    self.assertEqual(self.log("decision", since), [], "no session")
        with self.subTest("a first command that only begins like a header"):
            since = self.log_length()
            with store.client(self.OTHER) as client:
                self.assertEqual(client.code(), 220)  # before the client said a word
                client.send(b"PROXY\r\n\r\nNOOP\r\n")
                self.assertEqual([client.code() for _ in range(3)], [500, 500, 250])
            self.assertEqual(self.log("proxy_header_refused", since), [])

    def test_a_setting_that_does_not_read_stops_the_start(self):
        store = self.logged({"proxy_protocol_from": "127.0.0.1 10.0.0.0/33"})
        result = store.launcher("-S")
        self.assertEqual(result.returncode, 10)
        self.assertIn("ProxyError: setting proxy_protocol_from: '10.0.0.0/33' is not an IPv4 or IPv6 address"
                      " or network", result.stderr)


if __name__ == "__main__":
    unittest.main()
