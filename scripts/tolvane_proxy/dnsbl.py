"""Weighted block-list entries and the score of a client's listings.

Each word of `rbl_zones`, `dul_zones` and `rss_zones` is an entry
ZONE[=FILTER][*WEIGHT]: the zone asked, the answers that count (default:
every listing answer) and what a listing weighs (default 1). The client is
refused when the weights of the entries that list it add up to the
threshold (`dnsbl_threshold`, default 1), so entries without a filter or a
weight refuse on any listing. Everything here is a plain function of
(answers, entries, threshold): blocklists.py does the lookups.
"""

from __future__ import annotations

import ipaddress
from dataclasses import dataclass
from typing import Iterable, Mapping, Optional

DEFAULT_WEIGHT = 1
DEFAULT_THRESHOLD = 1
WEIGHT_LIMIT = 1_000_000      # |weight| and the threshold at most this
# Answers in this network are listings; a filter that admits none of it
# would never count.
LISTING_FIRST_OCTET = 127

# One octet of a filter: inclusive ranges (lo, hi) of the values it admits.
Octet = tuple[tuple[int, int], ...]
# One address of a filter: four octets.
AddressPattern = tuple[Octet, Octet, Octet, Octet]


class EntryError(ValueError):
    """An entry that does not read; the text is the reason, without the entry."""


@dataclass(frozen=True)
class Entry:
    kind: str                                  # "rbl", "dul" or "rss": the setting it came from
    zone: str                                  # the zone asked, without a trailing dot
    patterns: Optional[tuple[AddressPattern, ...]]  # the answers that count; None: every listing answer
    weight: int                                # added to the score when an answer counts
    text: str                                  # the entry as written, for the log


@dataclass(frozen=True)
class Hit:
    entry: Entry
    answer: str    # the first answer of the zone that passed the entry's filter


@dataclass(frozen=True)
class Score:
    total: int                  # the sum of the weights of the hits
    hits: tuple[Hit, ...]       # in entry order, each entry at most once
    refused: bool               # total reached the threshold

    @property
    def zones(self) -> tuple[str, ...]:
        """The zones that scored, each once, in entry order."""
        return tuple(dict.fromkeys(hit.entry.zone for hit in self.hits))


NO_SCORE = Score(0, (), False)


def _number(text: str, what: str) -> int:
    # Decimal digits only: no sign, no leading zero (a 010 read as 8 or 10
    # would depend on who reads it).
    if not (text.isascii() and text.isdigit()) or len(text) > 3 or (len(text) > 1 and text[0] == "0"):
        raise EntryError("%s %r is not a number 0..255" % (what, text))
    value = int(text)
    if value > 255:
        raise EntryError("%s %r is not a number 0..255" % (what, text))
    return value


def _octet(text: str) -> Octet:
    """N, or [ITEM;ITEM...] with each ITEM N or N..M."""
    if not (text.startswith("[") and text.endswith("]")):
        value = _number(text, "octet")
        return ((value, value),)
    ranges = []
    for item in text[1:-1].split(";"):
        low, dots, high = item.partition("..")
        lo = _number(low, "octet")
        hi = _number(high, "octet") if dots else lo
        if hi < lo:
            raise EntryError("range %r runs backwards" % item)
        ranges.append((lo, hi))
    return tuple(ranges)


def _split_outside_brackets(text: str, separator: str) -> list[str]:
    """`text` cut at each `separator` that is not inside [...]."""
    parts, depth, start = [], 0, 0
    for index, char in enumerate(text):
        if char == "[":
            depth += 1
            if depth > 1:
                raise EntryError("'[' inside [...]")
        elif char == "]":
            depth -= 1
            if depth < 0:
                raise EntryError("']' without '['")
        elif char == separator and depth == 0:
            parts.append(text[start:index])
            start = index + 1
    if depth:
        raise EntryError("'[' without ']'")
    parts.append(text[start:])
    return parts


def parse_filter(text: str) -> tuple[AddressPattern, ...]:
    """ADDRESS;ADDRESS... with each ADDRESS four octets A.B.C.D and each
    octet N, [N..M] or a list [N;N..M;...]; raises EntryError."""
    patterns = []
    for address in _split_outside_brackets(text, ";"):
        octets = _split_outside_brackets(address, ".")   # the dots of [N..M] stay inside
        if len(octets) != 4:
            raise EntryError("filter address %r is not four octets A.B.C.D" % address)
        pattern = (_octet(octets[0]), _octet(octets[1]), _octet(octets[2]), _octet(octets[3]))
        if not any(lo <= LISTING_FIRST_OCTET <= hi for lo, hi in pattern[0]):
            raise EntryError("filter address %r matches no listing (listings are 127.x.y.z)" % address)
        patterns.append(pattern)
    return tuple(patterns)


def _weight(text: str) -> int:
    digits = text[1:] if text[:1] in "+-" else text
    if not (digits.isascii() and digits.isdigit()):
        raise EntryError("weight %r is not an integer" % text)
    value = int(text)
    if abs(value) > WEIGHT_LIMIT:
        raise EntryError("weight %d is outside -%d..%d" % (value, WEIGHT_LIMIT, WEIGHT_LIMIT))
    return value


def _zone(text: str) -> str:
    zone = text[:-1] if text.endswith(".") else text
    if not zone:
        raise EntryError("no zone")
    for label in zone.split("."):
        if not label:
            raise EntryError("zone %r has an empty label" % text)
        if len(label) > 63 or not label.isascii() or not all(c.isalnum() or c in "-_" for c in label):
            raise EntryError("zone %r is not a DNS name (letters, digits, '-', '_' in labels of 1..63)" % text)
    # Room for the 32 nibbles of an IPv6 address (64 bytes) under the zone.
    if len(zone) + 2 + 64 > 255:
        raise EntryError("zone %r is too long to hold an address" % text)
    return zone


def parse_entry(kind: str, text: str) -> Entry:
    """One word of <kind>_zones: ZONE, ZONE=FILTER, ZONE*WEIGHT or
    ZONE=FILTER*WEIGHT; raises EntryError."""
    zone_text, equals, rest = text.partition("=")
    if equals:
        filter_text, star, weight_text = rest.rpartition("*") if "*" in rest else (rest, "", "")
    else:
        filter_text = ""
        zone_text, star, weight_text = zone_text.partition("*")
    zone = _zone(zone_text)
    if equals and not filter_text:
        raise EntryError("no filter after '='")
    if star and not weight_text:
        raise EntryError("no weight after '*'")
    patterns = parse_filter(filter_text) if equals else None
    weight = _weight(weight_text) if star else DEFAULT_WEIGHT
    return Entry(kind, zone, patterns, weight, text)


def parse_entries(kind: str, words: Iterable[str]) -> tuple[Entry, ...]:
    return tuple(parse_entry(kind, word) for word in words)


def _passes(pattern: AddressPattern, octets: tuple[int, int, int, int]) -> bool:
    return all(any(lo <= value <= hi for lo, hi in octet) for octet, value in zip(pattern, octets))


def entry_answer(entry: Entry, answers: tuple[str, ...]) -> Optional[str]:
    """The first of a zone's listing answers (dotted IPv4 addresses) that the
    entry's filter lets count, or None."""
    if entry.patterns is None:
        return answers[0] if answers else None
    for answer in answers:
        packed = ipaddress.IPv4Address(answer).packed
        octets = (packed[0], packed[1], packed[2], packed[3])
        if any(_passes(pattern, octets) for pattern in entry.patterns):
            return answer
    return None


def score(answers: Mapping[str, tuple[str, ...]], entries: Iterable[Entry], threshold: int) -> Score:
    """The score of a client from the listing answers of each zone that
    answered (`answers[zone]`, () when it does not list the client). A zone
    missing from `answers` (it failed, or was not waited for) adds nothing.
    Each entry adds its weight once when any answer passes its filter."""
    hits = []
    for entry in entries:
        answer = entry_answer(entry, answers.get(entry.zone, ()))
        if answer is not None:
            hits.append(Hit(entry, answer))
    total = sum(hit.entry.weight for hit in hits)
    return Score(total, tuple(hits), total >= threshold)


def settled(answers: Mapping[str, tuple[str, ...]], entries: tuple[Entry, ...], threshold: int,
            sign_counts: bool) -> bool:
    """True when the zones not in `answers` can no longer change the outcome:
    whether the score reaches `threshold`, and with `sign_counts` whether it
    is below zero. Both only grow with the score, so it is enough that they
    come out the same at the lowest and the highest score still possible."""
    total = score(answers, entries, threshold).total
    low = high = total
    for entry in entries:
        if entry.zone not in answers:
            low += min(entry.weight, 0)
            high += max(entry.weight, 0)
    if (low >= threshold) != (high >= threshold):
        return False
    return not sign_counts or (low < 0) == (high < 0)


def decision_fields(score: Score, threshold: int) -> dict[str, object]:
    """The fields of the block-list decision's log line: none when no entry
    scored; else, when refused, the first entry that scored (`kind`, `zone`,
    `answer`), then `score`, `threshold`, `zones` (those that scored) and
    `hits` (ZONE=ANSWER*WEIGHT of each entry that scored)."""
    if not score.hits:
        return {}
    fields: dict[str, object] = {}
    if score.refused:
        first = score.hits[0]
        fields.update(kind=first.entry.kind, zone=first.entry.zone, answer=first.answer)
    fields.update(score=score.total, threshold=threshold, zones=",".join(score.zones),
                  hits=",".join("%s=%s*%d" % (hit.entry.zone, hit.answer, hit.entry.weight) for hit in score.hits))
    return fields


def zones_in_order(entries: Iterable[Entry]) -> tuple[str, ...]:
    """The zones to ask, each once, in the order of their first entry."""
    return tuple(dict.fromkeys(entry.zone for entry in entries))
