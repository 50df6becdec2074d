"""Installation end to end: `cmake --install` into a temporary DESTDIR and the
installed tree used with an otherwise clean environment; the Debian package's
file list and control fields; installing and removing the package where the
machine allows it; and every manual page rendered without warnings."""

import glob
import os
import re
import shutil
import smtplib
import sqlite3
import subprocess
import sys
import tempfile
import unittest

from harness import BUILD_DIR, SOURCE_DIR
from package_harness import PackageTestCase, present_directories, purge

PREFIX = "/opt/tolvane"
CONFFILE = "/etc/opt/tolvane/tolvane.conf"
DISPLAY_CONFIG = '''
def display_config(**settings):
    print("settings:", ",".join(sorted(settings)))
'''


def clean_env(**extra):
    """A bare environment; the sanitizer builds' options pass through."""
    env = {"PATH": "/usr/bin:/bin", "LANG": "C"}
    env.update({k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")})
    env.update(extra)
    return env


class InstallTree(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.destdir = tempfile.mkdtemp(prefix="tolvane-install-")
        result = subprocess.run(["cmake", "--install", BUILD_DIR], env=dict(os.environ, DESTDIR=cls.destdir),
                                capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError(result.stdout + result.stderr)
        cls.root = cls.destdir + PREFIX

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.destdir, ignore_errors=True)

    def run_installed(self, *args, env=None):
        return subprocess.run([os.path.join(self.root, "bin", "tolvane")] + list(args), cwd=self.destdir,
                              env=env or clean_env(), capture_output=True, text=True, timeout=60)

    def test_the_tree_holds_what_the_system_needs(self):
        for path in ["bin/tolvane", "bin/tolvane.msg", "bin/tolvane-admin", "lib/python/tolvane.py",
                     "lib/python/Dravik.py", "lib/python/tolvane_proxy/session.py", "share/man/man1/tolvane.1",
                     "share/man/man5/tolvane.conf.5", "share/man/man8/tolvane-admin.8"]:
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(os.path.join(self.root, path)))
        self.assertTrue(os.path.isdir(os.path.join(self.root, "db")))
        self.assertTrue(os.path.isfile(self.destdir + CONFFILE))

    def test_the_installed_program_runs(self):
        db = os.path.join(self.destdir, "store")
        os.mkdir(db)
        version = self.run_installed("-V")
        self.assertEqual((version.returncode, version.stdout), (0, "tolvane 1.0\n"))
        self.assertEqual(self.run_installed("-d", db, "-i").returncode, 0)
        imported = self.run_installed("-d", db, "-f", self.destdir + CONFFILE)
        self.assertEqual(imported.returncode, 0, imported.stderr)
        self.assertIn("Blacklist: ", imported.stdout)
        verdict = self.run_installed("-d", db, "-F", "-I", "127.0.0.1")
        self.assertEqual((verdict.returncode, verdict.stderr), (0, "WHITELIST\n"))
        # The installed example module, found through PYTHONPATH alone.
        shown = self.run_installed("-d", db, "-c", env=clean_env(PYTHONPATH=os.path.join(self.root, "lib", "python")))
        self.assertEqual(shown.returncode, 0, shown.stderr)
        self.assertIn("pattern", shown.stdout)
        # The installed mail proxy answers its status from the installed tree
        # (pointed at this store: the sample names /opt/tolvane/db).
        with sqlite3.connect(os.path.join(db, "system.db")) as system:
            system.execute("update config set value = ? where key = 'db_path'", (db,))
        status = self.run_installed("-d", db, "-C", env=clean_env(PYTHONPATH=os.path.join(self.root, "lib", "python")))
        self.assertEqual((status.returncode, status.stdout), (0, "The mail proxy is not running.\n"), status.stderr)


class ManualPages(unittest.TestCase):

    def test_every_page_renders_without_warnings(self):
        pages = sorted(glob.glob(os.path.join(SOURCE_DIR, "man", "*.[1-8]")))
        self.assertTrue(pages)
        if not shutil.which("man"):
            self.skipTest("man is not installed")
        for page in pages:
            with self.subTest(page=os.path.basename(page)):
                result = subprocess.run(["man", "--warnings", "-l", page], capture_output=True, text=True,
                                        env=clean_env(MANWIDTH="80"))
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, "")
                # Bold and underlined text come as overstrikes when not on a terminal.
                self.assertIn("NAME", re.sub(".\b", "", result.stdout))


class DebianPackage(PackageTestCase):

    def dpkg_deb(self, *args):
        result = subprocess.run(["dpkg-deb"] + list(args), capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout

    def test_files_stay_under_the_prefix_but_the_configuration_unit_path_file_and_docs(self):
        files = [line.split()[-1].lstrip(".") for line in self.dpkg_deb("-c", self.deb).splitlines()]
        outside = sorted(f for f in files if not f.startswith(PREFIX) and not f.endswith("/"))
        self.assertEqual(outside, [CONFFILE, "/lib/systemd/system/tolvane.service",
                                   "/usr/lib/python3/dist-packages/tolvane.pth",
                                   "/usr/share/doc/tolvane/changelog.gz", "/usr/share/doc/tolvane/copyright",
                                   "/usr/share/lintian/overrides/tolvane"])
        # The configuration is a conffile: dpkg keeps an operator's edits.
        with tempfile.TemporaryDirectory() as control:
            subprocess.run(["dpkg-deb", "-e", self.deb, control], check=True)
            with open(os.path.join(control, "conffiles")) as conffiles:
                self.assertEqual(conffiles.read().split(), [CONFFILE])
        for path in ["/opt/tolvane/bin/tolvane", "/opt/tolvane/bin/tolvane.msg", "/opt/tolvane/lib/python/tolvane.py",
                     "/opt/tolvane/share/man/man1/tolvane.1", "/opt/tolvane/db/"]:
            with self.subTest(path=path):
                self.assertIn(path, files)

    def test_control_fields(self):
        def field(name):
            return self.dpkg_deb("-f", self.deb, name).strip()
        self.assertEqual(field("Package"), "tolvane")
        depends = [d.strip().split()[0] for d in field("Depends").split(",")]
        for package in ["libpython3.11", "libsqlite3-0", "libconfuse2", "libtre5"]:
            self.assertIn(package, depends)
        unit = subprocess.run(["dpkg-deb", "--fsys-tarfile", self.deb], capture_output=True).stdout
        self.assertIn(b"ExecStart=/opt/tolvane/bin/tolvane -d /opt/tolvane/db -S", unit)
        self.assertIn(b"ExecStop=/opt/tolvane/bin/tolvane -d /opt/tolvane/db -H", unit)

    def test_installs_and_removes(self):
        if os.geteuid() != 0 or not shutil.which("dpkg"):
            self.skipTest("installing a package needs root and dpkg")
        if os.path.exists(PREFIX):
            self.skipTest(PREFIX + " exists already; an installation is not replaced by a test")
        present = present_directories()
        try:
            installed = subprocess.run(["dpkg", "-i", self.deb], capture_output=True, text=True, timeout=300)
            self.assertEqual(installed.returncode, 0, installed.stdout + installed.stderr)
            owner = subprocess.run(["stat", "-c", "%U", PREFIX + "/db"], capture_output=True, text=True)
            self.assertEqual(owner.stdout.strip(), "tolvane")
            version = subprocess.run([PREFIX + "/bin/tolvane", "-V"], capture_output=True, text=True)
            self.assertEqual(version.stdout, "tolvane 1.0\n")
            # The .pth file makes the installed modules importable by the system interpreter.
            found = subprocess.run(["/usr/bin/python3", "-c",
                                    "import importlib.util; print(importlib.util.find_spec('Dravik').origin)"],
                                   capture_output=True, text=True, env=clean_env())
            self.assertEqual(found.stdout.strip(), PREFIX + "/lib/python/Dravik.py")
            self.run_the_installed_proxy()
        finally:
            removed = purge(present)
        self.assertEqual(removed.returncode, 0, removed.stdout + removed.stderr)
        self.assertFalse(os.path.exists(PREFIX + "/bin/tolvane"))

    def run_the_installed_proxy(self):
        """The packaged proxy, found through the .pth file alone, runs as the
        package's user in the package's store and passes a message on."""
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        from proxy_harness import Sink, free_port
        sink, port = Sink(self), free_port()
        conf = os.path.join(self.workdir, "proxy.conf")
        with open(conf, "w") as out:
            out.write('system { port = %d public_ip = "127.0.0.1" user = "tolvane" db_path = "%s/db" '
                      'enable_rbl = 0 enable_dul = 0 enable_rss = 0 }\n'
                      'dyn_dst all { clientip = "*" serverip = "127.0.0.1" serverport = %d }\n'
                      % (port, PREFIX, sink.port))
        tolvane = [PREFIX + "/bin/tolvane", "-d", PREFIX + "/db"]
        # Run as root: the files it creates go to the store's owner, tolvane.
        imported = subprocess.run(tolvane + ["-i", "-f", conf], capture_output=True, text=True, env=clean_env())
        self.assertEqual(imported.returncode, 0, imported.stderr)
        started = subprocess.run(tolvane + ["-S"], capture_output=True, text=True, env=clean_env(), timeout=60)
        self.assertEqual(started.returncode, 0, started.stderr)
        try:
            with smtplib.SMTP("127.0.0.1", port, source_address=("127.0.0.2", 0), timeout=10) as smtp:
                smtp.sendmail("a@client.test", ["b@dest.test"], b"Subject: packaged\r\n\r\nhello\r\n")
            self.assertEqual(sink.wait_for(1)[0][2], b"Subject: packaged\r\n\r\nhello\r\n")
        finally:
            stopped = subprocess.run(tolvane + ["-H"], capture_output=True, text=True, env=clean_env(), timeout=60)
        self.assertEqual(stopped.returncode, 0, stopped.stderr)


if __name__ == "__main__":
    unittest.main()
