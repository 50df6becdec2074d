"""The launcher end to end: command line, start-up order, exit statuses and
the calls into the script module."""

import json
import os
import shutil
import sqlite3
import stat
import unittest

from harness import RECORDER, STORE_FILES, TOLVANE, BUILD_DIR, SyslogCapture, TolvaneTestCase

HELP = (
    "tolvane 1.0\n"
    "\nPurpose:\n  Tolvane is intelligent application proxy\n\nUsage: tolvane [OPTIONS]...\n"
    "   -h         --help             Print help and exit\n"
    "   -V         --version          Print version and exit\n"
    "   -dSTRING   --database=STRING  Database path (default='/opt/tolvane/db')\n"
    "   -i         --init             Initialize database\n"
    "   -fSTRING   --file=STRING      Load configration file\n"
    "   -S         --start            Start   TOLVANE server\n"
    "   -H         --stop             Stop    TOLVANE server\n"
    "   -R         --restart          Restart TOLVANE server\n"
    "   -C         --status           Check the status of the TOLVANE server\n"
    "   -F         --verify           Check IP address against white/black lists\n"
    "   -E         --investigate      Investigate IP address\n"
    "   -s         --spam             Verify content of the e-mail message\n"
    "   -ISTRING   --ip=STRING        IP address for checking\n"
    "   -c         --conf             Display system configuration\n"
    "   -B         --blacklist        Show blacklist\n"
    "   -W         --whitelist        Show whitelist\n"
)


def repeated(long_name, letter):
    return "tolvane: `--%s' (`-%s') option given more than once\n" % (long_name, letter)


class CommandLine(TolvaneTestCase):
    """Argument vectors that end inside the parser (no -d added)."""

    def test_table(self):
        cases = [
            # (arguments, status, stdout, stderr or None for "any text")
            (["-h"], 0, HELP, ""),
            (["--help", "-x"], 0, HELP, ""),
            (["-V"], 0, "tolvane 1.0\n", ""),
            (["-V", "-x", "--bogus"], 0, "tolvane 1.0\n", ""),
            (["--vers"], 0, "tolvane 1.0\n", ""),
            (["-S", "-S"], 1, "", repeated("start", "S")),
            (["-S", "--start"], 1, "", repeated("start", "S")),
            (["--star", "--start"], 1, "", repeated("start", "S")),
            (["-iSi"], 1, "", repeated("init", "i")),
            (["-d", "/x", "-d/x"], 1, "", repeated("database", "d")),
            (["--database=/x", "-d", "/x"], 1, "", repeated("database", "d")),
            (["-f", "a", "--file", "a"], 1, "", repeated("file", "f")),
            (["-HH"], 1, "", repeated("stop", "H")),
            (["-R", "--restart"], 1, "", repeated("restart", "R")),
            (["-C", "--status"], 1, "", repeated("status", "C")),
            (["-F", "--veri"], 1, "", repeated("verify", "F")),
            (["-E", "-E"], 1, "", repeated("investigate", "E")),
            (["-s", "--spam"], 1, "", repeated("spam", "s")),
            (["-I1", "--ip=2"], 1, "", repeated("ip", "I")),
            (["-c", "--conf"], 1, "", repeated("conf", "c")),
            (["-B", "--blacklist"], 1, "", repeated("blacklist", "B")),
            (["-W", "-W"], 1, "", repeated("whitelist", "W")),
            (["--ver"], 1, "", None),
            (["-x", "-V"], 1, "", None),
            (["-I"], 1, "", None),
            (["--ip"], 1, "", None),
            (["--start=now"], 1, "", None),
            (["--nonsense"], 1, "", None),
        ]
        for args, status, stdout, stderr in cases:
            with self.subTest(args=args):
                result = self.ws.run(*args, db=False)
                self.assertRun(result, status, stdout=stdout, stderr=stderr)
                if stderr is None:
                    self.assertIn(TOLVANE, result.stderr)  # getopt names argv[0]
                    self.assertNotIn("tolvane 1.0", result.stdout)

    def test_long_arguments_of_any_length(self):
        huge = "x" * 100000
        result = self.ws.run("-d", huge, db=False)
        self.assertRun(result, 52)
        self.assertIn(huge, result.stderr)


class StartUp(TolvaneTestCase):

    def setUp(self):
        super().setUp()
        self.ws.write_script(RECORDER)

    def test_missing_database_directory(self):
        missing = self.ws.path("nowhere")
        result = self.ws.run("-d", missing, "-i", "-S", db=False)
        self.assertRun(result, 52, stdout="",
                       stderr="Database directory %s does not exist or is not a directory\n" % missing)
        self.assertFalse(os.path.exists(missing))
        self.assertEqual(self.ws.calls(), [])

    def test_database_directory_that_is_a_file(self):
        path = self.ws.write("plain", "x")
        self.assertRun(self.ws.run("-d", path + "/", db=False), 52)

    def copy_program(self, with_messages):
        bindir = self.ws.path("bin")
        os.mkdir(bindir)
        shutil.copy(TOLVANE, bindir)
        if with_messages:
            shutil.copy(os.path.join(BUILD_DIR, "tolvane.msg"), bindir)
        return os.path.join(bindir, "tolvane")

    def test_missing_message_file(self):
        program = self.copy_program(with_messages=False)
        result = self.ws.run("-F", "-I", "127.0.0.1", program=program)
        self.assertRun(result, 50, stdout="",
                       stderr="Message file %s/tolvane.msg is not exists\n" % os.path.dirname(program))

    def test_message_file_that_is_not_a_regular_file(self):
        # A FIFO would block the start until a writer came and /dev/zero
        # would be read for ever: both count as a missing message file.
        program = self.copy_program(with_messages=False)
        message_path = os.path.join(os.path.dirname(program), "tolvane.msg")
        makers = [("fifo", lambda: os.mkfifo(message_path)),
                  ("link to /dev/zero", lambda: os.symlink("/dev/zero", message_path)),
                  ("directory", lambda: os.mkdir(message_path))]
        for name, make in makers:
            with self.subTest(name):
                make()
                result = self.ws.run("-F", "-I", "127.0.0.1", program=program, timeout=20)
                self.assertRun(result, 50, stdout="",
                               stderr="Message file %s is not exists\n" % message_path)
                (os.rmdir if os.path.isdir(message_path) and not os.path.islink(message_path)
                 else os.unlink)(message_path)

    def test_started_through_the_search_path_looks_in_the_current_directory(self):
        program = self.copy_program(with_messages=False)
        env = {"PATH": os.path.dirname(program) + os.pathsep + os.environ.get("PATH", "")}
        result = self.ws.run("-E", argv0="tolvane", program=program, env=env)
        self.assertRun(result, 50, stderr="Message file ./tolvane.msg is not exists\n")
        shutil.copy(os.path.join(BUILD_DIR, "tolvane.msg"), self.ws.root)
        self.assertRun(self.ws.run("-E", argv0="tolvane", program=program, env=env), 0, "", "")

    def test_recorded_only_options_run_silently(self):
        for flag in ("-E", "-s", "-Es", "-I10.0.0.1"):
            with self.subTest(flag=flag):
                self.assertRun(self.ws.run(flag), 0, "", "")
        self.assertEqual(self.ws.calls(), [])

    def test_verify_without_address(self):
        result = self.ws.run("-F")
        self.assertRun(result, 10, stdout=HELP,
                       stderr="If you are choosing to verify address, you must specify an IP address\n")

    def test_interpreter_that_cannot_start(self):
        result = self.ws.run("-S", env={"PYTHONHOME": self.ws.path("no-python-here")})
        self.assertEqual(result.returncode, 10)
        self.assertTrue(result.stderr.endswith("Error in initialization scripting engine"), result.stderr)
        self.assertNotIn("Fatal Python error", result.stderr)

    def test_init_creates_the_store_before_the_action(self):
        result = self.ws.run("-i", "-S")
        self.assertRun(result, 0, stdout="", stderr="Creating database: .......\n")
        self.assertEqual(sorted(os.listdir(self.ws.db)), STORE_FILES)
        self.assertEqual(self.ws.calls(), [{"function": "start", "kwargs": {}}])


class Dispatch(TolvaneTestCase):
    """Which script functions each action calls, and with what."""

    def setUp(self):
        super().setUp()
        self.ws.write_script(RECORDER)
        self.assertRun(self.ws.run("-i"), 0)

    def set_config(self, rows):
        with sqlite3.connect(os.path.join(self.ws.db, "system.db")) as db:
            db.executemany("insert into config (key, value) values (?, ?)", rows)

    def test_first_action_flag_wins(self):
        cases = [
            (["-B", "-S"], ["blacklist"]),
            (["-S", "-W"], ["whitelist"]),
            (["-c", "-C", "-H"], ["display_config"]),
            (["-R", "-C"], ["display_status"]),
            (["-H", "-S"], ["stop"]),
            (["-R", "-S"], ["start"]),
            (["-R"], ["stop", "start"]),
            (["-E", "-s"], []),
        ]
        for args, functions in cases:
            with self.subTest(args=args):
                os.unlink(self.ws.record) if os.path.exists(self.ws.record) else None
                self.assertRun(self.ws.run(*args), 0)
                self.assertEqual([c["function"] for c in self.ws.calls()], functions)

    def test_settings_arrive_as_string_keywords(self):
        self.set_config([("timeout", 60), ("pattern", "3"), ("server", "proxy")])
        self.assertRun(self.ws.run("-c"), 0)
        self.assertEqual(self.ws.calls(), [{"function": "display_config",
                                            "kwargs": {"timeout": "60", "pattern": "3", "server": "proxy"}}])

    def test_restart_builds_a_fresh_dictionary_per_call(self):
        self.set_config([("timeout", "60")])
        self.ws.write_script(RECORDER + "\ndef stop(**kw):\n    kw['timeout'] = 'changed'\n    _record('stop', kw)\n")
        self.assertRun(self.ws.run("-R"), 0)
        self.assertEqual(self.ws.calls(), [{"function": "stop", "kwargs": {"timeout": "changed"}},
                                           {"function": "start", "kwargs": {"timeout": "60"}}])

    def test_stop_deletes_process_records_after_the_call(self):
        sessions = os.path.join(self.ws.db, "sessions.db")
        with sqlite3.connect(sessions) as db:
            db.execute("insert into apps (id, pid) values ('proxy', 4242)")
        # The script sees the record; it is gone after the run.
        self.ws.write_script(RECORDER + (
            "\nimport sqlite3\n"
            "def stop(**kw):\n"
            "    n = sqlite3.connect(%r).execute('select count(*) from apps').fetchone()[0]\n"
            "    _record('stop', {'records': n})\n") % sessions)
        self.assertRun(self.ws.run("-H"), 0)
        self.assertEqual(self.ws.calls(), [{"function": "stop", "kwargs": {"records": 1}}])
        with sqlite3.connect(sessions) as db:
            self.assertEqual(db.execute("select count(*) from apps").fetchone()[0], 0)

    def test_setting_that_is_not_utf8_still_reaches_the_script(self):
        with sqlite3.connect(os.path.join(self.ws.db, "system.db")) as db:
            db.execute("insert into config values (cast(? as text), cast(? as text))",
                       (b"na\xffme", b"va\xfe\x00lue"))
        self.assertRun(self.ws.run("-c"), 0)
        self.assertEqual(self.ws.calls(), [{"function": "display_config",
                                            "kwargs": {"na\udcffme": "va\udcfe"}}])

    def test_locale_stays_c_and_arguments_stay_away_from_python(self):
        self.ws.write_script(RECORDER + (
            "\nimport locale, sys\n"
            "def display_config(**kw):\n"
            "    _record('display_config', {'ctype': locale.setlocale(locale.LC_CTYPE),\n"
            "            'argv': sys.argv, 'verbose': sys.flags.verbose,\n"
            "            'upper': bytes(range(128, 256)).decode('latin-1').upper() != ''})\n"))
        # Words after "--" are operands to the launcher; were they handed to
        # the interpreter, "-v" would turn on import tracing.
        result = self.ws.run("-c", "--", "-v", "-i")
        self.assertRun(result, 0)
        call = self.ws.calls()[0]["kwargs"]
        self.assertEqual(call["ctype"], "C")
        self.assertEqual(call["verbose"], 0)
        self.assertNotIn("-v", call["argv"])
        self.assertNotIn("import ", result.stderr)


class ScriptFailures(TolvaneTestCase):
    """Every failure of a script call: its message, status 10, nothing more."""

    def setUp(self):
        super().setUp()
        self.assertRun(self.ws.run("-i"), 0)
        with sqlite3.connect(os.path.join(self.ws.db, "system.db")) as db:
            db.execute("insert into config values ('timeout', '60')")

    def test_failures(self):
        cases = [
            # (module text or None for no module, args, expected message,
            #  the printed exception or None when none is printed)
            (None, ["-S"], "Can't import script module tolvane", None),
            ("raise ImportError('broken')\n", ["-S"], "Can't import script module tolvane", None),
            ("start = 'not callable'\n", ["-S"], "Function start is missing from script module tolvane or is not callable", None),
            ("def stop(**kw): pass\n", ["-S"], "Function start is missing from script module tolvane or is not callable", None),
            ("def start(): pass\n", ["-S"], "Function start of script module tolvane failed",
             "TypeError: start() got an unexpected keyword argument 'timeout'"),
            ("def start(**kw): raise ValueError('boom')\n", ["-S"], "Function start of script module tolvane failed",
             "Traceback (most recent call last)"),
            ("def display_status(**kw): 1/0\n", ["-C"], "Function display_status of script module tolvane failed",
             "ZeroDivisionError"),
        ]
        for module, args, message, printed in cases:
            # Each failure is logged too: the capture keeps its line from
            # another test's capture.
            with self.subTest(module=module, args=args), SyslogCapture():
                path = os.path.join(self.ws.scripts, "tolvane.py")
                if os.path.exists(path):
                    os.unlink(path)
                if module is not None:
                    self.ws.write_script(module)
                # Only the workspace's scripts: the example module must not stand in.
                result = self.ws.run(*args, env={"PYTHONPATH": self.ws.scripts})
                self.assertEqual(result.returncode, 10, result.stderr)
                self.assertTrue(result.stderr.endswith(message + "\n"), result.stderr)
                if printed is None:
                    self.assertEqual(result.stderr, message + "\n")
                else:
                    self.assertIn(printed, result.stderr)

    def test_messages_are_copied_to_the_system_log(self):
        self.ws.write_script("start = 42\n")
        with SyslogCapture() as log:
            if not log.available:
                self.skipTest("/dev/log is taken by a log daemon")
            result = self.ws.run("-S")
            self.assertEqual(result.returncode, 10)
            self.assertEqual(log.messages(),
                             ["Function start is missing from script module tolvane or is not callable"])

    def test_stop_failing_means_start_is_not_called(self):
        self.ws.write_script(RECORDER + "\ndef stop(**kw):\n    raise RuntimeError('no')\n")
        with SyslogCapture():  # the failure's log line must not reach another test's capture
            result = self.ws.run("-R")
        self.assertEqual(result.returncode, 10)
        self.assertEqual(self.ws.calls(), [])
        self.assertIn("Function stop of script module tolvane failed", result.stderr)

    def test_system_exit_carries_its_code(self):
        self.ws.write_script("import sys\ndef start(**kw):\n    sys.exit(7)\n")
        result = self.ws.run("-S")
        self.assertRun(result, 7, stdout="", stderr="")

    def test_script_that_closes_its_streams(self):
        self.ws.write_script("import sys, os\ndef start(**kw):\n"
                             "    sys.stdout.close()\n    os.close(1)\n    os.close(2)\n")
        result = self.ws.run("-S")
        self.assertEqual(result.returncode, 0)


if __name__ == "__main__":
    unittest.main()
