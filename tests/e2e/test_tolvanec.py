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
        outcomes = self.evaluate(calls, SETUP)
        self.assertEqual(len(outcomes), len(calls))
        for call, outcome in zip(calls, outcomes):
            with self.subTest(call):
                self.assertTrue(outcome[0] == "raise" or outcome[1] in (0, 1), outcome)


if __name__ == "__main__":
    unittest.main()
