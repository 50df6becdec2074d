"""Every reply the proxy composes itself, in one table.

Replies of the destination are handed to the client byte for byte and are
not here. A reply's values (host names, a client's HELO name, a list's
reason) are made printable ASCII when the reply is composed, so nothing from
a store row or a client can end a reply line early or start another.
"""

from __future__ import annotations

from dataclasses import dataclass


def clean(text: str, limit: int = 200) -> str:
    """Text from outside made safe for a reply or a header: printable ASCII,
    at most `limit` characters."""
    # Safety: a CR or LF here would end the reply line and let the text
    # write a reply (or a header line) of its own.
    text = text[:limit]
    if text.isascii() and text.isprintable():  # ASCII and printable: " " to "~", nothing to replace
        return text
    return "".join(c if " " <= c <= "~" else "?" for c in text)


# The longest value a reply takes in: a host name's length.
VALUE_LIMIT = 255


@dataclass(frozen=True)
class Template:
    """One reply: `code` and a text whose {name} fields take values."""

    code: int
    text: str

    def __call__(self, **values: object) -> str:
        """The reply line: code and text."""
        if not values and "{" not in self.text:
            return "%d %s" % (self.code, self.text)
        return "%d %s" % (self.code, self.line_text(**values))

    def line_text(self, **values: object) -> str:
        """The text alone, as one line of a multiline reply."""
        return self.text.format(**{key: clean(str(value), VALUE_LIMIT) for key, value in values.items()})


# The greeting and the end of a session.
GREETING = Template(220, "{host} ESMTP tolvane")
BYE = Template(221, "2.0.0 {host} Bye")
HELLO = Template(250, "{host} Hello {helo} [{client}]")

# Refusals at connection time.
BUSY = Template(421, "4.7.0 {host} Too many connections, try again later")
LISTS_UNAVAILABLE = Template(421, "4.3.0 {host} Lists unavailable, try again later")
BLACKLISTED = Template(554, "5.7.1 {reason}")
BLACKLISTED_NO_REASON = "Access denied"
CLIENT_CONNECTIONS = Template(421, "4.7.0 {host} Too many connections from your address")
NO_DESTINATION = Template(421, "4.3.0 {host} No destination for your address")
BLOCKLISTED = Template(554, "5.7.1 Service unavailable; client [{client}] blocked using {zone}")

# Limits of the session.
SESSION_TIME_LIMIT = Template(421, "4.4.2 {host} Error: session time limit exceeded")
TIMEOUT = Template(421, "4.4.2 {host} Error: timeout exceeded")
TOO_MANY_ERRORS = Template(421, "4.7.0 {host} Too many errors")
SHUTTING_DOWN = Template(421, "4.3.2 {host} Service shutting down")

# The destination failed.
DESTINATION_UNREACHABLE = Template(421, "4.4.1 {host} Destination not reachable, try again later")
DESTINATION_TIMED_OUT = Template(421, "4.4.2 {host} Destination timed out, try again later")
DESTINATION_FAILED = Template(421, "4.4.1 {host} Destination failed, try again later")
REPLAY_REFUSED = Template(451, "4.4.1 {host} Destination refused the transaction on a new connection, try again later")
DESTINATION_NO_TLS = Template(421, "4.7.0 {host} Destination TLS not available, try again later")

# Commands that do not read.
LINE_TOO_LONG = Template(500, "5.5.2 Line too long")
NUL_IN_COMMAND = Template(500, "5.5.2 NUL byte in command")
CR_IN_COMMAND = Template(500, "5.5.2 Bare CR in command")
NON_ASCII_COMMAND = Template(500, "5.5.2 Non-ASCII command")
NOT_UTF8_COMMAND = Template(500, "5.5.2 Command is not UTF-8")
UNRECOGNIZED = Template(500, "5.5.2 Command unrecognized")
NOT_IMPLEMENTED = Template(502, "5.5.1 Command not implemented")
HELO_SYNTAX = Template(501, "5.5.4 Syntax: {verb} hostname")
MAIL_SYNTAX = Template(501, "5.5.4 Syntax: MAIL FROM:<address>")
RCPT_SYNTAX = Template(501, "5.5.4 Syntax: RCPT TO:<address>")
DATA_SYNTAX = Template(501, "5.5.4 Syntax: DATA")
STARTTLS_SYNTAX = Template(501, "5.5.4 Syntax: STARTTLS")

# Commands out of order.
HELO_FIRST = Template(503, "5.5.1 Send HELO/EHLO first")
NESTED_MAIL = Template(503, "5.5.1 Nested MAIL command")
NEED_MAIL = Template(503, "5.5.1 Need MAIL command")
NO_RECIPIENTS = Template(554, "5.5.1 No valid recipients")
TLS_ACTIVE = Template(503, "5.5.1 TLS already active")
TLS_IN_TRANSACTION = Template(503, "5.5.1 MAIL transaction in progress")

# Answers of the commands the proxy serves itself.
OK = Template(250, "2.0.0 OK")
VRFY = Template(252, "2.5.2 Cannot VRFY user, but will accept message and attempt delivery")
HELP = Template(214, "2.0.0 Commands: {commands}")
START_DATA = Template(354, "End data with <CR><LF>.<CR><LF>")
READY_TLS = Template(220, "2.0.0 Ready to start TLS")

# The message.
TOO_BIG = Template(552, "5.3.4 Message size exceeds fixed limit")
BARE_LINE_END = Template(421, "4.5.0 {host} Bare CR or LF in message refused")
CONTENT_REJECTED = Template(550, "5.7.1 Message content rejected")
CONTENT_DEFERRED = Template(451, "4.7.1 Message content deferred, try again later")
MILTER_REJECTED = Template(550, "5.7.1 Command rejected")
MILTER_DEFERRED = Template(451, "4.7.1 Please try again later")
MILTER_REFUSED_CLIENT = Template(554, "5.7.1 {host} Connection rejected")
MILTER_DEFERRED_CLIENT = Template(421, "4.7.0 {host} Try again later")
MILTER_DISCARDED = Template(250, "2.0.0 Message accepted")
MILTER_QUARANTINED = Template(250, "2.0.0 Message accepted")


def multiline(code: int, lines: list[str]) -> bytes:
    """A reply of several lines: "250-first", ..., "250 last"."""
    return "".join("%d%s%s\r\n" % (code, "-" if i < len(lines) - 1 else " ", text)
                   for i, text in enumerate(lines)).encode("ascii", "replace")
