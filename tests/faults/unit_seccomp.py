#!/usr/bin/python3
# The system-call confinement of a systemd unit, for a test that starts the service's program without
# systemd: reads the unit's SystemCallFilter=, SystemCallArchitectures=native, RestrictAddressFamilies=,
# RestrictNamespaces=yes, RestrictRealtime=yes and MemoryDenyWriteExecute=yes, loads libseccomp filters
# to match (groups expanded by `systemd-analyze syscall-filter`, as systemd expands them) and execs the
# command. Filters stay through exec and fork, so the command's children are confined too.
#   unit_seccomp.py UNIT COMMAND...
# A call outside the allowed set kills the process (whatever SystemCallErrorNumber= says), so a call the
# program needs cannot go unnoticed.
import errno
import os
import socket
import subprocess
import sys

import seccomp


def settings(unit):
    out = {}
    with open(unit, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith(("#", ";", "[")) or "=" not in line:
                continue
            key, value = line.split("=", 1)
            out.setdefault(key.strip(), []).append(value.strip())
    return out


def expand(name, seen):
    if not name.startswith("@"):
        return {name}
    if name in seen:
        return set()
    seen.add(name)
    text = subprocess.run(["systemd-analyze", "syscall-filter", name], capture_output=True, text=True,
                          check=True).stdout
    calls = set()
    for line in text.splitlines()[1:]:
        word = line.strip()
        if word and not word.startswith("#"):
            calls |= expand(word, seen)
    return calls


def allowed_calls(filters):
    allowed = None
    for value in filters:
        deny = value.startswith("~")
        names = set()
        for word in value.lstrip("~").split():
            names |= expand(word, set())
        if deny:
            allowed = (allowed if allowed is not None else set()) - names
        else:
            allowed = (allowed or set()) | names
    return allowed


def restrictions(s):
    # Default allow; the refusals systemd adds for these settings, with its error numbers.
    f = seccomp.SyscallFilter(defaction=seccomp.ALLOW)
    families = s.get("RestrictAddressFamilies", [""])[-1].split()
    if families and not families[0].startswith("~"):
        keep = {getattr(socket, name) for name in families}
        for family in range(0, 64):
            if family not in keep:
                f.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket", seccomp.Arg(0, seccomp.EQ, family))
        f.add_rule(seccomp.ERRNO(errno.EAFNOSUPPORT), "socket", seccomp.Arg(0, seccomp.GE, 64))
    if s.get("RestrictNamespaces", ["no"])[-1] == "yes":
        # CLONE_NEWNS, NEWCGROUP, NEWUTS, NEWIPC, NEWUSER, NEWPID, NEWNET, NEWTIME
        for flag in (0x20000, 0x2000000, 0x4000000, 0x8000000, 0x10000000, 0x20000000, 0x40000000, 0x80):
            for call in ("clone", "unshare"):
                f.add_rule(seccomp.ERRNO(errno.EPERM), call, seccomp.Arg(0, seccomp.MASKED_EQ, flag, flag))
        f.add_rule(seccomp.ERRNO(errno.EPERM), "setns")
        f.add_rule(seccomp.ERRNO(errno.ENOSYS), "clone3")
    if s.get("RestrictRealtime", ["no"])[-1] == "yes":
        for policy in (1, 2, 6):  # SCHED_FIFO, SCHED_RR, SCHED_DEADLINE (SCHED_RESET_ON_FORK aside)
            f.add_rule(seccomp.ERRNO(errno.EPERM), "sched_setscheduler",
                       seccomp.Arg(1, seccomp.MASKED_EQ, 0xBFFFFFFF, policy))
    if s.get("MemoryDenyWriteExecute", ["no"])[-1] == "yes":
        f.add_rule(seccomp.ERRNO(errno.EPERM), "mmap", seccomp.Arg(2, seccomp.MASKED_EQ, 0x6, 0x6))
        for call in ("mprotect", "pkey_mprotect"):
            f.add_rule(seccomp.ERRNO(errno.EPERM), call, seccomp.Arg(2, seccomp.MASKED_EQ, 0x4, 0x4))
        f.add_rule(seccomp.ERRNO(errno.EPERM), "shmat", seccomp.Arg(2, seccomp.MASKED_EQ, 0o100000, 0o100000))
    return f


def main():
    unit, command = sys.argv[1], sys.argv[2:]
    s = settings(unit)
    restrictions(s).load()
    allowed = allowed_calls(s.get("SystemCallFilter", []))
    if allowed is not None:
        # Only this machine's own architecture is added (SystemCallArchitectures=native): a call through
        # another ABI meets the default action too.
        f = seccomp.SyscallFilter(defaction=seccomp.KILL_PROCESS)
        for call in sorted(allowed | {"execve", "exit", "exit_group", "rt_sigreturn"}):
            try:
                f.add_rule(seccomp.ALLOW, call)
            except (RuntimeError, ValueError, OSError):
                pass  # not a call of this architecture
        f.load()
    os.execvp(command[0], command)


if __name__ == "__main__":
    main()
