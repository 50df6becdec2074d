"""Real milters on loopback for the proxy's tests: the libmilter test milter
(milter_peer.py under the system's python3, which has python3-milter),
OpenDKIM signing with a key made for the test, and spamass-milter in front
of a spamd started by the test (offline: local tests only)."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from proxy_harness import free_port

HERE = os.path.dirname(os.path.abspath(__file__))
SYSTEM_PYTHON = "/usr/bin/python3"


def wait_for_port(port, process, seconds=30, what="milter"):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process is not None and process.poll() is not None:
            raise AssertionError("%s ended at start with status %s" % (what, process.returncode))
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.1)
    raise AssertionError("%s did not listen on port %d within %ds" % (what, port, seconds))


def _stop(process):
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


def _scratch(test, prefix):
    root = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, root, True)
    os.chmod(root, 0o755)
    return root


class TestMilter:
    """milter_peer.py on a loopback port; `steps()` reads what it saw."""

    def __init__(self, test, mode=""):
        self.root = _scratch(test, "tolvane-milter-")
        self.log = os.path.join(self.root, "steps.log")
        self.port = free_port()
        self.address = "inet:127.0.0.1:%d" % self.port
        self.process = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "milter_peer.py"),
                                         "inet:%d@127.0.0.1" % self.port, self.log, mode],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.addCleanup(_stop, self.process)
        wait_for_port(self.port, self.process)

    def steps(self, step=None):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as file:
            found = [json.loads(line) for line in file]
        return [s for s in found if step is None or s["step"] == step]


class OpenDkim:
    """OpenDKIM signing for `domain` with selector `selector`, its key made
    for the test by opendkim-genkey; `key_file` is the private key and
    `txt_record` the public key's DNS text, for verification offline."""

    def __init__(self, test, domain="d.test", selector="tv"):
        self.root = _scratch(test, "tolvane-dkim-")
        self.domain, self.selector = domain, selector
        subprocess.run(["opendkim-genkey", "-b", "1024", "-d", domain, "-s", selector, "-D", self.root],
                       check=True, capture_output=True)
        self.key_file = os.path.join(self.root, selector + ".private")
        with open(os.path.join(self.root, selector + ".txt")) as file:
            text = file.read()
        self.public_key = "".join(part for part in text.split('"')[1::2])
        self.port = free_port()
        self.address = "inet:127.0.0.1:%d" % self.port
        self.conf = os.path.join(self.root, "opendkim.conf")
        with open(self.conf, "w") as out:
            out.write("\n".join([
                "Syslog no", "Mode s", "Canonicalization relaxed/relaxed", "Domain %s" % domain,
                "Selector %s" % selector, "KeyFile %s" % self.key_file, "Socket inet:%d@127.0.0.1" % self.port,
                "UserID %s" % _user(), "PidFile %s" % os.path.join(self.root, "opendkim.pid"),
                "SignatureAlgorithm rsa-sha256", "InternalHosts 0.0.0.0/0", "RequireSafeKeys false",
                "AlwaysAddARHeader no", ""]))
        os.chown(self.key_file, *_ids())
        os.chmod(self.key_file, 0o600)
        self.process = subprocess.Popen(["opendkim", "-f", "-x", self.conf], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        test.addCleanup(_stop, self.process)
        wait_for_port(self.port, self.process, what="opendkim")

    def verify(self, message):
        """The Authentication-Results that a verifying OpenDKIM (its test
        mode, the public key from a file in place of DNS) gives `message`."""
        keys = os.path.join(self.root, "keys.txt")
        with open(keys, "w") as out:
            out.write("%s._domainkey.%s %s\n" % (self.selector, self.domain, self.public_key))
        conf = os.path.join(self.root, "verify.conf")
        with open(conf, "w") as out:
            out.write("Mode v\nSyslog no\nTestPublicKeys %s\n" % keys)
        path = os.path.join(self.root, "received.eml")
        with open(path, "wb") as out:
            out.write(message)
        result = subprocess.run(["opendkim", "-vvv", "-x", conf, "-t", path], capture_output=True, timeout=60)
        return (result.stdout + result.stderr).decode("utf-8", "replace")


def _user():
    import pwd
    return "nobody" if os.geteuid() == 0 else pwd.getpwuid(os.geteuid()).pw_name


def _ids():
    import pwd
    account = pwd.getpwnam(_user())
    return account.pw_uid, account.pw_gid


class SpamAssassin:
    """spamd on a loopback port (local tests only, no network, the shipped
    rules) and spamass-milter in front of it, rejecting at a score of 5."""

    def __init__(self, test):
        self.root = _scratch(test, "tolvane-spamd-")
        self.spamd_port = free_port()
        self.spamd = subprocess.Popen(
            ["spamd", "-L", "-x", "--listen=127.0.0.1:%d" % self.spamd_port, "--allowed-ips=127.0.0.1",
             "-u", _user(), "--pidfile", os.path.join(self.root, "spamd.pid"), "--max-children=1",
             "--syslog=stderr"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.addCleanup(_stop, self.spamd)
        wait_for_port(self.spamd_port, self.spamd, seconds=120, what="spamd")
        self.port = free_port()
        self.address = "inet:127.0.0.1:%d" % self.port
        self.milter = subprocess.Popen(
            ["spamass-milter", "-p", "inet:%d@127.0.0.1" % self.port, "-r", "5", "--", "-d", "127.0.0.1", "-p", str(self.spamd_port)],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.addCleanup(_stop, self.milter)
        wait_for_port(self.port, self.milter, what="spamass-milter")
