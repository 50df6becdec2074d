"""Runs a systemd service unit's commands the way systemd would, for machines
where systemd is not PID 1 (containers, CI). Used as `systemctl` by the
package tests: `unit_runner.py start|stop|reload|restart NAME` and
`enable --now NAME`.

From the unit it takes ExecStart, ExecStop, ExecReload, Type=forking with
PIDFile, User and Group, WorkingDirectory, Environment, UMask,
NoNewPrivileges and CapabilityBoundingSet, applied in the command's process
before it starts: the daemon really runs with only those capabilities and
cannot gain others. SystemCallFilter (sets as this machine's systemd-analyze
lists them), SystemCallErrorNumber and RestrictAddressFamilies become a
seccomp filter as systemd makes them (with python3-seccomp; without it they
are not applied). MemoryDenyWriteExecute is applied by the kernel's own
memory-deny-write-execute switch (prctl PR_SET_MDWE, Linux 6.3 and later;
older kernels run without it). ProtectSystem=strict with ReadWritePaths,
PrivateTmp, ProtectHome, ProtectKernelTunables and ProtectControlGroups are
made as systemd makes them, in a mount namespace of the command's own:
every file system read-only but /dev, /proc, /sys and the ReadWritePaths,
/tmp and /var/tmp fresh and empty, home directories empty and closed,
/proc/sys, /sys and the control groups read-only, and PrivateDevices' own
/dev with only the pseudo devices and /dev/log (a machine that refuses a new
mount namespace runs the command without them). RestrictNamespaces,
LockPersonality and the unit's other settings are not applied here."""

import ctypes
import errno
import functools
import os
import pwd
import re
import shlex
import stat
import subprocess
import sys
import time

UNIT_DIR = "/lib/systemd/system"
# systemd's PATH for services.
SERVICE_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN = 65, 1
CLONE_NEWNS = 0x00020000
MS_RDONLY, MS_REMOUNT, MS_BIND, MS_REC, MS_PRIVATE = 1, 32, 4096, 16384, 1 << 18
API_FILE_SYSTEMS = ("/proc", "/sys", "/dev")
PR_CAPBSET_DROP, PR_SET_NO_NEW_PRIVS = 24, 38
# Capability numbers (linux/capability.h).
CAPABILITIES = ("chown dac_override dac_read_search fowner fsetid kill setgid setuid setpcap linux_immutable "
                "net_bind_service net_broadcast net_admin net_raw ipc_lock ipc_owner sys_module sys_rawio "
                "sys_chroot sys_ptrace sys_pacct sys_admin sys_boot sys_nice sys_resource sys_time "
                "sys_tty_config mknod lease audit_write audit_control setfcap mac_override mac_admin syslog "
                "wake_alarm block_suspend audit_read perfmon bpf checkpoint_restore").split()
ADDRESS_FAMILIES = {"AF_UNIX": 1, "AF_INET": 2, "AF_INET6": 10}
AF_MAX = 46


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


def mount_points():
    with open("/proc/self/mountinfo") as mounts:
        # The mount point, with its blanks and other odd bytes escaped as \ooo.
        return [re.sub(r"\\([0-7]{3})", lambda m: chr(int(m.group(1), 8)), line.split()[4]) for line in mounts]


def under(path, roots):
    return any(path == root or path.startswith(root.rstrip("/") + "/") for root in roots)


class Mounts:
    """The unit's file-system view, made in the calling process (a child
    about to exec the command)."""

    def __init__(self, service):
        self.writable = [p.lstrip("-") for p in service.words("ReadWritePaths")]
        self.strict = service.one("ProtectSystem") == "strict"
        self.private_tmp = yes(service.one("PrivateTmp", "no"))
        self.protect_home = yes(service.one("ProtectHome", "no"))
        self.tunables = yes(service.one("ProtectKernelTunables", "no"))
        self.cgroups = yes(service.one("ProtectControlGroups", "no"))
        self.devices = yes(service.one("PrivateDevices", "no"))
        self.libc = ctypes.CDLL(None, use_errno=True)

    def wanted(self):
        return self.strict or self.private_tmp or self.protect_home or self.tunables or self.cgroups or self.devices

    def mount(self, source, target, kind, flags, data=None):
        if self.libc.mount(source and source.encode(), target.encode(), kind and kind.encode(), flags,
                           data and data.encode()) != 0:
            error = ctypes.get_errno()
            raise OSError(error, "mount %s: %s" % (target, os.strerror(error)))

    def read_only(self, target):
        self.mount(None, target, None, MS_REMOUNT | MS_BIND | MS_RDONLY)

    def private_dev(self):
        """A fresh /dev: the pseudo devices, shm, a pts of its own and
        /dev/log as the machine has it (systemd links it to journald's
        socket)."""
        log = os.open("/dev/log", os.O_PATH | os.O_NOFOLLOW) if os.path.lexists("/dev/log") else None
        log_link = os.readlink("/dev/log") if os.path.islink("/dev/log") else None
        self.mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755")
        for name, major, minor in (("null", 1, 3), ("zero", 1, 5), ("full", 1, 7), ("random", 1, 8),
                                   ("urandom", 1, 9), ("tty", 5, 0)):
            os.mknod("/dev/" + name, 0o666 | stat.S_IFCHR, os.makedev(major, minor))
            os.chmod("/dev/" + name, 0o666)
        for name in ("shm", "pts"):
            os.mkdir("/dev/" + name, 0o755)
        self.mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777")
        self.mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620")
        os.symlink("pts/ptmx", "/dev/ptmx")
        for index, name in enumerate(("stdin", "stdout", "stderr")):
            os.symlink("/proc/self/fd/%d" % index, "/dev/" + name)
        os.symlink("/proc/self/fd", "/dev/fd")
        if log is not None:
            if log_link is not None:
                os.symlink(log_link, "/dev/log")
            else:
                open("/dev/log", "w").close()
                self.mount("/proc/self/fd/%d" % log, "/dev/log", None, MS_BIND)
            os.close(log)
        else:
            os.symlink("/run/systemd/journal/dev-log", "/dev/log")

    def apply(self):
        if self.libc.unshare(CLONE_NEWNS) != 0:
            raise OSError(ctypes.get_errno(), "unshare")
        self.mount(None, "/", None, MS_REC | MS_PRIVATE)
        if self.devices:
            self.private_dev()
        for path in self.writable + (["/proc/sys"] if self.tunables else []):
            self.mount(path, path, None, MS_BIND | MS_REC)
        for point in mount_points():
            if self.strict and not under(point, API_FILE_SYSTEMS) and not under(point, self.writable):
                self.read_only(point)
            elif self.tunables and (point in ("/proc/sys", "/sys") or under(point, ["/sys"])):
                self.read_only(point)
            elif self.cgroups and under(point, ["/sys/fs/cgroup"]):
                self.read_only(point)
        if self.private_tmp:
            for path in ("/tmp", "/var/tmp"):
                self.mount("tmpfs", path, "tmpfs", 0, "mode=1777")
        if self.protect_home:
            for path in ("/home", "/root", "/run/user"):
                if os.path.isdir(path):
                    self.mount("tmpfs", path, "tmpfs", MS_RDONLY, "mode=000")


@functools.lru_cache(maxsize=None)
def system_call_set(name):
    """The system calls of systemd's set `name` (@...), as this machine's
    systemd-analyze lists them, nested sets expanded."""
    listing = subprocess.run(["systemd-analyze", "syscall-filter", name], capture_output=True, text=True,
                             check=True).stdout
    calls = set()
    for line in listing.splitlines()[1:]:
        word = line.strip()
        if word and not word.startswith("#"):
            calls |= system_call_set(word) if word.startswith("@") else {word}
    return frozenset(calls)


def namespaces_allowed():
    return subprocess.run(["unshare", "--mount", "true"], capture_output=True).returncode == 0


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

    def capabilities(self, key):
        """The capability names of `key` (CAP_ left off, lower case)."""
        return {c.lower()[4:] for c in self.words(key)}

    def restrict(self):
        """The unit's credentials and capabilities, taken by the calling
        process (a child about to exec the command)."""
        libc = ctypes.CDLL(None, use_errno=True)
        if self.words("AmbientCapabilities"):
            raise OSError(errno.ENOTSUP, "unit_runner does not give ambient capabilities")
        if "CapabilityBoundingSet" in self.service:
            keep = self.capabilities("CapabilityBoundingSet")
            for bit, name in enumerate(CAPABILITIES):
                if name not in keep:
                    libc.prctl(PR_CAPBSET_DROP, bit, 0, 0, 0)  # fails only for bits this kernel lacks
        user, group = self.one("User"), self.one("Group")
        if user:
            account = pwd.getpwnam(user)
            gid = int(group) if group and group.isdigit() else account.pw_gid
            os.initgroups(user, gid)
            os.setgid(gid)
            os.setuid(account.pw_uid)
        if yes(self.one("NoNewPrivileges", "no")):
            libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0)
        if yes(self.one("MemoryDenyWriteExecute", "no")):
            # Kept across fork and exec: the daemon and its workers too.
            libc.prctl(PR_SET_MDWE, PR_MDWE_REFUSE_EXEC_GAIN, 0, 0, 0)

    def system_call_filter(self):
        """The seccomp filter of SystemCallFilter and RestrictAddressFamilies,
        or None without python3-seccomp or without either setting."""
        calls = self.words("SystemCallFilter")
        families = self.words("RestrictAddressFamilies")
        if not calls and not families:
            return None
        try:
            import seccomp
        except ImportError:
            print("unit_runner: no python3-seccomp; SystemCallFilter and RestrictAddressFamilies are not applied",
                  file=sys.stderr)
            return None
        if any(c.startswith("~") for c in calls) or any(f.startswith("~") for f in families):
            raise ValueError("unit_runner reads allow lists only")
        refused = self.one("SystemCallErrorNumber")
        if not calls:
            allowed, default = None, seccomp.ALLOW
        else:
            allowed = set()
            for call in calls:
                allowed |= system_call_set(call) if call.startswith("@") else {call}
            default = seccomp.ERRNO(getattr(errno, refused)) if refused else seccomp.KILL_PROCESS
        rules = seccomp.SyscallFilter(defaction=default)
        for call in sorted(allowed or ()):
            if call == "socket" and families:
                continue
            try:
                rules.add_rule(seccomp.ALLOW, call)
            except (RuntimeError, ValueError):
                pass  # not a system call of this architecture
        if families:
            listed = {ADDRESS_FAMILIES[f] for f in families}
            if allowed is not None and "socket" in allowed:
                for family in sorted(listed):
                    rules.add_rule(seccomp.ALLOW, "socket", seccomp.Arg(0, seccomp.EQ, family))
            no_family = seccomp.ERRNO(errno.EAFNOSUPPORT)
            for family in range(AF_MAX):
                if family not in listed:
                    rules.add_rule(no_family, "socket", seccomp.Arg(0, seccomp.EQ, family))
            rules.add_rule(no_family, "socket", seccomp.Arg(0, seccomp.GE, AF_MAX))
        return rules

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
        # A sanitized build (make sanitize) runs without its leak check here:
        # LeakSanitizer stops the process with ptrace at exit, which the
        # unit's sandbox does not allow. Other programs ignore the setting;
        # the other tests check the same programs for leaks.
        env["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        if "UBSAN_OPTIONS" in os.environ:
            env["UBSAN_OPTIONS"] = os.environ["UBSAN_OPTIONS"]
        for assignment in self.service.get("Environment", []):
            for word in shlex.split(assignment):
                name, _, value = word.partition("=")
                env[name] = value
        umask = int(self.one("UMask", "0022"), 8)
        rules = self.system_call_filter()
        mounts = Mounts(self)
        if mounts.wanted() and not namespaces_allowed():
            print("unit_runner: no mount namespace here; the file-system settings are not applied", file=sys.stderr)
            mounts = None

        def child():
            os.umask(umask)
            if mounts and mounts.wanted():
                mounts.apply()
            self.restrict()
            if rules is not None:
                rules.load()  # last: the calls above need what it may refuse

        result = subprocess.run(shlex.split(line), env=env,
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
