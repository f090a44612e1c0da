#!/usr/bin/env python3
"""An HTTP proxy for tests that demands basic credentials and forwards to the service.

A request without the right Proxy-Authorization gets 407 with a basic challenge; a request
with it is forwarded, headers in their order and body unchanged, to the host and port of its
absolute target (or to --upstream), and the answer comes back as it is. A CONNECT with it gets
a tunnel to its host and port (or to --upstream), for HTTPS. GET /_requests, sent to the proxy
itself, lists what it saw: each request's method, target, request line and credentials, and
the status the proxy gave it.

    test_proxy.py [--port 3128] [--user NAME] [--password PASSWORD] [--upstream HOST:PORT]
"""

import argparse
import base64
import http.client
import http.server
import json
import select
import socket
import socketserver
import sys
import threading
import urllib.parse

# Hop-by-hop headers that a proxy consumes instead of forwarding.
NOT_FORWARDED = {"proxy-authorization", "proxy-connection", "connection", "keep-alive"}


class ProxyHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "HarkvaleTestProxy/1.0"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("proxy: " + fmt % args + "\n")

    def do_GET(self):
        self.forward("GET")

    def do_POST(self):
        self.forward("POST")

    def do_CONNECT(self):
        seen = self.admit("CONNECT")
        if not seen:
            return
        host, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection(self.server.upstream or (host, int(port)), 60)
        except (OSError, ValueError) as e:
            seen["status"] = 502
            return self.answer(502, [], ("upstream failed: %s\n" % e).encode())
        seen["status"] = 200
        self.send_response(200, "Connection established")
        self.end_headers()
        self.close_connection = True
        # The bytes of the tunnel go both ways as they are, until one side closes.
        ends = {self.connection: upstream, upstream: self.connection}
        with upstream:
            try:
                while True:
                    readable, _, _ = select.select(list(ends), [], [], 60)
                    data = readable and readable[0].recv(65536)
                    if not data:
                        return
                    ends[readable[0]].sendall(data)
            except OSError:
                return

    def admit(self, method):
        """Notes the request; answers 407 and returns None unless it has the credentials."""
        given = self.headers.get("Proxy-Authorization")
        seen = {"method": method, "target": self.path, "line": self.requestline,
                "authorization": given}
        with self.server.lock:
            self.server.seen.append(seen)
        if given != self.server.expected:
            seen["status"] = 407
            self.answer(407, [("Proxy-Authenticate", 'Basic realm="harkvale-proxy"'),
                              ("Content-Type", "text/html")],
                        b"<html><body>407 Proxy Authentication Required</body></html>")
            return None
        return seen

    def forward(self, method):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/_requests":
            with self.server.lock:
                text = json.dumps(self.server.seen)
            return self.answer(200, [("Content-Type", "application/json")], text.encode())
        seen = self.admit(method)
        if not seen:
            return
        url = urllib.parse.urlsplit(self.path)
        if not url.hostname:
            seen["status"] = 400
            return self.answer(400, [], b"absolute target required\n")
        host, port = self.server.upstream or (url.hostname, url.port or 80)
        target = url.path or "/"
        if url.query:
            target += "?" + url.query
        try:
            upstream = http.client.HTTPConnection(host, port, timeout=60)
            upstream.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
            for name, value in self.headers.items():
                if name.lower() not in NOT_FORWARDED:
                    upstream.putheader(name, value)
            upstream.endheaders(body if method == "POST" else None)
            reply = upstream.getresponse()
            data = reply.read()
            headers = [(k, v) for k, v in reply.getheaders()
                       if k.lower() not in NOT_FORWARDED | {"content-length", "transfer-encoding"}]
            status = reply.status
            upstream.close()
        except (OSError, http.client.HTTPException) as e:
            status, headers, data = 502, [], ("upstream failed: %s\n" % e).encode()
        seen["status"] = status
        self.answer(status, headers, data)

    def answer(self, status, headers, data):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class ProxyServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_proxy(port=3128, user="proxyuser", password="proxypass", upstream=None,
               address="127.0.0.1", verbose=False):
    server = ProxyServer((address, port), ProxyHandler)
    token = base64.b64encode(("%s:%s" % (user, password)).encode("latin-1")).decode()
    server.expected = "Basic " + token
    server.upstream = upstream
    server.seen = []
    server.lock = threading.Lock()
    server.verbose = verbose
    return server


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--address", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=3128)
    parser.add_argument("--user", default="proxyuser")
    parser.add_argument("--password", default="proxypass")
    parser.add_argument("--upstream", help="HOST:PORT to forward to instead of the target's")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args(argv)
    upstream = None
    if args.upstream:
        host, port = args.upstream.rsplit(":", 1)
        upstream = (host, int(port))
    server = make_proxy(args.port, args.user, args.password, upstream, args.address, args.verbose)
    print("proxy listening on %s:%d" % (args.address, args.port), flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
