"""The scoring of block-list listings without any socket: entries as written
in rbl_zones, dul_zones and rss_zones (ZONE[=FILTER][*WEIGHT]) and the ones
that do not read, which answers a filter lets count, the score of a client
from its zones' answers against the threshold, and when the zones not yet
answered can no longer change the outcome."""

import itertools
import unittest

import dns_fixtures  # noqa: F401 (puts the scripts on the path)
from tolvane_proxy import dnsbl
from tolvane_proxy.settings import SettingsError, read_settings


def entries(*words, kind="rbl"):
    return tuple(dnsbl.parse_entry(kind, word) for word in words)


class ParseEntry(unittest.TestCase):
    # (entry, zone, weight, answers the filter lets count among PROBES)
    PROBES = ("127.0.0.1", "127.0.0.2", "127.0.0.4", "127.0.0.5", "127.0.0.11", "127.0.0.12",
              "127.0.1.2", "127.0.10.1")
    CASES = [
        ("bl.test", "bl.test", 1, PROBES),
        ("bl.test.", "bl.test", 1, PROBES),
        ("Bl-1_x.test", "Bl-1_x.test", 1, PROBES),
        ("bl.test*3", "bl.test", 3, PROBES),
        ("wl.test*-5", "wl.test", -5, PROBES),
        ("bl.test*+2", "bl.test", 2, PROBES),
        ("bl.test*0", "bl.test", 0, PROBES),
        ("bl.test=127.0.0.2", "bl.test", 1, ("127.0.0.2",)),
        ("bl.test=127.0.0.[2..11]", "bl.test", 1, ("127.0.0.2", "127.0.0.4", "127.0.0.5", "127.0.0.11")),
        ("bl.test=127.0.0.4;127.0.0.5", "bl.test", 1, ("127.0.0.4", "127.0.0.5")),
        ("bl.test=127.0.0.[1;4..5;12]*2", "bl.test", 2, ("127.0.0.1", "127.0.0.4", "127.0.0.5", "127.0.0.12")),
        ("bl.test=127.0.[0..1].2", "bl.test", 1, ("127.0.0.2", "127.0.1.2")),
        ("bl.test=127.0.[1;10].[1..2];127.0.0.11*-1", "bl.test", -1, ("127.0.0.11", "127.0.1.2", "127.0.10.1")),
        ("bl.test=[0..255].[0..255].[0..255].[0..255]", "bl.test", 1, PROBES),
        ("wl.test=127.0.10.[1..1]*-1000000", "wl.test", -1000000, ("127.0.10.1",)),
    ]

    def test_table(self):
        for text, zone, weight, counted in self.CASES:
            with self.subTest(text):
                [entry] = entries(text, kind="dul")
                self.assertEqual((entry.kind, entry.zone, entry.weight, entry.text), ("dul", zone, weight, text))
                passed = tuple(probe for probe in self.PROBES if dnsbl.entry_answer(entry, (probe,)))
                self.assertEqual(passed, counted)

    # (entry, the reason it does not read)
    BAD = [
        ("", "no zone"),
        ("=127.0.0.2", "no zone"),
        ("*2", "no zone"),
        ("bl..test", "zone 'bl..test' has an empty label"),
        ("bl.te st", "not a DNS name"),
        ("bl.t\u00e9st", "not a DNS name"),
        ("bl/test", "not a DNS name"),
        ("x" * 64 + ".test", "not a DNS name"),
        (".".join(["abcdefg"] * 24) + ".t", "too long to hold an address"),
        ("bl.test=", "no filter after '='"),
        ("bl.test=*2", "no filter after '='"),
        ("bl.test*", "no weight after '*'"),
        ("bl.test=127.0.0.2*", "no weight after '*'"),
        ("bl.test*x", "weight 'x' is not an integer"),
        ("bl.test*1.5", "weight '1.5' is not an integer"),
        ("bl.test*--1", "weight '--1' is not an integer"),
        ("bl.test*2*3", "weight '2\\*3' is not an integer"),
        ("bl.test*1000001", "weight 1000001 is outside -1000000..1000000"),
        ("bl.test*-1000001", "weight -1000001 is outside"),
        ("bl.test=127.0.0", "'127.0.0' is not four octets"),
        ("bl.test=127.0.0.2.1", "'127.0.0.2.1' is not four octets"),
        ("bl.test=127.0.0.2;", "'' is not four octets"),
        ("bl.test=127.0.0.256", "octet '256' is not a number 0..255"),
        ("bl.test=127.0.0.02", "octet '02' is not a number"),
        ("bl.test=127.0.0.-1", "octet '-1' is not a number"),
        ("bl.test=127.0.0.0x2", "octet '0x2' is not a number"),
        ("bl.test=127.0.0.[]", "octet '' is not a number"),
        ("bl.test=127.0.0.[5..2]", "range '5..2' runs backwards"),
        ("bl.test=127.0.0.[2..]", "octet '' is not a number"),
        ("bl.test=127.0.0.[2...4]", "octet '.4' is not a number"),
        ("bl.test=127.0.0.[2", "'\\[' without '\\]'"),
        ("bl.test=127.0.0.2]", "'\\]' without '\\['"),
        ("bl.test=127.0.0.[[2]]", "'\\[' inside \\[...\\]"),
        ("bl.test=127.0.0.2=3", "octet '2=3' is not a number"),
        ("bl.test=10.0.0.2", "filter address '10.0.0.2' matches no listing"),
        ("bl.test=127.0.0.2;[0..126].0.0.1", "filter address '\\[0..126\\].0.0.1' matches no listing"),
    ]

    def test_malformed(self):
        for text, reason in self.BAD:
            with self.subTest(text):
                with self.assertRaisesRegex(dnsbl.EntryError, reason):
                    dnsbl.parse_entry("rbl", text)

    def test_settings_name_the_setting_and_the_entry(self):
        # (settings, the one line of the error)
        cases = [
            ({"rbl_zones": "ok.test bad..test"},
             "setting rbl_zones: 'bad..test' is not ZONE[=FILTER][*WEIGHT]: zone 'bad..test' has an empty label"),
            ({"rss_zones": "r.test=127.0.0.[9..3]"},
             "setting rss_zones: 'r.test=127.0.0.[9..3]' is not ZONE[=FILTER][*WEIGHT]: range '9..3' runs backwards"),
            ({"dnsbl_threshold": "-2"}, "setting dnsbl_threshold = -2 is outside 1..1000000"),
            ({"dnsbl_threshold": "x"}, "setting dnsbl_threshold = 'x' is not an integer"),
            ({"dnsbl_allow_skips_content": "2"}, "setting dnsbl_allow_skips_content = 2 is outside 0..1"),
        ]
        for values, line in cases:
            with self.subTest(line):
                with self.assertRaises(SettingsError) as refused:
                    read_settings(dict(values, hostname="proxy.test"))
                self.assertEqual(str(refused.exception), line)

    def test_a_disabled_kind_is_not_read(self):
        settings = read_settings({"hostname": "proxy.test", "enable_dul": "0", "dul_zones": "bad..test"})
        self.assertNotIn("dul", settings.blocklists)

    def test_defaults(self):
        settings = read_settings({"hostname": "proxy.test", "rbl_zones": "a.test b.test=127.0.0.3"})
        self.assertEqual((settings.dnsbl_threshold, settings.dnsbl_allow_skips_content), (1, False))
        self.assertEqual([(e.zone, e.weight) for e in settings.blocklists["rbl"]], [("a.test", 1), ("b.test", 1)])


class Score(unittest.TestCase):
    # (entries, threshold, answers per zone that answered, total, the hits as
    # (zone, answer, weight), refused)
    CASES = [
        ("unweighted: any listing refuses", entries("a.test", "b.test"), 1,
         {"a.test": (), "b.test": ("127.0.0.9",)}, 1, [("b.test", "127.0.0.9", 1)], True),
        ("unweighted: two listings, each zone once", entries("a.test", "b.test"), 1,
         {"a.test": ("127.0.0.2", "127.0.0.3"), "b.test": ("127.0.0.2",)}, 2,
         [("a.test", "127.0.0.2", 1), ("b.test", "127.0.0.2", 1)], True),
        ("not listed", entries("a.test"), 1, {"a.test": ()}, 0, [], False),
        ("zone did not answer", entries("a.test"), 1, {}, 0, [], False),
        ("allow cancels block", entries("bl.test*3", "wl.test=127.0.10.1*-3"), 1,
         {"bl.test": ("127.0.0.2",), "wl.test": ("127.0.10.1",)}, 0,
         [("bl.test", "127.0.0.2", 3), ("wl.test", "127.0.10.1", -3)], False),
        ("allow does not answer: the block counts alone", entries("bl.test*3", "wl.test*-3"), 1,
         {"bl.test": ("127.0.0.2",)}, 3, [("bl.test", "127.0.0.2", 3)], True),
        ("filter excludes the answer", entries("bl.test=127.0.0.[2..3]*5"), 1,
         {"bl.test": ("127.0.0.4",)}, 0, [], False),
        ("filter passes a later answer", entries("bl.test=127.0.0.[2..3]*5"), 1,
         {"bl.test": ("127.0.0.4", "127.0.0.3")}, 5, [("bl.test", "127.0.0.3", 5)], True),
        ("sum below the threshold", entries("a.test*2", "b.test*1"), 4,
         {"a.test": ("127.0.0.2",), "b.test": ("127.0.0.2",)}, 3,
         [("a.test", "127.0.0.2", 2), ("b.test", "127.0.0.2", 1)], False),
        ("sum reaches the threshold exactly", entries("a.test*2", "b.test*2"), 4,
         {"a.test": ("127.0.0.2",), "b.test": ("127.0.0.2",)}, 4,
         [("a.test", "127.0.0.2", 2), ("b.test", "127.0.0.2", 2)], True),
        ("one zone, two entries, each counts once",
         entries("bl.test=127.0.0.[2..11]*1", "bl.test=127.0.0.4*3", "bl.test=127.0.0.5*7"), 4,
         {"bl.test": ("127.0.0.4", "127.0.0.2", "127.0.0.4")}, 4,
         [("bl.test", "127.0.0.4", 1), ("bl.test", "127.0.0.4", 3)], True),
        ("a weight of 0 is a hit that adds nothing", entries("watch.test*0"), 1,
         {"watch.test": ("127.0.0.2",)}, 0, [("watch.test", "127.0.0.2", 0)], False),
    ]

    def test_table(self):
        for label, given, threshold, answers, total, hits, refused in self.CASES:
            with self.subTest(label):
                result = dnsbl.score(answers, given, threshold)
                self.assertEqual(result.total, total)
                self.assertEqual([(h.entry.zone, h.answer, h.entry.weight) for h in result.hits], hits)
                self.assertEqual(result.refused, refused)

    def test_zones_named_once_in_entry_order(self):
        given = entries("b.test", "a.test=127.0.0.2", "b.test=127.0.0.[2..3]*2", "c.test")
        result = dnsbl.score({"a.test": ("127.0.0.2",), "b.test": ("127.0.0.3",), "c.test": ()}, given, 1)
        self.assertEqual(result.zones, ("b.test", "a.test"))
        self.assertEqual(dnsbl.zones_in_order(given), ("b.test", "a.test", "c.test"))


    def test_decision_fields(self):
        given = entries("bl.test*3", "wl.test=127.0.10.1*-3", kind="rbl") + entries("dyn.test*2", kind="dul")
        # (answers, the fields of the decision's line)
        cases = [
            ({"bl.test": ()}, {}),
            ({"bl.test": ("127.0.0.2",), "wl.test": ("127.0.10.1",)},
             {"score": 0, "threshold": 4, "zones": "bl.test,wl.test",
              "hits": "bl.test=127.0.0.2*3,wl.test=127.0.10.1*-3"}),
            ({"bl.test": ("127.0.0.2",), "dyn.test": ("127.0.0.3",)},
             {"kind": "rbl", "zone": "bl.test", "answer": "127.0.0.2", "score": 5, "threshold": 4,
              "zones": "bl.test,dyn.test", "hits": "bl.test=127.0.0.2*3,dyn.test=127.0.0.3*2"}),
        ]
        for answers, fields in cases:
            with self.subTest(answers=answers):
                self.assertEqual(dnsbl.decision_fields(dnsbl.score(answers, given, 4), 4), fields)


class Settled(unittest.TestCase):
    # (entries, threshold, whether a score below zero matters, the zones
    # answered so far, settled)
    CASES = [
        ("unweighted, first zone lists", entries("a.test", "b.test"), 1, False,
         {"a.test": ("127.0.0.2",)}, True),
        ("unweighted, first zone does not list", entries("a.test", "b.test"), 1, False, {"a.test": ()}, False),
        ("nothing answered yet", entries("a.test"), 1, False, {}, False),
        ("every zone answered", entries("a.test", "b.test*-1"), 1, True, {"a.test": (), "b.test": ()}, True),
        ("an allow zone could still cancel", entries("a.test", "w.test*-1"), 1, False,
         {"a.test": ("127.0.0.2",)}, False),
        ("an allow zone too small to cancel", entries("a.test*5", "w.test*-1"), 1, False,
         {"a.test": ("127.0.0.2",)}, True),
        ("the rest cannot reach the threshold", entries("a.test*1", "b.test*1", "c.test*1"), 3, False,
         {"a.test": ()}, True),
        ("the rest can reach the threshold", entries("a.test*1", "b.test*1", "c.test*1"), 2, False,
         {"a.test": ()}, False),
        ("passes either way, sign not asked", entries("a.test", "w.test*-3"), 1, False, {"a.test": ()}, True),
        ("passes either way, but the sign is asked", entries("a.test", "w.test*-3"), 1, True,
         {"a.test": ()}, False),
        ("below zero whatever comes", entries("w.test*-3", "a.test*2"), 5, True,
         {"w.test": ("127.0.0.2",)}, True),
        ("a zone named twice is answered for both", entries("a.test=127.0.0.2", "a.test=127.0.0.3*-1"), 1, True,
         {"a.test": ("127.0.0.3",)}, True),
    ]

    def test_table(self):
        for label, given, threshold, sign_counts, answers, expected in self.CASES:
            with self.subTest(label):
                self.assertEqual(dnsbl.settled(answers, given, threshold, sign_counts), expected)

    def test_settled_outcome_is_the_final_one(self):
        """Whenever settled() says so, every way the other zones may still
        answer gives the same refusal (and sign) as the score so far: checked
        over all answers of a small set of entries."""
        given = entries("a.test*2", "b.test=127.0.0.3*1", "w.test*-2", "b.test*1", "c.test*-1")
        zones = dnsbl.zones_in_order(given)
        outcomes = [(), ("127.0.0.2",), ("127.0.0.3",)]
        for threshold, sign_counts in itertools.product((1, 2, 3), (False, True)):
            for known in range(len(zones) + 1):
                for head in itertools.product(outcomes, repeat=known):
                    answers = dict(zip(zones, head))
                    if not dnsbl.settled(answers, given, threshold, sign_counts):
                        continue
                    partial = dnsbl.score(answers, given, threshold)
                    finals = {(partial.refused, partial.total < 0 if sign_counts else None)}
                    for tail in itertools.product(outcomes, repeat=len(zones) - known):
                        result = dnsbl.score(dict(zip(zones, head + tail)), given, threshold)
                        finals.add((result.refused, result.total < 0 if sign_counts else None))
                    self.assertEqual(len(finals), 1, (threshold, sign_counts, answers))


if __name__ == "__main__":
    unittest.main()
