"""The lists' verdict end to end: `tolvane -F -I` and the scripts' module
_tolvanelist give the same answer on the same store, for every row kind and
search type, also after another process imported into the store while the
module's object stayed open; and the module's errors."""

import json
import os
import sqlite3
import subprocess
import sys
import unittest

from harness import TOLVANE, SyslogCapture
from module_calls import ModuleCallsTestCase, raises, value

ROWS = {
    "blacklist": ["10.66.0.0/16", "2001:DB8::1", "192.0.2.7", "*.spam.example", "203.0.113.*",
                  "10.77.1.[0-4]", "  leading", "trailing  ", None],
    "whitelist": ["10.0.0.0/8", "::ffff:0:0/96", "192.0.2.*", "mail?.example", "2001:db8:1::/48"],
}

ADDRESSES = ["10.66.1.1", "10.1.2.3", "::ffff:10.66.3.4", "::FFFF:10.1.2.3", "2001:db8:0::1",
             "2001:DB8:1::9", "192.0.2.7", "192.0.2.8 ", "mx.spam.EXAMPLE", "mail1.example",
             "203.0.113.250", "10.77.1.3", "10.77.1.5", "  leading", "trailing", "127.0.0.1",
             "8.8.8.8", "", "garbage/8", "10.66.0.0/16"]

# Lists under each search type: the `pattern` setting (None: not stored) and
# the rows.
TYPED_ROWS = [(None, ROWS),
              ("1", {"blacklist": ["^10\\.66\\.", "[", "SPAM"], "whitelist": ["^10\\."]}),
              ("2", {"blacklist": ["(1)\\1", "^10\\.66\\.", "(a*)*\\1b"], "whitelist": ["^10\\.", ":1$"]}),
              ("3", {"blacklist": ['"10.66."'], "whitelist": ['"10." ARB']})]


class ListsAgree(ModuleCallsTestCase):

    def setUp(self):
        super().setUp()
        self.assertRun(self.ws.run("-i"), 0)

    def fill(self, rows, pattern=None):
        for name, values in rows.items():
            with sqlite3.connect(os.path.join(self.ws.db, name + ".db")) as db:
                db.executemany("insert into iplist (ip) values (?)", [(v,) for v in values])
        if pattern is not None:
            with sqlite3.connect(os.path.join(self.ws.db, "system.db")) as db:
                db.execute("insert into config (key, value) values ('pattern', ?)", (pattern,))

    def verify(self, address):
        result = self.ws.run("-F", "-I", address)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stderr.strip()

    def module_verdicts(self, addresses):
        setup = "import _tolvanelist\nlists = _tolvanelist.open(%r)\n" % self.ws.db
        return self.evaluate(["lists.check(%r)" % a for a in addresses], setup)

    def test_the_launcher_and_the_module_agree(self):
        for pattern, rows in TYPED_ROWS:
            # A row that does not compile is logged; the socket's lock keeps
            # those lines from reaching another test's capture.
            with self.subTest(pattern=pattern), SyslogCapture():
                self.assertRun(self.ws.run("-i"), 0)
                self.fill(rows, pattern)
                outcomes = self.module_verdicts(ADDRESSES)
                for address, outcome in zip(ADDRESSES, outcomes):
                    self.assertEqual(outcome[0], "value", outcome)
                    self.assertEqual(outcome[1][0], self.verify(address), address)

    def test_rows_that_decided(self):
        self.fill(ROWS)
        outcomes = self.module_verdicts(["10.66.1.1", "2001:db8:0::1", "10.9.9.9", "8.8.8.8"])
        self.assertEqual(outcomes, [value(["BLACKLIST", "10.66.0.0/16"]), value(["BLACKLIST", "2001:DB8::1"]),
                                    value(["WHITELIST", "10.0.0.0/8"]), value(["NONE", None])])

    def test_an_import_by_another_process_is_seen_by_the_open_object(self):
        conf = self.ws.write("more.conf", 'blacklist late { address = "10.88.0.0/16" }\n')
        importer = "__import__('subprocess').run([%r, '-d', %r, '-f', %r], capture_output=True).returncode" % (
            TOLVANE, self.ws.db, conf)
        setup = "import _tolvanelist, time\nlists = _tolvanelist.open(%r)\n" % self.ws.db
        # The file events reach the object a moment after the import ends.
        settle = "time.sleep(0.2)"
        outcomes = self.evaluate(["lists.check('10.88.1.2')", importer, settle, "lists.check('10.88.1.2')"], setup)
        self.assertEqual(outcomes, [value(["NONE", None]), value(0), value(None),
                                    value(["BLACKLIST", "10.88.0.0/16"])])
        self.assertEqual(self.verify("10.88.1.2"), "BLACKLIST")

    def test_errors(self):
        blacklist = os.path.join(self.ws.db, "blacklist.db")
        damage = "open(%r, 'wb').write(b'not a database' * 100)" % blacklist
        unreadable = "[Errno 5] Could not read %s: file is not a database: %r" % (blacklist, blacklist)
        self.assertOutcomes([
            ("lists.check(5)", raises("TypeError", "check() expects the address as str or bytes, not int")),
            ("lists.check(b'127.0.0.1')", value(["WHITELIST", "127.0.0.1"])),
            # Cut at the NUL, both would be 127.0.0.1.
            ("lists.check('127.0.0.1\\0zzz')", raises("ValueError", "check() address holds a NUL byte")),
            ("lists.check(b'127.0.0.1\\0')", raises("ValueError", "check() address holds a NUL byte")),
            ("lists.check('\\udcff')", raises("UnicodeEncodeError",
                                              "'utf-8' codec can't encode character '\\udcff' in position 0: "
                                              "surrogates not allowed")),
            ("_tolvanelist.open(%r)" % self.ws.path("missing"),
             raises("FileNotFoundError", "[Errno 2] No such file or directory: %r" % self.ws.path("missing"))),
            ("_tolvanelist.Lists()", raises("TypeError", "cannot create '_tolvanelist.Lists' instances")),
            ("lists.refresh(timeout=-1)", raises("ValueError", "refresh() timeout must be from 0 to 86400 seconds")),
            ("lists.refresh(timeout=float('nan'))",
             raises("ValueError", "refresh() timeout must be from 0 to 86400 seconds")),
            ("lists.refresh('soon')", raises("TypeError", "must be real number, not str")),
            ("lists.refresh()", value(None)),
            ("lists.status()", value({"reads": 1, "failure": None, "path": None})),
            # A damaged file: the object keeps answering from the lists it
            # read whole, and says why it cannot read them again.
            (damage, value(1400)),
            ("lists.refresh()", raises("error", unreadable)),
            ("lists.check('127.0.0.1')", value(["WHITELIST", "127.0.0.1"])),
            ("lists.status()", value({"reads": 1, "failure": unreadable.split(": '")[0][len("[Errno 5] "):],
                                      "path": blacklist})),
            # An object that never read its lists has no verdict to give.
            ("_tolvanelist.open(%r).check('127.0.0.1')" % self.ws.db, raises("error", unreadable)),
            ("isinstance(_tolvanelist.error(), OSError)", value(True)),
        ], "import _tolvanelist, time\nlists = _tolvanelist.open(%r)\n" % self.ws.db)


if __name__ == "__main__":
    unittest.main()
