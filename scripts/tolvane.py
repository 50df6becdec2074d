"""The script module of the tolvane launcher: the mail proxy and the listings.

The launcher imports the module named ``tolvane`` from the interpreter's
search path (PYTHONPATH, or the installed .pth file) and calls one of its
functions per action, with every stored setting as a keyword argument (all
values are strings). start, stop and display_status run the mail proxy of the
package tolvane_proxy beside this file; the listings read the store directly.
Only the six function names and the calling convention are fixed.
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


def _proxy_action(name, settings):
    """Runs one action of the proxy. A failure the proxy explains ends the
    run with its one-line reason (status 10) instead of a traceback."""
    from tolvane_proxy import control
    try:
        getattr(control, name)(**settings)
    except control.ProxyError:
        sys.tracebacklimit = 0
        raise


def display_status(**settings):
    """Prints the proxy's processes, live sessions and last minute's counters."""
    _proxy_action("display_status", settings)


def start(**settings):
    """Starts the mail proxy as a daemon; returns once it accepts connections."""
    _proxy_action("start", settings)


def stop(**settings):
    """Stops the mail proxy, waiting for transactions in flight."""
    _proxy_action("stop", settings)
