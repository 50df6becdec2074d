"""The _tolvanec module as scripts see it: search and gethostid, run in the
launcher's interpreter through a fixture script module."""

import unittest

from harness import SyslogCapture
from module_calls import ODD_OBJECTS, ModuleCallsTestCase, raises, value

SETUP = "import _tolvanec\nfrom _tolvanec import search, gethostid\n"


class SearchTest(ModuleCallsTestCase):
    def test_search_cases(self):
        self.assertOutcomes([
            ("search(0, '10.0.0.*', '10.0.0.7')", value(0)),
            ("search(0, '10.0.0.*', '10.0.1.7')", value(1)),
            ("search(0, b'10.0.0.*', b'10.0.0.7 \\n')", value(0)),   # trailing blanks ignored
            ("search(0, 'ABC', b'abc')", value(0)),                  # str pattern, case ignored
            ("search(0, 'a\\u00e9*', 'A\\u00e9z')", value(0)),         # str is UTF-8
            ("search(1, 'b\\\\.C', b'a.b.c.d')", value(0)),
            ("search(1, '^abc$', 'abc ')", value(1)),
            ("search(7, 'x', 'y')", value(0)),
            ("search(-1, '', '')", value(0)),
            # Text after a zero byte takes no part, although the full length is handed over.
            ("search(0, b'abc\\x00zzz', b'abc')", value(0)),
            ("search(0, 'abc', 'abc\\x00zzz')", value(0)),
            ("search(1, b'^abc$', b'abc\\x00zzz')", value(0)),
            ("search(0, None, b'abc')",
             raises("TypeError", "expected string or Unicode object, NoneType found")),
            ("search(0, b'abc', 5)", raises("TypeError", "expected string or Unicode object, int found")),
            ("search(0, bytearray(b'a'), b'a')",
             raises("TypeError", "expected string or Unicode object, bytearray found")),
            ("search(0, '\\udcff', 'a')",
             raises("UnicodeEncodeError", "'utf-8' codec can't encode character '\\udcff' in position 0: surrogates not allowed")),
            ("search('0', 'a', 'a')", raises("TypeError", "'str' object cannot be interpreted as an integer")),
            ("search(0, 'a')", raises("TypeError", "search() takes exactly 3 arguments (2 given)")),
            ("search(2**40, 'a', 'a')", raises("OverflowError", "signed integer is greater than maximum")),
        ], SETUP)

    def test_pattern_kind_buffer_follows_the_subject(self):
        # The translation goes into four bytes per subject byte: the empty
        # pattern (one byte translated) matches any subject but the empty one.
        self.assertOutcomes([
            ("search(3, '', 'x')", value(0)),
            ("search(3, '', '')", value(1)),
            ("search(3, '\"abc\"', 'abcdef')", value(0)),
            ("search(3, '\"abc\"', 'xabc')", value(1)),       # anchored at the start
        ], SETUP)

    def test_regular_expression_that_does_not_compile_is_logged(self):
        with SyslogCapture() as log:
            if not log.available:
                self.skipTest("/dev/log is taken by a log daemon")
            self.assertOutcomes([("search(1, '(', 'anything')", value(1))], SETUP)
            self.assertEqual(log.messages(), ["Can't compile regular expression '('"])

    def test_exponential_pattern_gives_up_and_is_logged(self):
        exponential = '$(ANY | "a") "b"'
        with SyslogCapture() as log:
            if not log.available:
                self.skipTest("/dev/log is taken by a log daemon")
            self.assertOutcomes([
                ("search(3, %r, 'a' * 24)" % exponential, value(1)),
                ("search(3, %r, 'a' * 23 + 'b')" % exponential, value(0)),   # a real match
                ("search(3, %r, 'a' * 24)" % exponential, value(1)),         # from the cache
            ], SETUP)
            lines = log.messages()
        self.assertEqual(lines, ["Pattern '%s' needs more steps than its budget" % exponential] * 2)

    def test_cached_searches_answer_as_fresh_ones(self):
        # Every pattern searched repeatedly, with a failing one logged each
        # time, then again after 300 other patterns pushed it out.
        patterns = [(1, r"^10\.66\."), (2, r"^10\.66\."), (3, '"10.66."'), (0, "10.66.*"),
                    (1, "("), (3, '"unclosed')]
        subjects = ["10.66.1.2", "10.67.1.2", "x"]
        expected = [(t, p, s) for t, p, s in
                    ((t, p, s) for t, p in patterns for s in subjects)]
        calls = ["search(%d, %r, %r)" % c for c in expected]
        flush = "[search(1, '^f%d' % i, 'x') for i in range(300)] and 0"
        with SyslogCapture() as log:
            if not log.available:
                self.skipTest("/dev/log is taken by a log daemon")
            outcomes = self.evaluate(calls + calls + [flush] + calls, SETUP)
            lines = log.messages()
        rounds = [outcomes[:len(calls)], outcomes[len(calls):2 * len(calls)], outcomes[2 * len(calls) + 1:]]
        self.assertEqual(rounds[0], rounds[1])
        self.assertEqual(rounds[0], rounds[2])
        self.assertEqual([o[1] for o in rounds[0][:3]], [0, 1, 1])
        self.assertEqual(lines, ["Can't compile regular expression '('"] * 9)

    def test_huge_search_gives_its_memory_back(self):
        # Twenty million iterations of ARB leave some 260 MB of matcher
        # history; afterwards the process is back within a few megabytes.
        import os
        if os.environ.get("ASAN_OPTIONS"):
            self.skipTest("the sanitizer's allocator keeps freed memory")
        setup = SETUP + (
            "def rss_kib():\n"
            "    with open('/proc/self/status') as f:\n"
            "        return next(int(l.split()[1]) for l in f if l.startswith('VmRSS:'))\n"
            "subject = 'x' * 100000\n"
            "before = rss_kib()\n")
        outcomes = self.evaluate(["search(3, '20000000 ARB', subject)", "rss_kib() - before"], setup)
        self.assertEqual(outcomes[0], value(0))
        self.assertLess(outcomes[1][1], 16 * 1024, outcomes)

    def test_gethostid_is_stable_and_takes_no_arguments(self):
        outcomes = self.evaluate(["gethostid()", "gethostid()", "gethostid(1)"], SETUP)
        self.assertEqual(outcomes[0], outcomes[1])
        self.assertIsInstance(outcomes[0][1], int)
        self.assertTrue(-2**31 <= outcomes[0][1] < 2**31)
        self.assertEqual(outcomes[2], raises("TypeError", "gethostid() takes exactly 0 arguments (1 given)"))

    def test_namespace_holds_only_the_functions(self):
        self.assertOutcomes([
            ("sorted(n for n in dir(_tolvanec) if not n.startswith('__'))", value(["gethostid", "search"])),
        ], SETUP)

    def test_any_object_gives_a_result_or_an_exception(self):
        calls = ["search(%s, %s, %s)" % (t, p, s)
                 for t in ["0", "1", "2", "3", "9"] + ODD_OBJECTS[:8]
                 for p in ODD_OBJECTS for s in ["'abc'", "b'a\\xffb'", "None", "''"]]
        calls += ["gethostid(%s)" % o for o in ODD_OBJECTS]
        # Expressions that do not compile are logged; the socket's lock keeps
        # those lines from reaching another test's capture.
        with SyslogCapture():
            outcomes = self.evaluate(calls, SETUP)
        self.assertEqual(len(outcomes), len(calls))
        for call, outcome in zip(calls, outcomes):
            with self.subTest(call):
                self.assertTrue(outcome[0] == "raise" or outcome[1] in (0, 1), outcome)


if __name__ == "__main__":
    unittest.main()
