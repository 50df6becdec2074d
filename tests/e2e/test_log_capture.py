"""The system-log capture of the tests keeps the lines of its own test's
programs and leaves out those of programs another test runs meanwhile: all
of them log to the one socket at /dev/log."""

import os
import subprocess
import sys
import unittest

from harness import TEST_PROCESS_MARK, SyslogCapture

LOG_ONE_LINE = "import syslog, sys; syslog.syslog(syslog.LOG_WARNING, sys.argv[1])"


class SyslogCaptureTest(unittest.TestCase):

    def log_from(self, text, mark):
        """Runs a program that logs `text`, marked as `mark`'s (None: no mark)."""
        env = dict(os.environ)
        if mark is None:
            env.pop(TEST_PROCESS_MARK)
        else:
            env[TEST_PROCESS_MARK] = mark
        subprocess.run([sys.executable, "-c", LOG_ONE_LINE, text], env=env, check=True)

    def test_lines_of_another_tests_programs_are_left_out(self):
        with SyslogCapture() as log:
            if not log.available:
                self.skipTest("no socket at /dev/log could be bound")
            self.log_from("mine", os.environ[TEST_PROCESS_MARK])
            self.log_from("another test's", "1")
            self.log_from("unmarked", None)
            self.log_from("mine again", os.environ[TEST_PROCESS_MARK])
            # A datagram is in the socket's queue once its send returns.
            self.assertEqual(log.messages(), ["mine", "unmarked", "mine again"])

if __name__ == "__main__":
    unittest.main()
