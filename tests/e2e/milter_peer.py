"""A milter for the proxy's tests, written with libmilter (python3-milter),
run by the system's interpreter: `/usr/bin/python3 milter_peer.py SOCKET LOG
[MODE]`.

What it does with a message is named by the first recipient's local part
(`reject@...`, `add-header@...`; see ACTIONS); a sender `mail-reject@...` or
a recipient `rcpt-reject@...` is refused at that step. MODE `close` makes
the process end in the middle of every body, MODE `quiet` is the
benchmark's milter (QuietMilter): no LOG, no reply asked for before the end
of a message, each message accepted at its end. MODE `every` is the
benchmark's other milter (EveryStepMilter): no LOG, a reply to every step
(connect, HELO, MAIL, RCPT, DATA, each header, end of headers, each body
chunk), each message accepted at its end. Every step it saw, with the macros asked
for, goes to LOG as one JSON line.
"""

import json
import os
import sys
import time

import Milter

LOG = None


def note(**fields):
    if MODE in ("quiet", "every"):
        return
    with open(LOG, "a") as out:
        out.write(json.dumps(fields) + "\n")


class TestMilter(Milter.Base):
    def __init__(self):
        self.rcpts = []
        self.body_bytes = b""
        self.headers = []

    def connect(self, hostname, family, hostaddr):
        note(step="connect", hostname=hostname, addr=hostaddr[0] if hostaddr else None,
             macros={m: self.getsymval(m) for m in ("j", "{daemon_name}", "{client_addr}", "{client_port}",
                                                    "{client_name}", "_")})
        return Milter.CONTINUE

    def hello(self, name):
        note(step="helo", name=name, tls_version=self.getsymval("{tls_version}"), cipher=self.getsymval("{cipher}"))
        return Milter.CONTINUE

    def envfrom(self, sender, *params):
        self.rcpts = []
        self.body_bytes = b""
        self.headers = []
        note(step="mail", sender=sender, params=list(params), mail_addr=self.getsymval("{mail_addr}"),
             queue_id=self.getsymval("i"))
        if sender.lower().startswith("<mail-reject@"):
            self.setreply("553", "5.1.8", "Sender refused by the test milter")
            return Milter.REJECT
        return Milter.CONTINUE

    def envrcpt(self, rcpt, *params):
        note(step="rcpt", rcpt=rcpt, rcpt_addr=self.getsymval("{rcpt_addr}"))
        if rcpt.lower().startswith("<rcpt-reject@"):
            return Milter.REJECT
        self.rcpts.append(rcpt)
        return Milter.CONTINUE

    def header(self, name, value):
        self.headers.append((name, value))
        return Milter.CONTINUE

    def body(self, chunk):
        if MODE == "close":
            os._exit(3)
        self.body_bytes += chunk
        return Milter.CONTINUE

    def eom(self):
        action = self.rcpts[0][1:].split("@")[0].lower() if self.rcpts else "accept"
        note(step="eom", action=action, headers=self.headers, body=self.body_bytes.decode("latin-1"),
             queue_id=self.getsymval("i"))
        return ACTIONS.get(action, lambda m: Milter.ACCEPT)(self)

    def abort(self):
        note(step="abort")
        return Milter.CONTINUE


def _reply(code, xcode, text, verdict):
    def act(m):
        m.setreply(code, xcode, text)
        return verdict
    return act


def _headers(m):
    m.addheader("X-Added", "by the test milter")
    m.chgheader("Subject", 1, "changed subject")
    m.chgheader("X-Drop", 1, "")
    m.addheader("X-First", "at the top", 0)
    return Milter.ACCEPT


def _body(m):
    m.replacebody(b"The test milter's body.\n.Line with a dot\n")
    return Milter.CONTINUE


def _recipients(m):
    m.addrcpt("<added@d.test>")
    m.delrcpt(m.rcpts[1])
    return Milter.CONTINUE


def _quarantine(m):
    m.quarantine("held by the test milter")
    return Milter.ACCEPT


def _slow(m):
    time.sleep(6)
    return Milter.ACCEPT


def _progress(m):
    for _ in range(4):
        time.sleep(0.7)
        m.progress()
    return Milter.ACCEPT


ACTIONS = {
    "accept": lambda m: Milter.ACCEPT,
    "continue": lambda m: Milter.CONTINUE,
    "reject": lambda m: Milter.REJECT,
    "tempfail": lambda m: Milter.TEMPFAIL,
    "discard": lambda m: Milter.DISCARD,
    "replycode": _reply("554", "5.7.0", "Refused by the test milter", Milter.REJECT),
    "replycode4": _reply("452", "4.3.1", "Test milter is busy", Milter.TEMPFAIL),
    "headers": _headers,
    "body": _body,
    "recipients": _recipients,
    "quarantine": _quarantine,
    "slow": _slow,
    "progress": _progress,
}


class QuietMilter(Milter.Base):
    """The benchmark's milter: it accepts every message at its end, and
    asks for no reply to the steps before (the no-reply flags), as a milter
    that only looks at the end of a message does."""

    @Milter.noreply
    def connect(self, hostname, family, hostaddr):
        return Milter.CONTINUE

    @Milter.noreply
    def hello(self, name):
        return Milter.CONTINUE

    @Milter.noreply
    def envfrom(self, sender, *params):
        return Milter.CONTINUE

    @Milter.noreply
    def envrcpt(self, rcpt, *params):
        return Milter.CONTINUE

    @Milter.noreply
    def header(self, name, value):
        return Milter.CONTINUE

    @Milter.noreply
    def eoh(self):
        return Milter.CONTINUE

    @Milter.noreply
    def body(self, chunk):
        return Milter.CONTINUE

    def eom(self):
        return Milter.ACCEPT


class EveryStepMilter(Milter.Base):
    """The benchmark's milter that replies to every step: each handler is
    its own (none left out of the negotiation), none asks for no reply, and
    each message is accepted at its end, as a milter that looks at every
    step before it decides does."""

    def connect(self, hostname, family, hostaddr):
        return Milter.CONTINUE

    def hello(self, name):
        return Milter.CONTINUE

    def envfrom(self, sender, *params):
        return Milter.CONTINUE

    def envrcpt(self, rcpt, *params):
        return Milter.CONTINUE

    def data(self):
        return Milter.CONTINUE

    def header(self, name, value):
        return Milter.CONTINUE

    def eoh(self):
        return Milter.CONTINUE

    def body(self, chunk):
        return Milter.CONTINUE

    def eom(self):
        return Milter.ACCEPT


FACTORIES = {"quiet": QuietMilter, "every": EveryStepMilter}


if __name__ == "__main__":
    socket_name, LOG = sys.argv[1], sys.argv[2]
    MODE = sys.argv[3] if len(sys.argv) > 3 else ""
    Milter.factory = FACTORIES.get(MODE, TestMilter)
    Milter.set_flags(Milter.ADDHDRS | Milter.CHGHDRS | Milter.CHGBODY | Milter.ADDRCPT | Milter.DELRCPT
                     | Milter.QUARANTINE)
    sys.stdout.flush()
    Milter.runmilter("tolvane-test", socket_name, 60)
