"""Block-list checks against a real rbldnsd on a loopback port: listings by
address, network and IPv6 address, the list's own error answers, names not
listed, a second kind that lists, servers that are down or never reply
(the client passes), and the cache answering while the server is gone."""

import asyncio
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from dns_fixtures import Listing, LogTestCase, free_udp_port, listing_of, make_settings, wire_name
from tolvane_proxy.blocklists import BlockLists

RBLDNSD = "/usr/sbin/rbldnsd"

ZONE_FILES = {
    "bl4": """\
        $SOA 0 ns.bl.test admin.bl.test 1 3600 600 86400 120
        :127.0.0.2:listed
        192.0.2.5
        198.51.100.0/24 :127.0.0.4:network listed
        203.0.113.7 :127.255.255.254:rate limited
        203.0.113.8 :192.0.2.1:not a listing
        """,
    "bl6": """\
        2001:db8::5
        """,
    "dul4": """\
        :127.0.0.3:dynamic
        192.0.2.77
        """,
}
ZONES = ["bl.test:ip4set:bl4", "bl.test:ip6trie:bl6", "dul.test:ip4set:dul4"]


class Rbldnsd:
    """rbldnsd in the foreground on 127.0.0.1, serving `zones` (ZONES) of
    `zone_files` (ZONE_FILES; a zone bl.test among them) from a fresh
    directory (chroot and an unprivileged user when run as root). With
    start=False it starts at start(), once the test has put its own files
    at path(name)."""

    def __init__(self, zone_files=None, zones=None, start=True):
        zone_files = ZONE_FILES if zone_files is None else zone_files
        self.zones = ZONES if zones is None else zones
        self.root = tempfile.mkdtemp(prefix="tolvane-rbldnsd-")
        os.chmod(self.root, 0o755)
        for name, text in zone_files.items():
            path = self.path(name)
            with open(path, "w") as out:
                out.write("".join(line.strip() + "\n" for line in text.splitlines()))
            os.chmod(path, 0o644)
        self.process = None
        self.port = None
        if start:
            self.start()

    def path(self, name):
        """Where a zone file named `name` in `zones` lies."""
        return os.path.join(self.root, name)

    def start(self):
        for _ in range(3):   # the free port may be taken before rbldnsd binds it
            self.port = free_udp_port()
            where = ["-r", self.root, "-u", "nobody"] if os.geteuid() == 0 else ["-w", self.root]
            self.process = subprocess.Popen([RBLDNSD, "-n", "-b", "127.0.0.1/%d" % self.port] + where + self.zones,
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.PIPE)
            if self._answers():
                return
            self.stop()
        raise RuntimeError("rbldnsd did not start: %s" % self.process.stderr.read().decode(errors="replace"))

    @property
    def address(self):
        return ("127.0.0.1", self.port)

    def _answers(self):
        """Waits until the server answers a query, or has exited."""
        query = b"\x00\x01\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00" + wire_name("1.0.0.127.bl.test") + b"\x00\x01\x00\x01"
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
            sock.settimeout(0.05)
            for _ in range(200):
                if self.process.poll() is not None:
                    return False
                sock.sendto(query, self.address)
                try:
                    sock.recv(512)
                    return True
                except OSError:
                    continue
        return False

    def reload(self):
        """Asks rbldnsd to read the zone files that changed again."""
        self.process.send_signal(signal.SIGHUP)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(10)
        if self.process is not None:
            self.process.stderr.close()

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


class DropServer(asyncio.DatagramProtocol):
    """A bound UDP socket that reads every query and never replies."""

    def __init__(self):
        self.queries = 0

    def datagram_received(self, data, addr):
        self.queries += 1


@unittest.skipUnless(os.access(RBLDNSD, os.X_OK), "rbldnsd is not installed")
class AgainstRbldnsd(LogTestCase):

    def setUp(self):
        super().setUp()
        self.server = Rbldnsd()
        self.addCleanup(self.server.cleanup)

    def lists(self, servers=None, **kw):
        return BlockLists(make_settings(servers or [self.server.address], rbl="bl.test", dul="dul.test", **kw))

    async def test_table(self):
        # (client, listing, events logged)
        cases = [
            ("192.0.2.5", Listing("rbl", "bl.test", "127.0.0.2"), []),
            ("198.51.100.200", Listing("rbl", "bl.test", "127.0.0.4"), []),
            ("203.0.113.7", None, ["blocklist_error"]),
            ("203.0.113.8", None, ["blocklist_answer_ignored"]),
            ("192.0.2.99", None, []),
            ("2001:db8::5", Listing("rbl", "bl.test", "127.0.0.2"), []),
            ("2001:db8::6", None, []),
            ("::ffff:192.0.2.5", Listing("rbl", "bl.test", "127.0.0.2"), []),
            ("192.0.2.77", Listing("dul", "dul.test", "127.0.0.3"), []),
            ("mail.example", None, []),
        ]
        lists = self.lists()
        for client, expected, events in cases:
            with self.subTest(client=client):
                self.lines.clear()
                self.assertEqual(listing_of(await lists.check(client)), expected)
                self.assertEqual([e["event"] for e in self.events()], events)
                for event in self.events():
                    self.assertEqual((event["client"], event["zone"]), (client, "bl.test"))

    async def test_refused_answer_is_logged_with_its_code(self):
        await self.lists().check("203.0.113.7")
        [event] = self.events()
        self.assertEqual(event["reason"], "the list answered 127.255.255.254 (query refused)")

    async def test_dead_servers_fail_open(self):
        loop = asyncio.get_running_loop()
        drop, _ = await loop.create_datagram_endpoint(DropServer, local_addr=("127.0.0.1", 0))
        self.addCleanup(drop.close)
        # (servers, the reason logged for each zone)
        cases = [
            ([("127.0.0.1", free_udp_port())], r"port \d+: Connection refused$"),
            ([drop.get_extra_info("sockname")[:2]], r"^no answer in time$"),
        ]
        for servers, reason in cases:
            with self.subTest(servers=servers):
                self.lines.clear()
                result = await asyncio.wait_for(self.lists(servers).check("192.0.2.5"), 30)
                self.assertIsNone(listing_of(result))
                self.assertEqual(sorted(e["zone"] for e in self.events("blocklist_error")), ["bl.test", "dul.test"])
                for event in self.events():
                    self.assertRegex(event["reason"], reason)
        self.assertEqual(drop.get_protocol().queries, 4)   # two zones, two tries each

    async def test_dead_first_server_then_rbldnsd(self):
        servers = [("127.0.0.1", free_udp_port()), self.server.address]
        self.assertEqual(listing_of(await self.lists(servers).check("192.0.2.5")), Listing("rbl", "bl.test", "127.0.0.2"))
        self.assertEqual(self.events(), [])

    async def test_slow_server_delays_no_other_check(self):
        loop = asyncio.get_running_loop()
        drop, _ = await loop.create_datagram_endpoint(DropServer, local_addr=("127.0.0.1", 0))
        self.addCleanup(drop.close)
        slow = asyncio.create_task(self.lists([drop.get_extra_info("sockname")[:2]]).check("192.0.2.5"))
        await asyncio.sleep(0)
        self.assertEqual(listing_of(await self.lists().check("192.0.2.5")), Listing("rbl", "bl.test", "127.0.0.2"))
        self.assertFalse(slow.done())
        self.assertIsNone(listing_of(await slow))

    async def test_cache_answers_after_the_server_stopped(self):
        lists = self.lists()
        before = {client: listing_of(await lists.check(client)) for client in ("192.0.2.5", "192.0.2.99", "2001:db8::5")}
        self.server.stop()
        self.assertEqual({client: listing_of(await lists.check(client)) for client in before}, before)
        self.assertEqual(self.events(), [])
        # Not cached: the server is really gone.
        self.assertIsNone(listing_of(await lists.check("192.0.2.6")))
        self.assertEqual(len(self.events("blocklist_error")), 2)


if __name__ == "__main__":
    unittest.main()
