"""Where a session's dialogue stands: its stage, the client's hello and the
envelope of the transaction in progress.

    CONNECTED --HELO/EHLO--> GREETED --MAIL--> MAIL --RCPT--> RCPT --DATA--> DATA
        ^                      ^  |                                          |
        |                      +--+--- RSET, HELO/EHLO, end of DATA ---------+
        +-- RSET before any hello, STARTTLS outside a transaction

The stage decides which commands may run (`out_of_order`), is the `state` of
the session's snapshot in the store and stands in every decision it logs.
Only `Dialogue`'s methods change it, so a transaction is reset in one place.
"""

from __future__ import annotations

import enum
from dataclasses import dataclass, field
from typing import Optional

from . import replies
from .replies import Template


class Stage(enum.Enum):
    CONNECTED = "connected"   # admitted and greeted; no HELO/EHLO yet
    GREETED = "greeted"       # HELO/EHLO taken, no transaction
    MAIL = "mail"             # the destination took MAIL FROM
    RCPT = "rcpt"             # ... and at least one RCPT TO
    DATA = "data"             # the message is read, checked and delivered


# The longest MAIL FROM or RCPT TO argument kept (snapshot, decisions).
SENDER_LIMIT = 300
# Refusals after which a session is ended.
MAX_ERRORS = 10


@dataclass
class Envelope:
    """One transaction: the sender and the recipients the destination took."""

    mail_from: Optional[str] = None  # MAIL FROM's argument as sent (path and parameters); None: no MAIL yet
    recipients: list[str] = field(default_factory=list)  # RCPT TO's arguments, as sent
    # The MAIL and RCPT command lines the destination took, in order: sent
    # again to a new connection when the first one is lost during DATA.
    commands: list[str] = field(default_factory=list)

    @property
    def sender(self) -> Optional[str]:
        """The reverse path of MAIL FROM, without its parameters."""
        if self.mail_from is None:
            return None
        return parse_path(self.mail_from)[0]

    @property
    def extensions(self) -> dict[str, str]:
        """MAIL FROM's ESMTP parameters (SIZE, BODY, SMTPUTF8, ...), keyword
        in capitals -> value ('' for a keyword alone)."""
        if self.mail_from is None:
            return {}
        return parse_path(self.mail_from)[1]


def parse_path(argument: str) -> tuple[str, dict[str, str]]:
    """A MAIL FROM or RCPT TO argument (after the colon) as its path and its
    parameters. A path in angle brackets ends at the closing bracket, also
    when it holds blanks inside a quoted local part."""
    argument = argument.strip()
    if argument.startswith("<"):
        end = argument.find(">")
        if end < 0:
            return argument, {}
        path, rest = argument[:end + 1], argument[end + 1:]
    else:
        path, _, rest = argument.partition(" ")
    parameters: dict[str, str] = {}
    for word in rest.split():
        keyword, _, value = word.partition("=")
        parameters[keyword.upper()] = value
    return path, parameters


@dataclass(frozen=True)
class Hello:
    name: str    # the client's HELO/EHLO name, made printable, no blanks
    esmtp: bool  # EHLO (True) or HELO


# The refusal of a command in each stage where it may not run; a stage not
# named lets the command run.
_OUT_OF_ORDER: dict[str, dict[Stage, Template]] = {
    "MAIL": {Stage.CONNECTED: replies.HELO_FIRST, Stage.MAIL: replies.NESTED_MAIL, Stage.RCPT: replies.NESTED_MAIL},
    "RCPT": {Stage.CONNECTED: replies.NEED_MAIL, Stage.GREETED: replies.NEED_MAIL},
    "DATA": {Stage.CONNECTED: replies.NEED_MAIL, Stage.GREETED: replies.NEED_MAIL},
    "STARTTLS": {Stage.MAIL: replies.TLS_IN_TRANSACTION, Stage.RCPT: replies.TLS_IN_TRANSACTION},
}


def out_of_order(verb: str, stage: Stage) -> Optional[Template]:
    """The refusal of `verb` in `stage`; None when it may run."""
    return _OUT_OF_ORDER.get(verb, {}).get(stage)


@dataclass
class Dialogue:
    """The state of one session's dialogue; every change goes through a
    method named after the event that makes it."""

    stage: Stage = Stage.CONNECTED
    hello: Optional[Hello] = None
    envelope: Envelope = field(default_factory=Envelope)
    errors: int = 0   # refusals so far, toward MAX_ERRORS

    def refused(self) -> bool:
        """Counts one refusal; True once the session has earned MAX_ERRORS."""
        self.errors += 1
        return self.errors >= MAX_ERRORS

    def greeted(self, hello: Hello) -> None:
        """HELO/EHLO: a new hello also ends any transaction."""
        self.hello = hello
        self.stage = Stage.GREETED
        self.envelope = Envelope()

    def tls_started(self) -> None:
        """STARTTLS: the dialogue starts over, as if just greeted; the
        client must say EHLO again (what it said before came in plaintext)."""
        self.hello = None
        self.stage = Stage.CONNECTED
        self.envelope = Envelope()

    def new_transaction(self) -> None:
        """RSET, the end of DATA, or a transaction refused: the envelope is
        emptied and the dialogue stands where HELO/EHLO left it."""
        self.envelope = Envelope()
        self.stage = Stage.CONNECTED if self.hello is None else Stage.GREETED

    def mail(self, mail_from: str, command: str) -> None:
        self.envelope = Envelope(mail_from, [], [command])
        self.stage = Stage.MAIL

    def rcpt(self, recipient: str, command: str) -> None:
        self.envelope.recipients.append(recipient)
        self.envelope.commands.append(command)
        self.stage = Stage.RCPT

    def data(self) -> None:
        self.stage = Stage.DATA

    @property
    def in_transaction(self) -> bool:
        """MAIL taken and not yet ended: a stop waits for it."""
        return self.envelope.mail_from is not None

    def snapshot(self, client: str, started: int) -> dict[str, str]:
        """The session's row set in sessions.db `session`."""
        fields = {"client": client, "started": str(started), "state": self.stage.value}
        if self.hello is not None:
            fields["helo"] = self.hello.name
        if self.envelope.mail_from is not None:
            fields["from"] = self.envelope.mail_from
            fields["rcpts"] = str(len(self.envelope.recipients))
        return fields
