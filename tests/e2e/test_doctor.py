"""tolvane-admin doctor end to end: a clean store the proxy's user owns gives
status 0 and no line; a table of broken stores (owner, modes, settings, a
destination row, the port held by another process, TLS files made with
openssl, DNS servers that do not answer, rbldnsd zones without the test
entry, patterns) each gives its one line and status 1. --connect speaks to a
real SMTP sink and to a closed port; --json is parsed. The settings' table
in C++ is held to the proxy's own reader: every key the reader reads, and
the reader's verdict on values at and past each bound."""

import ast
import json
import os
import pwd
import socket
import sqlite3
import subprocess
import tempfile
import textwrap
import threading
import unittest

from harness import BUILD_DIR, SOURCE_DIR
from proxy_harness import ProxyStore, Sink, free_port, proxy_user
from dns_fixtures import free_udp_port
from test_blocklists import Rbldnsd

from tolvane_proxy import settings as proxy_settings  # noqa: E402 (on the path through proxy_harness)

ADMIN = os.path.join(BUILD_DIR, "tolvane-admin")
AS_ROOT = os.geteuid() == 0
UNTRANSLATABLE = "<<unbalanced"
# A pattern that calls a label it never defines (a bare word).
UNDEFINED_LABEL = "casino"


class DoctorStore(ProxyStore):
    """A store the proxy could start on: its user owns it, the block lists
    are off, one destination `*` to `destination_port`."""

    def __init__(self, test, settings=None, sections="", destination_port=None):
        self.destination_port = destination_port or free_port()
        sections += '\ndyn_dst "any" {\n clientip = "*"\n serverip = "127.0.0.1"\n serverport = %d\n}\n' \
            % self.destination_port
        super().__init__(test, settings, sections)

    def doctor(self, *args):
        return subprocess.run([ADMIN, "-d", self.db, "doctor"] + list(args), capture_output=True, text=True,
                              errors="surrogateescape", timeout=120)

    def set(self, key, value):
        with sqlite3.connect(os.path.join(self.db, "system.db")) as db:
            db.execute("delete from config where key = ?", (key,))
            if value is not None:
                db.execute("insert into config (key, value) values (?, ?)", (key, str(value)))


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, capture_output=True)


def make_certificate(directory, name, start="20200101000000Z", end="20991231000000Z", key_type="ec"):
    """A self-signed certificate valid from `start` to `end` (openssl ca,
    which takes dates in the past) and its key; returns their paths, both
    readable by the proxy's user."""
    work = tempfile.mkdtemp(dir=directory)
    with open(os.path.join(work, "index.txt"), "w"):
        pass
    with open(os.path.join(work, "serial"), "w") as out:
        out.write("01\n")
    with open(os.path.join(work, "ca.cnf"), "w") as out:
        out.write(textwrap.dedent("""\
            [ ca ]
            default_ca = test
            [ test ]
            database = %(w)s/index.txt
            new_certs_dir = %(w)s
            serial = %(w)s/serial
            default_md = sha256
            policy = any
            [ any ]
            commonName = supplied
            """) % {"w": work})
    key, cert = os.path.join(directory, name + ".key"), os.path.join(directory, name + ".crt")
    new_key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"] if key_type == "ec" \
        else ["-newkey", "rsa:2048"]
    openssl("req", "-new", *new_key, "-nodes", "-keyout", key, "-out", "r.csr", "-subj", "/CN=mx.test", cwd=work)
    openssl("ca", "-batch", "-config", "ca.cnf", "-selfsign", "-keyfile", key, "-in", "r.csr", "-out", cert,
            "-startdate", start, "-enddate", end, cwd=work)
    account = pwd.getpwnam(proxy_user())
    for path in (key, cert):
        os.chown(path, account.pw_uid, account.pw_gid)
    return cert, key


def days_from_now(days):
    import datetime
    when = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(days=days)
    return when.strftime("%Y%m%d%H%M%SZ")


class DoctorTestCase(unittest.TestCase):

    def store(self, settings=None, sections="", **kw):
        base = {"enable_rbl": 0, "enable_dul": 0, "enable_rss": 0}
        base.update(settings or {})
        return DoctorStore(self, base, sections, **kw)

    def use_dns(self, store, port, kind="rbl"):
        """Switches `kind` on with the zone bl.test, asked of 127.0.0.1:port."""
        store.set("enable_" + kind, "1")
        store.set(kind + "_zones", "bl.test")
        store.set("dns_server", "127.0.0.1:%d" % port)

    def serve_zone(self, store, zone_text, kind="rbl"):
        """rbldnsd serving `zone_text` as the ip4set zone bl.test, asked by `kind`."""
        rbldnsd = Rbldnsd({"zone": zone_text}, ["bl.test:ip4set:zone"])
        self.addCleanup(rbldnsd.stop)
        self.use_dns(store, rbldnsd.port, kind)

    def assertOneLine(self, result, status, starts, contains):
        lines = result.stdout.splitlines()
        self.assertEqual(result.returncode, status, result.stdout + result.stderr)
        self.assertEqual(len(lines), 1, result.stdout)
        self.assertTrue(lines[0].startswith(starts), lines[0])
        self.assertIn(contains, lines[0])
        self.assertIn("; fix: ", lines[0])


class CleanStore(DoctorTestCase):

    def test_a_store_the_proxy_can_start_on_gives_no_line(self):
        store = self.store()
        result = store.doctor()
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "", ""))
        result = store.doctor("--json")
        self.assertEqual((result.returncode, json.loads(result.stdout)), (0, []))

    def test_the_running_proxy_holds_its_own_port(self):
        sink = Sink(self)
        store = self.store(destination_port=sink.port)
        store.start()
        self.addCleanup(store.stop)
        result = store.doctor()
        self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)

    def test_tls_with_a_matching_key_gives_no_line(self):
        store = self.store()
        for key_type in ("ec", "rsa"):
            with self.subTest(key_type=key_type):
                cert, key = make_certificate(store.root, "mx-" + key_type, key_type=key_type)
                store.set("tls_cert_file", cert)
                store.set("tls_key_file", key)
                result = store.doctor()
                self.assertEqual((result.returncode, result.stdout), (0, ""))

    def test_a_zone_with_its_test_entry_gives_no_line(self):
        store = self.store()
        self.serve_zone(store, ":127.0.0.2:listed\n127.0.0.2\n")
        result = store.doctor()
        self.assertEqual((result.returncode, result.stdout), (0, ""))


class BrokenStores(DoctorTestCase):
    """Each row: what breaks the store, and the one line doctor gives for it."""

    def break_owner(self, store):
        os.chown(os.path.join(store.db, "sessions.db"), 0, 0)
        return "error: store " + os.path.join(store.db, "sessions.db"), "cannot write it"

    def break_directory(self, store):
        os.chown(store.db, 0, 0)
        os.chmod(store.db, 0o755)
        return "error: store " + store.db, "cannot write in it"

    def break_read_only(self, store):
        os.chmod(os.path.join(store.db, "statistic.db"), 0o444)
        return "error: store " + os.path.join(store.db, "statistic.db"), "fix: chmod u+rwX "

    def break_modes(self, store):
        os.chmod(os.path.join(store.db, "blacklist.db"), 0o666)
        return "error: store " + os.path.join(store.db, "blacklist.db"), "every account on this machine may change it"

    def break_port(self, store):
        store.set("port", "smtp")
        return "error: setting port", '"smtp" is not an integer'

    def break_timeout(self, store):
        store.set("timeout", "0")
        return "error: setting timeout", "0 is outside 1..86400"

    def break_policy(self, store):
        store.set("policy", "4")
        return "error: setting policy", "4 is outside 0..3"

    def break_zone(self, store):
        store.set("enable_rbl", "1")
        store.set("rbl_zones", "bl..example.org")
        return "error: setting rbl_zones", "is not a DNS zone name"

    def break_destination(self, store):
        store.execute("dyn_dst", "insert into dyn_dst (ip, dst_ip, dst_port) values ('10.*', '127.0.0.1', 'smtp')")
        return "error: destination dyn_dst row 2", 'dst_port "smtp" is not a port 1..65535'

    def break_port_held(self, store):
        holder = socket.create_server(("127.0.0.1", store.port))
        self.addCleanup(holder.close)
        return "error: port 127.0.0.1:%d" % store.port, "(pid %d)" % os.getpid()

    def break_tls_missing(self, store):
        cert, key = make_certificate(store.root, "mx")
        store.set("tls_cert_file", cert + ".gone")
        store.set("tls_key_file", key)
        return "error: tls " + cert + ".gone", "No such file or directory"

    def break_tls_expired(self, store):
        cert, key = make_certificate(store.root, "old", end="20200201000000Z")
        store.set("tls_cert_file", cert)
        store.set("tls_key_file", key)
        return "error: tls " + cert, "the certificate expired on 2020-02-01"

    def break_tls_other_key(self, store):
        cert, _ = make_certificate(store.root, "one")
        _, key = make_certificate(store.root, "two")
        store.set("tls_cert_file", cert)
        store.set("tls_key_file", key)
        return "error: tls " + key, "the key is not the one of the certificate"

    def break_dns_refused(self, store):
        port = free_udp_port()  # nothing listens: the host answers "port unreachable"
        self.use_dns(store, port)
        return "error: dns 127.0.0.1:%d" % port, "does not answer"

    def break_dns_silent(self, store):
        silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        silent.bind(("127.0.0.1", 0))
        self.addCleanup(silent.close)
        store.set("timeout", "1")
        self.use_dns(store, silent.getsockname()[1])
        return "error: dns 127.0.0.1:%d" % silent.getsockname()[1], "no answer within 1 s"

    def break_zone_without_test_entry(self, store):
        self.serve_zone(store, ":127.0.0.2:listed\n192.0.2.5\n")
        return "error: zone bl.test", "does not list its test entry 127.0.0.2"

    def break_zone_listing_everything(self, store):
        self.serve_zone(store, ":127.0.0.2:listed\n127.0.0.0/8\n", kind="dul")
        return "error: zone bl.test", "lists 127.0.0.1 as well"

    def break_untranslatable_pattern(self, store):
        store.execute("patterns", "insert into patterns (id, ip_patt, patt, op, enable) values ('p', '*', ?, 1, 1)",
                      (UNTRANSLATABLE,))
        return "error: pattern p", "does not translate"

    def break_undefined_label(self, store):
        store.execute("patterns", "insert into patterns (id, ip_patt, patt, op, enable) values ('x', '*', ?, 1, 1)",
                      (UNDEFINED_LABEL,))
        return "error: pattern x", "calls undefined label 'casino'"

    ROWS = [
        ("owner", break_owner, True), ("directory", break_directory, True), ("read only", break_read_only, False),
        ("modes", break_modes, False),
        ("port", break_port, False), ("timeout", break_timeout, False), ("policy", break_policy, False),
        ("zone", break_zone, False), ("destination", break_destination, False),
        ("port held", break_port_held, False), ("tls missing", break_tls_missing, False),
        ("tls expired", break_tls_expired, False), ("tls other key", break_tls_other_key, False),
        ("dns refused", break_dns_refused, False), ("dns silent", break_dns_silent, False),
        ("zone without test entry", break_zone_without_test_entry, False),
        ("zone listing everything", break_zone_listing_everything, False),
        ("untranslatable pattern", break_untranslatable_pattern, False),
        ("undefined label", break_undefined_label, False),
    ]

    def test_each_broken_store_gives_its_one_line_and_status_1(self):
        for name, breaks, needs_root in self.ROWS:
            with self.subTest(name):
                if needs_root and not AS_ROOT:
                    self.skipTest("the store's owner can be changed by root only")
                if breaks is BrokenStores.break_undefined_label and not check_reports_undefined_labels():
                    self.skipTest("check's per-pattern rules do not report undefined labels in this build")
                store = self.store()
                starts, contains = breaks(self, store)
                self.assertOneLine(store.doctor(), 1, starts, contains)

    def test_a_certificate_near_its_end_is_a_warning_and_strict_counts_it(self):
        store = self.store()
        cert, key = make_certificate(store.root, "soon", start=days_from_now(-1), end=days_from_now(10))
        store.set("tls_cert_file", cert)
        store.set("tls_key_file", key)
        self.assertOneLine(store.doctor(), 0, "warning: tls " + cert, "within 30 days")
        self.assertOneLine(store.doctor("--strict"), 1, "warning: tls " + cert, "within 30 days")


def check_reports_undefined_labels():
    """Whether `tolvane-admin check` of this build warns about a pattern
    calling an undefined label (doctor shares its per-pattern rules)."""
    with tempfile.TemporaryDirectory() as root:
        conf = os.path.join(root, "t.conf")
        with open(conf, "w") as out:
            out.write('pattern "x" {\n pattern = "%s"\n}\n' % UNDEFINED_LABEL)
        os.mkdir(os.path.join(root, "db"))
        subprocess.run([os.path.join(BUILD_DIR, "tolvane"), "-d", os.path.join(root, "db"), "-i"],
                       capture_output=True, check=True)
        result = subprocess.run([ADMIN, "-d", os.path.join(root, "db"), "check", conf], capture_output=True, text=True)
        return "undefined label" in result.stdout


class Greeter:
    """A destination that sends `greeting` to each connection and closes it."""

    def __init__(self, test, greeting):
        self.listener = socket.create_server(("127.0.0.1", 0))
        test.addCleanup(self.listener.close)
        self.port = self.listener.getsockname()[1]
        self.greeting = greeting
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:  # closed at the test's end
                return
            with conn:
                conn.sendall(self.greeting)
                if self.greeting:
                    conn.recv(64)  # the QUIT, or the close


class Connect(DoctorTestCase):

    def test_greetings_table(self):
        for greeting, status, contains in [
                (b"220-mx.test first line\r\n220 mx.test ESMTP\r\n", 0, None),
                (b"554 5.3.2 mx.test busy\r\n", 1, 'greets with "554 5.3.2 mx.test busy", not 220'),
                (b"", 1, "closed the connection before its greeting")]:
            with self.subTest(greeting=greeting):
                greeter = Greeter(self, greeting)
                store = self.store(destination_port=greeter.port)
                result = store.doctor("--connect")
                if contains is None:
                    self.assertEqual((result.returncode, result.stdout), (status, ""))
                else:
                    self.assertOneLine(result, status, "error: destination 127.0.0.1:%d" % greeter.port, contains)

    def test_a_destination_greeting_220_passes(self):
        sink = Sink(self)
        store = self.store(destination_port=sink.port)
        result = store.doctor("--connect")
        self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)

    def test_a_closed_port_is_an_error(self):
        store = self.store()  # nothing listens on its destination port
        self.assertOneLine(store.doctor("--connect"), 1, "error: destination 127.0.0.1:%d" % store.destination_port,
                           "Connection refused")
        # Without --connect nobody is asked.
        self.assertEqual(store.doctor().returncode, 0)


class HostileStores(DoctorTestCase):

    def test_any_bytes_in_a_setting_stay_on_one_line_and_in_valid_json(self):
        store = self.store()
        with sqlite3.connect(os.path.join(store.db, "system.db")) as db:
            db.execute("delete from config where key = 'policy'")
            db.execute("insert into config (key, value) values ('policy', ?)", (b'9"\n\xff\x00x',))
        # Control bytes are escaped; others are the operator's own.
        self.assertOneLine(store.doctor(), 1, "error: setting policy", '"9"\\x0a\udcff\\x00x" is not an integer')
        findings = json.loads(store.doctor("--json").stdout)
        self.assertEqual([(f["subject"], f["message"]) for f in findings],
                         [("policy", '"9"\n\u00ff\x00x" is not an integer')])

    def test_a_system_db_that_does_not_read_is_status_3(self):
        store = self.store()
        with open(os.path.join(store.db, "system.db"), "wb") as out:
            out.write(b"not a database" * 100)
        result = store.doctor()
        self.assertEqual((result.returncode, result.stdout), (3, ""))
        self.assertTrue(result.stderr.startswith("tolvane-admin: doctor: "), result.stderr)


class Json(DoctorTestCase):

    def test_findings_as_an_array_of_objects(self):
        store = self.store()
        store.set("policy", "9")
        store.set("colour", "blue")
        result = store.doctor("--json")
        self.assertEqual(result.returncode, 1)
        findings = json.loads(result.stdout)
        self.assertEqual([set(f) for f in findings], [{"check", "severity", "subject", "message", "fix"}] * 2,
                         result.stdout)
        self.assertEqual([(f["check"], f["severity"], f["subject"]) for f in findings],
                         [("setting", "warning", "colour"), ("setting", "error", "policy")])
        self.assertEqual(findings[1]["fix"],
                         "tolvane-admin config set policy N with N in 0..3, or tolvane-admin config unset policy "
                         "for the default")


# ---- The settings' table against the proxy's reader ------------------------

READERS = {"_integer", "_text", "_words", "_networks", "_listen_address", "_choice"}


def reader_keys():
    """{key: (low, high) for an integer setting, None otherwise} for every
    key the proxy's reader reads, from the reader's own source."""
    with open(proxy_settings.__file__) as source:
        tree = ast.parse(source.read())
    names = vars(proxy_settings)
    keys = {}
    for node in ast.walk(tree):
        if not (isinstance(node, ast.Call) and isinstance(node.func, ast.Name) and node.func.id in READERS
                and len(node.args) >= 2):
            continue
        key = node.args[1]
        if isinstance(key, ast.Constant) and isinstance(key.value, str):
            found = [key.value]
        elif isinstance(key, ast.BinOp):  # "enable_" + kind, kind + "_zones"
            found = [eval(compile(ast.Expression(key), "settings.py", "eval"), dict(names, kind=kind))
                     for kind in proxy_settings.BLOCKLIST_KINDS]
        else:
            continue  # a helper's own parameter
        bounds = None
        if node.func.id == "_integer":
            bounds = tuple(eval(compile(ast.Expression(a), "settings.py", "eval"), names) for a in node.args[3:5])
        for k in found:
            keys[k] = bounds
    return keys


INTEGER_PROBES = ["", "x", " 0x10 ", "1_0", "010", "+1", "0b1", "1__0", "0_1", "0_0", "1.0"]
OTHER_PROBES = ["", "bogus", "auto", "uvloop", "may", "verify", "TLSv1.3", "syslog", "stderr", "file:/x", "file:rel",
                "10.0.0.0/8", "10.0.0.1/8", "::1", "127.0.0.1:9125", "[::1]:9125", "host:0", "h:53", "[::1]:53",
                "a:1=may", "a:1=maybe", "/abs", "rel", "accept", "reject", "tempfail", "all", "not_whitelisted",
                "inet:127.0.0.1:8891", "INET:h:000025", "inet:8891@localhost", "inet6:[::1]:8891", "inet:h:0",
                "inet:h:65536", "inet::25", "inet:1:2@h", "inet:25@[::1]", "unix:/run/m.sock", "local:/run/m.sock", "unix:rel", "inet:25"]
# What doctor judges beyond the reader: the account (`start` looks it up),
# a port left unset (`start` refuses it), zone names (lookups fail).
BEYOND_THE_READER = {"user", "rbl_zones", "dul_zones", "rss_zones"}
PAIRED = {"tls_cert_file": "tls_key_file", "tls_key_file": "tls_cert_file"}


def reader_refuses(key, value):
    values = {"hostname": "proxy.test", key: value}
    if key in PAIRED:
        values[PAIRED[key]] = value
    try:
        proxy_settings.read_settings(values)
    except proxy_settings.SettingsError:
        return True
    return False


# Block-list entries, each read by doctor as the proxy's reader reads it.
ENTRY_PROBES = ["bl.test", "bl.test.", "bl.test=127.0.0.2", "bl.test=127.0.0.[2..11]*3", "bl.test*-5",
                "bl.test=127.0.0.4;127.0.0.5", "bl.test=127.0.[0;10..20].[1..255]*+2", "bl.test=127.[0..255].0.2",
                "bl.test=", "bl.test*", "bl.test=10.0.0.2", "bl.test=127.0.0.256", "bl.test=127.0.0.02",
                "bl.test=127.0.0", "bl.test=127.0.0.[3..2]", "bl.test=127.0.0.[2", "bl.test=127.0.0.[[2]]",
                "bl.test*1000001", "bl.test*-1000000", "bl.test*x", "bl.test=127.0.0.2*", "bl.test=[0..200].0.0.2"]


class SettingsTable(DoctorTestCase):

    def doctor_errors(self, store, values):
        """The keys doctor gives an error for, with `values` set."""
        for key, value in values.items():
            store.set(key, value)
        findings = json.loads(store.doctor("--json").stdout)
        return {f["subject"] for f in findings if f["check"] == "setting" and f["severity"] == "error"
                and "not set" not in f["message"]}

    def test_every_key_the_reader_reads_is_known(self):
        keys = reader_keys()
        self.assertIn("port", keys)
        self.assertEqual(keys["max_conn"], (0, 1 << 20))
        store = self.store()
        for key in keys:
            store.set(key, "")
        store.set("port", store.port)
        findings = json.loads(store.doctor("--json").stdout)
        self.assertEqual([f["subject"] for f in findings if "neither the proxy nor the launcher" in f["message"]], [])

    def test_doctor_refuses_what_the_reader_refuses(self):
        keys = reader_keys()
        store = self.store()
        integers = {k: b for k, b in keys.items() if b is not None}
        others = [k for k, b in keys.items() if b is None and k not in BEYOND_THE_READER]
        probes = [{k: v for k, v in zip(integers, column)}
                  for column in zip(*[[str(b[0] - 1), str(b[0]), str(b[1]), str(b[1] + 1)] + INTEGER_PROBES
                                      for b in integers.values()])]
        probes += [{k: value for k in others} for value in OTHER_PROBES]
        for values in probes:
            errors = self.doctor_errors(store, values)
            for key, value in values.items():
                with self.subTest(key=key, value=value):
                    self.assertEqual(key in errors, reader_refuses(key, value))

    def test_block_list_entries_read_as_the_reader_reads_them(self):
        store = self.store()
        for entry in ENTRY_PROBES:
            with self.subTest(entry=entry):
                errors = self.doctor_errors(store, {"enable_rbl": "1", "rbl_zones": entry})
                self.assertEqual("rbl_zones" in errors, reader_refuses("rbl_zones", entry))


if __name__ == "__main__":
    unittest.main()
