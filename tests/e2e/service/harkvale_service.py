#!/usr/bin/env python3
"""The Harkvale listening-statistics service, protocol 1.1, as a local test double.

It answers handshakes and submissions as the service does, checks every request byte for
byte against the client's encoding rules, records what it accepted, and can be told to
answer with faults. Tests and `./dev demo` drive it through control requests under /_
(see `control()` below, or the `control` subcommand).

    harkvale_service.py serve [--port 80] [--user NAME=PASSWORD ...] [--records FILE]
    harkvale_service.py control [--port 80] METHOD PATH [JSON]

Given an SSL context (make_server's `context`), it answers over TLS, and its handshakes name an
https:// submit address.

Control requests (JSON in, JSON out):
    POST /_users    {"name": ..., "password": ...} or {"name": ..., "digest": ...}
    POST /_config   {"interval": 1, "update": "http://...", "submit_path": "/..."}
    POST /_faults   a list of faults, each applied to the next matching request:
                    {"on": "handshake"|"submit"|"single"|"batch"|"any", "times": 1,
                     "status": 503, "body": "FAILED reason", "crlf": true, "delay": 2.5,
                     "drop": true, "refuse": true, "slow": 3, "hang": 90, "cut": true,
                     "pad": 1048576, "random": 4096, "cookie": "name=value",
                     "play": "title", "location": "http://..."}
                    "submit" is any POST: "single" one with one play, "batch" one with more;
                    play: only a request that carries a play of this title matches.
                    delay: wait before the request is handled; drop: close the connection
                    without an answer, nothing recorded; refuse: the request is not handled
                    (nothing recorded), the answer is the fault's status and body. Otherwise
                    the request is handled (its plays recorded) and then the answer is spoilt:
                    slow: sent this many seconds later; status and body replace it; crlf:
                    CR LF line ends; hang: no answer, the connection held this many seconds;
                    cut: the headers promise the whole answer, half of it (or, given a
                    number, that many bytes) is sent, then the connection closes; pad: the
                    answer followed by lines of text, this many bytes of them; random: that
                    many random bytes instead, from "seed" (default: the count), none of them
                    zero and the first not "<" (the markup and empty cases test those);
                    cookie: a Set-Cookie header; location: a Location header (for a 30x).
    GET  /_records  accepted plays, oldest first
    GET  /_requests every request seen, with its verdict and any rule it broke
    POST /_reset    forget plays, requests, faults and challenges (users and config stay)
"""

import argparse
import hashlib
import http.server
import json
import random
import re
import secrets
import socket
import socketserver
import ssl
import sys
import threading
import time
import urllib.request
from datetime import datetime

USER_AGENT = re.compile(r"^Harkvale for WMP/wmp/([^/\s]+)$")
HANDSHAKE = re.compile(r"^hs=true&p=1\.1&v=([^&]+)&c=wmp&u=(.+)$", re.S)
BODY_PREFIX = re.compile(r"^u=(.+?)&s=([0-9a-f]{32})(?=&a\[|$)", re.S)
FIELD_VALUE = r"((?:[0-9A-Za-z]|%[0-9a-f]{2})*)"
KEYS = "atbmli"
MAX_BATCH = 50
FORM_TYPE = "application/x-www-form-urlencoded"

# Ready-made answers for faults given by name.
NAMED_BODIES = {
    "FAILED": "FAILED Plugin bug: the service refused this request\n",
    "BADAUTH": "BADAUTH\n",
    "BADSESSION": "BADSESSION\n",
    "html": "<html><body><h1>Service temporarily down</h1></body></html>\n",
    "html-script": "<html><script>\nOK\nINTERVAL 1\n</script></html>\n",
    "wrapped": "<html><body><script>\n{answer}</script></body></html>\n",
    "ERROR": "ERROR 3\n",
    "empty": "",
}


def md5_hex(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


def encode_field(raw):
    """The client's wire form of field bytes: letters and digits as they are, every other
    byte as %xx with lowercase hex digits."""
    return "".join(chr(b) if chr(b).isascii() and chr(b).isalnum() else "%%%02x" % b for b in raw)


def decode_value(text):
    # Mixed runs of plain characters and %xx escapes, back to bytes.
    out = bytearray()
    i = 0
    while i < len(text):
        if text[i] == "%":
            out.append(int(text[i + 1 : i + 3], 16))
            i += 3
        else:
            out.append(ord(text[i]))
            i += 1
    return bytes(out)


class RuleError(Exception):
    """A request that breaks the client's encoding rules."""


def parse_entries(rest):
    """Splits the part of a submission body after the challenge response into plays."""
    entries = []
    while rest:
        n = len(entries)
        pattern = "".join(r"&%s\[%d\]=%s" % (k, n, FIELD_VALUE) for k in KEYS)
        m = re.match(pattern, rest)
        if not m:
            raise RuleError("entry %d is not &a[%d]=..&t[%d]=..&b[%d]=..&m[%d]=..&l[%d]=..&i[%d]=..: %r"
                            % ((n,) * 7 + (rest[:120],)))
        rest = rest[m.end():]
        fields = {}
        for key, value in zip(KEYS, m.groups()):
            raw = decode_value(value)
            if encode_field(raw) != value:
                raise RuleError("entry %d, key %s: not in canonical encoding: %r" % (n, key, value))
            try:
                fields[key] = raw.decode("utf-8")
            except UnicodeDecodeError:
                raise RuleError("entry %d, key %s: not UTF-8: %r" % (n, key, value))
        if not fields["a"] or not fields["t"]:
            raise RuleError("entry %d: artist or title empty" % n)
        if not re.fullmatch(r"[1-9][0-9]*", fields["l"]):
            raise RuleError("entry %d: length %r is not a positive number" % (n, fields["l"]))
        try:
            datetime.strptime(fields["i"], "%Y-%m-%d %H:%M:%S")
        except ValueError:
            raise RuleError("entry %d: time %r is not %%Y-%%m-%%d %%H:%%M:%%S" % (n, fields["i"]))
        entries.append(fields)
    if not entries:
        raise RuleError("no entries in the submission")
    if len(entries) > MAX_BATCH:
        raise RuleError("%d entries in one request, at most %d" % (len(entries), MAX_BATCH))
    return entries


class ServiceState:
    def __init__(self, records_path=None):
        self.lock = threading.Lock()
        self.users = {}  # name -> password digest
        self.interval = 1
        self.update_url = ""
        self.submit_path = "/protocol_1.1"
        self.host_name = "127.0.0.1"
        self.scheme = "http"
        self.connections = 0  # accepted, whether or not a request followed
        self.records_path = records_path
        self.reset()

    def reset(self):
        self.challenges = {}  # name -> (challenge, client version)
        self.records = []
        self.requests = []
        self.faults = []

    def take_fault(self, kind, body=""):
        with self.lock:
            for fault in self.faults:
                on = fault.get("on", "any")
                title = encode_field(fault.get("play", "").encode("utf-8"))
                if "play" in fault and not re.search(r"&t\[\d+\]=%s&" % re.escape(title), body):
                    continue
                if on in ("any", kind) or (on == "submit" and kind in ("single", "batch")):
                    fault["times"] = fault.get("times", 1) - 1
                    if fault["times"] <= 0:
                        self.faults.remove(fault)
                    return dict(fault)
        return None

    def record(self, user, entries, version):
        with self.lock:
            for fields in entries:
                play = {"user": user, "version": version, "artist": fields["a"],
                        "title": fields["t"], "album": fields["b"], "mbid": fields["m"],
                        "length": int(fields["l"]), "time": fields["i"]}
                self.records.append(play)
                if self.records_path:
                    with open(self.records_path, "a", encoding="utf-8") as f:
                        f.write(json.dumps(play, ensure_ascii=False) + "\n")


class Handler(http.server.BaseHTTPRequestHandler):
    server_version = "HarkvaleTest/1.0"
    protocol_version = "HTTP/1.1"
    state = None  # ServiceState, set per server class

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("service: " + fmt % args + "\n")

    def do_GET(self):
        self.dispatch("GET")

    def do_POST(self):
        self.dispatch("POST")

    def dispatch(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path.startswith("/_"):
            return self.control(method, body)
        seen = {"method": method, "target": self.path, "headers": self.headers.items(),
                "body": body.decode("latin-1")}
        if method == "GET":
            kind = "handshake"
        else:
            kind = "batch" if b"&a[1]=" in body else "single"
        with self.state.lock:
            self.state.requests.append(seen)
        fault = self.state.take_fault(kind, seen["body"]) or {}
        if fault:
            seen["fault"] = fault
        if fault.get("delay"):
            time.sleep(fault["delay"])
        if fault.get("drop"):
            seen["verdict"] = "dropped"
            return self.close_now()
        if fault.get("refuse"):
            seen["verdict"] = "refused"
            text = ""
        else:
            try:
                text = self.handshake() if kind == "handshake" else self.submit(body)
                seen["verdict"] = text.split("\n", 1)[0]
            except RuleError as e:
                seen["verdict"] = "broken"
                seen["rule"] = str(e)
                text = "FAILED %s\n" % e
        if fault.get("slow"):
            time.sleep(fault["slow"])
        if fault.get("hang"):
            time.sleep(fault["hang"])
            return self.close_now()
        status = fault.get("status", 200)
        name = fault.get("body")
        if name is not None:
            text = NAMED_BODIES.get(name, name).replace("{answer}", text)
        if status != 200 and name is None:
            text = "<html><body>%d</body></html>\n" % status
        if fault.get("crlf"):
            text = text.replace("\n", "\r\n")
        data = text.encode("utf-8") + filler_text(fault.get("pad", 0))
        if fault.get("random"):
            data = random_answer(fault["random"], fault.get("seed", fault["random"]))
        self.answer(status, data, cut=fault.get("cut", False), cookie=fault.get("cookie"),
                    location=fault.get("location"))

    def close_now(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def check_common(self):
        agent = self.headers.get_all("User-Agent") or []
        if len(agent) != 1 or not USER_AGENT.match(agent[0]):
            raise RuleError("user agent %r is not 'Harkvale for WMP/wmp/<version>'" % agent)
        host = self.headers.get_all("Host") or []
        if host != [self.state.host_name]:
            raise RuleError("Host %r, expected %r" % (host, self.state.host_name))
        return USER_AGENT.match(agent[0]).group(1)

    def handshake(self):
        version = self.check_common()
        target = self.path
        if not target.startswith("/?"):
            raise RuleError("handshake target %r is not the root path with a query" % target)
        m = HANDSHAKE.match(target[2:])
        if not m:
            raise RuleError("handshake query %r is not hs=true&p=1.1&v=..&c=wmp&u=.." % target)
        if m.group(1) != version:
            raise RuleError("version %r in the query, %r in the user agent" % (m.group(1), version))
        user = m.group(2)
        with self.state.lock:
            if user not in self.state.users:
                return "FAILED Unknown user %s\n" % user
            challenge = secrets.token_hex(16)
            self.state.challenges[user] = (challenge, version)
            status = "UPDATE %s" % self.state.update_url if self.state.update_url else "UPTODATE"
            return "%s\n%s\n%s://%s%s\nINTERVAL %d\n" % (
                status, challenge, self.state.scheme, self.state.host_name,
                self.state.submit_path, self.state.interval)

    def submit(self, body):
        version = self.check_common()
        if self.path != self.state.submit_path:
            raise RuleError("POST to %r, submit path is %r" % (self.path, self.state.submit_path))
        types = self.headers.get_all("Content-Type") or []
        if types != [FORM_TYPE]:
            raise RuleError("Content-Type %r, expected %r" % (types, FORM_TYPE))
        # The user name goes raw (ANSI bytes); the plays after it are pure ASCII by the regex.
        text = body.decode("latin-1")
        m = BODY_PREFIX.match(text)
        if not m:
            raise RuleError("body does not start with u=<name>&s=<32 lowercase hex>: %r"
                            % text[:80])
        user, response = m.groups()
        entries = parse_entries(text[m.end():])
        with self.state.lock:
            digest = self.state.users.get(user)
            issued = self.state.challenges.get(user)
            if digest is None or issued is None:
                return "BADAUTH\n"
            if response != md5_hex(digest + issued[0]):
                return "BADAUTH\n"
            if version != issued[1]:
                raise RuleError("user agent version %r, handshake said %r" % (version, issued[1]))
            interval = self.state.interval
        self.state.record(user, entries, version)
        return "OK\nINTERVAL %d\n" % interval

    def control(self, method, body):
        state = self.state
        payload = json.loads(body) if body else None
        with state.lock:
            if method == "GET" and self.path == "/_records":
                result = state.records
            elif method == "GET" and self.path == "/_requests":
                result = state.requests
            elif method == "POST" and self.path == "/_users":
                digest = payload.get("digest") or md5_hex(payload["password"])
                state.users[payload["name"]] = digest
                result = {"name": payload["name"], "digest": digest}
            elif method == "POST" and self.path == "/_config":
                state.interval = int(payload.get("interval", state.interval))
                state.update_url = payload.get("update", state.update_url)
                state.submit_path = payload.get("submit_path", state.submit_path)
                result = {"interval": state.interval, "update": state.update_url,
                          "submit_path": state.submit_path}
            elif method == "POST" and self.path == "/_faults":
                state.faults.extend(payload if isinstance(payload, list) else [payload])
                result = state.faults
            elif method == "POST" and self.path == "/_reset":
                state.reset()
                result = {}
            else:
                return self.answer(404, "no such control request\n")
            text = json.dumps(result, ensure_ascii=False)
        self.answer(200, text, "application/json; charset=utf-8")

    def answer(self, status, text, content_type="text/plain", cut=False, cookie=None,
               location=None):
        data = text if isinstance(text, bytes) else text.encode("utf-8")
        self.send_response(status)
        if status in (401, 407):
            self.send_header("WWW-Authenticate" if status == 401 else "Proxy-Authenticate",
                             'Basic realm="harkvale"')
        self.send_header("Content-Type", content_type)
        if cookie:
            self.send_header("Set-Cookie", cookie)
        if location:
            self.send_header("Location", location)
        self.send_header("Content-Length", str(len(data)))
        # One request per connection: a client's pool of kept-alive connections (which may
        # ignore a proxy set later) then never decides where a request goes.
        self.send_header("Connection", "close")
        self.close_connection = True
        self.end_headers()
        if cut is not False:
            self.wfile.write(data[: len(data) // 2 if cut is True else cut])
            self.wfile.flush()
            return self.close_now()
        self.wfile.write(data)


def filler_text(size):
    """`size` bytes of lines of text, as a page of words after the answer would be."""
    line = b"This answer goes on and on with lines of plain words, numbered %07d.\n"
    lines = b"".join(line % i for i in range(size // len(line % 0) + 1))
    return lines[:size]


def random_answer(size, seed):
    """`size` random bytes from `seed`: no zero byte (a client reads its text up to one), and
    the first byte not "<" (an answer that starts as markup is read otherwise)."""
    data = bytearray(random.Random(seed).randbytes(size))
    for i, byte in enumerate(data):
        if byte == 0 or (i == 0 and byte == ord("<")):
            data[i] = ord("~")
    return bytes(data)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def verify_request(self, request, client_address):
        with self.state.lock:
            self.state.connections += 1
        return True

    def handle_error(self, request, client_address):
        # Over TLS a client that refuses the certificate ends the connection in its handshake.
        tls = isinstance(request, ssl.SSLSocket)
        if not (tls and isinstance(sys.exc_info()[1], (ssl.SSLError, ConnectionError))):
            super().handle_error(request, client_address)


def make_server(port=80, address="127.0.0.1", users=(), records_path=None, verbose=False,
                context=None, host_name=None):
    """The service on address:port; over TLS with the SSL `context`, if given. `host_name` is the
    name clients give in Host (with the port, if not the scheme's own), by default the address."""
    state = ServiceState(records_path)
    # What the client names in Host and the submit URL points at.
    state.host_name = host_name or address
    state.scheme = "https" if context else "http"
    for name, password in users:
        state.users[name] = md5_hex(password)
    handler = type("BoundHandler", (Handler,), {"state": state})
    server = Server((address, port), handler)
    if context:
        # The TLS handshake happens in the request's own thread, not in the one that accepts.
        server.socket = context.wrap_socket(server.socket, server_side=True,
                                            do_handshake_on_connect=False)
    server.verbose = verbose
    server.state = state
    return server


def control(method, path, payload=None, port=80, address="127.0.0.1"):
    """Sends one control request to a running service and returns its JSON answer."""
    data = json.dumps(payload).encode() if payload is not None else None
    req = urllib.request.Request("http://%s:%d%s" % (address, port, path), data, method=method)
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(req, timeout=10) as answer:
        return json.loads(answer.read().decode("utf-8"))


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    serve = sub.add_parser("serve")
    serve.add_argument("--address", default="127.0.0.1")
    serve.add_argument("--port", type=int, default=80)
    serve.add_argument("--user", action="append", default=[], metavar="NAME=PASSWORD")
    serve.add_argument("--records", help="append accepted plays to this JSON lines file")
    serve.add_argument("--verbose", action="store_true")
    ctl = sub.add_parser("control")
    ctl.add_argument("--address", default="127.0.0.1")
    ctl.add_argument("--port", type=int, default=80)
    ctl.add_argument("method", choices=["GET", "POST"])
    ctl.add_argument("path")
    ctl.add_argument("payload", nargs="?")
    args = parser.parse_args(argv)
    if args.command == "control":
        payload = json.loads(args.payload) if args.payload else None
        print(json.dumps(control(args.method, args.path, payload, args.port, args.address),
                         ensure_ascii=False, indent=1))
        return 0
    users = [u.split("=", 1) for u in args.user]
    server = make_server(args.port, args.address, users, args.records, args.verbose)
    print("listening on %s:%d" % (args.address, args.port), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
