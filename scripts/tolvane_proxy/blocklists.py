"""DNS block-list lookups of a connecting client: the score of its listings
in the zones of the enabled kinds (rbl, dul, rss), as dnsbl reckons it.

One check queries every zone at once under one deadline (a zone named by
several entries once) and takes the answers in the order of the kinds and of
their entries, without waiting for the zones after the point where the rest
can no longer change the outcome: with entries that weigh 1, the first
listing refuses, as it always has. Anything that goes wrong with a zone
counts as no listing there (fails open) with one log line per zone. Results
are kept per address in a bounded LRU cache, so a busy client costs one
lookup; a check of an address already being looked up waits for that lookup
instead of sending its own.
"""

from __future__ import annotations

import asyncio
import ipaddress
import time
from collections import OrderedDict
from dataclasses import dataclass
from typing import Callable, Optional, Union

from . import dns, dnsbl, log
from .dnsbl import Entry, Score
from .settings import BLOCKLIST_KINDS, Settings

DEADLINE_MAX_S = 5.0        # the most a whole check may take, whatever `timeout` says
CACHE_MAX_S = 300           # the longest a result is kept, whatever its TTL
CACHE_ADDRESSES = 10_000    # addresses kept, least recently used dropped first

LISTED_NETWORK = ipaddress.IPv4Network("127.0.0.0/8")
# Answers a list gives for its own trouble (query refused, rate limited):
# not a listing.
LIST_ERROR_NETWORK = ipaddress.IPv4Network("127.255.255.0/24")

IPAddress = Union[ipaddress.IPv4Address, ipaddress.IPv6Address]

# Kinds switched on without zones, already reported by this process.
_no_zones_reported: set[str] = set()


@dataclass(frozen=True)
class _ZoneResult:
    answers: tuple[str, ...]   # the listing answers (in 127.0.0.0/8, not errors), in answer order
    ttl_s: Optional[int]   # how long the result may be kept; None: the server did not say
    failed: bool           # no usable answer (already logged); the result is not kept


def client_address(client: str) -> Optional[IPAddress]:
    """The address to look up: an IPv4 address, an IPv6 address, or the IPv4
    address inside an IPv4-mapped IPv6 one; None for anything else (a host
    name, an address with leading zeros, a network)."""
    try:
        address = ipaddress.ip_address(client)
    except ValueError:
        return None
    if isinstance(address, ipaddress.IPv6Address):
        if address.ipv4_mapped is not None:
            return address.ipv4_mapped
        # A scope (fe80::1%eth0) is local to this host and not part of the name.
        return ipaddress.IPv6Address(address.packed)
    return address


def reversed_name(address: IPAddress) -> str:
    """The labels under a zone: the octets of an IPv4 address in reverse
    order, or the 32 nibbles of an IPv6 address in reverse order."""
    if isinstance(address, ipaddress.IPv4Address):
        return ".".join(reversed(str(address).split(".")))
    return ".".join(reversed(address.packed.hex()))


def query_name(address: IPAddress, zone: str) -> str:
    return reversed_name(address) + "." + zone.rstrip(".")


class BlockLists:
    """The block lists of one settings generation, used from one event loop.
    A reload makes a new one (new zones, servers and an empty cache).

    `clock` gives the seconds that cached results age by (monotonic; tests
    pass their own). The servers are the `dns_server` setting, or the
    resolvers of /etc/resolv.conf read once here."""

    cache_addresses = CACHE_ADDRESSES   # the bound of the cache; tests lower it

    def __init__(self, settings: Settings, clock: Callable[[], float] = time.monotonic) -> None:
        self._clock = clock
        self._deadline_s = min(float(settings.timeout), DEADLINE_MAX_S)
        self._servers = settings.dns_servers or dns.system_servers()
        entries: list[Entry] = []
        for kind in BLOCKLIST_KINDS:
            if kind not in settings.blocklists:
                continue
            if not settings.blocklists[kind]:
                if kind not in _no_zones_reported:
                    _no_zones_reported.add(kind)
                    log.warning("blocklist_no_zones", kind=kind)
                continue
            entries += settings.blocklists[kind]
        self._entries = tuple(entries)   # in the order in which their zones' answers are taken
        self._zones = dnsbl.zones_in_order(entries)
        self._threshold = settings.dnsbl_threshold
        self._sign_counts = settings.dnsbl_allow_skips_content   # a score below zero means something
        self._cache: OrderedDict[str, tuple[Score, float]] = OrderedDict()
        self._running: dict[str, asyncio.Task[Score]] = {}

    async def check(self, client: str) -> Score:
        """The score of `client` in the enabled zones; nothing scored when it
        is not an IP address, there are no zones, or no zone answers (fails
        open)."""
        address = client_address(client)
        if address is None or not self._zones:
            return dnsbl.NO_SCORE
        key = str(address)
        entry = self._cache.get(key)
        if entry is not None:
            if entry[1] > self._clock():
                self._cache.move_to_end(key)
                return entry[0]
            del self._cache[key]
        task = self._running.get(key)
        if task is None:
            task = asyncio.create_task(self._look_up(client, address))
            self._running[key] = task
            task.add_done_callback(lambda _: self._running.pop(key, None))
        # A caller that is cancelled (its session ended) leaves the lookup
        # running for the others; it ends by its deadline anyway.
        return await asyncio.shield(task)

    async def _look_up(self, client: str, address: IPAddress) -> Score:
        deadline = asyncio.get_running_loop().time() + self._deadline_s
        tasks = {zone: asyncio.create_task(self._query_zone(client, address, zone, deadline))
                 for zone in self._zones}
        answers: dict[str, tuple[str, ...]] = {}   # the zones taken so far; a failed one lists nothing
        complete = True    # every zone taken so far gave an answer
        ttls: list[int] = []
        try:
            for zone, task in tasks.items():
                result = await task
                complete = complete and not result.failed
                if result.ttl_s is not None:
                    ttls.append(result.ttl_s)
                answers[zone] = result.answers
                if dnsbl.settled(answers, self._entries, self._threshold, self._sign_counts):
                    break
        finally:
            for task in tasks.values():
                task.cancel()
        verdict = dnsbl.score(answers, self._entries, self._threshold)
        if complete:
            self._remember(str(address), verdict, ttls)
        return verdict

    def _remember(self, key: str, verdict: Score, ttls: list[int]) -> None:
        keep_s = min(ttls + [CACHE_MAX_S])
        if keep_s <= 0:
            return
        self._cache[key] = (verdict, self._clock() + keep_s)
        self._cache.move_to_end(key)
        while len(self._cache) > self.cache_addresses:
            self._cache.popitem(last=False)

    async def _query_zone(self, client: str, address: IPAddress, zone: str, deadline: float) -> _ZoneResult:
        try:
            answer = await dns.query_a(query_name(address, zone), self._servers, deadline)
        except dns.DnsError as exc:
            return _zone_failed(client, zone, str(exc))
        except Exception as exc:   # fail open on anything, but say what it was
            return _zone_failed(client, zone, "%s: %s" % (type(exc).__name__, exc))
        refused = None
        listings = []
        for text in answer.addresses:
            value = ipaddress.IPv4Address(text)
            if value in LIST_ERROR_NETWORK:
                refused = refused or text
            elif value in LISTED_NETWORK:
                listings.append(text)
            else:
                log.warning("blocklist_answer_ignored", client=client, zone=zone, answer=text)
        if listings:
            return _ZoneResult(tuple(listings), answer.ttl_s, False)
        if refused is not None:
            return _zone_failed(client, zone, "the list answered %s (query refused)" % refused)
        return _ZoneResult((), answer.ttl_s, False)


def _zone_failed(client: str, zone: str, reason: str) -> _ZoneResult:
    log.warning("blocklist_error", client=client, zone=zone, reason=reason)
    return _ZoneResult((), None, True)
