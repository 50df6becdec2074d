"""Runs a systemd service unit's commands the way systemd would, for machines
where systemd is not PID 1 (containers, CI). Used as `systemctl` by the
package tests: `unit_runner.py start|stop|reload|restart NAME` and
`enable --now NAME`.

From the unit it takes ExecStart, ExecStop, ExecReload, Type=forking with
PIDFile, User and Group, WorkingDirectory, Environment, UMask,
NoNewPrivileges, CapabilityBoundingSet and AmbientCapabilities, applied by
setpriv(1): the daemon really runs with only those capabilities and cannot
gain others. MemoryDenyWriteExecute is applied by the kernel's own
memory-deny-write-execute switch (prctl PR_SET_MDWE, Linux 6.3 and later;
older kernels run without it). What needs systemd itself (the mount
namespace of ProtectSystem, ReadWritePaths, PrivateTmp, ProtectHome and
PrivateDevices, the seccomp filters of SystemCallFilter,
RestrictAddressFamilies, RestrictNamespaces and LockPersonality) is not
applied here."""

import ctypes
import os
import shlex
import subprocess
import sys
import time

UNIT_DIR = "/lib/systemd/system"
# systemd's PATH for services.
SERVICE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN = 65, 1


def yes(value):
    return value in ("yes", "true", "1", "on")


def parse_unit(path):
    """{section: {key: [values in order]}}; an empty assignment resets a key."""
    sections, section = {}, None
    with open(path) as unit:
        for raw in unit:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                section = sections.setdefault(line[1:-1], {})
                continue
            key, _, value = line.partition("=")
            values = section.setdefault(key.strip(), [])
            if value.strip():
                values.append(value.strip())
            else:
                values.clear()
    return sections


def unit_path(name):
    return os.path.join(UNIT_DIR, name if name.endswith(".service") else name + ".service")


class Service:

    def __init__(self, name):
        self.unit = parse_unit(unit_path(name))
        self.service = self.unit.get("Service", {})

    def one(self, key, default=None):
        values = self.service.get(key, [])
        return values[-1] if values else default

    def words(self, key):
        return [word for value in self.service.get(key, []) for word in value.split()]

    def pid(self):
        try:
            with open(self.one("PIDFile")) as pid_file:
                pid = int(pid_file.read().split()[0])
            os.kill(pid, 0)
            return pid
        except (TypeError, OSError, ValueError, IndexError):
            return None

    def wrapper(self):
        """setpriv's arguments for the unit's credentials and capabilities."""
        args = ["setpriv"]
        if yes(self.one("NoNewPrivileges", "no")):
            args.append("--no-new-privs")
        bounding = self.words("CapabilityBoundingSet")
        if self.service.get("CapabilityBoundingSet") is not None:
            args += ["--bounding-set", ",".join(["-all"] + ["+" + c.lower()[4:] for c in bounding])]
        ambient = self.words("AmbientCapabilities")
        if ambient:
            listed = ",".join("+" + c.lower()[4:] for c in ambient)
            args += ["--inh-caps", listed, "--ambient-caps", listed]
        user, group = self.one("User"), self.one("Group")
        if user:
            args += ["--reuid", user, "--init-groups"]
            if not group:
                import pwd
                args += ["--regid", str(pwd.getpwnam(user).pw_gid)]
        if group:
            args += ["--regid", group]
        return args

    def run(self, key):
        """Runs the unit's command `key`; returns its status (0 when absent)."""
        line = self.one(key)
        if line is None:
            return 0
        ignore = line.startswith("-")
        line = line.lstrip("-@+:!")
        pid = self.pid()
        line = line.replace("$MAINPID", str(pid or ""))
        env = {"PATH": SERVICE_PATH, "LANG": "C"}
        for assignment in self.service.get("Environment", []):
            for word in shlex.split(assignment):
                name, _, value = word.partition("=")
                env[name] = value
        umask = int(self.one("UMask", "0022"), 8)
        deny_write_execute = yes(self.one("MemoryDenyWriteExecute", "no"))

        def child():
            os.umask(umask)
            if deny_write_execute:
                # Kept across fork and exec: the daemon and its workers too.
                ctypes.CDLL(None, use_errno=True).prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0)

        result = subprocess.run(self.wrapper() + ["--"] + shlex.split(line), env=env,
                                cwd=self.one("WorkingDirectory", "/"), stdin=subprocess.DEVNULL,
                                preexec_fn=child, timeout=300)
        return 0 if ignore else result.returncode

    def start(self):
        if self.pid():
            return 0
        status = self.run("ExecStart")
        if status != 0 or self.one("Type") != "forking" or not self.one("PIDFile"):
            return status
        deadline = time.monotonic() + 90
        while not self.pid():
            if time.monotonic() > deadline:
                print("%s: no live pid in %s" % (self.one("ExecStart"), self.one("PIDFile")), file=sys.stderr)
                return 1
            time.sleep(0.1)
        return 0

    def stop(self):
        pid = self.pid()
        if not pid:
            return 0
        status = self.run("ExecStop")
        deadline = time.monotonic() + 90
        while self.pid() == pid and time.monotonic() < deadline:
            time.sleep(0.1)
        return status if self.pid() != pid else 1


def main(argv):
    words = [w for w in argv if not w.startswith("-")]
    if len(words) != 2:
        print("usage: unit_runner.py start|stop|restart|reload|try-restart NAME", file=sys.stderr)
        return 2
    action, name = words
    service = Service(name)
    if action == "enable":
        return service.start() if "--now" in argv else 0
    if action == "start":
        return service.start()
    if action == "stop":
        return service.stop()
    if action == "restart" or (action == "try-restart" and service.pid()):
        return service.stop() or service.start()
    if action == "reload":
        return service.run("ExecReload")
    if action == "is-active":
        return 0 if service.pid() else 3
    return 0 if action == "try-restart" else 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
