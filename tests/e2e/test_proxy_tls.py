"""TLS on both sides of the mail proxy, with real peers on loopback.

Certificates come from a throwaway CA the test makes with openssl. Clients:
openssl s_client -starttls smtp, swaks --tls, Python's smtplib and a raw
client for what a well-behaved client never does (commands pipelined after
STARTTLS, a broken handshake). Destinations: aiosmtpd sinks with STARTTLS
(required) and without it.
"""

import logging
import os
import pwd
import re
import shutil
import signal
import smtplib
import ssl
import subprocess
import tempfile
import time
import unittest

from proxy_harness import ProxyStore, Sink, dyn_dst, proxy_user

# The destination's own account of handshakes the proxy broke off on purpose
# (a certificate it would not trust) is no failure of the test.
logging.getLogger("mail.log").setLevel(logging.CRITICAL)

FIELD = re.compile(r'(\w+)=("(?:[^"\\]|\\.)*"|\S+)')
# A message as its sender has it, and as it goes over the wire (a line that
# begins with a dot gets another).
MESSAGE = b"Subject: over TLS\r\nFrom: a@client.test\r\n\r\nline one\r\n.dot line\r\nlast line\r\n"
WIRE = MESSAGE.replace(b"\n.", b"\n..")


def openssl(*args, stdin=None):
    result = subprocess.run(["openssl"] + list(args), input=stdin, capture_output=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError("openssl %s: %s" % (" ".join(args), result.stderr.decode(errors="replace")))
    return result.stdout


class Authority:
    """A throwaway CA in a directory the proxy's user may read, issuing
    EC certificates for names and addresses."""

    def __init__(self, name="Tolvane Test CA"):
        self.dir = tempfile.mkdtemp(prefix="tolvane-tls-")
        os.chmod(self.dir, 0o755)
        self.cert = os.path.join(self.dir, "ca.crt")
        self.key = os.path.join(self.dir, "ca.key")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", self.key, "-out", self.cert, "-subj", "/CN=%s" % name, "-days", "2")

    def issue(self, stem, serial, names=("proxy.test", "IP:127.0.0.1"), directory=None):
        """(certificate path, key path) of a new certificate for `names`."""
        directory = directory or self.dir
        cert, key, csr = (os.path.join(directory, stem + suffix) for suffix in (".crt", ".key", ".csr"))
        ext = os.path.join(directory, stem + ".ext")
        with open(ext, "w") as out:
            out.write("subjectAltName=%s\n" % ",".join(n if n.startswith("IP:") else "DNS:" + n for n in names))
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                "-out", csr, "-subj", "/CN=%s" % names[0])
        openssl("x509", "-req", "-in", csr, "-CA", self.cert, "-CAkey", self.key, "-set_serial", str(serial),
                "-days", "2", "-out", cert, "-extfile", ext)
        # The key is for the proxy's user to read, as an operator's would be.
        account = pwd.getpwnam(proxy_user())
        os.chown(key, account.pw_uid, account.pw_gid)
        os.chmod(key, 0o600)
        os.chmod(cert, 0o644)
        return cert, key

    def client_context(self):
        context = ssl.create_default_context(cafile=self.cert)
        return context

    def server_context(self, stem, serial):
        cert, key = self.issue(stem, serial)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        return context


class TlsCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ca = Authority()
        cls.proxy_cert, cls.proxy_key = cls.ca.issue("proxy", 1001)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.ca.dir, True)

    def store(self, sink, settings=None, certificate=True, transparent=1):
        values = {"tls_cert_file": self.proxy_cert, "tls_key_file": self.proxy_key} if certificate else {}
        values.update(settings or {})
        store = ProxyStore(self, values, dyn_dst(sink.port, transparent=transparent))
        self.log_path = os.path.join(store.db, "proxy.log")
        store.execute("system", "insert into config (key, value) values ('log_target', ?)",
                      ("file:" + self.log_path,))
        return store

    def started(self, *args, **kwargs):
        store = self.store(*args, **kwargs)
        store.start()
        return store

    def log(self, event=None):
        """The key=value fields of the log's lines (of `event` only)."""
        with open(self.log_path) as lines:
            found = [dict(FIELD.findall(line)) for line in lines]
        return [f for f in found if event is None or f.get("event") == event]

    def decisions(self, check):
        return [f for f in self.log("decision") if f.get("check") == check]

    def ehlo(self, client, name="client.test"):
        client.send(b"EHLO " + name.encode() + b"\r\n")
        return client.reply()

    def invited(self, store, command=b"STARTTLS\r\n", source="127.0.0.2"):
        """A raw client that was greeted, said EHLO, sent `command` and was
        invited to start TLS (closed with the test)."""
        client = store.client(source)
        self.addCleanup(client.close)
        self.assertTrue(client.reply().startswith(b"220 "))
        self.assertIn(b"250-STARTTLS\r\n", self.ehlo(client))
        client.send(command)
        self.assertEqual(client.reply(), b"220 2.0.0 Ready to start TLS\r\n")
        return client

    def tls_client(self, store, source="127.0.0.2"):
        """A raw client that has said EHLO and completed STARTTLS."""
        client = self.invited(store, source=source)
        self.assertEqual(client.starttls(self.ca.client_context()), b"")
        return client

    def wait_log(self, predicate, seconds=10):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            if os.path.exists(self.log_path) and predicate():
                return True
            time.sleep(0.05)
        return False


class ClientSide(TlsCase):
    def test_starttls_is_offered_only_with_a_certificate_that_loads(self):
        sink = Sink(self)
        plain = self.started(sink, certificate=False)
        with plain.client("127.0.0.2") as client:
            client.reply()
            self.assertNotIn(b"STARTTLS", self.ehlo(client))
            client.send(b"STARTTLS\r\n")
            self.assertEqual(client.reply(), b"502 5.5.1 Command not implemented\r\n")
        offered = self.started(sink)
        with offered.client("127.0.0.2") as client:
            client.reply()
            self.assertIn(b"250-STARTTLS\r\n", self.ehlo(client))
        # A certificate or key that does not load: the start fails with a
        # line naming the files; half a pair is refused as a setting.
        missing = os.path.join(self.ca.dir, "missing.crt")
        cases = [
            ({"tls_cert_file": missing}, "certificate %s with key %s: No such file or directory"
             % (missing, self.proxy_key)),
            ({"tls_key_file": self.ca.cert}, "certificate %s with key %s: " % (self.proxy_cert, self.ca.cert)),
            ({"tls_key_file": None}, "settings tls_cert_file and tls_key_file: set both or neither"),
            ({"tls_cert_file": "proxy.crt"}, "setting tls_cert_file = 'proxy.crt' is not an absolute path"),
            ({"tls_protocols": "SSLv3"}, "setting tls_protocols = 'SSLv3' is not TLSv1, TLSv1.1, TLSv1.2, TLSv1.3"),
            ({"tls_ciphers": "NO-SUCH-CIPHER"}, "setting tls_ciphers = 'NO-SUCH-CIPHER': no cipher can be selected"),
            ({"tls_upstream": "always"}, "setting tls_upstream = 'always' is not none, may, encrypt, verify"),
        ]
        for settings, line in cases:
            with self.subTest(settings=settings):
                store = self.store(sink, settings)
                result = store.launcher("-S")
                self.assertEqual(result.returncode, 10, result.stdout + result.stderr)
                self.assertIn("ProxyError: " + line, result.stderr)
                self.assertNotIn("Traceback", result.stderr)
                self.assertIsNone(store.pid())

    def test_commands_pipelined_after_starttls_are_dropped(self):
        sink = Sink(self)
        store = self.started(sink)
        # In one write: the RSET must never be answered over TLS.
        client = self.invited(store, b"STARTTLS\r\nRSET\r\n")
        self.assertEqual(client.starttls(self.ca.client_context()), b"")
        self.assertTrue(self.ehlo(client).startswith(b"250-proxy.test Hello client.test"))
        client.close()
        self.assertTrue(self.wait_log(lambda: self.decisions("tls")))
        started, = self.decisions("tls")
        self.assertEqual((started["verdict"], started["dropped"]), ("started", "6"))
        self.assertRegex(started["tls"], r"^TLSv1\.[23]/\S+$")

    def test_the_dialogue_starts_over_after_starttls(self):
        sink = Sink(self)
        store = self.started(sink)
        client = self.tls_client(store)
        # What was said in plaintext is forgotten: EHLO again first.
        client.send(b"MAIL FROM:<a@client.test>\r\n")
        self.assertEqual(client.reply(), b"503 5.5.1 Send HELO/EHLO first\r\n")
        reply = self.ehlo(client)
        self.assertTrue(reply.startswith(b"250-proxy.test Hello client.test"))
        self.assertNotIn(b"STARTTLS", reply)
        client.send(b"STARTTLS\r\n")
        self.assertEqual(client.reply(), b"503 5.5.1 TLS already active\r\n")
        # Not within a transaction, and not with an argument.
        plain = store.client("127.0.0.2")
        self.addCleanup(plain.close)
        plain.reply()
        self.ehlo(plain)
        for command, reply in ((b"STARTTLS now\r\n", b"501 5.5.4 Syntax: STARTTLS\r\n"),
                               (b"MAIL FROM:<a@client.test>\r\n", b"250 "),
                               (b"STARTTLS\r\n", b"503 5.5.1 MAIL transaction in progress\r\n")):
            plain.send(command)
            self.assertTrue(plain.reply().startswith(reply), command)

    def test_a_failed_handshake_ends_only_its_session(self):
        sink = Sink(self)
        store = self.started(sink)
        broken = self.invited(store)
        broken.send(b"this is not a TLS record\r\n" * 4)
        self.assertTrue(broken.closed())
        # The next client is served, over TLS too.
        client = self.tls_client(store)
        self.assertTrue(self.ehlo(client).startswith(b"250-"))
        self.assertTrue(self.wait_log(lambda: len(self.decisions("tls")) == 2))
        failed, started = self.decisions("tls")
        self.assertEqual(failed["verdict"], "failed")
        self.assertIn("handshake", failed["reason"])
        self.assertEqual(started["verdict"], "started")
        self.assertIn(("tls", "failed"), store.decisions("127.0.0.2"))

    def test_limits_hold_under_tls(self):
        sink = Sink(self)
        store = self.started(sink, {"timeout": 2})
        # A client that never shakes hands is ended by the timeout.
        silent = self.invited(store)
        self.assertTrue(silent.closed())
        # An idle client over TLS hears the timeout over TLS.
        client = self.tls_client(store)
        self.assertEqual(client.reply(), b"421 4.4.2 proxy.test Error: timeout exceeded\r\n")
        # Bare line ends in the message are refused as in plaintext.
        client = self.tls_client(store)
        self.ehlo(client)
        for command in (b"MAIL FROM:<a@client.test>\r\n", b"RCPT TO:<b@dest.test>\r\n", b"DATA\r\n"):
            client.send(command)
            client.reply()
        client.send(b"Subject: bare\n\nline\r\n.\r\n")
        self.assertEqual(client.reply(), b"421 4.5.0 proxy.test Bare CR or LF in message refused\r\n")
        self.assertEqual(sink.messages, [])

    def test_live_tls_sessions_are_counted(self):
        sink = Sink(self)
        store = self.started(sink)
        client = self.tls_client(store)
        self.ehlo(client)
        deadline = time.monotonic() + 10
        while "tls=1" not in store.status().stdout and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertIn("sessions=1 accepted=1 tls=1", store.status().stdout)


class RealClients(TlsCase):
    """The clients operators meet, each delivering through the proxy over
    TLS to a destination that requires it; the message arrives unchanged."""

    def test_real_clients_deliver_over_tls_on_both_legs(self):
        sink = Sink(self, tls_context=self.ca.server_context("dest", 2001), require_starttls=True)
        store = self.started(sink, {"tls_upstream": "verify", "tls_ca_file": self.ca.cert})

        def smtplib_client():
            with smtplib.SMTP("127.0.0.1", store.port, source_address=("127.0.0.3", 0), timeout=30) as smtp:
                smtp.starttls(context=self.ca.client_context())
                smtp.sendmail("a@client.test", ["b@dest.test"], MESSAGE)

        def swaks_client():
            result = subprocess.run(
                ["swaks", "--server", "127.0.0.1", "--port", str(store.port), "--from", "a@client.test",
                 "--to", "b@dest.test", "--tls", "--tls-verify", "--tls-ca-path", self.ca.cert,
                 "--tls-sni", "proxy.test", "--ehlo", "swaks.test", "--data", "-"],
                input=MESSAGE + b".\r\n", capture_output=True, timeout=60)
            self.assertEqual(result.returncode, 0, (result.stdout + result.stderr).decode(errors="replace")[-3000:])

        def s_client():
            dialogue = (b"EHLO sclient.test\r\nMAIL FROM:<a@client.test>\r\nRCPT TO:<b@dest.test>\r\nDATA\r\n"
                        + WIRE + b".\r\nQUIT\r\n")
            result = subprocess.run(
                ["openssl", "s_client", "-starttls", "smtp", "-connect", "127.0.0.1:%d" % store.port,
                 "-servername", "proxy.test", "-CAfile", self.ca.cert, "-verify_return_error", "-quiet",
                 "-ign_eof"], input=dialogue, capture_output=True, timeout=60)
            self.assertIn(b"250 2.0.0 Queued as", result.stdout, result.stderr.decode(errors="replace"))

        for name, deliver in (("smtplib", smtplib_client), ("swaks", swaks_client), ("s_client", s_client)):
            with self.subTest(client=name):
                count = len(sink.messages)
                deliver()
                messages = sink.wait_for(count + 1)
                self.assertEqual(len(messages), count + 1)
                self.assertTrue(sink.tls[-1], "the destination's leg was not encrypted")
                content = messages[-1][2]
                self.assertTrue(content.endswith(MESSAGE), content)
        decisions = [f for f in self.decisions("delivery")]
        self.assertEqual(len(decisions), 3)
        for decision in decisions:
            self.assertRegex(decision["tls"], r"^TLSv1\.[23]/\S+$")
            self.assertRegex(decision["tls_upstream"], r"^TLSv1\.[23]/\S+$")

    def test_the_received_header_names_the_tls(self):
        sink = Sink(self)
        store = self.started(sink, transparent=0)
        client = self.tls_client(store)
        self.ehlo(client)
        for command in (b"MAIL FROM:<a@client.test>\r\n", b"RCPT TO:<b@dest.test>\r\n", b"DATA\r\n"):
            client.send(command)
            client.reply()
        client.send(WIRE + b".\r\n")
        self.assertTrue(client.reply().startswith(b"250 "))
        content = sink.wait_for(1)[0][2]
        received = content.split(b"\r\n\t;")[0].decode()
        self.assertRegex(received, r"^Received: from client\.test \(\[127\.0\.0\.2\]\)\r\n"
                                   r"\t\(using TLSv1\.[23] with cipher \S+\)\r\n"
                                   r"\tby proxy\.test \(tolvane\) with ESMTPS id ")


class DestinationSide(TlsCase):
    """tls_upstream against destinations with and without STARTTLS."""

    def deliver(self, store, source="127.0.0.2"):
        """One message; the last reply the client got."""
        with store.client(source) as client:
            client.reply()
            reply = self.ehlo(client)
            if not reply.startswith(b"250"):
                return reply
            for command in (b"MAIL FROM:<a@client.test>\r\n", b"RCPT TO:<b@dest.test>\r\n", b"DATA\r\n"):
                client.send(command)
                reply = client.reply()
                if reply[:1] not in b"23":
                    return reply
            client.send(WIRE + b".\r\n")
            return client.reply()

    def test_modes_against_destinations_with_and_without_starttls(self):
        tls_sink = Sink(self, tls_context=self.ca.server_context("dest", 2002), require_starttls=True)
        plain_sink = Sink(self)
        other_ca = Authority("Another CA")
        self.addCleanup(shutil.rmtree, other_ca.dir, True)
        refused = b"421 4.7.0 proxy.test Destination TLS not available, try again later\r\n"
        # (mode, extra settings, destination, the client's last reply, encrypted at the destination)
        cases = [
            ("may", {}, tls_sink, b"250 ", True),
            ("may", {}, plain_sink, b"250 ", False),
            ("encrypt", {}, tls_sink, b"250 ", True),
            ("encrypt", {}, plain_sink, refused, None),
            ("none", {}, plain_sink, b"250 ", False),
            ("verify", {"tls_ca_file": self.ca.cert}, tls_sink, b"250 ", True),
            ("verify", {"tls_ca_file": other_ca.cert}, tls_sink, refused, None),
            ("verify", {}, tls_sink, refused, None),  # the system's CAs do not know the test's
        ]
        for mode, extra, sink, last, encrypted in cases:
            with self.subTest(mode=mode, extra=extra, tls=sink is tls_sink):
                store = self.started(sink, dict({"tls_upstream": mode}, **extra))
                count = len(sink.messages)
                reply = self.deliver(store)
                self.assertTrue(reply.startswith(last), reply)
                if encrypted is None:
                    self.assertEqual(len(sink.messages), count)
                    unavailable = self.decisions("upstream")
                    self.assertEqual([d["verdict"] for d in unavailable], ["tls_unavailable"])
                    self.assertEqual(unavailable[0]["mode"], mode)
                else:
                    self.assertEqual(len(sink.wait_for(count + 1)), count + 1)
                    self.assertEqual(sink.tls[-1], encrypted)
                    delivery, = self.decisions("delivery")
                    self.assertEqual(delivery["tls_upstream"] != "none", encrypted)
                store.stop()

    def test_a_destination_may_have_its_own_mode(self):
        plain_sink = Sink(self)
        store = self.started(plain_sink, {"tls_upstream": "may",
                                          "tls_upstream_map": "127.0.0.1:%d=encrypt" % plain_sink.port})
        self.assertTrue(self.deliver(store).startswith(b"421 4.7.0 "))
        self.assertEqual(plain_sink.messages, [])
        with self.subTest("a map entry that does not read"):
            store = self.store(plain_sink, {"tls_upstream_map": "127.0.0.1=encrypt"})
            result = store.launcher("-S")
            self.assertEqual(result.returncode, 10)
            self.assertIn("ProxyError: setting tls_upstream_map: '127.0.0.1=encrypt' is not HOST:PORT=MODE",
                          result.stderr)

    def test_may_falls_back_to_plaintext_when_the_handshake_fails(self):
        # A destination that offers STARTTLS, says 220 to it and then speaks
        # no TLS: under may the mail goes through on a new connection.
        from proxy_harness import ScriptedDestination
        def respond(verb, line, conn, stream):
            if verb == b"EHLO":
                return b"250-dest\r\n250 STARTTLS\r\n"
            if verb == b"STAR":
                conn.sendall(b"220 go ahead\r\n")
                conn.sendall(b"not a TLS record at all\r\n" * 8)
                return None
            if verb == b"DATA":
                return b"354 go\r\n"
            if verb.startswith(b"."):
                return b"250 2.0.0 kept\r\n"
            if verb == b"QUIT":
                return None
            return b"250 ok\r\n"

        class Stuffing:
            """A respond() that reads the message up to its end line."""
            def __call__(self, verb, line, conn, stream):
                answer = respond(verb, line, conn, stream)
                if verb == b"DATA":
                    conn.sendall(answer)
                    for body_line in stream:
                        if body_line == b".\r\n":
                            return b"250 2.0.0 kept\r\n"
                    return None
                return answer

        destination = ScriptedDestination(self, Stuffing(), connections=2)
        sink = Sink(self)  # only for the store's shape: dyn_dst is replaced below
        store = self.store(sink, {"tls_upstream": "may"})
        store.execute("dyn_dst", "update dyn_dst set dst_port = ?", (destination.port,))
        store.start()
        self.assertEqual(self.deliver(store), b"250 2.0.0 kept\r\n")
        verdicts = [d["verdict"] for d in self.decisions("upstream")]
        self.assertEqual(verdicts, ["tls_failed"])
        self.assertNotIn(b"STARTTLS\r\n", destination.seen_by[1])


class Reload(TlsCase):
    def serial(self, store):
        """The serial of the certificate the proxy offers now, as s_client
        sees it."""
        result = subprocess.run(["openssl", "s_client", "-starttls", "smtp", "-connect", "127.0.0.1:%d" % store.port,
                                 "-servername", "proxy.test"], input=b"QUIT\r\n", capture_output=True, timeout=60)
        pem = re.search(rb"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", result.stdout, re.S)
        self.assertIsNotNone(pem, result.stderr.decode(errors="replace"))
        return openssl("x509", "-noout", "-serial", stdin=pem.group(0)).decode().strip()

    def test_a_new_certificate_is_used_after_sighup_and_after_a_change(self):
        directory = tempfile.mkdtemp(prefix="tolvane-tls-live-")
        self.addCleanup(shutil.rmtree, directory, True)
        os.chmod(directory, 0o755)
        cert, key = self.ca.issue("live", 0x3001, directory=directory)
        sink = Sink(self)
        store = self.started(sink, {"tls_cert_file": cert, "tls_key_file": key})
        self.assertEqual(self.serial(store), "serial=3001")
        # Replaced in place and announced by SIGHUP.
        self.ca.issue("live", 0x3002, directory=directory)
        os.kill(store.pid(), signal.SIGHUP)
        self.assertTrue(self.wait_log(lambda: self.log("tls_reloaded")))
        self.assertEqual(self.serial(store), "serial=3002")
        # Replaced with no signal: the heartbeat sees the files change.
        self.ca.issue("live", 0x3003, directory=directory)
        self.assertTrue(self.wait_log(lambda: len(self.log("tls_reloaded")) >= 2))
        self.assertEqual(self.serial(store), "serial=3003")
        # A key that does not go with the certificate: the old pair stays.
        _, other_key = self.ca.issue("other", 0x3004, directory=directory)
        shutil.copyfile(other_key, key)
        self.assertTrue(self.wait_log(lambda: self.log("tls_reload_failed")))
        failed, = self.log("tls_reload_failed")
        self.assertIn("certificate %s with key %s: " % (cert, key), failed["reason"])
        self.assertEqual(self.serial(store), "serial=3003")


if __name__ == "__main__":
    unittest.main()
