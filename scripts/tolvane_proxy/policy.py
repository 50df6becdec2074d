"""The rules a session is judged by, and the decisions taken over them.

`Rules` is one immutable generation of everything a decision reads: the
lists' handle, the destinations, the content patterns, the block lists and
the limits. The server builds a new one off the event loop (`load_rules`) and
swaps it in with one assignment on the loop; each session keeps the rules it
started with to its end. `admit` and `content_outcome` are plain functions
of their arguments, so every branch is tested by a table without sockets.
"""

from __future__ import annotations

from dataclasses import dataclass
from types import MappingProxyType
from typing import TYPE_CHECKING, Mapping, NamedTuple, Optional, Protocol

from . import replies
from .content import OP_POLICY, OP_TAG, ContentRules, Hit
from .replies import Template
from .routing import Destination, Glob, destination_rule, launcher_glob, load_destinations
from .settings import POLICY_LOG, POLICY_REJECT, POLICY_TAG, POLICY_TEMPFAIL, Settings

if TYPE_CHECKING:
    from .blocklists import BlockLists


class ListVerdicts(Protocol):
    def check(self, client: str) -> tuple[str, Optional[str]]:
        """("BLACKLIST" | "WHITELIST" | "NONE", the deciding row); raises
        OSError when a list cannot be read."""


@dataclass(frozen=True)
class Rules:
    lists: ListVerdicts
    destinations: tuple[Destination, ...]
    content: Optional[ContentRules]       # None: no content checks
    blocklists: Optional["BlockLists"]    # None: no block list enabled
    max_conn: int                         # sessions at once per client; 0: no cap
    transparent: bool                     # the default of a destination without its own flag
    policy: int                           # POLICY_* of a matching `op` 1 pattern
    glob: Glob = launcher_glob            # the client address glob of dyn_dst


def load_rules(settings: Settings, lists: ListVerdicts, blocklists: Optional["BlockLists"]) -> Rules:
    """A new generation: the destinations and patterns read from the store,
    with the lists' handle and block lists that outlive generations (they
    follow their own sources). Blocking: run it off the event loop. Raises
    OSError or sqlite3.Error when the store cannot be read."""
    return Rules(lists=lists,
                 destinations=load_destinations(settings.db_path),
                 content=ContentRules.load(settings.db_path),
                 blocklists=blocklists,
                 max_conn=settings.max_conn,
                 transparent=settings.transparent,
                 policy=settings.policy)


class Decision(NamedTuple):
    """One decision of a session: logged as `event=decision` and recorded as
    a `stat` row `check=verdict`."""

    check: str
    verdict: str
    fields: Mapping[str, object] = MappingProxyType({})


@dataclass(frozen=True)
class Admission:
    """What the checks before the greeting decided about a client."""

    decisions: tuple[Decision, ...]     # in the order taken
    refusal: Optional[Template] = None  # the session's last words; None: admitted (or blacklisted)
    blacklist_row: Optional[str] = None  # set: refused with this row's stored reason (read by the caller)
    whitelisted: bool = False
    destination: Optional[Destination] = None
    transparent: bool = True            # XCLIENT and the client's HELO to the destination
    look_up_blocklists: bool = False    # start the client's block-list lookup


def admit(client: str, rules: Rules, client_sessions: int) -> Admission:
    """The lists' verdict, the connection count (`client_sessions`: this
    client's sessions now, this one included) and the destination of
    `client`, in that order; the first refusal ends the checks."""
    try:
        verdict, row = rules.lists.check(client)
    except OSError as error:
        return Admission((Decision("list", "unreadable", {"reason": str(error)}),), replies.LISTS_UNAVAILABLE)
    if verdict == "BLACKLIST":
        return Admission((), blacklist_row=row or "")
    whitelisted = verdict == "WHITELIST"
    decisions = [Decision("list", "whitelisted" if whitelisted else "none", {"row": row})]
    # White-listed clients are trusted: no connection cap, no block lists.
    if not whitelisted and rules.max_conn and client_sessions > rules.max_conn:
        decisions.append(Decision("max_conn", "exceeded"))
        return Admission(tuple(decisions), replies.CLIENT_CONNECTIONS, whitelisted=whitelisted)
    destination = destination_rule(rules.destinations, client, rules.glob)
    if destination is None:
        decisions.append(Decision("destination", "none"))
        return Admission(tuple(decisions), replies.NO_DESTINATION, whitelisted=whitelisted)
    decisions.append(Decision("destination", "%s:%d" % (destination.host, destination.port)))
    transparent = rules.transparent if destination.transparent is None else destination.transparent
    return Admission(tuple(decisions), None, None, whitelisted, destination, transparent,
                     look_up_blocklists=not whitelisted and rules.blocklists is not None)


@dataclass(frozen=True)
class ContentOutcome:
    decisions: tuple[Decision, ...]     # one per hit acted on, or "clean"
    refusal: Optional[Template] = None  # the reply to the end of data; None: deliver
    tags: tuple[str, ...] = ()          # pattern ids for X-Tolvane-Pattern headers


# What a hit of an `op` 1 pattern does under each `policy`.
_POLICY_ACTIONS = {POLICY_REJECT: "reject", POLICY_TEMPFAIL: "tempfail", POLICY_TAG: "tag", POLICY_LOG: "log"}
_REFUSALS = {"reject": replies.CONTENT_REJECTED, "tempfail": replies.CONTENT_DEFERRED}


def content_action(hit: Hit, policy: int) -> str:
    """"log", "tag", "reject" or "tempfail": what one matching pattern asks."""
    if hit.op == OP_TAG:
        return "tag"
    if hit.op == OP_POLICY:
        return _POLICY_ACTIONS[policy]
    return "log"


def content_outcome(hits: list[Hit], policy: int, sender: Optional[str]) -> ContentOutcome:
    """The message's fate from its hits in table order: the first hit that
    refuses decides (later hits are not acted on), tags gather, no hits is
    "clean". `sender` (MAIL FROM) goes into each hit's decision."""
    if not hits:
        return ContentOutcome((Decision("content", "clean"),))
    decisions: list[Decision] = []
    tags: list[str] = []
    for hit in hits:
        action = content_action(hit, policy)
        decisions.append(Decision("content", action, {"pattern": hit.id, "sender": sender}))
        refusal = _REFUSALS.get(action)
        if refusal is not None:
            return ContentOutcome(tuple(decisions), refusal)
        if action == "tag":
            tags.append(hit.id)
    return ContentOutcome(tuple(decisions), None, tuple(tags))
