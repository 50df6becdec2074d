"""Example script module for the tolvane launcher.

The launcher imports the module named ``tolvane`` from the interpreter's
search path (PYTHONPATH) and calls one of its functions per action, with every
stored setting as a keyword argument (all values are strings). Copy this file
as the starting point of a real server module: only the six function names and
the calling convention are fixed.
"""

import os
import sqlite3
import sys

DEFAULT_DB_PATH = "/opt/tolvane/db"


def _database(settings, name):
    """Opens one database of the store named by the db_path setting."""
    path = os.path.join(settings.get("db_path", DEFAULT_DB_PATH), name + ".db")
    return sqlite3.connect(path)


def _print_rows(settings, name, query, empty):
    try:
        with _database(settings, name) as db:
            rows = db.execute(query).fetchall()
    except sqlite3.Error as error:
        print("%s: %s" % (name, error), file=sys.stderr)
        return
    if not rows:
        print(empty)
    for row in rows:
        print("\t".join("" if value is None else str(value) for value in row))


def display_config(**settings):
    """Prints every stored setting, sorted by name."""
    for key in sorted(settings):
        print("%s = %s" % (key, settings[key]))


def blacklist(**settings):
    """Prints the black list: address pattern, time of entry, reason."""
    _print_rows(settings, "blacklist", "select ip, stamp, reason from iplist order by ip",
                "The black list is empty.")


def whitelist(**settings):
    """Prints the white list."""
    _print_rows(settings, "whitelist", "select ip from iplist order by ip",
                "The white list is empty.")


def display_status(**settings):
    """Prints the process records of the running server."""
    _print_rows(settings, "sessions",
                "select id, pid, ppid, sstamp, lastamp, comment from apps order by id",
                "No server process is registered.")


def start(**settings):
    print("This example module runs no server; nothing was started.")


def stop(**settings):
    print("This example module runs no server; nothing was stopped.")
