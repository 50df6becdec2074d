"""Building the Debian package of the built tree and taking an installation
of it off this machine again, for the tests that install it."""

import glob
import os
import shutil
import subprocess
import tempfile
import unittest

from harness import BUILD_DIR

PREFIX = "/opt/tolvane"
CONF_DIR = "/etc/opt/tolvane"
# Directories a purge removes when they are empty and no other package names
# them, although they were on the machine before the test.
SHARED_DIRECTORIES = ("/opt", "/etc/opt")


def build_package(directory, version=None):
    """A .deb of the built tree in `directory`; `version` overrides its version."""
    args = ["cpack", "-B", directory] + (["-D", "CPACK_PACKAGE_VERSION=" + version] if version else [])
    result = subprocess.run(args, cwd=BUILD_DIR, capture_output=True, text=True, timeout=600)
    if result.returncode != 0:
        raise AssertionError(result.stdout + result.stderr)
    return glob.glob(os.path.join(directory, "tolvane_%s_*.deb" % (version or "*")))[0]


def present_directories():
    return [d for d in SHARED_DIRECTORIES if os.path.isdir(d)]


def purge(present):
    """Purges the package and whatever it left, then puts back the shared
    directories of `present` (from present_directories before the install).
    Returns dpkg's result."""
    removed = subprocess.run(["dpkg", "--purge", "tolvane"], capture_output=True, text=True, timeout=300)
    for path in (PREFIX, CONF_DIR):
        shutil.rmtree(path, ignore_errors=True)
    for path in present:
        os.makedirs(path, mode=0o755, exist_ok=True)
    return removed


class PackageTestCase(unittest.TestCase):
    """A test with the package built once for its class, in `workdir`."""

    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="tolvane-package-")
        cls.deb = build_package(cls.workdir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def run_checked(self, args, **kw):
        """Runs `args`; its result, which must have status 0."""
        result = subprocess.run(args, capture_output=True, text=True, timeout=300, **kw)
        self.assertEqual(result.returncode, 0, "%s: %s%s" % (args, result.stdout, result.stderr))
        return result
