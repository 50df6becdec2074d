"""The mail proxy's content checks (tolvane_proxy.content) inside the launcher.

The search they run on exists only in the launcher's interpreter, so a fixture
script module loads each case's store and checks its message there, all cases
in one run, and writes back the hits and the log lines. Each case has its own
patterns.db with the schema `tolvane -i` creates, filled with raw rows (the
columns are untyped, so values of any kind go in).
"""

import base64
import collections
import json
import os
import sqlite3
import unittest

from harness import SOURCE_DIR, TolvaneTestCase, Workspace

FIXTURE = '''
import asyncio, base64, collections, json, os, time
import _tolvanec
from tolvane_proxy import content, log

# Every search the check makes, counted by (type, pattern, subject).
searches = collections.Counter()
_search = _tolvanec.search

def _counted_search(kind, pattern, subject):
    searches[kind, pattern, subject] += 1
    return _search(kind, pattern, subject)

_tolvanec.search = _counted_search

async def _ticker(ticks):
    while True:
        ticks[0] += 1
        await asyncio.sleep(0)

async def _run(case, lines):
    try:
        # As the session does: the blocking read in a worker thread.
        rules = await asyncio.to_thread(content.ContentRules.load, case["db"])
    except Exception as error:
        return {"raise": type(error).__name__, "text": str(error), "log": list(lines)}
    searches.clear()
    ticks = [0]
    ticker = asyncio.create_task(_ticker(ticks))
    await asyncio.sleep(0)
    ticks[0] = 0
    started = time.monotonic()
    hits = await rules.check(case["client"], base64.b64decode(case["message"]),
                             case["deep_scan"], case["time_limit"])
    elapsed = time.monotonic() - started
    during = ticks[0]
    ticker.cancel()
    return {"hits": [[hit.id, hit.op] for hit in hits], "log": list(lines),
            "elapsed": elapsed, "ticks": during,
            "searches": sum(searches.values()),
            "repeated": sum(1 for count in searches.values() if count > 1),
            "longest": max((len(subject) for _, _, subject in searches), default=0)}

def display_config(**settings):
    with open(os.environ["CONTENT_JOB"]) as job_file:
        cases = json.load(job_file)
    lines = []
    log.set_sink(lambda priority, line: lines.append(line))
    results = []
    for case in cases:
        del lines[:]
        results.append(asyncio.run(_run(case, lines)))
    with open(os.environ["CONTENT_OUT"], "w") as out:
        json.dump(results, out)
'''

CLIENT = "192.0.2.7"

# One check: the rows of `patterns` (id, ip_patt, patt, op, enable) and `pdep`
# (id, cond, cond_id), the message, the hits as (id, op) in order and the
# proxy's log lines in order.
Case = collections.namedtuple(
    "Case", "name patterns pdep message hits log client deep_scan time_limit",
    defaults=((), CLIENT, False, 10.0))

AND, OR, NOT = 0, 1, 2


def crlf(*lines):
    return b"".join(line + b"\r\n" for line in lines)


MESSAGE = crlf(
    b"From: sender@example.org",
    b"Subject: You are a lottery winner",
    b"",
    b"Dear friend,",
    b"..hidden behind a dot",
    b"Click here")


def pattern(name, patt, op=1, enable=1, ip_patt="*"):
    return (name, ip_patt, patt, op, enable)


def chain(prefix, length, last):
    """`length` patterns, each and_match the next, only the first enabled;
    each text matches MESSAGE except the last one's, which is `last`."""
    rows = [pattern("%s%d" % (prefix, i), 'ARB <lottery> | "%s%d"' % (prefix, i), enable=int(i == 0))
            for i in range(length - 1)]
    rows.append(pattern("%s%d" % (prefix, length - 1), last, enable=0))
    deps = [("%s%d" % (prefix, i), AND, "%s%d" % (prefix, i + 1)) for i in range(length - 1)]
    return rows, deps


CHAIN_MATCH = chain("m", 5000, "ARB <winner>")
CHAIN_MISS = chain("n", 5000, "ARB <nowhere>")


def mime(*parts, boundary=b"b0"):
    head = crlf(b"From: sender@example.org", b"Subject: parts",
                b"MIME-Version: 1.0",
                b'Content-Type: multipart/mixed; boundary="' + boundary + b'"', b"")
    body = b"".join(b"--" + boundary + b"\r\n" + part for part in parts)
    return head + body + b"--" + boundary + b"--\r\n"


def b64_part(content_type, data, *extra):
    encoded = base64.encodebytes(data).replace(b"\n", b"\r\n")
    return crlf(b"Content-Type: " + content_type, b"Content-Transfer-Encoding: base64", *extra) \
        + b"\r\n" + encoded


MIME_MESSAGE = mime(
    b64_part(b"text/plain; charset=utf-8", b"Hello,\nyou won the Lottery Jackpot today.\n"),
    crlf(b"Content-Type: text/html; charset=us-ascii",
         b"Content-Transfer-Encoding: quoted-printable", b"",
         b"<p>Get fr=", b"ee money now=3D!</p>"),
    b64_part(b"text/plain; charset=windows-1252", "un caf\xe9 cr\xe8me \u20ac 5\n".encode("cp1252")),
    b64_part(b"application/octet-stream", b"attachment secret words\n",
             b'Content-Disposition: attachment; filename="a.bin"'),
    b64_part(b"text/plain; charset=x-unknown-charset", b"odd charset words\n"),
    b64_part(b"text/plain; charset=punycode", b"puny code words\n"),
    b64_part(b'text/plain; charset="nul\0"', b"garbled charset words\n"),
    crlf(b"Content-Type: text/plain", b"Content-Transfer-Encoding: base64", b"",
         b"!!no* base64 at all@@", b"=QUJD"))

MIME_PATTERNS = [
    pattern("base64", "ARB <lottery jackpot>"),
    pattern("qp", "ARB <free money now=!>", op=2),
    pattern("charset", 'ARB "un caf\u00e9 cr\u00e8me \u20ac 5"'),
    pattern("attachment", "ARB <attachment secret>"),
    pattern("unknown_charset", "ARB <odd charset words>"),
    pattern("punycode", "ARB <puny code words>"),
    pattern("garbled_charset", "ARB <garbled charset words>"),
    pattern("header", "<subject: parts>", op=0),
]


GARBAGE = (b"Sub\0ject: viagra\r\n\xff\xfe caf\xe9\r\nfirst\nsecond\r\na\rb\r\n"
           + b"x" * (1 << 20) + b"tail\r\n\0\0\0\r\n")
GARBAGE_PATTERNS = [
    pattern("nul", '"Subject: viagra"'), pattern("invalid_utf8", "ARB <caf>"),
    pattern("bare_lf", '"second"'), pattern("huge_tail", 'ARB "tail" END'),
    pattern("cr", '"a^Mb"')]
GARBAGE_HITS = [("nul", 1), ("invalid_utf8", 1), ("bare_lf", 1), ("huge_tail", 1), ("cr", 1)]


def nested_multipart(depth):
    head = b"".join(b'Content-Type: multipart/mixed; boundary="n%d"\r\n\r\n--n%d\r\n' % (i, i)
                    for i in range(depth))
    return b"Subject: nested\r\n" + head + b"Content-Type: text/plain\r\n\r\ninner text\r\n"


CASES = [
    Case("a line longer than SMTP allows is searched in pieces of 998 bytes",
         [pattern("second_piece", "<lottery>"), pattern("across", 'ARB "xlot"')],
         [], b"Subject: s\r\n\r\n" + b"x" * 998 + b"lottery win\r\n", [("second_piece", 1)]),
    Case("own text only: hits in table order with their op",
         [pattern("tag", "ARB <winner>", op=2), pattern("policy", "ARB <lottery>", op=1),
          pattern("log", "<dear>", op=0), pattern("absent", "ARB <nowhere>")],
         [], MESSAGE, [("tag", 2), ("policy", 1), ("log", 0)]),
    Case("patterns are anchored at the start of a line",
         [pattern("anchored", "<lottery>"), pattern("line_start", "<subject:>")],
         [], MESSAGE, [("line_start", 1)]),
    Case("and_match: every named pattern; a disabled one still counts",
         [pattern("a", "ARB <winner>"), pattern("b", "ARB <win>"),
          pattern("named", "ARB <lottery>", enable=0), pattern("absent", "ARB <nowhere>", enable=0)],
         [("a", AND, "named"), ("b", AND, "named"), ("b", AND, "absent")],
         MESSAGE, [("a", 1)]),
    Case("or_match: one named pattern suffices, none is no match",
         [pattern("a", "ARB <winner>"), pattern("b", "ARB <win>"),
          pattern("yes", "ARB <lottery>", enable=0), pattern("no", "ARB <nowhere>", enable=0)],
         [("a", OR, "no"), ("a", OR, "yes"), ("b", OR, "no")],
         MESSAGE, [("a", 1)]),
    Case("not_match: a matching named pattern vetoes",
         [pattern("a", "ARB <winner>"), pattern("b", "ARB <win>"),
          pattern("yes", "ARB <lottery>", enable=0), pattern("no", "ARB <nowhere>", enable=0)],
         [("a", NOT, "yes"), ("b", NOT, "no")],
         MESSAGE, [("b", 1)]),
    Case("all three lists together",
         [pattern("all", "ARB <winner>"),
          pattern("yes", "ARB <lottery>", enable=0), pattern("no", "ARB <nowhere>", enable=0),
          pattern("also", "<dear>", enable=0)],
         [("all", AND, "yes"), ("all", OR, "no"), ("all", OR, "also"), ("all", NOT, "no")],
         MESSAGE, [("all", 1)]),
    Case("a named pattern is decided by its own dependencies",
         [pattern("top", "ARB <winner>"), pattern("mid", "ARB <lottery>", enable=0),
          pattern("veto", "<dear>", enable=0)],
         [("top", AND, "mid"), ("mid", NOT, "veto")],
         MESSAGE, []),
    Case("a name no pattern has counts as no match and is logged once",
         [pattern("and_ghost", "ARB <winner>"), pattern("or_ghost", "ARB <win>"),
          pattern("not_ghost", "ARB <lottery>")],
         [("and_ghost", AND, "ghost"), ("and_ghost", AND, "ghost"), ("or_ghost", OR, "ghost"),
          ("not_ghost", NOT, "ghost")],
         MESSAGE, [("not_ghost", 1)],
         ["event=pattern_missing id=and_ghost name=ghost",
          "event=pattern_missing id=or_ghost name=ghost",
          "event=pattern_missing id=not_ghost name=ghost"]),
    Case("cycles: their members never match, patterns naming them are decided",
         [pattern("self", "ARB <winner>"), pattern("c1", "ARB <win>"),
          pattern("c2", "ARB <lottery>"), pattern("c3", "<dear>"),
          pattern("names_cycle", "<from:>"), pattern("vetoed_by_cycle", "<subject:>")],
         [("self", AND, "self"), ("c1", AND, "c2"), ("c2", OR, "c3"), ("c3", NOT, "c1"),
          ("names_cycle", AND, "c1"), ("vetoed_by_cycle", NOT, "c2")],
         MESSAGE, [("vetoed_by_cycle", 1)],
         ["event=pattern_cycle id=self", "event=pattern_cycle id=c1",
          "event=pattern_cycle id=c2", "event=pattern_cycle id=c3"]),
    Case("a chain of 5000 and_match patterns that all match",
         *CHAIN_MATCH, MESSAGE, [("m0", 1)]),
    Case("a chain of 5000 and_match patterns whose last does not match",
         *CHAIN_MISS, MESSAGE, []),
    Case("the enable flag decides whether a pattern acts",
         [pattern("off", "ARB <winner>", enable=0), pattern("text_one", "ARB <win>", enable="1"),
          pattern("null", "ARB <lottery>", enable=None), pattern("two", "<dear>", enable=2)],
         [], MESSAGE, [("text_one", 1)]),
    Case("ip_patt globs: only the acting pattern's counts",
         [pattern("net", "ARB <winner>", ip_patt="192.0.2.*"),
          pattern("other_net", "ARB <win>", ip_patt="10.*"),
          pattern("empty", "ARB <lottery>", ip_patt=""),
          pattern("null", "<dear>", ip_patt=None),
          pattern("one_char", "<subject:>", ip_patt="192.0.2.?"),
          pattern("names_other_net", "<from:>", ip_patt="*.7"),
          pattern("other_net_named", "ARB <you>", enable=1, ip_patt="10.*")],
         [("names_other_net", AND, "other_net_named")],
         MESSAGE, [("net", 1), ("empty", 1), ("null", 1), ("one_char", 1), ("names_other_net", 1)]),
    Case("ip_patt globs fold case",
         [pattern("host", "ARB <winner>", ip_patt="MAIL.*.ORG"),
          pattern("other", "ARB <win>", ip_patt="smtp.*")],
         [], MESSAGE, [("host", 1)], client="mail.example.org"),
    Case("dot-stuffing is undone",
         [pattern("unstuffed", '".hidden"'), pattern("stuffed", '"..hidden"'),
          pattern("single_dot", '"x"')],
         [], crlf(b"Subject: dots", b"", b"..hidden", b".x"),
         [("unstuffed", 1), ("single_dot", 1)]),
    Case("a message cut mid-line: the last line is searched as far as it goes",
         [pattern("cut", '"Click he" END'), pattern("whole", '"Click here"')],
         [], MESSAGE[:-4], [("cut", 1)]),
    Case("the body is searched line by line",
         [pattern("body", "<click here> END"), pattern("across", "ARB <friend,> ARB <hidden>")],
         [], MESSAGE, [("body", 1)]),
    Case("garbage bytes: NUL, invalid UTF-8, bare CR and LF, a 1 MB line",
         GARBAGE_PATTERNS, [], GARBAGE, GARBAGE_HITS),
    Case("the same garbage with deep scan",
         GARBAGE_PATTERNS, [], GARBAGE, GARBAGE_HITS, deep_scan=True),
    Case("deep scan: decoded text parts, not the attachment",
         MIME_PATTERNS, [], MIME_MESSAGE,
         [("base64", 1), ("qp", 2), ("charset", 1), ("unknown_charset", 1), ("punycode", 1),
          ("garbled_charset", 1), ("header", 0)],
         deep_scan=True),
    Case("without deep scan only the raw lines are searched",
         MIME_PATTERNS, [], MIME_MESSAGE, [("header", 0)]),
    Case("deep scan of multiparts nested past the parser's depth",
         [pattern("header", "<subject: nested>"), pattern("inner", "<inner text>")],
         [], nested_multipart(1000), [("header", 1), ("inner", 1)], deep_scan=True),
    Case("deep scan of a message that is no MIME at all",
         [pattern("body", "<click here>")],
         [], MESSAGE, [("body", 1)], deep_scan=True),
    Case("a time limit already passed: nothing is searched, one line is logged",
         [pattern("a", "ARB <winner>"), pattern("b", "ARB <lottery>"), pattern("off", "<dear>", enable=0)],
         [], MESSAGE, [], ["event=content_time_limit client=192.0.2.7 searched=0 of=2"],
         time_limit=0.0),
    Case("rows that do not read are skipped and logged; the rest act",
         [pattern(None, "ARB <winner>"), pattern("null_patt", None),
          pattern("bad_op", "<a>", op="x"), pattern("op_seven", "<b>", op=7),
          pattern("real_ip", "<c>", ip_patt=1.5), pattern("bad_enable", "<d>", enable="yes"),
          pattern(42, "ARB <lottery>", op="2", enable=0), pattern("text_op", "ARB <win>", op=" 1 "),
          pattern("real_op", "<dear>", op=0.0), pattern("blob", b"<subject:>"),
          pattern("long_op", "<e>", op="x" * 1000)],
         [("text_op", AND, "42"), ("text_op", 9, "42"), ("text_op", AND, None)],
         MESSAGE, [("text_op", 1), ("real_op", 0), ("blob", 1)],
         ["event=pattern_row_skipped table=patterns row=1 reason=\"id is NULL\"",
          "event=pattern_row_skipped table=patterns row=2 reason=\"patt is NULL\"",
          "event=pattern_row_skipped table=patterns row=3 reason=\"op is b'x'\"",
          "event=pattern_row_skipped table=patterns row=4 reason=\"op is 7\"",
          "event=pattern_row_skipped table=patterns row=5 reason=\"ip_patt is 1.5\"",
          "event=pattern_row_skipped table=patterns row=6 reason=\"enable is b'yes'\"",
          "event=pattern_row_skipped table=patterns row=11 reason=\"op is b'%s\"" % ("x" * 38),
          "event=pattern_row_skipped table=pdep row=2 reason=\"cond is 9\"",
          "event=pattern_row_skipped table=pdep row=3 reason=\"cond_id is NULL\""]),
    Case("an empty store",
         [], [], MESSAGE, []),
]


def store_schema():
    """The statements `tolvane -i` creates patterns.db with."""
    ws = Workspace()
    try:
        result = ws.run("-i")
        if result.returncode != 0:
            raise AssertionError("tolvane -i: status %d\n%s" % (result.returncode, result.stderr))
        with sqlite3.connect(os.path.join(ws.db, "patterns.db")) as db:
            return [sql for (sql,) in db.execute("select sql from sqlite_master where sql is not null")]
    finally:
        ws.cleanup()


class ContentChecksTest(TolvaneTestCase):

    @classmethod
    def setUpClass(cls):
        cls.schema = store_schema()

    def make_store(self, directory, patterns, pdep):
        os.makedirs(directory)
        db = sqlite3.connect(os.path.join(directory, "patterns.db"))
        try:
            db.execute("pragma synchronous = off")  # a test's store needs no durability
            for sql in self.schema:
                db.execute(sql)
            db.executemany("insert into patterns (id, ip_patt, patt, op, enable) values (?, ?, ?, ?, ?)",
                           patterns)
            db.executemany("insert into pdep (id, cond, cond_id) values (?, ?, ?)", pdep)
            db.commit()
        finally:
            db.close()
        return directory

    def check_all(self, jobs):
        """Runs each job (db, client, message, deep_scan, time_limit) in one
        launcher run; returns the fixture's results in order."""
        self.ws.write_script(FIXTURE)
        job = self.ws.write("job.json", json.dumps([
            {"db": db, "client": client, "message": base64.b64encode(message).decode(),
             "deep_scan": deep_scan, "time_limit": time_limit}
            for db, client, message, deep_scan, time_limit in jobs]))
        out = self.ws.path("results.json")
        result = self.ws.run("-c", env={"CONTENT_JOB": job, "CONTENT_OUT": out})
        self.assertRun(result, 0)
        with open(out) as f:
            return json.load(f)

    def test_checks(self):
        jobs = [(self.make_store(self.ws.path("case%d" % i), c.patterns, c.pdep),
                 c.client, c.message, c.deep_scan, c.time_limit)
                for i, c in enumerate(CASES)]
        for c, outcome in zip(CASES, self.check_all(jobs)):
            with self.subTest(c.name):
                self.assertNotIn("raise", outcome, outcome)
                self.assertEqual(outcome["hits"], [list(hit) for hit in c.hits])
                self.assertEqual(outcome["log"], list(c.log))
                self.assertEqual(outcome["repeated"], 0, "a pattern searched a subject twice")
                self.assertLessEqual(outcome["longest"], 998, "a search longer than an SMTP line")

    def test_duplicate_id(self):
        # The store's unique index keeps ids apart; one made without it may
        # hold an id twice: the first row is the pattern.
        directory = self.ws.path("duplicates")
        os.makedirs(directory)
        with sqlite3.connect(os.path.join(directory, "patterns.db")) as db:
            db.execute("create table patterns (id, ip_patt, patt, op, enable)")
            db.execute("create table pdep (id, cond, cond_id)")
            db.executemany("insert into patterns values (?, ?, ?, ?, ?)",
                           [("twice", None, "ARB <winner>", 2, 1), ("twice", None, "ARB <lottery>", 1, 1)])
        outcome, = self.check_all([(directory, CLIENT, MESSAGE, False, 10.0)])
        self.assertEqual(outcome["hits"], [["twice", 2]])
        self.assertEqual(outcome["log"], [
            'event=pattern_row_skipped table=patterns row=2 reason="id twice is stored twice"'])

    def test_exponential_pattern_stops_at_time_limit(self):
        # Every line makes the first pattern run out of its step budget, some
        # 20 ms a line: the 200 lines would take seconds. The check stops at
        # its limit and lets other tasks run between the searches.
        message = b"".join(b"a" * (40 + i) + b"\r\n" for i in range(200))
        db = self.make_store(self.ws.path("exponential"),
                             [pattern("exponential", '$(ANY | "a") "b"'), pattern("after", '"aaa"')],
                             [])
        time_limit = 0.2
        outcome, = self.check_all([(db, CLIENT, message, False, time_limit)])
        self.assertEqual(outcome["hits"], [])
        self.assertEqual(outcome["log"], ["event=content_time_limit client=192.0.2.7 searched=0 of=2"])
        # Stopped by the clock, not by running out of lines: the lines
        # searched are a small share of the 200, however slow the machine
        # (a slower search stops the check after fewer of them).
        self.assertLess(outcome["searches"], 100)
        self.assertGreaterEqual(outcome["ticks"], 2)

    def test_store_that_does_not_read(self):
        ws = self.ws
        not_sqlite = ws.write("not_sqlite/patterns.db", "this is no database\n" * 100)
        no_pdep = ws.path("no_pdep")
        os.makedirs(no_pdep)
        with sqlite3.connect(os.path.join(no_pdep, "patterns.db")) as db:
            db.execute("create table patterns (id, ip_patt, patt, op, enable)")
        os.makedirs(ws.path("directory", "patterns.db"))
        cases = [
            (ws.path("absent"), "FileNotFoundError", "No such file or directory: '%s'"
             % ws.path("absent", "patterns.db")),
            (ws.path("directory"), "IsADirectoryError", "Is a directory: '%s'"
             % ws.path("directory", "patterns.db")),
            (os.path.dirname(not_sqlite), "DatabaseError", "cannot read %s: file is not a database"
             % not_sqlite),
            (no_pdep, "OperationalError", "cannot read %s: no such table: pdep"
             % os.path.join(no_pdep, "patterns.db")),
        ]
        outcomes = self.check_all([(db, CLIENT, MESSAGE, False, 1.0) for db, _, _ in cases])
        for (db, error, text), outcome in zip(cases, outcomes):
            with self.subTest(db):
                self.assertEqual(outcome.get("raise"), error, outcome)
                self.assertIn(text, outcome["text"])

    def test_sample_configuration(self):
        result = self.ws.run("-i", "-f", os.path.join(SOURCE_DIR, "etc", "tolvane.conf"))
        self.assertRun(result, 0)
        plain = crlf(b"Subject: news", b"", b"Winner of the week", b"Lottery results")
        with_unsubscribe = plain + crlf(b"Unsubscribe here")
        outcomes = self.check_all([(self.ws.db, CLIENT, plain, False, 10.0),
                                   (self.ws.db, CLIENT, with_unsubscribe, False, 10.0)])
        self.assertEqual([o["hits"] for o in outcomes],
                         [[["lottery", 1], ["winner", 1]], [["lottery", 1]]])


if __name__ == "__main__":
    unittest.main()
