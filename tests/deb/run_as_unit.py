#!/usr/bin/env python3
"""Starts a systemd service installed in a Debian root as its unit starts
it, where systemd itself cannot run (a test's chroot): the command of
ExecStart with the settings of EnvironmentFile put in, as the unit's User
and Group, with its AmbientCapabilities, CapabilityBoundingSet,
NoNewPrivileges and UMask. The rest of the unit's confinement (its
namespaces, its system call filter) is systemd's and is not applied here.
The process keeps this one's id (each step execs the next), so the caller
can signal and wait for it.

    run_as_unit.py ROOT UNIT_FILE_IN_ROOT
"""
import os
import re
import shlex
import sys


def unit_entries(path):
    """The unit's NAME=value entries in order, continuation lines joined."""
    entries, pending = [], ""
    with open(path, encoding="utf-8") as unit:
        for line in unit:
            line = line.rstrip("\n")
            if not pending and (not line.strip() or line.lstrip().startswith(("#", ";", "["))):
                continue
            if line.endswith("\\"):
                pending += line[:-1] + " "
                continue
            name, _, value = (pending + line).partition("=")
            entries.append((name.strip(), value.strip()))
            pending = ""
    return entries


def settings_of(path):
    """An EnvironmentFile's NAME=value lines; # comments skipped."""
    settings = {}
    with open(path, encoding="utf-8") as file:
        for line in file:
            line = line.strip()
            if line and not line.startswith("#") and "=" in line:
                name, _, value = line.partition("=")
                settings[name.strip()] = value.strip()
    return settings


def command_of(exec_start, settings):
    """ExecStart's words as systemd makes them: ${NAME} within a word is the
    value, a word $NAME the value's words (none when empty)."""
    words = []
    for word in shlex.split(exec_start):
        whole = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if whole:
            words += settings.get(whole.group(1), "").split()
        else:
            words.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: settings.get(m.group(1), ""), word))
    return words


def capabilities(value):
    """CAP_NET_BIND_SERVICE CAP_X as setpriv's +net_bind_service,+x."""
    return ",".join("+" + name.lower().removeprefix("cap_") for name in value.split())


def main():
    root, unit = sys.argv[1], sys.argv[2]
    entries = unit_entries(os.path.join(root, unit.lstrip("/")))
    one = dict(entries)
    settings = {}
    for name, value in entries:
        if name == "EnvironmentFile":
            settings.update(settings_of(os.path.join(root, value.lstrip("-/"))))
    command = command_of(one["ExecStart"], settings)
    setpriv = ["setpriv", "--reuid", one["User"], "--regid", one.get("Group", one["User"]), "--init-groups"]
    if "AmbientCapabilities" in one:
        caps = capabilities(one["AmbientCapabilities"])
        setpriv += ["--inh-caps", caps, "--ambient-caps", caps]
    if "CapabilityBoundingSet" in one:
        setpriv += ["--bounding-set", "-all," + capabilities(one["CapabilityBoundingSet"])]
    if one.get("NoNewPrivileges") == "yes":
        setpriv += ["--no-new-privs"]
    os.umask(int(one.get("UMask", "0022"), 8))
    environment = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", **settings}
    print("run_as_unit: " + shlex.join(command), file=sys.stderr, flush=True)
    os.execvpe("chroot", ["chroot", root] + setpriv + ["--"] + command, environment)


main()
