"""What the fleet section of bench/run needs besides the runner's own
processes and load runs: etcd's command line, a fleet node's command line,
lines of a node's log, its admin metrics, and raw registrations on a
control connection."""

import json
import os
import re
import secrets
import socket
import urllib.error
import urllib.request

ETCD = "/usr/bin/etcd"  # Debian's etcd-server
NODES = 3
LEASE_TTL = 10  # seconds, the gateway's default
STORE_CALLS = ("grant", "renew", "revoke", "create", "delete", "lookup", "announce")


def etcd_argv(data_dir, client_port, peer_port):
    """One etcd member of its own, errors only in its log."""
    client = "http://127.0.0.1:%d" % client_port
    peer = "http://127.0.0.1:%d" % peer_port
    return [ETCD, "--name=bench", "--data-dir=" + data_dir, "--listen-client-urls=" + client,
            "--advertise-client-urls=" + client, "--listen-peer-urls=" + peer,
            "--initial-advertise-peer-urls=" + peer, "--initial-cluster=bench=" + peer,
            "--logger=zap", "--log-level=error"]


def etcd_answers(client_port):
    """True once etcd serves its v3 API (a range read of an empty key)."""
    request = urllib.request.Request("http://127.0.0.1:%d/v3/kv/range" % client_port,
                                     data=json.dumps({"key": "AA=="}).encode(), method="POST",
                                     headers={"Content-Type": "application/json"})
    try:
        with urllib.request.urlopen(request, timeout=2) as answer:
            return answer.status == 200
    except (urllib.error.URLError, OSError):
        return False


def secret_file(directory):
    """The fleet's shared secret, in a file only this user reads."""
    path = os.path.join(directory, "fleet-secret")
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        f.write(secrets.token_hex(32) + "\n")
    return path


def node_argv(gateway, name, etcd_port, secret, control, public, web):
    """A fleet node on the given ports; its peer and admin ports are chosen
    by the system and read from its log."""
    return [gateway, "-control", str(control), "-public", str(public), "-web", str(web),
            "-listen", "127.0.0.1", "-etcd", "http://127.0.0.1:%d" % etcd_port, "-node", name,
            "-lease-ttl", str(LEASE_TTL), "-peer", "127.0.0.1:0", "-fleet-secret-file", secret,
            "-admin", "127.0.0.1:0"]


def logged_port(log, before):
    """The port the log names right after `before`; None until it does."""
    found = re.search(re.escape(before) + r"(\d+)", log)
    return int(found.group(1)) if found else None


def admin_port(log):
    return logged_port(log, "Admin listener: http://127.0.0.1:")


def holds_lease(log):
    return "registrations are taken" in log


def metrics(port):
    """The node's counters this section reads: store calls by kind and the
    requests relayed."""
    with urllib.request.urlopen("http://127.0.0.1:%d/metrics" % port, timeout=5) as answer:
        text = answer.read().decode()
    counts = {call: 0 for call in STORE_CALLS}
    for call, value in re.findall(r'^tarvelune_gateway_store_calls_total\{call="(\w+)"\} (\d+)$', text, re.M):
        counts[call] = int(value)
    relayed = re.search(r"^tarvelune_gateway_requests_relayed_total (\d+)$", text, re.M)
    counts["relayed"] = int(relayed.group(1)) if relayed else 0
    return counts


def change(before, after):
    """Each counter's growth between two readings of one node."""
    return {key: after[key] - before.get(key, 0) for key in after}


def summed(changes):
    """The growth of each counter over several nodes."""
    total = {}
    for one in changes:
        for key, value in one.items():
            total[key] = total.get(key, 0) + value
    return total


def register_raw(control_port, names, timeout=10):
    """Registers each name on one control connection per name, as a client
    would, and returns the open connections (closing one ends its tunnel)
    with the answers that were not SUCCESS."""
    held, refused = [], []
    for name in names:
        conn = socket.create_connection(("127.0.0.1", control_port), timeout=timeout)
        held.append(conn)
        conn.sendall(("REGISTER %s\n" % name).encode())
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = conn.recv(256)
            if not chunk:
                break
            answer += chunk
        if answer.decode(errors="replace").strip() != "SUCCESS " + name:
            refused.append("%s: %r" % (name, answer.decode(errors="replace").strip()))
    return held, refused
