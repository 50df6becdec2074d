"""The Debian package on this machine: the README's quick start, run word for
word on a fresh installation, gives a proxy on port 25 in front of a local
mail server, started as the unit says; an upgrade keeps an edited
configuration and the store, a removal keeps both, a purge removes both; the
unit passes systemd's checks; lintian finds no error in the package.

Where systemd is not PID 1, `systemctl` is unit_runner.py, which runs the
unit's commands with the unit's credentials and capabilities (see there for
what it cannot apply)."""

import os
import pwd
import re
import shutil
import smtplib
import socket
import sqlite3
import stat
import subprocess
import sys
import unittest

from harness import SOURCE_DIR

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import unit_runner  # noqa: E402
from package_harness import (CONF_DIR, PREFIX, PackageTestCase, build_package, present_directories,  # noqa: E402
                             purge)
from proxy_harness import Sink  # noqa: E402

STORE = PREFIX + "/db"
CONFFILE = CONF_DIR + "/tolvane.conf"
UNIT = "/lib/systemd/system/tolvane.service"
README = os.path.join(SOURCE_DIR, "README.md")
RUNNER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "unit_runner.py")
# A sanitized build's run-time settings (make sanitize) are the build's, not
# the operator's environment: they stay.
SANITIZER_SETTINGS = ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS")


def clean_env(**extra):
    env = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}
    env.update({name: os.environ[name] for name in SANITIZER_SETTINGS if name in os.environ})
    env.update(extra)
    return env


def quick_start():
    """The commands of the README's quick start, as a shell script."""
    with open(README) as readme:
        text = readme.read()
    found = re.search(r"<!-- quickstart -->\n(.*?)<!-- /quickstart -->", text, re.S)
    if not found:
        raise AssertionError("README.md has no quick start between <!-- quickstart --> markers")
    lines = found.group(1).splitlines()
    if not all(line.startswith("    ") or not line.strip() for line in lines):
        raise AssertionError("the quick start is not one indented code block")
    return "\n".join(line[4:] for line in lines) + "\n"


def port_free(port):
    for family, address in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
        with socket.socket(family) as s:
            if family == socket.AF_INET6:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            try:
                s.bind((address, port))
            except OSError:
                return False
    return True


def bounding_set(status_text):
    mask = int(re.search(r"^CapBnd:\s*([0-9a-f]+)$", status_text, re.M).group(1), 16)
    return {name for bit, name in enumerate(unit_runner.CAPABILITIES) if mask >> bit & 1}


class Lintian(PackageTestCase):

    def test_the_package_has_no_lintian_error(self):
        if not shutil.which("lintian"):
            self.skipTest("lintian is not installed")
        result = subprocess.run(["lintian", "--no-tag-display-limit", self.deb], capture_output=True, text=True,
                                timeout=600)
        errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
        self.assertEqual(errors, [])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class Installed(PackageTestCase):
    """Installs the package into this machine, so it needs root and dpkg, and
    no installation of its own there; leaves the machine as it found it."""

    def setUp(self):
        if os.geteuid() != 0 or not shutil.which("dpkg"):
            self.skipTest("installing a package needs root and dpkg")
        for path in (PREFIX, CONF_DIR):
            if os.path.exists(path):
                self.skipTest(path + " exists already; an installation is not replaced by a test")
        self.addCleanup(purge, present_directories())

    def install(self, deb):
        self.run_checked(["dpkg", "-i", deb], env=clean_env(DEBIAN_FRONTEND="noninteractive"))

    def systemctl_path(self):
        """PATH for the quick start: systemctl is unit_runner.py when systemd
        does not run this machine."""
        if os.path.isdir("/run/systemd/system"):
            return clean_env()["PATH"]
        shim = os.path.join(self.workdir, "shim")
        os.makedirs(shim, exist_ok=True)
        with open(os.path.join(shim, "systemctl"), "w") as out:
            out.write('#!/bin/sh\nexec %s %s "$@"\n' % (sys.executable, RUNNER))
        os.chmod(os.path.join(shim, "systemctl"), 0o755)
        return shim + ":" + clean_env()["PATH"]

    def assert_store_owned_by(self, user):
        account = pwd.getpwnam(user)
        for directory, _, files in os.walk(STORE):
            for path in [directory] + [os.path.join(directory, f) for f in files]:
                st = os.lstat(path)
                with self.subTest(path=path):
                    self.assertEqual((st.st_uid, st.st_gid), (account.pw_uid, account.pw_gid))

    def test_the_quick_start_as_written_runs_a_proxy_in_front_of_the_mail_server(self):
        script = quick_start()
        if not port_free(25):
            self.skipTest("port 25 is in use on this machine")
        self.install(self.deb)
        # The unit as systemd reads it, on the installed file.
        if shutil.which("systemd-analyze"):
            verified = subprocess.run(["systemd-analyze", "verify", UNIT], capture_output=True, text=True,
                                      timeout=120)
            self.assertEqual((verified.returncode, verified.stdout + verified.stderr), (0, ""))
            exposure = subprocess.run(["systemd-analyze", "security", "--offline=true", UNIT],
                                      capture_output=True, text=True, timeout=120)
            level = float(re.search(r"Overall exposure level for \S+: ([0-9.]+)", exposure.stdout).group(1))
            self.assertLess(level, 4.0, exposure.stdout)  # systemd's "OK" or better
        env = clean_env(PATH=self.systemctl_path())
        ran = subprocess.run(["sh", "-e", "-x", "-c", script], cwd=self.workdir, env=env, capture_output=True,
                             text=True, timeout=600)
        self.addCleanup(subprocess.run, ["sh", "-c", "systemctl stop tolvane"], env=env, capture_output=True,
                        timeout=300)
        self.assertEqual(ran.returncode, 0, ran.stdout + ran.stderr)
        self.assertIn("BLACKLIST", ran.stderr)
        # Everything root's commands wrote stays the package user's.
        self.assert_store_owned_by("tolvane")
        # The daemon runs as the unit says: as tolvane, with no way to gain
        # privileges, within the unit's capabilities (none left after the
        # drop to the user).
        with open(STORE + "/tolvane.lock") as lock:
            pid = int(lock.read().split()[0])
        with open("/proc/%d/status" % pid) as status:
            proc = status.read()
        unit = unit_runner.Service("tolvane")
        self.assertEqual(int(re.search(r"^Uid:\s*(\d+)", proc, re.M).group(1)), pwd.getpwnam("tolvane").pw_uid)
        self.assertRegex(proc, r"(?m)^NoNewPrivs:\s*1$")
        self.assertEqual(bounding_set(proc), unit.capabilities("CapabilityBoundingSet"))
        self.assertRegex(proc, r"(?m)^CapEff:\s*0+$")
        if unit.system_call_filter() is not None:
            self.assertRegex(proc, r"(?m)^Seccomp:\s*2$")  # SystemCallFilter, RestrictAddressFamilies
        # Its own file-system view: all read-only but the store and the
        # kernel's file systems (ProtectSystem=strict, ReadWritePaths), a
        # /dev (PrivateDevices) and a /tmp (PrivateTmp) of its own.
        with open("/proc/%d/mountinfo" % pid) as mountinfo:
            lines = [line.split() for line in mountinfo]
        mounts = {fields[4]: fields[5].split(",") for fields in lines}
        kinds = {fields[4]: fields[fields.index("-") + 1] for fields in lines}
        if os.readlink("/proc/%d/ns/mnt" % pid) != os.readlink("/proc/self/ns/mnt"):
            self.assertIn("ro", mounts["/"])
            self.assertIn("rw", mounts[STORE])
            self.assertEqual(unit.words("ReadWritePaths"), [STORE])
            self.assertEqual(kinds["/dev"], "tmpfs")
            self.assertEqual(kinds["/tmp"], "tmpfs")
        elif unit_runner.namespaces_allowed():
            self.fail("the daemon runs in the machine's own mount namespace")
        if unit_runner.yes(unit.one("MemoryDenyWriteExecute", "no")) and "Mdwe" in proc:
            self.assertRegex(proc, r"(?m)^Mdwe:\s*1$")  # the interpreter runs without W+X memory
        # The local mail server where the sample's default destination points.
        with sqlite3.connect("file:%s/dyn_dst.db?mode=ro" % STORE, uri=True) as dyn_dst:
            host, port = dyn_dst.execute("select dst_ip, dst_port from dyn_dst where ip = '*'").fetchone()
        self.assertEqual(host, "127.0.0.1")
        sink = Sink(self, port=int(port))
        with smtplib.SMTP("127.0.0.1", 25, timeout=60) as smtp:
            smtp.sendmail("a@client.test", ["b@dest.test"], b"Subject: quick start\r\n\r\nhello\r\n")
        self.assertEqual(sink.wait_for(1, seconds=60)[0][2], b"Subject: quick start\r\n\r\nhello\r\n")
        self.assert_store_owned_by("tolvane")
        # Reload and stop work within the unit's powers too (root signalling
        # the daemon's user).
        for action in ("reload", "stop"):
            with self.subTest(action=action):
                self.run_checked(["sh", "-c", "systemctl %s tolvane" % action], env=env)
        self.assertFalse(os.path.exists("/proc/%d" % pid))

    def test_upgrade_keeps_the_edited_configuration_and_the_store_purge_removes_them(self):
        newer = build_package(os.path.join(self.workdir, "newer"), version="99.1")
        self.install(self.deb)
        tolvane = [PREFIX + "/bin/tolvane", "-d", STORE]
        self.run_checked(tolvane + ["-i", "-f", CONFFILE], env=clean_env())
        self.run_checked([PREFIX + "/bin/tolvane-admin", "list", "add", "--black", "203.0.113.9", "kept"],
                         env=clean_env())
        with open(CONFFILE, "a") as conf:
            conf.write('blacklist "an operator\'s edit" {\n    address = "198.18.0.1"\n}\n')
        with open(CONFFILE) as conf:
            edited = conf.read()

        def blacklist():
            with sqlite3.connect("file:%s/blacklist.db?mode=ro" % STORE, uri=True) as db:
                return db.execute("select ip, reason from iplist where ip = '203.0.113.9'").fetchall()

        self.install(newer)
        version = self.run_checked(["dpkg-query", "-W", "-f", "${Version}", "tolvane"]).stdout
        self.assertEqual(version, "99.1")
        with open(CONFFILE) as conf:
            self.assertEqual(conf.read(), edited)
        self.assertEqual(blacklist(), [("203.0.113.9", "kept")])
        self.assert_store_owned_by("tolvane")
        self.assertEqual(stat.S_IMODE(os.stat(STORE).st_mode), 0o750)

        self.run_checked(["dpkg", "--remove", "tolvane"])
        self.assertFalse(os.path.exists(PREFIX + "/bin/tolvane"))
        self.assertFalse(os.path.exists("/usr/lib/python3/dist-packages/tolvane.pth"))
        with open(CONFFILE) as conf:
            self.assertEqual(conf.read(), edited)
        self.assertEqual(blacklist(), [("203.0.113.9", "kept")])

        self.run_checked(["dpkg", "--purge", "tolvane"])
        for path in (CONF_DIR, STORE, PREFIX):
            with self.subTest(path=path):
                self.assertFalse(os.path.exists(path))
        self.assertEqual(subprocess.run(["getent", "passwd", "tolvane"], capture_output=True).returncode, 2)


if __name__ == "__main__":
    unittest.main()
