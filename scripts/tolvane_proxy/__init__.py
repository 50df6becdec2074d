"""The mail proxy behind `tolvane -S`: an SMTP filtering proxy on asyncio.

The script module `tolvane` (scripts/tolvane.py) hands each launcher action to
`tolvane_proxy.control`. The parts, one concern per module; each imports only
modules listed above it (none imports control, server or session back):

    dnsbl       block-list entries (ZONE=FILTER*WEIGHT) and the score of a client's listings
    settings    the stored settings, checked and typed
    metrics     counters, gauges and the reply latency histogram; their sum over workers; GET /metrics
    log         one key=value line per event: system log (facility mail), standard error or a file
    slots       sessions at once per client address, and waiting for one to end
    steps       the time limit of a connection's steps, one timer per connection
    wire        a TCP connection's received bytes (one shared receive buffer) and its flow control
    proxy_header  the PROXY header (v1, v2) a load balancer sends before its client's bytes
    store       opening and reading the store: read-only opener, busy timeout, column values
    tls         the TLS contexts for clients (STARTTLS) and toward destinations, reloaded with their files
    reload      the settings read again at SIGHUP: the stored config, the checks of start, what needs a restart
    replies     every reply the proxy composes
    state       the dialogue's stage, hello and envelope; which command may run when
    data        the end of DATA, bare CR/LF refusal, the spool
    milter      the milter protocol, one connection per milter, the chain a session asks, the changes carried out
    dns         the DNS client of the block lists
    blocklists  DNS block-list lookups (rbl, dul, rss)
    routing     the lists' verdict and the destination rule
    content     the stored content patterns and their dependencies
    policy      the rules of one generation and the decisions over them (admit, content outcome)
    upstream    the connection to the destination server
    connection  the client's connection: commands in, replies out
    records     process records, session snapshots and counters in the store
    hub         worker processes: the hub that supervises them, keeps the records and counts each client's sessions
    session     one client's SMTP dialogue and the command table
    server      the listening socket, sessions, generations of settings and rules, reload, shutdown
    control     start (bind, daemon, ready pipe), stop, status

Everything that needs the launcher's built-in modules imports them lazily, so
the pure parts also run (and are tested) under a plain interpreter.
"""
