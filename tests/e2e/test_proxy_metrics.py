"""The mail proxy's metrics endpoint (`metrics_listen`): scraped over HTTP
before and after real sessions through the proxy, alone and with two
workers (whose counts the hub sums), the answers to requests that are not a
scrape, a scraper that says nothing, the start refused for a value that
does not read or an address in use; and, under a plain interpreter, the
sum of several processes' samples, their text format and the vocabulary
that keeps label values bounded."""

import ast
import json
import math
import os
import re
import signal
import socket
import sys
import unittest
import urllib.request

from proxy_harness import ProxyStore, Sink, children, dyn_dst, free_port
from test_proxy_workers import eventually

SOURCE_DIR = os.environ.get(
    "TOLVANE_SOURCE_DIR",
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PACKAGE_DIR = os.path.join(SOURCE_DIR, "scripts", "tolvane_proxy")
sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))

from tolvane_proxy import metrics  # noqa: E402
from tolvane_proxy.content import OP_LOG, OP_POLICY, OP_TAG, Hit  # noqa: E402
from tolvane_proxy.policy import content_action  # noqa: E402

CONTENT_TYPE = "text/plain; version=0.0.4"
TYPE_LINE = re.compile(r"# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram)$")
SAMPLE_LINE = re.compile(r"([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$")
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\\n]|\\[\\"n])*)"(,|$)')
BODY = b"Subject: metrics\r\n\r\n" + (b"y" * 68 + b"\r\n") * 70


def parse(text):
    """The samples of a text-format answer: {(name, ((label, value), ...)):
    value}. Raises AssertionError for a line that is not of the format, a
    sample of a family without a TYPE line before it, or a series twice."""
    assert text.endswith("\n"), "the last line ends with a line feed"
    types, samples = {}, {}
    for line in text[:-1].split("\n"):
        if line.startswith("# HELP "):
            continue
        typed = TYPE_LINE.match(line)
        if typed:
            types[typed.group(1)] = typed.group(2)
            continue
        sample = SAMPLE_LINE.match(line)
        assert sample, "not a sample line: %r" % line
        name, labels_text, value = sample.groups()
        family = re.sub(r"_(bucket|sum|count)$", "", name)
        assert types.get(name) in ("counter", "gauge") or types.get(family) == "histogram", \
            "no TYPE before %r" % line
        labels, at = [], 0
        while labels_text and at < len(labels_text):
            label = LABEL.match(labels_text, at)
            assert label, "labels do not read: %r" % line
            unescaped = re.sub(r"\\(.)", lambda m: {"n": "\n"}.get(m.group(1), m.group(1)), label.group(2))
            labels.append((label.group(1), unescaped))
            at = label.end()
        key = (name, tuple(sorted(labels)))
        assert key not in samples, "twice: %r" % line
        samples[key] = float(value)
    return samples


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0.0)


def scrape(port, path="/metrics"):
    """(status, Content-Type, samples) of a GET through urllib."""
    with urllib.request.urlopen("http://127.0.0.1:%d%s" % (port, path), timeout=15) as answer:
        return answer.status, answer.headers["Content-Type"], parse(answer.read().decode("utf-8"))


def raw_request(port, request):
    """(status, headers, body) of the answer to the exact bytes `request`,
    read to the endpoint's close."""
    with socket.create_connection(("127.0.0.1", port), timeout=15) as sock:
        sock.sendall(request)
        sock.shutdown(socket.SHUT_WR)
        data = b""
        while piece := sock.recv(65536):
            data += piece
    head, _, body = data.partition(b"\r\n\r\n")
    status_line, *header_lines = head.decode("ascii").split("\r\n")
    headers = dict(line.split(": ", 1) for line in header_lines)
    return int(status_line.split(" ")[1]), headers, body


class Deltas:
    """What a run of sessions changed: samples after minus before."""

    def __init__(self, before, after):
        self.before, self.after = before, after

    def __call__(self, name, **labels):
        return value(self.after, name, **labels) - value(self.before, name, **labels)

    def changed(self, name):
        """{label values: change} of the series of `name` that changed, the
        values in the order of their labels' names (one label: its value)."""
        changes = {}
        for key in set(self.before) | set(self.after):
            if key[0] == name and self(name, **dict(key[1])):
                labels = tuple(label_value for _, label_value in key[1])
                changes[labels[0] if len(labels) == 1 else labels] = self(name, **dict(key[1]))
        return changes


class MetricsCase(unittest.TestCase):
    def started(self, workers, **settings):
        self.sink = Sink(self)
        self.metrics_port = free_port()
        store = ProxyStore(self, dict({"workers": workers, "metrics_listen": "127.0.0.1:%d" % self.metrics_port},
                                      **settings), dyn_dst(self.sink.port))
        store.start()
        # With workers, the hub sums what each has sent: wait for all of them.
        self.assertTrue(eventually(lambda: value(self.samples(), metrics.PROCESSES) == workers))
        return store

    def samples(self):
        status, content_type, samples = scrape(self.metrics_port)
        self.assertEqual((status, content_type), (200, CONTENT_TYPE))
        return samples

    def gauges(self):
        """(sessions now, messages in flight)"""
        samples = self.samples()
        return value(samples, metrics.OPEN), value(samples, metrics.IN_FLIGHT)

    def after(self, before, done):
        """The deltas once `done(deltas)` holds (a worker reports once a
        second, and a session's last steps follow its end)."""
        found = []

        def moved():
            found[:] = [Deltas(before, self.samples())]
            return done(found[0])
        eventually(moved)
        return found[0]


class SessionsTest(MetricsCase):
    def test_sessions_move_the_counters(self):
        for workers in (1, 2):
            with self.subTest(workers=workers):
                store = self.started(workers)
                before = self.samples()
                self.assertEqual(self.gauges(), (0, 0))
                # A message on its way holds a session in DATA.
                with store.client("127.0.0.2") as held:
                    self.assertEqual(held.code(), 220)
                    held.send(b"EHLO c.test\r\nMAIL FROM:<a@c.test>\r\nRCPT TO:<b@d.test>\r\nDATA\r\n")
                    held.reply()
                    self.assertEqual([held.code() for _ in range(3)], [250, 250, 354])
                    held.send(BODY[:100])
                    self.assertTrue(eventually(lambda: self.gauges() == (1, 1)), self.gauges())
                    held.send(BODY[100:] + b".\r\nQUIT\r\n")
                    reply = held.reply()
                    self.assertTrue(reply.startswith(b"250 "), reply)
                for n in range(3):
                    self.assertTrue(store.send_message(BODY, "127.0.0.%d" % (3 + n)).startswith(b"250 "))
                with store.client("127.0.0.9") as quitter:
                    self.assertEqual(quitter.code(), 220)
                    quitter.send(b"EHLO c.test\r\nQUIT\r\n")
                    quitter.reply()
                    self.assertEqual(quitter.code(), 221)
                # Each message session: EHLO twice (the proxy's name, then
                # the client's), MAIL, RCPT, DATA, the end of data and QUIT
                # get a reply each; the other session EHLO twice and QUIT.
                replies = 4 * 7 + 3
                delta = self.after(before, lambda d: d(metrics.LATENCY + "_count") >= replies
                                   and d(metrics.ENDED, outcome="quit") >= 1)
                self.assertEqual(delta(metrics.ACCEPTED), 5)
                self.assertEqual(delta.changed(metrics.REFUSED), {})
                self.assertEqual(delta.changed(metrics.ENDED), {"delivered": 4, "quit": 1})
                self.assertEqual(delta.changed(metrics.DECIDED), {
                    ("list", "none"): 5, ("destination", "chosen"): 5, ("content", "clean"): 4,
                    ("delivery", "accepted"): 4})
                # Sent: the messages as the clients sent them (transparent:
                # no Received header added) and the commands around them.
                sent = delta(metrics.BYTES, direction="sent")
                self.assertGreater(sent, 4 * len(BODY))
                self.assertLess(sent, 4 * len(BODY) + 5 * 400)
                self.assertGreater(delta(metrics.BYTES, direction="received"), 0)
                self.assertEqual(delta(metrics.LATENCY + "_count"), replies)
                self.assertEqual(delta(metrics.LATENCY + "_bucket", le="+Inf"), replies)
                buckets = [value(delta.after, metrics.LATENCY + "_bucket", le="%g" % bound)
                           for bound in metrics.LATENCY_BUCKETS]
                self.assertEqual(buckets, sorted(buckets), "cumulative")
                self.assertGreater(delta(metrics.LATENCY + "_sum"), 0)
                # A session is counted as ended a moment before the server
                # lets go of it: the gauges come back to 0 right after.
                self.assertTrue(eventually(lambda: self.gauges() == (0, 0)), self.gauges())
                self.assertEqual(value(delta.after, metrics.PROCESSES), workers)
                if workers > 1:
                    # Workers that die take their gauges with them, never
                    # their counters: each is killed and replaced in turn.
                    hub = store.pid()
                    for victim in children(hub):
                        os.kill(victim, signal.SIGKILL)
                        self.assertTrue(eventually(lambda: victim not in children(hub)
                                                   and len(children(hub)) == workers))
                    self.assertTrue(eventually(lambda: value(self.samples(), metrics.PROCESSES) == workers))
                    again = Deltas(before, self.samples())
                    for name, labels in ((metrics.ACCEPTED, {}), (metrics.ENDED, {"outcome": "delivered"}),
                                         (metrics.LATENCY + "_count", {}), (metrics.BYTES, {"direction": "sent"})):
                        self.assertEqual(again(name, **labels), delta(name, **labels), name)
                store.stop()

    def test_how_sessions_end_and_connections_are_refused(self):
        store = self.started(1, timeout=1, max_conn=1, conn_wait=0, proxy_protocol_from="127.0.0.1")

        def quit(client):
            client.send(b"QUIT\r\n")
            self.assertEqual(client.code(), 221)

        def close(client):
            pass

        def idle(client):
            self.assertTrue(client.reply().startswith(b"421 4.4.2 "))

        def errors(client):
            client.send(b"FROB\r\n" * 10)
            self.assertEqual([client.code() for _ in range(11)], [500] * 10 + [421])

        def over_max_conn(client):
            with store.client("127.0.0.2") as second:
                self.assertTrue(second.reply().startswith(b"421 4.7.0 "))

        # (name, source address, what the client does after the greeting or
        #  None: expects none, accepted, refused by reason, ended by outcome,
        #  a decision that moved)
        cases = [
            ("quit", "127.0.0.2", quit, 1, {}, {"quit": 1}, ("list", "none")),
            ("closed", "127.0.0.2", close, 1, {}, {"closed": 1}, ("destination", "chosen")),
            ("timeout", "127.0.0.2", idle, 1, {}, {"timeout": 1}, ("list", "none")),
            ("too many errors", "127.0.0.2", errors, 1, {}, {"error": 1}, ("errors", "too_many")),
            ("refused at connect", "127.0.0.2", over_max_conn, 2, {}, {"refused": 1, "closed": 1},
             ("max_conn", "exceeded")),
            ("a PROXY header that does not read", "127.0.0.1", None, 0, {"proxy_header": 1}, {}, None),
        ]
        for name, source, action, accepted, refused, ended, decision in cases:
            with self.subTest(name):
                before = self.samples()
                with store.client(source) as client:
                    if action is None:
                        client.send(b"HELLO\r\n")
                        self.assertEqual(client.reply(), b"")
                    else:
                        self.assertEqual(client.code(), 220)
                        action(client)
                delta = self.after(before, lambda d: d.changed(metrics.ENDED) == ended
                                   and d.changed(metrics.REFUSED) == refused)
                self.assertEqual(delta(metrics.ACCEPTED), accepted)
                self.assertEqual(delta.changed(metrics.REFUSED), refused)
                self.assertEqual(delta.changed(metrics.ENDED), ended)
                if decision is not None:
                    self.assertGreaterEqual(delta(metrics.DECIDED, check=decision[0], verdict=decision[1]), 1)


class EndpointTest(MetricsCase):
    def test_requests_other_than_a_scrape(self):
        big = b"GET /metrics HTTP/1.1\r\nX-Filler: " + b"a" * metrics.MAX_REQUEST + b"\r\n\r\n"
        # (name, request, status, body expected: True any, False none, None an error text)
        cases = [
            ("scrape", b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", 200, True),
            ("a query string", b"GET /metrics?name[]=x HTTP/1.0\r\n\r\n", 200, True),
            ("bare line feeds", b"GET /metrics HTTP/1.1\nHost: x\n\n", 200, True),
            ("HEAD", b"HEAD /metrics HTTP/1.1\r\n\r\n", 200, False),
            ("another path", b"GET / HTTP/1.1\r\n\r\n", 404, None),
            ("a longer path", b"GET /metrics/x HTTP/1.1\r\n\r\n", 404, None),
            ("POST", b"POST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nab", 405, None),
            ("DELETE", b"DELETE /metrics HTTP/1.1\r\n\r\n", 405, None),
            ("not HTTP", b"HELO metrics\r\n\r\n", 400, None),
            ("a head over the limit", big, 431, None),
            # Answered before the scraper has sent it all: its answer still
            # reaches it, what it sends meanwhile is read and dropped.
            ("a head never ending", b"GET /" + b"a" * (32 * metrics.MAX_REQUEST), 431, None),
        ]
        for workers in (1, 2):
            store = self.started(workers)
            # A scraper that connects and says nothing holds nothing: the
            # others are answered meanwhile, and it is closed in time.
            silent = socket.create_connection(("127.0.0.1", self.metrics_port), timeout=metrics.SCRAPE_TIMEOUT_S + 10)
            self.addCleanup(silent.close)
            for name, request, status, body in cases:
                with self.subTest(workers=workers, case=name):
                    got_status, headers, got_body = raw_request(self.metrics_port, request)
                    self.assertEqual(got_status, status)
                    self.assertEqual(headers["Connection"], "close")
                    self.assertEqual(len(got_body), 0 if body is False else int(headers["Content-Length"]))
                    if status == 200:
                        self.assertEqual(headers["Content-Type"], CONTENT_TYPE)
                        self.assertGreater(int(headers["Content-Length"]), 0)
                    if body:
                        self.assertIn((metrics.PROCESSES, ()), parse(got_body.decode("utf-8")))
                    if status == 405:
                        self.assertEqual(headers["Allow"], "GET, HEAD")
            with self.subTest(workers=workers, case="silent"):
                self.assertEqual(silent.recv(1), b"")
            store.stop()

    def test_start_refused(self):
        self.sink = Sink(self)
        store = ProxyStore(self, {}, dyn_dst(self.sink.port))
        store.execute("system", "insert into config (key, value) values ('metrics_listen', '')")
        busy = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(busy.close)
        taken = "127.0.0.1:%d" % busy.getsockname()[1]
        # (value, expected line on standard error)
        cases = [(text, re.escape("setting metrics_listen = %r is not HOST:PORT (" % text))
                 for text in ("127.0.0.1", "localhost:9125", "::1:9125", "[::1]", "[127.0.0.1]:9125",
                              "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:port")]
        cases.append((taken, re.escape("cannot listen on metrics_listen %s: Address already in use" % taken)))
        for text, line in cases:
            with self.subTest(text):
                store.execute("system", "update config set value = ? where key = 'metrics_listen'", (text,))
                result = store.launcher("-S")
                self.assertEqual(result.returncode, 10, result.stderr)
                self.assertRegex(result.stderr, r"ProxyError: " + line)
                self.assertIsNone(store.pid())


class SamplesTest(unittest.TestCase):
    """Under a plain interpreter: counting, the sum over processes, the
    rows between processes and the text format."""

    def test_sum_of_processes_in_the_text_format(self):
        first, second = metrics.Metrics(), metrics.Metrics()
        first.accepted()
        first.decision("delivery", "accepted")
        first.reply_latency(0.003)
        first.reply_latency(400.0)
        second.accepted()
        second.refused("busy")
        second.session_ended("quit")
        second.decision("delivery", "accepted")
        second.destination_bytes("sent", 1000)
        second.reply_latency(0.003)
        # The rows between processes keep every sample as it was.
        one = metrics.decode(json.loads(json.dumps(metrics.encode(first.snapshot(2, 1)))))
        two = metrics.decode(json.loads(json.dumps(metrics.encode(second.snapshot(3, 0)))))
        self.assertEqual(one, first.snapshot(2, 1))
        # A process that ended: its counters stay, its gauges go.
        ended = metrics.counters_only(one)
        samples = parse(metrics.render(metrics.merge(ended, two)))
        self.assertEqual(value(samples, metrics.ACCEPTED), 2)
        self.assertEqual(value(samples, metrics.REFUSED, reason="busy"), 1)
        self.assertEqual(value(samples, metrics.DECIDED, check="delivery", verdict="accepted"), 2)
        self.assertEqual(value(samples, metrics.BYTES, direction="sent"), 1000)
        self.assertEqual((value(samples, metrics.OPEN), value(samples, metrics.IN_FLIGHT),
                          value(samples, metrics.PROCESSES)), (3, 0, 1))
        buckets = {bound: value(samples, metrics.LATENCY + "_bucket", le=bound)
                   for bound in ("0.001", "0.005", "300", "+Inf")}
        self.assertEqual(buckets, {"0.001": 0, "0.005": 2, "300": 2, "+Inf": 3})
        self.assertEqual(value(samples, metrics.LATENCY + "_count"), 3)
        self.assertAlmostEqual(value(samples, metrics.LATENCY + "_sum"), 400.006)
        samples = parse(metrics.render(metrics.merge(one, two)))
        self.assertEqual((value(samples, metrics.OPEN), value(samples, metrics.IN_FLIGHT),
                          value(samples, metrics.PROCESSES)), (5, 1, 2))
        # Every series of the vocabularies is answered before it counts.
        empty = parse(metrics.render({}))
        for reason in ("busy", "stopping", "proxy_header"):
            self.assertIn((metrics.REFUSED, (("reason", reason),)), empty)
        for check, verdicts in metrics.DECISIONS.items():
            for verdict in verdicts:
                self.assertEqual(value(empty, metrics.DECIDED, check=check, verdict=verdict), 0)

    def test_label_values_are_escaped(self):
        text = metrics.render({(metrics.DECIDED, ('a"b', "c\\d\ne")): 1})
        self.assertIn('tolvane_decisions_total{check="a\\"b",verdict="c\\\\d\\ne"} 1\n', text)
        self.assertEqual(value(parse(text), metrics.DECIDED, check='a"b', verdict="c\\d\ne"), 1)

    def test_rows_that_do_not_read(self):
        cases = [
            ("not a list", {"a": 1}),
            ("an unknown name", [["tolvane_nothing", [], 1]]),
            ("a name that is no text", [[["x"], [], 1]]),
            ("labels of another number", [[metrics.REFUSED, [], 1]]),
            ("a label that is no text", [[metrics.REFUSED, [1], 1]]),
            ("a bucket without its bound", [[metrics.LATENCY + "_bucket", [], 1]]),
            ("a negative count", [[metrics.ACCEPTED, [], -1]]),
            ("not a number", [[metrics.ACCEPTED, [], "1"]]),
            ("a truth value", [[metrics.ACCEPTED, [], True]]),
            ("not finite", [[metrics.ACCEPTED, [], math.inf]]),
            ("a short row", [[metrics.ACCEPTED, []]]),
        ]
        for name, rows in cases:
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    metrics.decode(rows)

    def test_every_decision_has_its_series(self):
        cases = [
            (("list", "none"), ("list", "none")),
            (("destination", "mx.example:2525"), ("destination", "chosen")),
            (("destination", "none"), ("destination", "none")),
            (("delivery", "lost"), ("delivery", "other")),
            (("client 192.0.2.1", "x"), ("other", "other")),
        ]
        for (check, verdict), labels in cases:
            with self.subTest(check=check, verdict=verdict):
                self.assertEqual(metrics.decision_labels(check, verdict), labels)
        # The literal checks and verdicts of the code that decides, and what
        # a content hit may do, are all in the vocabulary.
        decided = set()
        for module in ("session.py", "policy.py"):
            with open(os.path.join(PACKAGE_DIR, module)) as source:
                tree = ast.parse(source.read())
            for call in ast.walk(tree):
                name = getattr(call, "func", None)
                name = getattr(name, "attr", None) or getattr(name, "id", None)
                if isinstance(call, ast.Call) and name in ("_decide", "Decision") and len(call.args) >= 2 \
                        and isinstance(call.args[0], ast.Constant):
                    decided |= {(call.args[0].value, verdict) for verdict in _literals(call.args[1])}
        for op in (OP_LOG, OP_TAG, OP_POLICY):
            for policy in range(4):
                decided.add(("content", content_action(Hit("p", op), policy)))
        self.assertGreater(len(decided), 25)
        for check, verdict in sorted(decided):
            with self.subTest(check=check, verdict=verdict):
                self.assertIn(verdict, metrics.DECISIONS.get(check, ()))


def _literals(node):
    """The strings an expression can be: a constant, or either branch of a
    conditional; none for anything computed."""
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return {node.value}
    if isinstance(node, ast.IfExp):
        return _literals(node.body) | _literals(node.orelse)
    return set()


if __name__ == "__main__":
    unittest.main()
