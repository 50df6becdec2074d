"""The mail proxy's decisions and dialogue rules, without sockets: who is
admitted, what a content hit does, which destination a client gets, which
command may run in which stage, and the replies the proxy composes. Runs
under a plain interpreter; the launcher's glob is stood in for by a
case-folding fnmatch."""

import ast
import fnmatch
import os
import sys
import unittest

SOURCE_DIR = os.environ.get(
    "TOLVANE_SOURCE_DIR",
    os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PACKAGE_DIR = os.path.join(SOURCE_DIR, "scripts", "tolvane_proxy")
sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))

import tolvane_proxy  # noqa: E402
from tolvane_proxy import replies  # noqa: E402
from tolvane_proxy.content import OP_LOG, OP_POLICY, OP_TAG, Hit  # noqa: E402
from tolvane_proxy.policy import Rules, admit, content_outcome  # noqa: E402
from tolvane_proxy.routing import Destination, destination_rule, usable_destinations  # noqa: E402
from tolvane_proxy.session import COMMANDS, HELP_REPLY  # noqa: E402
from tolvane_proxy.settings import POLICY_LOG, POLICY_REJECT, POLICY_TAG, POLICY_TEMPFAIL  # noqa: E402
from tolvane_proxy.state import MAX_ERRORS, Dialogue, Envelope, Hello, Stage, out_of_order, parse_path  # noqa: E402


def casefold_glob(pattern, client):
    return fnmatch.fnmatchcase(client.lower(), pattern.lower())


class FixedLists:
    """The lists' verdict per client; a client not named is on no list."""

    def __init__(self, verdicts, unreadable=False):
        self.verdicts = verdicts
        self.unreadable = unreadable

    def check(self, client):
        if self.unreadable:
            raise OSError(5, "Could not read /db/blacklist.db: locked")
        return self.verdicts.get(client, ("NONE", None))


DEFAULT = Destination("*", "default.test", 25, None)
OPAQUE = Destination("10.1.*", "opaque.test", 2525, False)


def rules(lists=None, destinations=(OPAQUE, DEFAULT), max_conn=2, transparent=True, blocklists=None, policy=0):
    return Rules(lists=lists or FixedLists({}), destinations=destinations, content=None, blocklists=blocklists,
                 max_conn=max_conn, transparent=transparent, policy=policy, glob=casefold_glob)


class AdmitTest(unittest.TestCase):
    def test_each_outcome(self):
        lists = FixedLists({"10.9.9.9": ("BLACKLIST", "10.9.*"), "10.8.8.8": ("WHITELIST", "10.8.8.8"),
                            "10.1.2.3": ("NONE", None), "10.7.7.7": ("BLACKLIST", None)})
        blocklists = object()  # only whether there are block lists counts here
        # (name, client, rules, this client's sessions, decisions, refusal,
        #  blacklist row, destination, transparent, block-list lookup)
        cases = [
            ("lists unreadable", "10.1.2.3", rules(FixedLists({}, unreadable=True)), 1,
             [("list", "unreadable")], replies.LISTS_UNAVAILABLE, None, None, True, False),
            ("blacklisted: the row's reason is read by the caller", "10.9.9.9", rules(lists), 1,
             [], None, "10.9.*", None, True, False),
            ("blacklisted without a row", "10.7.7.7", rules(lists), 1, [], None, "", None, True, False),
            ("on no list, opaque destination", "10.1.2.3", rules(lists, blocklists=blocklists), 1,
             [("list", "none"), ("destination", "opaque.test:2525")], None, None, OPAQUE, False, True),
            ("the row's flag beats the setting", "10.1.2.3", rules(lists, transparent=True), 2,
             [("list", "none"), ("destination", "opaque.test:2525")], None, None, OPAQUE, False, False),
            ("no flag: the setting", "10.2.2.2", rules(lists, transparent=False), 1,
             [("list", "none"), ("destination", "default.test:25")], None, None, DEFAULT, False, False),
            ("one session over max_conn", "10.1.2.3", rules(lists, max_conn=2), 3,
             [("list", "none"), ("max_conn", "exceeded")], replies.CLIENT_CONNECTIONS, None, None, True, False),
            ("max_conn 0 is no cap", "10.1.2.3", rules(lists, max_conn=0), 500,
             [("list", "none"), ("destination", "opaque.test:2525")], None, None, OPAQUE, False, False),
            ("white-listed: no cap, no block lists", "10.8.8.8", rules(lists, max_conn=1, blocklists=blocklists), 9,
             [("list", "whitelisted"), ("destination", "default.test:25")], None, None, DEFAULT, True, False),
            ("no destination", "10.2.2.2", rules(lists, destinations=(OPAQUE,)), 1,
             [("list", "none"), ("destination", "none")], replies.NO_DESTINATION, None, None, True, False),
        ]
        for (name, client, given, sessions, decisions, refusal, row, destination, transparent,
             look_up) in cases:
            with self.subTest(name):
                admission = admit(client, given, sessions)
                self.assertEqual([(d.check, d.verdict) for d in admission.decisions], decisions)
                self.assertIs(admission.refusal, refusal)
                self.assertEqual(admission.blacklist_row, row)
                self.assertEqual(admission.destination, destination)
                if destination is not None:
                    self.assertEqual(admission.transparent, transparent)
                self.assertEqual(admission.look_up_blocklists, look_up)

    def test_decisions_carry_the_row_and_the_reason(self):
        admission = admit("10.8.8.8", rules(FixedLists({"10.8.8.8": ("WHITELIST", "10.8.*")})), 1)
        self.assertEqual(dict(admission.decisions[0].fields), {"row": "10.8.*"})
        admission = admit("10.8.8.8", rules(FixedLists({}, unreadable=True)), 1)
        self.assertIn("locked", admission.decisions[0].fields["reason"])


class ContentOutcomeTest(unittest.TestCase):
    def test_hits_under_each_policy(self):
        log_hit, policy_hit, tag_hit = Hit("l", OP_LOG), Hit("p", OP_POLICY), Hit("t", OP_TAG)
        # (hits, policy, decisions as (verdict, pattern), refusal, tags)
        cases = [
            ([], POLICY_REJECT, [("clean", None)], None, ()),
            ([log_hit], POLICY_REJECT, [("log", "l")], None, ()),
            ([tag_hit], POLICY_REJECT, [("tag", "t")], None, ("t",)),
            ([policy_hit], POLICY_REJECT, [("reject", "p")], replies.CONTENT_REJECTED, ()),
            ([policy_hit], POLICY_TEMPFAIL, [("tempfail", "p")], replies.CONTENT_DEFERRED, ()),
            ([policy_hit], POLICY_TAG, [("tag", "p")], None, ("p",)),
            ([policy_hit], POLICY_LOG, [("log", "p")], None, ()),
            # Table order; the first refusal ends it, later hits are not acted on.
            ([tag_hit, log_hit, policy_hit, Hit("t2", OP_TAG)], POLICY_REJECT,
             [("tag", "t"), ("log", "l"), ("reject", "p")], replies.CONTENT_REJECTED, ("t",)),
            ([tag_hit, policy_hit, Hit("t2", OP_TAG)], POLICY_TAG,
             [("tag", "t"), ("tag", "p"), ("tag", "t2")], None, ("t", "p", "t2")),
        ]
        for hits, policy, decisions, refusal, tags in cases:
            with self.subTest(hits=[h.id for h in hits], policy=policy):
                outcome = content_outcome(hits, policy, "<a@b.test>")
                self.assertEqual([(d.check, d.verdict, d.fields.get("pattern")) for d in outcome.decisions],
                                 [("content", verdict, pattern) for verdict, pattern in decisions])
                self.assertIs(outcome.refusal, refusal)
                if refusal is None:
                    self.assertEqual(outcome.tags, tags)
                for decision in outcome.decisions:
                    if decision.verdict != "clean":
                        self.assertEqual(decision.fields["sender"], "<a@b.test>")


class DestinationRuleTest(unittest.TestCase):
    def test_rows_and_clients(self):
        rows = [
            ("*", "default.test", 25, None),          # the default, first in the table: asked last
            ("10.0.0.*", "ten.test", "2525", 0),       # a port stored as text
            ("10.0.0.5", "five.test", 26, 1),           # after a broader row: never reached for .5
            ("10.0.1.*", "", 25, None),                 # no server: unusable
            ("10.0.2.*", "zero.test", "x25", None),     # a port that reads as 0: unusable
            ("10.0.3.*", "big.test", 65536, None),      # over 65535: unusable
            ("10.0.4.*", "neg.test", -25, None),        # negative: unusable
            ("10.0.5.*", "null.test", None, None),      # NULL port: unusable
            (None, "none.test", 25, None),              # NULL address: unusable
            ("10.0.6.*", "last.test", " 65535junk", "1"),  # blanks and trailing text, as C reads it
            ("FE80::*", "v6.test", 25, None),           # letter case ignored
            ("10.0.7.*", b"bytes.test", b"27", None),   # blobs read as text
            ("*", "second-default.test", 25, None),     # another default: after the first
        ]
        destinations = usable_destinations(rows)
        self.assertEqual([d.host for d in destinations],
                         ["ten.test", "five.test", "last.test", "v6.test", "bytes.test",
                          "default.test", "second-default.test"])
        cases = [("10.0.0.5", "ten.test", 2525, False), ("10.0.6.1", "last.test", 65535, True),
                 ("fe80::1", "v6.test", 25, None), ("10.0.1.1", "default.test", 25, None),
                 ("10.0.2.1", "default.test", 25, None), ("10.0.3.1", "default.test", 25, None),
                 ("10.0.7.1", "bytes.test", 27, None), ("192.0.2.1", "default.test", 25, None)]
        for client, host, port, transparent in cases:
            with self.subTest(client=client):
                found = destination_rule(destinations, client, casefold_glob)
                self.assertEqual((found.host, found.port, found.transparent), (host, port, transparent))

    def test_no_default_no_destination(self):
        destinations = usable_destinations([("10.0.0.*", "ten.test", 25, None)])
        self.assertIsNone(destination_rule(destinations, "10.0.1.1", casefold_glob))
        self.assertIsNone(destination_rule((), "10.0.0.1", casefold_glob))


class DialogueTest(unittest.TestCase):
    def test_which_command_runs_in_which_stage(self):
        refusals = {
            "MAIL": {Stage.CONNECTED: replies.HELO_FIRST, Stage.MAIL: replies.NESTED_MAIL,
                     Stage.RCPT: replies.NESTED_MAIL},
            "RCPT": {Stage.CONNECTED: replies.NEED_MAIL, Stage.GREETED: replies.NEED_MAIL},
            "DATA": {Stage.CONNECTED: replies.NEED_MAIL, Stage.GREETED: replies.NEED_MAIL},
            "STARTTLS": {Stage.MAIL: replies.TLS_IN_TRANSACTION, Stage.RCPT: replies.TLS_IN_TRANSACTION},
        }
        for verb in COMMANDS:
            for stage in (Stage.CONNECTED, Stage.GREETED, Stage.MAIL, Stage.RCPT):
                with self.subTest(verb=verb, stage=stage):
                    self.assertIs(out_of_order(verb, stage), refusals.get(verb, {}).get(stage))

    def test_transitions_and_snapshots(self):
        dialogue = Dialogue()
        self.assertEqual(dialogue.snapshot("10.0.0.1", 7), {"client": "10.0.0.1", "started": "7", "state": "connected"})
        dialogue.new_transaction()  # RSET before any hello stays where it was
        self.assertIs(dialogue.stage, Stage.CONNECTED)
        dialogue.greeted(Hello("c.test", True))
        dialogue.mail("<a@c.test> SIZE=10", "MAIL FROM:<a@c.test> SIZE=10")
        dialogue.rcpt("<b@d.test>", "RCPT TO:<b@d.test>")
        dialogue.rcpt("<c@d.test>", "rcpt to: <c@d.test>")
        self.assertTrue(dialogue.in_transaction)
        self.assertEqual(dialogue.envelope.commands,
                         ["MAIL FROM:<a@c.test> SIZE=10", "RCPT TO:<b@d.test>", "rcpt to: <c@d.test>"])
        self.assertEqual(dialogue.snapshot("10.0.0.1", 7),
                         {"client": "10.0.0.1", "started": "7", "state": "rcpt", "helo": "c.test",
                          "from": "<a@c.test> SIZE=10", "rcpts": "2"})
        dialogue.data()
        self.assertEqual(dialogue.snapshot("10.0.0.1", 7)["state"], "data")
        dialogue.new_transaction()
        self.assertIs(dialogue.stage, Stage.GREETED)
        # STARTTLS: what was said in plaintext is forgotten.
        dialogue.tls_started()
        self.assertEqual(dialogue.snapshot("10.0.0.1", 7), {"client": "10.0.0.1", "started": "7", "state": "connected"})
        self.assertFalse(dialogue.in_transaction)
        self.assertEqual(dialogue.envelope, Envelope())
        dialogue.mail("<>", "MAIL FROM:<>")
        dialogue.greeted(Hello("other.test", False))  # a new hello ends the transaction
        self.assertEqual((dialogue.stage, dialogue.envelope), (Stage.GREETED, Envelope()))

    def test_error_limit(self):
        dialogue = Dialogue()
        self.assertEqual([dialogue.refused() for _ in range(MAX_ERRORS)], [False] * (MAX_ERRORS - 1) + [True])
        dialogue.new_transaction()  # a new transaction does not forgive refusals
        self.assertTrue(dialogue.refused())

    def test_envelope_sender_and_extensions(self):
        cases = [
            ("<a@b.test>", "<a@b.test>", {}),
            ("<> BODY=8BITMIME size=1000", "<>", {"BODY": "8BITMIME", "SIZE": "1000"}),
            ('<"a b"@c.test> SMTPUTF8', '<"a b"@c.test>', {"SMTPUTF8": ""}),
            ("a@b.test SIZE=5", "a@b.test", {"SIZE": "5"}),
            ("<unclosed x=1", "<unclosed x=1", {}),
        ]
        for mail_from, sender, extensions in cases:
            with self.subTest(mail_from):
                envelope = Envelope(mail_from)
                self.assertEqual((envelope.sender, envelope.extensions), (sender, extensions))
                self.assertEqual(parse_path(" " + mail_from), (sender, extensions))
        self.assertEqual((Envelope().sender, Envelope().extensions), (None, {}))


class RepliesTest(unittest.TestCase):
    def test_values_cannot_break_a_reply_line(self):
        text = replies.HELLO(host="proxy.test", helo="evil\r\n250 OK", client="10.0.0.1")
        self.assertEqual(text, "250 proxy.test Hello evil??250 OK [10.0.0.1]")
        self.assertEqual(replies.BLOCKLISTED(client="10.0.0.1", zone="x\ny"),
                         "554 5.7.1 Service unavailable; client [10.0.0.1] blocked using x?y")

    def test_every_template_composes(self):
        values = {"host": "h", "helo": "c", "client": "10.0.0.1", "reason": "r", "zone": "z", "verb": "EHLO",
                  "commands": "NOOP"}
        for name, template in vars(replies).items():
            if isinstance(template, replies.Template):
                with self.subTest(name):
                    line = template(**values)
                    self.assertRegex(line, r"^[2-5][0-9][0-9] [ -~]+$")
                    self.assertEqual(int(line[:3]), template.code)

    def test_help_names_the_offered_commands(self):
        self.assertEqual(HELP_REPLY, "214 2.0.0 Commands: HELO EHLO MAIL RCPT DATA RSET NOOP QUIT VRFY")

    def test_multiline(self):
        self.assertEqual(replies.multiline(250, ["a", "b", "c"]), b"250-a\r\n250-b\r\n250 c\r\n")
        self.assertEqual(replies.multiline(250, ["only"]), b"250 only\r\n")


class LayersTest(unittest.TestCase):
    def test_each_module_imports_only_modules_listed_before_it(self):
        # The package's docstring lists its modules in layers; an import of a
        # later module (a cycle in the making) fails here.
        listed = []
        for line in tolvane_proxy.__doc__.splitlines():
            words = line.split()
            if line.startswith("    ") and words and os.path.exists(os.path.join(PACKAGE_DIR, words[0] + ".py")):
                listed.append(words[0])
        on_disk = sorted(name[:-3] for name in os.listdir(PACKAGE_DIR)
                         if name.endswith(".py") and name != "__init__.py")
        self.assertEqual(sorted(listed), on_disk, "every module is listed once")
        for position, module in enumerate(listed):
            with open(os.path.join(PACKAGE_DIR, module + ".py")) as source:
                tree = ast.parse(source.read())
            for node in ast.walk(tree):
                if isinstance(node, ast.ImportFrom) and node.level == 1:
                    names = [node.module] if node.module else [alias.name for alias in node.names]
                    for name in names:
                        with self.subTest(module=module, imports=name):
                            self.assertIn(name, listed[:position])


if __name__ == "__main__":
    unittest.main()
