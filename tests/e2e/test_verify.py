"""Address verification end to end: the lists recreated (-i) and imported
(-f) in the same run as the check (-F -I), under each search type, with the
answer on standard error and status 0."""

import os
import sqlite3
import subprocess
import unittest

from harness import TOLVANE, SyslogCapture, TolvaneTestCase

CREATING = "Creating database: .......\n"


def configuration(pattern=None, white=(), black=()):
    """A configuration file's text: a system section when `pattern` is given,
    one section per list entry. Entries are written as single-quoted strings,
    which the configuration library takes literally (backslashes included)."""
    lines = []
    if pattern is not None:
        lines.append("system {\n  pattern = %s\n}" % pattern)
    for kind, entries in (("whitelist", white), ("blacklist", black)):
        for number, address in enumerate(entries):
            lines.append("%s %s%d {\n  address = '%s'\n}" % (kind, kind[0], number, address))
    return "\n".join(lines) + "\n"


class VerifyAfterImport(TolvaneTestCase):
    def verify(self, address, conf_text=None):
        """Runs -i [-f conf] -F -I address; returns the answer word."""
        args = ["-i"]
        if conf_text is not None:
            args += ["-f", self.ws.write("tolvane.conf", conf_text)]
        result = self.ws.run(*args, "-F", "-I", address)
        detail = "status %d\nstdout:\n%s\nstderr:\n%s" % (result.returncode, result.stdout, result.stderr)
        self.assertEqual(result.returncode, 0, detail)
        self.assertTrue(result.stderr.startswith(CREATING), detail)
        answer = result.stderr[len(CREATING):]
        self.assertTrue(answer.endswith("\n") and answer.count("\n") == 1, detail)
        self.assertNotIn(answer.strip(), result.stdout)
        return answer[:-1]

    def test_answers(self):
        glob_lists = dict(white=["192.168.*", "10.66.1.2"], black=["10.66.*", "MAIL.*"])
        regex_lists = dict(white=["^192[.]168[.]", "("], black=["(", "^10[.]66[.]", "^172[.]16[.]0[.]1$"])
        pattern_lists = dict(white=['"192.168."', '"unclosed'], black=["<MAIL.>", '"10.66." END'])
        cases = [
            # (search type or None for no system section, lists, address, answer)
            (None, None, "127.0.0.1", "WHITELIST"),
            (None, glob_lists, "127.0.0.1", "WHITELIST"),
            (0, glob_lists, "192.168.10.7", "WHITELIST"),
            (0, glob_lists, "10.66.1.2", "BLACKLIST"),          # on both lists
            (0, glob_lists, "10.66.1.2 \t", "BLACKLIST"),       # trailing blanks removed
            (0, glob_lists, " 10.66.1.2", "NONE"),              # leading ones are not
            (0, glob_lists, "mail.example.org", "BLACKLIST"),   # letter case ignored
            (0, glob_lists, "192.0.2.77", "NONE"),
            (1, regex_lists, "10.66.1.2", "BLACKLIST"),         # after a row that does not compile
            (1, regex_lists, "192.168.1.1", "WHITELIST"),
            (1, regex_lists, "172.16.0.1", "BLACKLIST"),
            (1, regex_lists, "172.16.0.1 ", "NONE"),            # an expression sees trailing blanks
            (1, regex_lists, "127.0.0.1", "WHITELIST"),
            (3, pattern_lists, "10.66.1.2", "NONE"),            # anchored at both ends by END
            (3, pattern_lists, "10.66.", "BLACKLIST"),
            (3, pattern_lists, "mail.example.org", "BLACKLIST"),
            (3, pattern_lists, "192.168.0.9", "WHITELIST"),
            (3, pattern_lists, "172.16.0.1", "NONE"),
        ]
        for pattern, lists, address, answer in cases:
            with self.subTest(pattern=pattern, address=address):
                conf = None if lists is None and pattern is None else configuration(pattern, **(lists or {}))
                self.assertEqual(self.verify(address, conf), answer)

    def test_row_that_does_not_compile_logs_once(self):
        conf = configuration(1, black=["(", "^10[.]"])
        with SyslogCapture() as log:
            if not log.available:
                self.skipTest("no socket at /dev/log could be bound")
            self.assertEqual(self.verify("10.0.0.1", conf), "BLACKLIST")
            lines = [line for line in log.messages() if "regular expression" in line]
        self.assertEqual(lines, ["Can't compile regular expression '('"])

    def test_back_reference_rows_count_as_not_compiling(self):
        # TRE would match these by backtracking: the first took 6 s on 26
        # characters, the second over 30 s on a 31-character text. They are
        # refused like any row that does not compile (one line each), and
        # so is the third, which would otherwise match "aa".
        rows = ["(a*)*\\1b", "([0-9a-f:]*)*\\1x", "(a)\\1"]
        conf = configuration(1, black=rows, white=["^a", "^2001:"])
        cases = [("a" * 26, "WHITELIST"), ("2001:db8:85a3:8d3:1319:8a2e:370", "WHITELIST"), ("aa", "WHITELIST"),
                 ("bb", "NONE")]
        for address, answer in cases:
            with self.subTest(address=address), SyslogCapture() as log:
                if not log.available:
                    self.skipTest("no socket at /dev/log could be bound")
                self.assertEqual(self.verify(address, conf), answer)
                lines = [line for line in log.messages() if "regular expression" in line]
                # In the order the list's query reads the rows.
                self.assertEqual(sorted(lines), sorted("Can't compile regular expression '%s'" % row for row in rows))

    def test_exponential_pattern_gives_up_and_is_logged(self):
        # Each character of the address can be taken two ways and "x" never
        # comes: without a step budget the check doubles its time with every
        # character. It counts as no match, with one log line; the next row,
        # a real pattern, still matches.
        exponential = '$(ANY | DIGIT | ".") "x"'
        conf = configuration(3, black=[exponential], white=['"10.166." $(DIGIT | ".") END'])
        with SyslogCapture() as log:
            if not log.available:
                self.skipTest("no socket at /dev/log could be bound")
            self.assertEqual(self.verify("10.166.111.111.111.11.11", conf), "WHITELIST")
            lines = [line for line in log.messages() if "budget" in line]
        self.assertEqual(lines, ["Pattern '%s' needs more steps than its budget" % exponential])


class ListsWrittenDirectly(TolvaneTestCase):
    """Rows the configuration import never writes: NULL entries, numbers,
    very long lists. The lists are filled with Python's sqlite3 module after
    a recreating run."""

    def setUp(self):
        super().setUp()
        self.assertEqual(self.ws.run("-i").returncode, 0)

    def fill(self, name, rows):
        with sqlite3.connect(os.path.join(self.ws.db, name + ".db")) as db:
            db.execute("delete from iplist")
            db.executemany("insert into iplist (ip) values (?)", ((row,) for row in rows))

    def set_pattern(self, value):
        with sqlite3.connect(os.path.join(self.ws.db, "system.db")) as db:
            db.execute("insert into config (key, value) values ('pattern', ?)", (value,))

    def answer(self, address):
        result = self.ws.run("-F", "-I", address)
        self.assertRun(result, 0, stdout="")
        return result.stderr

    def test_null_rows_never_match(self):
        # A code outside 0 to 3 counts every row that holds a pattern as a
        # match, yet a NULL row still counts as none.
        self.set_pattern("7")
        self.fill("blacklist", [None, None])
        self.fill("whitelist", [None, "anything"])
        self.assertEqual(self.answer("10.0.0.1"), "WHITELIST\n")
        self.fill("whitelist", [None])
        self.assertEqual(self.answer("10.0.0.1"), "NONE\n")

    def test_numbers_and_missing_tables(self):
        self.fill("blacklist", [42])
        self.assertEqual(self.answer("42"), "BLACKLIST\n")
        # A list without its table cannot be read: no answer.
        with sqlite3.connect(os.path.join(self.ws.db, "blacklist.db")) as db:
            db.execute("drop table iplist")
        result = self.ws.run("-F", "-I", "127.0.0.1")
        self.assertRun(result, 10, stdout="",
                       stderr="Can't open database %s/blacklist.db\n" % self.ws.db)

    def test_address_without_verify_answers_nothing(self):
        self.fill("blacklist", ["*"])
        self.assertRun(self.ws.run("-I", "10.0.0.1"), 0, stdout="", stderr="")

    def peak_kib(self, address):
        """Runs one verification; returns its answer and peak resident size."""
        # Under AddressSanitizer freed blocks wait in a quarantine of up to
        # 256 MiB before reuse; without it the allocator reuses at once, as
        # the C library's does.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
        proc = subprocess.Popen([TOLVANE, "-d", self.ws.db, "-F", "-I", address],
                                env=self.ws.env({"ASAN_OPTIONS": asan}),
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        answer = proc.stderr.read()
        _, status, usage = os.wait4(proc.pid, 0)
        proc.stderr.close()
        proc.returncode = os.waitstatus_to_exitcode(status)
        self.assertEqual(proc.returncode, 0)
        return answer, usage.ru_maxrss

    def test_long_lists_scan_in_constant_memory(self):
        # Each row is compiled, run and released in turn: memory must not grow
        # with the list. The first run measures a short list, the second one
        # two hundred times longer.
        self.set_pattern("1")
        rows = ["^10[.]%d[.]%d[.]" % (i // 250, i % 250) for i in range(200000)]
        self.fill("blacklist", rows[:1000])
        answer, short_kib = self.peak_kib("192.0.2.1")
        self.assertEqual(answer, "NONE\n")
        self.fill("blacklist", rows)
        answer, long_kib = self.peak_kib("10.799.249.1")
        self.assertEqual(answer, "BLACKLIST\n")
        self.assertLess(long_kib - short_kib, 8 * 1024, (short_kib, long_kib))


if __name__ == "__main__":
    unittest.main()
