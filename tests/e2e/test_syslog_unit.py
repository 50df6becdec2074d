"""The proxy's way to the system log: the datagrams it sends are the ones
syslog(3) sends for the same line, a turn of the event loop sends its
lines together at its end and in order, a log daemon that restarts gets the
next line on a new socket, a stream socket gets each line ended by a NUL,
and a missing socket loses the line without a word."""

import asyncio
import os
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

import proxy_harness  # noqa: F401 (puts the scripts on the path)
from harness import SyslogCapture
from tolvane_proxy import log


class Receiver:
    """A datagram socket bound at `path`, read by the test itself."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(5)

    def take(self, count):
        return [self.sock.recv(65536) for _ in range(count)]

    def empty(self):
        self.sock.setblocking(False)
        try:
            self.sock.recv(65536)
        except BlockingIOError:
            return True
        finally:
            self.sock.settimeout(5)
        return False

    def close(self):
        self.sock.close()


class SystemLogTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="tolvane-syslog-")
        self.path = os.path.join(self.dir, "log")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", self.dir]))

    def receiver(self):
        receiver = Receiver(self.path)
        self.addCleanup(receiver.close)
        return receiver

    def test_the_lines_of_a_loop_turn_leave_at_its_end_in_order(self):
        receiver = self.receiver()
        system_log = log._SystemLog(self.path)
        seen_during_turn = []

        async def turn():
            system_log.batch_on(asyncio.get_running_loop())
            system_log.log(6, "one")
            system_log.log(4, "two")
            # Another thread's line (the records writer's) leaves at once.
            other = threading.Thread(target=system_log.log, args=(3, "from a thread"))
            other.start()
            other.join()
            seen_during_turn.extend(receiver.take(1))
            self.assertTrue(receiver.empty())
            await asyncio.sleep(0)
            await asyncio.sleep(0)
            after_turn = receiver.take(2)
            system_log.log(6, "waiting at the end")
            system_log.batch_on(None)  # sends what waits
            system_log.log(6, "at once")
            return after_turn + receiver.take(2)

        lines = asyncio.run(turn())
        self.assertEqual([data.split(b": ", 1)[1] for data in seen_during_turn + lines],
                         [b"from a thread", b"one", b"two", b"waiting at the end", b"at once"])
        self.assertEqual([data[:4] for data in seen_during_turn + lines],
                         [b"<19>", b"<22>", b"<20>", b"<22>", b"<22>"])

    def test_a_restarted_log_daemon_gets_the_next_line(self):
        receiver = self.receiver()
        system_log = log._SystemLog(self.path)
        system_log.log(6, "before")
        self.assertEqual(receiver.take(1)[0].split(b": ", 1)[1], b"before")
        receiver.close()
        os.unlink(self.path)
        system_log.log(6, "while down")  # lost, without a word
        restarted = self.receiver()
        system_log.log(6, "after")
        self.assertEqual(restarted.take(1)[0].split(b": ", 1)[1], b"after")
        self.assertTrue(restarted.empty())

    def test_a_stream_socket_gets_lines_ended_by_nul(self):
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(self.path)
        listener.listen(1)
        system_log = log._SystemLog(self.path)
        system_log.log(6, "one")
        system_log.log(6, "two")
        connection, _ = listener.accept()
        self.addCleanup(connection.close)
        connection.settimeout(5)
        data = b""
        while data.count(b"\0") < 2:
            data += connection.recv(65536)
        self.assertEqual([line.split(b": ", 1)[1] for line in data.split(b"\0")[:2]], [b"one", b"two"])

    def test_no_socket_loses_the_line_quietly(self):
        system_log = log._SystemLog(os.path.join(self.dir, "missing"))
        system_log.log(6, "nowhere")
        with open(self.path, "w"):
            pass  # a file, not a socket
        log._SystemLog(self.path).log(6, "nowhere either")

    def test_the_datagram_is_the_one_syslog3_sends(self):
        # The C library writes to /dev/log only: with it absent, the test's
        # own socket stands there while the lock of the tests' captures is
        # held. Both senders run in one child, so the pid is the same.
        with SyslogCapture(bind=False) as capture:
            if not capture.available:
                self.skipTest("/dev/log exists here: a log daemon would take the lines")
            receiver = Receiver(SyslogCapture.PATH)
            try:
                script = (
                    "import syslog, sys\n"
                    "sys.path.insert(0, %r)\n"
                    "from tolvane_proxy import log\n"
                    "for _ in range(3):\n"
                    "    syslog.openlog(log.TAG, syslog.LOG_PID, syslog.LOG_MAIL)\n"
                    "    syslog.syslog(syslog.LOG_WARNING, 'event=x a=\"b c\" d=\\u00e9')\n"
                    "    log._SystemLog().log(syslog.LOG_WARNING, 'event=x a=\"b c\" d=\\u00e9')\n"
                    % proxy_harness.SCRIPTS)
                subprocess.run([sys.executable, "-c", script], check=True, timeout=60)
                pairs = [tuple(receiver.take(2)) for _ in range(3)]
            finally:
                receiver.close()
                os.unlink(SyslogCapture.PATH)
        # Three tries: the two lines of one may fall on either side of a second.
        self.assertIn(True, [ours == theirs for theirs, ours in pairs], pairs)
        self.assertRegex(pairs[0][1].decode(), r"^<20>[A-Z][a-z]{2} [ 123]\d \d\d:\d\d:\d\d tolvane-proxy\[\d+\]: ")


if __name__ == "__main__":
    unittest.main()
