"""The mail proxy behind `tolvane -S`: an SMTP filtering proxy on asyncio.

The script module `tolvane` (scripts/tolvane.py) hands each launcher action to
`tolvane_proxy.control`. The parts, one concern per module:

    settings    the stored settings, checked and typed
    log         one key=value line per event, to the system log (facility mail)
    control     start (bind, daemon, ready pipe), stop, status
    server      the listening socket, sessions, reload, shutdown
    session     one client's SMTP dialogue
    upstream    the connection to the destination server
    data        the end of DATA, bare CR/LF refusal, the spool
    routing     the lists' verdict and the destination of a client
    blocklists  DNS block-list lookups (rbl, dul, rss)
    content     the stored content patterns and their dependencies
    records     process records, session snapshots and counters in the store

Everything that needs the launcher's built-in modules imports them lazily, so
the pure parts also run (and are tested) under a plain interpreter.
"""
