"""The https section's load, for bench/run: a certificate made for the run,
and curl as the visitor, over https and, the same way, over plain http, so
the two schemes' figures come from one tool, one gateway and one run.

bench-load speaks plain TCP only (the tunnel's tools link no TLS library),
so curl, which every machine with the gateway's dependencies has, is the
visitor here.
"""

import hashlib
import os
import pwd
import grp
import shutil
import socket
import ssl
import subprocess
import time

DOMAIN = "bench.test"
CHUNK = 1 << 20
SMALL_BODY_SIZE = len("Hello from the bench origin.\n")  # bench-origin's /small


def make_certificate(directory):
    """A self-signed P-256 certificate for DOMAIN and *.DOMAIN, as an ACME
    client issues by default, and its key; curl trusts it alone."""
    cert = os.path.join(directory, "bench-cert.pem")
    key = os.path.join(directory, "bench-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=" + DOMAIN,
                    "-addext", "subjectAltName=DNS:%s,DNS:*.%s" % (DOMAIN, DOMAIN)],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    return cert, key


class Visitor:
    """curl toward tunnel `name` on the gateway's plain and https ports."""

    def __init__(self, name, ports, cert, log_dir):
        self.name = name
        self.ports = ports  # {"http": port, "https": port}
        self.cert = cert
        self.log_dir = log_dir

    def url(self, scheme, path, port=None):
        return "%s://%s.%s:%d%s" % (scheme, self.name, DOMAIN, port or self.ports[scheme], path)

    def base_args(self):
        args = ["curl", "--http1.1", "-sS", "--cacert", self.cert]
        for port in self.ports.values():
            args += ["--resolve", "%s.%s:%d:127.0.0.1" % (self.name, DOMAIN, port)]
        return args

    def download(self, scheme, size, timeout):
        """One GET of a `size`-byte seeded body; its SHA-256 is taken as it
        comes, so the bytes over both schemes can be compared."""
        args = self.base_args() + ["--max-time", str(timeout), "-o", "-",
                                   "-w", "%{stderr}%{http_code} %{size_download} %{speed_download}\n",
                                   self.url(scheme, "/pattern/%d/7" % size)]
        digest = hashlib.sha256()
        started = time.monotonic()
        with subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as curl:
            while True:
                chunk = curl.stdout.read(CHUNK)
                if not chunk:
                    break
                digest.update(chunk)
            err = curl.stderr.read().decode(errors="replace")
            curl.wait()
        seconds = time.monotonic() - started
        status, got, speed = (err.strip().splitlines() or ["0 0 0"])[-1].split()[:3]
        ok = curl.returncode == 0 and status == "200" and int(got) == size
        return {"done": 1, "errors": 0 if ok else 1, "checked": True, "bytes": int(got), "seconds": seconds,
                "mb_per_s": float(speed) / 1e6, "sha256": digest.hexdigest(),
                "first_error": "" if ok else "curl status %d, HTTP %s, %s bytes: %s" % (
                    curl.returncode, status, got, err.strip()[:200])}

    def keep_alive(self, scheme, count, connections, timeout):
        """`count` requests for /small over `connections` keep-alive
        connections (one curl, its transfers reusing the connections it
        opened first); every answer's status and length are checked, and
        how many connections were opened is counted under 'connects'."""
        config = os.path.join(self.log_dir, "curl-keep-alive-%s.conf" % scheme)
        url = self.url(scheme, "/small")
        with open(config, "w") as f:
            for _ in range(count):
                f.write('url = "%s"\noutput = "/dev/null"\n' % url)
        args = self.base_args() + ["--parallel", "--parallel-immediate", "--parallel-max", str(connections),
                                   "--max-time", str(timeout),
                                   "-w", "%{http_code} %{num_connects} %{size_download}\n", "-K", config]
        started = time.monotonic()
        done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=timeout + 30)
        seconds = time.monotonic() - started
        good, connects, wrong = 0, 0, []
        for line in done.stdout.splitlines():
            fields = line.split()
            if len(fields) == 3 and fields[0] == "200" and fields[2] == str(SMALL_BODY_SIZE):
                good += 1
                connects += int(fields[1])
            else:
                wrong.append(line)
        errors = count - good
        return {"done": count, "errors": errors, "checked": True, "seconds": seconds, "connects": connects,
                "per_second": count / seconds if seconds else 0,
                "first_error": "" if not errors else "%s%s" % (
                    wrong[0] if wrong else "%d answers" % good, (": " + done.stderr.strip()[:200])
                    if done.stderr.strip() else "")}

    def connections(self, scheme, count, concurrency, timeout, server_port=None):
        """`count` requests for /small, each on a new connection (and over
        https with a full handshake: no session is resumed), `concurrency`
        at a time; every answer's status and length are checked. With
        `server_port`, the requests go to a plain TLS server there, which
        answers / with a page of its own."""
        config = os.path.join(self.log_dir, "curl-%s.conf" % scheme)
        url = self.url(scheme, "/", server_port) if server_port else self.url(scheme, "/small")
        with open(config, "w") as f:
            for _ in range(count):
                f.write('url = "%s"\noutput = "/dev/null"\n' % url)
        resolve = ["--resolve", "%s.%s:%d:127.0.0.1" % (self.name, DOMAIN, server_port)] if server_port else []
        args = self.base_args() + resolve + ["--parallel", "--parallel-immediate", "--parallel-max", str(concurrency),
                                   "--no-sessionid", "-H", "Connection: close", "--max-time", str(timeout),
                                   "-w", "%{http_code} %{num_connects} %{size_download}\n", "-K", config]
        started = time.monotonic()
        done = subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=timeout + 30)
        seconds = time.monotonic() - started
        expected = "200 1 %d" % SMALL_BODY_SIZE

        def right(line):
            return line.startswith("200 1 ") if server_port else line == expected
        answers = done.stdout.splitlines()
        good = sum(1 for line in answers if right(line))
        wrong = [line for line in answers if not right(line)]
        errors = count - good
        return {"done": count, "errors": errors, "checked": True, "seconds": seconds,
                "per_second": count / seconds if seconds else 0,
                "first_error": "" if not errors else "%s%s" % (
                    wrong[0] if wrong else "%d answers" % len(answers), (": " + done.stderr.strip()[:200])
                    if done.stderr.strip() else "")}


def handshake_server(port, cert, key):
    """argv of OpenSSL's test server on 127.0.0.1:`port`: a handshake and a
    small page per connection, nothing else."""
    return ["openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:%d" % port, "-cert", cert, "-key", key]


def nginx_program():
    """Debian's nginx (package nginx-light), or None."""
    for path in (shutil.which("nginx"), "/usr/sbin/nginx"):
        if path and os.access(path, os.X_OK):
            return path
    return None


def nginx_edge(program, directory, port, origin_port, cert, key, workers=1):
    """argv of nginx as the https edge in front of the origin, as one puts
    it in front of a dev server: `workers` workers (one by default), TLS with `cert` on
    127.0.0.1:`port`, every request proxied over HTTP/1.1 keep-alive
    connections to the origin, with the same X-Forwarded headers the
    gateway adds. Its configuration, pid file, logs and temporary paths
    are all in `directory`; it stays in the foreground (daemon off) with
    its worker as its child, and stops on SIGTERM."""
    os.makedirs(directory, exist_ok=True)
    user = ""
    if os.geteuid() == 0:
        # The worker runs as the runner's user, who owns the directory.
        user = "user %s %s;" % (pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name)
    conf = os.path.join(directory, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""# Written by bench/run for one run.
daemon off;
master_process on;
worker_processes %(workers)d;
%(user)s
pid %(d)s/nginx.pid;
error_log %(d)s/error.log warn;
events {
    worker_connections 4096;
}
http {
    # The gateway writes no line per request either.
    access_log off;
    client_body_temp_path %(d)s/client_body;
    proxy_temp_path %(d)s/proxy;
    fastcgi_temp_path %(d)s/fastcgi;
    uwsgi_temp_path %(d)s/uwsgi;
    scgi_temp_path %(d)s/scgi;
    # The keep-alive runs stay on the connections they opened.
    keepalive_requests 1000000;
    upstream origin {
        server 127.0.0.1:%(origin)d;
        keepalive 64;
        keepalive_requests 1000000;
    }
    server {
        listen 127.0.0.1:%(port)d ssl;
        ssl_certificate %(cert)s;
        ssl_certificate_key %(key)s;
        # As the gateway: TLS 1.3 where the visitor has it (1.22 offers
        # only up to 1.2 unless told).
        ssl_protocols TLSv1.2 TLSv1.3;
        location / {
            proxy_pass http://origin;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $http_host;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
            proxy_set_header X-Forwarded-Proto $scheme;
            # A large download streams through its memory buffers, as
            # through the gateway, instead of spilling to a file.
            proxy_max_temp_file_size 0;
        }
    }
}
""" % {"user": user, "d": directory, "origin": origin_port, "port": port, "cert": cert, "key": key,
       "workers": workers})
    return [program, "-p", directory + "/", "-c", conf, "-e", os.path.join(directory, "error.log")]


def hold_connections(name, port, scheme, cert, count):
    """`count` keep-alive connections to tunnel `name`, each after one
    answered request for /small (over https, a finished handshake): the
    gateway then holds them idle, as a browser's pool does. Returns the
    open sockets and how many requests failed; the caller closes them."""
    context = None
    if scheme == "https":
        context = ssl.create_default_context(cafile=cert)
    host = "%s.%s" % (name, DOMAIN)
    request = ("GET /small HTTP/1.1\r\nHost: %s\r\n\r\n" % host).encode()
    expected_tail = b"Hello from the bench origin.\n"
    held, errors = [], 0
    for _ in range(count):
        try:
            sock = socket.create_connection(("127.0.0.1", port), timeout=10)
            if context:
                sock = context.wrap_socket(sock, server_hostname=host)
            sock.sendall(request)
            answer = b""
            while not answer.endswith(expected_tail):
                chunk = sock.recv(4096)
                if not chunk:
                    break
                answer += chunk
            if not answer.startswith(b"HTTP/1.1 200") or not answer.endswith(expected_tail):
                raise OSError("unexpected answer %r" % answer[:80])
            held.append(sock)
        except OSError:
            errors += 1
    return held, errors
