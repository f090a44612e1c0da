#!/usr/bin/env python3
"""HTTPS end to end: the plug-in, given the address https://localhost:PORT in "submitaddress",
against the test service over TLS with certificates this test makes (openssl), whose authority
it trusts in its own copy of the Wine prefix only.

    https.py service|proxy --address 127.0.0.N --wine-run W --prefix P --bits 64 --plugin DLL
             --host EXE [--keep]

service: with a certificate of an authority the prefix does not trust, then with one for
another host name, nothing is sent, the plays stay cached and the status names the reason; with
the right certificate the handshake and a batch of those plays go over HTTPS, accepted once
each.
proxy: the same service behind the test proxy on the scenario's address (port 3128), which
demands credentials: without them nothing is sent, and not a byte in the clear; with them each
request goes through a tunnel (CONNECT) that the proxy first answers with a 407.

Wine checks a certificate's name only against its DNS names, so the service is "localhost"
(127.0.0.1) on a port of the scenario's own: 44300 + N. Exit 0 on success, 1 on failure, 77
when 32-bit programs cannot run.
"""

import argparse
import base64
import os
import ssl
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "service"))
import scenarios  # noqa: E402
import test_proxy  # noqa: E402
from scenarios import check, windows_path  # noqa: E402

PROXY_PORT = 3128
PROXY_USER, PROXY_PASSWORD = "tunneluser", "tunnel pass"
ACCEPTED_BATCH = "Submission of cache file accepted OK"
# The debug log's line for every answer to a request.
ANSWERED = "Status Code"


def make_certificates(folder):
    """Two authorities ("trusted", "stranger") and three server certificates: "good" for
    localhost and "wrong-name" for another name, both from "trusted", and "untrusted" for
    localhost from "stranger". Returns {name: (certificate file, key file)}."""
    def openssl(*arguments):
        subprocess.run(["openssl"] + list(arguments), cwd=folder, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    key = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for ca in ("trusted", "stranger"):
        openssl("req", "-x509", *key, "-keyout", ca + ".key", "-out", ca + ".pem", "-days", "2",
                "-subj", "/CN=Harkvale test authority " + ca,
                "-addext", "basicConstraints=critical,CA:TRUE",
                "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    made = {}
    for name, ca, host in (("good", "trusted", "localhost"),
                           ("wrong-name", "trusted", "wrong-name.example"),
                           ("untrusted", "stranger", "localhost")):
        with open(os.path.join(folder, name + ".ext"), "w") as f:
            f.write("subjectAltName=DNS:%s\nextendedKeyUsage=serverAuth\n"
                    "basicConstraints=CA:FALSE\n" % host)
        openssl("req", *key, "-keyout", name + ".key", "-out", name + ".csr", "-subj",
                "/CN=" + host)
        openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key",
                "-set_serial", str(len(made) + 1), "-days", "2", "-extfile", name + ".ext",
                "-out", name + ".pem")
        made[name] = (os.path.join(folder, name + ".pem"), os.path.join(folder, name + ".key"))
    openssl("x509", "-in", "trusted.pem", "-outform", "der", "-out", "trusted.der")
    made["authority"] = os.path.join(folder, "trusted.der")
    return made


def context(certificate):
    made = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    made.load_cert_chain(*certificate)
    return made


def track(title):
    return ("item SourceURL=C:\\Music\\%s.mp3|Author=Secure Band|Title=%s|Album=Tunnel|"
            "Duration=30" % (title.replace(" ", "_"), title))


class HttpsScenario(scenarios.Scenario):
    def __init__(self, args):
        super().__init__(args)
        self.port = 44300 + int(args.address.rsplit(".", 1)[1])
        self.service = scenarios.Service("127.0.0.1", self.port,
                                         host_name="localhost:%d" % self.port)
        self.proxy = None

    def prepare(self):
        """The prefix, the certificates, the trusted authority, the plug-in and its account."""
        self.set_up()
        self.certificates = make_certificates(self.work)
        self.wine(self.args.host, "--trust-root", windows_path(self.certificates["authority"]))
        check(self.regsvr32().returncode == 0, "regsvr32 registers the plug-in")
        self.reg_add(scenarios.SETTINGS_KEY, "submitaddress", "REG_SZ",
                     "https://localhost:%d" % self.port)
        self.reg_add(scenarios.SETTINGS_KEY, "debugoverride", "REG_DWORD", "1")

    def serve(self, certificate):
        self.service.stop()
        self.service.context = context(self.certificates[certificate])
        self.service.start()

    def cached_plays(self):
        path = self.cache_file()
        return os.path.getsize(path) // scenarios.CACHE_RECORD_SIZE if os.path.exists(path) else 0

    def requests_seen(self):
        """What reached the service: its connections and our client's requests."""
        with self.service.state.lock:
            connections = self.service.state.connections
        return connections, self.service.requests()

    def refused(self, certificate, title, reason):
        """One run of the player against the service with `certificate`: a play is counted,
        kept, and not sent; the status names `reason`."""
        self.serve(certificate)
        before, _ = self.requests_seen()
        result = self.host("\n".join([
            self.log_line(), "create", "pace 100", "setcore", track(title), "state 3",
            "await 30 1 " + scenarios.COUNTED,
            "status 30 Warning: The certificate of localhost was refused: " + reason,
            "state 1", "setcore null", "release 5000"]))
        check(result.returncode == 0, "the host played %r against the %s certificate"
              % (title, certificate))
        check("status held: " in result.stdout,
              "the status names the certificate's fault: %s" % reason)
        connections, requests = self.requests_seen()
        check(connections > before and requests == [],
              "the plug-in connected (%d times) and sent nothing: %r"
              % (connections - before, requests))

    def service_case(self):
        self.prepare()
        self.wine(self.args.host, "--account", scenarios.USER, scenarios.PASSWORD)
        self.refused("untrusted", "First Secret", "unknown authority")
        self.refused("wrong-name", "Second Secret", "wrong name")
        check(self.cached_plays() == 2, "both plays stay cached (%d)" % self.cached_plays())

        self.serve("good")
        result = self.host("\n".join([
            self.log_line(), "create", "pace 100", "setcore", "await 60 1 " + ACCEPTED_BATCH,
            "setcore null", "release 5000"]))
        check(result.returncode == 0, "the host ran against the trusted certificate")
        requests = [(r["method"], r.get("verdict")) for r in self.service.requests()]
        check(requests == [("GET", "UPTODATE"), ("POST", "OK")],
              "a handshake and one batch over HTTPS, each accepted once: %r" % requests)
        check("&a[1]=" in self.service.requests()[1]["body"], "the batch held both plays")
        plays = sorted(r["title"] for r in self.service.records())
        check(plays == ["First Secret", "Second Secret"],
              "each play was accepted once: %r" % plays)
        check(self.cached_plays() == 0, "the cache is empty")

    def proxy_case(self):
        self.prepare()
        self.proxy = test_proxy.make_proxy(PROXY_PORT, PROXY_USER, PROXY_PASSWORD,
                                           address=self.args.address)
        threading.Thread(target=self.proxy.serve_forever, daemon=True).start()
        self.serve("good")
        # The proxy set, its logon on, but no credentials: WinInet tries the Windows logon.
        self.wine(self.args.host, "--account", scenarios.USER, scenarios.PASSWORD,
                  self.args.address, str(PROXY_PORT), "", "")
        result = self.host("\n".join([
            self.log_line(), "create", "pace 100", "setcore", track("Tunnelled"), "state 3",
            "await 30 1 " + scenarios.COUNTED, "await 60 1 " + ANSWERED,
            "state 1", "setcore null", "release 5000"]))
        check(result.returncode == 0, "the host played through the proxy without credentials")
        seen = self.proxy_seen()
        check(seen and all(s["method"] == "CONNECT" and s["status"] == 407 for s in seen),
              "the proxy saw only tunnels it refused, no request in the clear: %r" % seen)
        check(self.service.requests() == [] and self.cached_plays() == 1,
              "nothing reached the service; the play stays cached")

        self.wine(self.args.host, "--account", scenarios.USER, scenarios.PASSWORD,
                  self.args.address, str(PROXY_PORT), PROXY_USER, PROXY_PASSWORD)
        with self.proxy.lock:
            del self.proxy.seen[:]
        result = self.host("\n".join([
            self.log_line(), "create", "pace 100", "setcore", "await 60 1 " + ACCEPTED_BATCH,
            "setcore null", "release 5000"]))
        check(result.returncode == 0, "the host ran with the proxy's credentials")
        requests = [(r["method"], r.get("verdict")) for r in self.service.requests()]
        check(requests == [("GET", "UPTODATE"), ("POST", "OK")],
              "the handshake and the batch reached the service through the proxy: %r"
              % requests)
        check([r["title"] for r in self.service.records()] == ["Tunnelled"],
              "the play was accepted once")
        seen = self.proxy_seen()
        token = "Basic " + base64.b64encode(
            ("%s:%s" % (PROXY_USER, PROXY_PASSWORD)).encode()).decode()
        line = "CONNECT localhost:%d HTTP/1.1" % self.port
        check(all(s["method"] == "CONNECT" and s["line"] == line for s in seen),
              "every request went through a tunnel, %r: %r" % (line, seen))
        answered = [(s["authorization"] == token, s["status"]) for s in seen]
        check(answered.count((True, 200)) == 2 and (False, 407) in answered
              and set(answered) <= {(False, 407), (True, 200)},
              "the proxy refused a tunnel without credentials and opened one with them for "
              "each request: %r" % answered)

    def proxy_seen(self):
        with self.proxy.lock:
            return [dict(s) for s in self.proxy.seen]

    def tear_down(self):
        if self.proxy:
            self.proxy.shutdown()
            self.proxy.server_close()
        super().tear_down()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["service", "proxy"])
    parser.add_argument("--address", required=True, help="the scenario's loopback address")
    scenarios.add_host_arguments(parser)
    args = parser.parse_args()
    args.scenario = "https-" + args.case
    scenarios.skip_unless_32bit_runs(args.bits)
    scenario = HttpsScenario(args)
    return scenarios.exit_code(getattr(scenario, args.case + "_case"), scenario.tear_down)


if __name__ == "__main__":
    sys.exit(main())
