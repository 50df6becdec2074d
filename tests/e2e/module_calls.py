"""Evaluates Python expressions inside the launcher's own interpreter.

The native modules exist only there, so a test hands a list of expressions
(and statements to run first) to a fixture script module `tolvane`, runs the
launcher once with -c, and gets one outcome per expression back:
["value", <value as JSON, repr() for other objects>] or
["raise", <exception type name>, <exception text>].
"""

import json

from harness import TolvaneTestCase

FIXTURE = '''
import json, os

def _outcome(expression, namespace):
    try:
        value = eval(expression, namespace)
    except Exception as error:
        return ["raise", type(error).__name__, str(error)]
    return ["value", value]

def display_config(**settings):
    with open(os.environ["MODULE_CALLS_JOB"]) as job_file:
        job = json.load(job_file)
    namespace = {}
    exec(job["setup"], namespace)
    outcomes = [_outcome(expression, namespace) for expression in job["expressions"]]
    with open(os.environ["MODULE_CALLS_OUT"], "w") as out:
        json.dump(outcomes, out, default=repr)
'''


class ModuleCallsTestCase(TolvaneTestCase):
    """A test case that evaluates expressions in the launcher."""

    def evaluate(self, expressions, setup=""):
        """Runs `setup`, then evaluates each expression; returns the outcomes
        in order. The launcher must end with status 0 (no crash)."""
        self.ws.write_script(FIXTURE)
        job = self.ws.write("job.json", json.dumps({"setup": setup, "expressions": list(expressions)}))
        out = self.ws.path("outcomes.json")
        result = self.ws.run("-c", env={"MODULE_CALLS_JOB": job, "MODULE_CALLS_OUT": out})
        self.assertRun(result, 0)
        with open(out) as f:
            return json.load(f)

    def assertOutcomes(self, cases, setup=""):
        """`cases` is a list of (expression, expected outcome) pairs."""
        outcomes = self.evaluate([expression for expression, _ in cases], setup)
        for (expression, expected), outcome in zip(cases, outcomes):
            with self.subTest(expression):
                self.assertEqual(outcome, expected)


def value(v):
    return ["value", v]


def raises(name, text):
    return ["raise", name, text]


def wrong_type_error(type_name):
    return raises("TypeError", "Type error. Expected " + type_name)


# Objects of every kind, for calls that must never crash, as source text.
ODD_OBJECTS = [
    "None", "0", "-1", "7", "2**31", "2**64", "-2**100", "1.5", "float('nan')", "float('inf')",
    "''", "'NULL'", "'_'", "'_' + 'f' * 16 + '_p_Dravik'", "'\\udcff'", "'\\x00'", "b''",
    "b'\\xff\\x00*'", "bytearray(b'x')", "object()", "[]", "()", "{}", "type", "print",
    "'x' * 100000",
]
