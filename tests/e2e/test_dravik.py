"""The _Dravik module and the script-side Dravik class as scripts see them,
run in the launcher's interpreter through a fixture script module. Draws are
checked against Python's own Mersenne Twister loaded with the same state."""

import unittest

from module_calls import ODD_OBJECTS, ModuleCallsTestCase, raises, value, wrong_type_error

SETUP = r'''
import random, re
import _Dravik
from _Dravik import *

def seeded_words(s):
    """The words that seeding with s loads, before the twist."""
    words = []
    for _ in range(624):
        t = (69069 * s) % 2**32
        words.append((s & 0xffff0000) | (t >> 16))
        s = (69069 * (t + 1) + 1) % 2**32
    return words

def reference(s):
    """Python's generator holding the same state, due to twist at its next draw."""
    r = random.Random()
    r.setstate((3, tuple(seeded_words(s)) + (624,), None))
    return r

def signed(w):
    return w - 2**32 if w >= 2**31 else w

def bounded(r, n):
    mask = 0
    while mask < n:
        mask = mask * 2 + 1
    while True:
        w = r.getrandbits(32) & mask
        if w <= n:
            return w

def draws(s, n):
    """The first n words of seed s, read signed."""
    r = reference(s)
    return [signed(r.getrandbits(32)) for _ in range(n)]

def seeded(s):
    p = new_Dravik()
    Dravik_seed(p, s)
    return p

p = seeded(4357)
q = seeded(4357)
'''

WRONG = wrong_type_error("_p_Dravik")


class DravikTest(ModuleCallsTestCase):
    def test_draws_match_the_reference_generator(self):
        self.assertOutcomes([
            # Integer: every word read as signed 32-bit.
            ("[Dravik_Integer(p) for _ in range(3000)] == "
             "draws(4357, 3000)", value(True)),
            ("any(Dravik_Integer(p) < 0 for _ in range(100))", value(True)),
            # Two instances, and one instance seeded again, give one sequence.
            ("[Dravik_Integer(q) for _ in range(700)] == "
             "draws(4357, 700)", value(True)),
            ("(Dravik_seed(q, 4357), Dravik_Integer(q))[1] == draws(4357, 1)[0]",
             value(True)),
            # Seeds are unsigned 32-bit: -1 and 2**32 - 1 are one seed.
            ("Dravik_Integer(seeded(-1)) == Dravik_Integer(seeded(2**32 - 1))", value(True)),
            ("Dravik_reseed(q) is None and Dravik_Integer(q) != Dravik_Integer(seeded(4357))", value(True)),
        ], SETUP)

    def test_bounded_draws(self):
        cases = []
        for n, bound in [(0, "0"), (1, "1"), (6, "6"), (1000, "1000"), (2**31 - 1, "2**31 - 1"),
                         (-1, "2**32 - 1"), (-7, "2**32 - 7"), (2**32 - 1, "2**32 - 1")]:
            # Module and reference draw alike, and every rejected word is
            # consumed, so the next plain draw agrees too.
            cases.append((
                "(lambda m, r: [Dravik_randInt(m, %d) for _ in range(500)] + [Dravik_Integer(m)] == "
                "[signed(bounded(r, %s)) for _ in range(500)] + [signed(r.getrandbits(32))])"
                "(seeded(99), reference(99))" % (n, bound), value(True)))
        cases += [
            ("Dravik_randInt(p, 0)", value(0)),
            ("sorted(set(Dravik_randInt(p, 1) for _ in range(200)))", value([0, 1])),
            ("all(0 <= Dravik_randInt(p, 6) <= 6 for _ in range(500))", value(True)),
            ("any(Dravik_randInt(p, -1) < 0 for _ in range(200))", value(True)),
        ]
        self.assertOutcomes(cases, SETUP)

    def test_float_draws(self):
        self.assertOutcomes([
            ("(lambda m, r: [Dravik_Float(m) for _ in range(500)] == "
             "[r.getrandbits(32) * (1.0 / 4294967295.0) for _ in range(500)])(seeded(5), reference(5))",
             value(True)),
            ("(lambda m, r: [Dravik_randFloat(m, 6.5) for _ in range(500)] == "
             "[r.getrandbits(32) * (1.0 / 4294967295.0) * 6.5 for _ in range(500)])(seeded(5), reference(5))",
             value(True)),
            ("Dravik_randFloat(p, 0.0)", value(0.0)),
            ("0.0 <= Dravik_randFloat(p, 3) <= 3.0", value(True)),  # an int limit reads as a float
            ("all(-2.0 <= Dravik_randFloat(p, -2.0) <= 0.0 for _ in range(500))", value(True)),
            ("all(0.0 <= Float() <= 1.0 for _ in range(50))", value(True)),
            ("len({Integer() for _ in range(50)})", value(50)),
            ("len({Float() for _ in range(50)})", value(50)),
        ], SETUP)

    def test_wrong_objects_and_arguments(self):
        self.assertOutcomes([
            ("Dravik_Integer(5)", WRONG),
            ("Dravik_Integer(b'NULL')", WRONG),
            ("Dravik_Integer(p.encode())", WRONG),
            ("Dravik_Integer('')", WRONG),
            ("Dravik_Integer('_12')", WRONG),
            ("Dravik_Integer(p.replace('_p_Dravik', '_p_Other'))", WRONG),
            ("Dravik_Integer(object())", WRONG),
            ("Dravik_randInt(p[:-1], 3)", WRONG),
            ("Dravik_Integer()", raises("TypeError", "Dravik_Integer() takes exactly 1 argument (0 given)")),
            ("Dravik_randInt(p)", raises("TypeError", "Dravik_randInt() takes exactly 2 arguments (1 given)")),
            ("new_Dravik(1)", raises("TypeError", "new_Dravik() takes exactly 0 arguments (1 given)")),
            ("Integer(p)", raises("TypeError", "Integer() takes exactly 0 arguments (1 given)")),
            ("Dravik_swigregister()", raises("TypeError", "function takes exactly 1 argument (0 given)")),
            ("Dravik_randInt(p, 'x')", raises("TypeError", "'str' object cannot be interpreted as an integer")),
            ("Dravik_randInt(p, 1.5)", raises("TypeError", "'float' object cannot be interpreted as an integer")),
            ("Dravik_seed(p, 2**70)", raises("OverflowError", "Python int too large to convert to C long")),
            ("Dravik_randFloat(p, 'x')", raises("TypeError", "must be real number, not str")),
            # The pointer is checked before the integer.
            ("Dravik_randInt(5, 'x')", WRONG),
        ], SETUP)

    def test_null_pointers(self):
        cases = []
        for null in ("None", "'NULL'"):
            for call in ("Dravik_randInt(%s, 3)", "Dravik_Integer(%s)", "Dravik_randFloat(%s, 1.0)",
                         "Dravik_Float(%s)", "Dravik_seed(%s, 1)", "Dravik_reseed(%s)"):
                function = call.split("(")[0]
                cases.append((call % null, raises("ValueError", function + ": null _p_Dravik pointer")))
            cases.append(("delete_Dravik(%s)" % null, value(None)))
        self.assertOutcomes(cases, SETUP)

    def test_deleted_and_made_up_pointers_touch_nothing(self):
        self.assertOutcomes([
            ("delete_Dravik(q)", value(None)),
            ("Dravik_Integer(q)", WRONG),
            ("Dravik_seed(q, 1)", WRONG),
            ("delete_Dravik(q)", WRONG),
            ("delete_Dravik('_0100000000000000_p_Dravik')", WRONG),
            ("Dravik_Float('_f0ffffffffffff7f_p_Dravik')", WRONG),
            # An integer argument whose conversion deletes the generator.
            ("Dravik_randInt(r, Deleting(r))", WRONG),
            ("Dravik_Integer(r)", WRONG),
            # Others are unaffected.
            ("[Dravik_Integer(p) for _ in range(5)] == "
             "draws(4357, 5)", value(True)),
        ], SETUP + """
r = new_Dravik()
class Deleting:
    def __init__(self, victim): self.victim = victim
    def __index__(self):
        delete_Dravik(self.victim)
        return 3
""")

    def test_pointer_texts_until_the_class_is_registered(self):
        self.assertOutcomes([
            ("bool(re.fullmatch('_[0-9a-f]{16}_p_Dravik', before))", value(True)),
            ("type(after).__name__, after.thisown", value(["Dravik", 1])),
            ("bool(re.fullmatch('_[0-9a-f]{16}_p_Dravik', after.this))", value(True)),
            ("isinstance(Dravik_Integer(after), int) and isinstance(Dravik_Integer(after.this), int)", value(True)),
            ("0 <= Dravik.Dravik().randInt(6) <= 6", value(True)),
            ("(lambda d: (d.seed(4357), d.Integer())[1])(Dravik.Dravik()) == draws(4357, 1)[0]",
             value(True)),
            ("(lambda d: 0.0 <= d.Float() <= 1.0 and 0.0 <= d.randFloat(2.0) <= 2.0)(Dravik.Dravik())", value(True)),
            # A script-side instance deletes its generator when it goes.
            # A view made around another owner's pointer text owns nothing.
            ("(lambda d: (Dravik.Dravik(d.this).thisown, isinstance(Dravik_Integer(d), int)))(Dravik.Dravik())",
             value([0, True])),
            ("Dravik_Integer(gone)", WRONG),
            # Importing the module again keeps its registry and its generators.
            ("(lambda m: (type(m.new_Dravik()).__name__, m.Dravik_Integer(after) is not None))(reimported())",
             value(["Dravik", True])),
            # The first class registered stays.
            ("(Dravik_swigregister(str), type(new_Dravik()).__name__)[1]", value("Dravik")),
            ("sorted(n for n in dir(_Dravik) if not n.startswith('__'))",
             value(["Dravik_Float", "Dravik_Integer", "Dravik_randFloat", "Dravik_randInt", "Dravik_reseed",
                    "Dravik_seed", "Dravik_swigregister", "Float", "Integer", "delete_Dravik", "new_Dravik"])),
        ], SETUP + """
before = new_Dravik()
import Dravik
after = new_Dravik()
gone = Dravik.Dravik().this

def reimported():
    import sys
    del sys.modules["_Dravik"]
    import _Dravik
    return _Dravik
""")

    def test_a_failing_class_leaves_no_generator_behind(self):
        self.assertOutcomes([
            ("new_Dravik()", raises("RuntimeError", "refused")),
            ("Dravik_Integer(seen[0])", WRONG),
        ], SETUP + """
seen = []
class Refusing:
    def __init__(self, this):
        seen.append(this)
        raise RuntimeError("refused")
Dravik_swigregister(Refusing)
""")

    def test_any_object_gives_a_result_or_an_exception(self):
        functions = ["new_Dravik", "Dravik_randInt", "Dravik_Integer", "Dravik_randFloat", "Dravik_Float",
                     "Dravik_seed", "Dravik_reseed", "delete_Dravik", "Integer", "Float"]
        calls = []
        for f in functions:
            calls.append("%s()" % f)
            for a in ODD_OBJECTS + ["p"]:
                calls.append("%s(%s)" % (f, a))
                for b in ODD_OBJECTS[:12]:
                    calls.append("%s(%s, %s)" % (f, a, b))
        calls += ["Dravik_swigregister(%s)" % a for a in ODD_OBJECTS] + ["new_Dravik()", "Dravik_Integer(p)"]
        outcomes = self.evaluate(calls, SETUP)
        self.assertEqual(len(outcomes), len(calls))


if __name__ == "__main__":
    unittest.main()
