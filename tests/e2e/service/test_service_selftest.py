#!/usr/bin/env python3
"""Self-test of the test service and the test proxy on free loopback ports."""

import base64
import hashlib
import http.client
import json
import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harkvale_service as service  # noqa: E402
import test_proxy  # noqa: E402

AGENT = "Harkvale for WMP/wmp/1.1.9"
FORM = "Content-Type: application/x-www-form-urlencoded"
# The worked example of the client's encoding: Mot\xf6rfolk, "A & B", no album, 215 s.
EXAMPLE = ("&a[0]=Mot%c3%b6rfolk&t[0]=A%20%26%20B&b[0]=&m[0]=&l[0]=215"
           "&i[0]=2004%2d06%2d01%2018%3a30%3a05")


def md5(text):
    return hashlib.md5(text.encode("latin-1")).hexdigest()


def entry(n, artist="Artist", title="Title"):
    return ("&a[%d]=%s&t[%d]=%s&b[%d]=&m[%d]=&l[%d]=200&i[%d]=2004%%2d06%%2d01%%2018%%3a30%%3a05"
            % (n, artist, n, title, n, n, n, n))


def start(server):
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    return server


class ServiceTest(unittest.TestCase):
    def setUp(self):
        self.server = start(service.make_server(0, users=[("alice", "secret"), ("a&b=c", "pw")]))
        self.port = self.server.server_address[1]

    def tearDown(self):
        self.server.shutdown()
        self.server.server_close()

    def request(self, method, target, headers, body=b"", port=None):
        conn = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=10)
        conn.putrequest(method, target, skip_host=True, skip_accept_encoding=True)
        for line in headers:
            name, value = line.split(": ", 1)
            conn.putheader(name, value)
        if method == "POST":
            conn.putheader("Content-Length", str(len(body)))
        conn.endheaders(body or None)
        reply = conn.getresponse()
        text = reply.read().decode("latin-1")
        conn.close()
        return reply.status, text

    def handshake(self, user="alice"):
        status, text = self.request("GET", "/?hs=true&p=1.1&v=1.1.9&c=wmp&u=" + user,
                                    ["User-Agent: " + AGENT, "Host: 127.0.0.1"])
        self.assertEqual(status, 200)
        return text.split("\n")

    def post(self, body, headers=None):
        headers = headers or ["User-Agent: " + AGENT, FORM, "Host: 127.0.0.1"]
        return self.request("POST", "/protocol_1.1", headers, body.encode("latin-1"))

    def control(self, method, path, payload=None):
        return service.control(method, path, payload, self.port)

    def test_handshake_then_submission_is_recorded(self):
        lines = self.handshake()
        self.assertEqual(lines[0], "UPTODATE")
        self.assertEqual(lines[2:], ["http://127.0.0.1/protocol_1.1", "INTERVAL 1", ""])
        response = md5(md5("secret") + lines[1])
        status, text = self.post("u=alice&s=" + response + EXAMPLE)
        self.assertEqual((status, text), (200, "OK\nINTERVAL 1\n"))
        self.assertEqual(self.control("GET", "/_records"), [{
            "user": "alice", "version": "1.1.9", "artist": "Mot\u00f6rfolk", "title": "A & B",
            "album": "", "mbid": "", "length": 215, "time": "2004-06-01 18:30:05"}])

    def test_raw_user_name_and_batch(self):
        lines = self.handshake("a&b=c")
        body = "u=a&b=c&s=" + md5(md5("pw") + lines[1]) + entry(0) + entry(1, "X") + entry(2)
        self.assertEqual(self.post(body)[1], "OK\nINTERVAL 1\n")
        self.assertEqual([r["artist"] for r in self.control("GET", "/_records")],
                         ["Artist", "X", "Artist"])

    def test_bad_credentials(self):
        self.assertTrue(self.handshake("nobody")[0].startswith("FAILED"))
        challenge = self.handshake()[1]
        self.assertEqual(self.post("u=alice&s=" + md5("wrong" + challenge) + EXAMPLE)[1],
                         "BADAUTH\n")
        self.assertEqual(self.control("GET", "/_records"), [])

    def test_requests_that_break_the_encoding_rules_are_refused(self):
        challenge = self.handshake()[1]
        prefix = "u=alice&s=" + md5(md5("secret") + challenge)
        good_headers = ["User-Agent: " + AGENT, FORM, "Host: 127.0.0.1"]
        cases = [
            ("upper-case hex", prefix + EXAMPLE.replace("%c3%b6", "%C3%B6"), good_headers),
            ("plus for space", prefix + EXAMPLE.replace("%20%26%20", "+%26+"), good_headers),
            ("raw hyphen", prefix + EXAMPLE.replace("%2d", "-"), good_headers),
            ("escaped letter", prefix + EXAMPLE.replace("Mot", "%4dot"), good_headers),
            ("brackets escaped", prefix + EXAMPLE.replace("&a[0]", "&a%5b0%5d"), good_headers),
            ("keys out of order", prefix + entry(0).replace("&a[0]=Artist&t[0]=Title",
                                                            "&t[0]=Title&a[0]=Artist"),
             good_headers),
            ("numbering gap", prefix + entry(0) + entry(2), good_headers),
            ("raw latin-1 byte", prefix + entry(0, "Mot\xf6rfolk"), good_headers),
            ("not UTF-8", prefix + entry(0, "Mot%f6rfolk"), good_headers),
            ("no length", prefix + EXAMPLE.replace("215", ""), good_headers),
            ("51 entries", prefix + "".join(entry(n) for n in range(51)), good_headers),
            ("upper-case response", prefix.upper().replace("U=ALICE&S=", "u=alice&s=") + EXAMPLE,
             good_headers),
            ("wrong agent", prefix + EXAMPLE,
             ["User-Agent: Harkvale for WMP/1.1.9", FORM, "Host: 127.0.0.1"]),
            ("no content type", prefix + EXAMPLE, ["User-Agent: " + AGENT, "Host: 127.0.0.1"]),
            ("wrong host", prefix + EXAMPLE,
             ["User-Agent: " + AGENT, FORM, "Host: post.example"]),
        ]
        for name, body, headers in cases:
            with self.subTest(name):
                status, text = self.post(body, headers)
                self.assertTrue(text.startswith("FAILED"), text)
                self.assertEqual(self.control("GET", "/_requests")[-1]["verdict"], "broken")
        self.assertEqual(self.control("GET", "/_records"), [])
        # A correct handshake query is needed too: the version must match the user agent.
        status, text = self.request("GET", "/?hs=true&p=1.1&v=1.2&c=wmp&u=alice",
                                    ["User-Agent: " + AGENT, "Host: 127.0.0.1"])
        self.assertTrue(text.startswith("FAILED"))

    def test_faults(self):
        self.control("POST", "/_config", {"update": "http://www.harkvale.com/download"})
        self.control("POST", "/_faults", [
            {"on": "handshake", "status": 503},
            {"on": "handshake", "body": "html-script", "crlf": True},
            {"on": "handshake", "delay": 0.3, "times": 1},
        ])
        self.assertEqual(self.request("GET", "/?hs=true&p=1.1&v=1.1.9&c=wmp&u=alice",
                                      ["User-Agent: " + AGENT, "Host: 127.0.0.1"])[0], 503)
        self.assertEqual(self.handshake(), ["<html><script>\r", "OK\r", "INTERVAL 1\r",
                                            "</script></html>\r", ""])
        began = time.monotonic()
        self.assertEqual(self.handshake()[0], "UPDATE http://www.harkvale.com/download")
        self.assertGreaterEqual(time.monotonic() - began, 0.3)
        self.control("POST", "/_faults", {"on": "any", "drop": True})
        with self.assertRaises((http.client.HTTPException, OSError)):
            self.handshake()
        self.assertEqual(self.handshake()[0], "UPDATE http://www.harkvale.com/download")

    def test_spoilt_answers_and_whether_the_plays_were_recorded(self):
        lines = self.handshake()
        prefix = "u=alice&s=" + md5(md5("secret") + lines[1])
        single, batch = prefix + entry(0), prefix + entry(0) + entry(1)
        cases = [  # fault, body, status and text received, plays recorded
            ({"on": "single", "refuse": True, "status": 503}, single, 503,
             "<html><body>503</body></html>\n", 0),
            ({"on": "single", "refuse": True, "body": "ERROR"}, single, 200, "ERROR 3\n", 0),
            ({"on": "batch", "body": "wrapped"}, batch, 200,
             "<html><body><script>\nOK\nINTERVAL 1\n</script></body></html>\n", 2),
            ({"on": "single", "body": "empty"}, single, 200, "", 1),
            ({"on": "submit", "pad": 1000}, batch, 200,
             "OK\nINTERVAL 1\n" + service.filler_text(1000).decode(), 2),
            ({"on": "single", "slow": 0.2}, single, 200, "OK\nINTERVAL 1\n", 1),
        ]
        for fault, body, status, text, recorded in cases:
            with self.subTest(fault):
                self.control("POST", "/_reset")
                body = "u=alice&s=" + md5(md5("secret") + self.handshake()[1]) + body[len(prefix):]
                # A batch fault leaves a single play alone, and the other way round.
                other = {"on": {"batch": "single", "single": "batch"}.get(fault["on"],
                                                                         "handshake"),
                         "status": 500}
                self.control("POST", "/_faults", [other, fault])
                self.assertEqual(self.post(body), (status, text))
                self.assertEqual(len(self.control("GET", "/_records")), recorded)
        self.control("POST", "/_reset")
        challenge = self.handshake()[1]
        body = "u=alice&s=" + md5(md5("secret") + challenge) + entry(0)
        random_bytes = {"on": "single", "random": 64}
        for fault in (random_bytes, random_bytes, {"on": "single", "cut": True},
                      {"on": "single", "hang": 0.5}):
            self.control("POST", "/_faults", fault)
            conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
            conn.request("POST", "/protocol_1.1", body.encode(), {
                "User-Agent": AGENT, "Content-Type": "application/x-www-form-urlencoded",
                "Host": "127.0.0.1"})
            with self.subTest(fault):
                if "random" in fault:
                    data = conn.getresponse().read()
                    self.assertEqual(len(data), 64)
                    self.assertEqual(data, getattr(self, "random_before", data))
                    self.random_before = data
                else:
                    with self.assertRaises((http.client.HTTPException, OSError)):
                        conn.getresponse().read()
            conn.close()
        self.assertEqual(len(self.control("GET", "/_records")), 4)

    def test_proxy_demands_credentials_then_forwards_unchanged(self):
        proxy = start(test_proxy.make_proxy(0, "puser", "ppass", ("127.0.0.1", self.port)))
        try:
            port = proxy.server_address[1]
            target = "http://127.0.0.1/?hs=true&p=1.1&v=1.1.9&c=wmp&u=alice"
            headers = ["User-Agent: " + AGENT, "Host: 127.0.0.1"]
            self.assertEqual(self.request("GET", target, headers, port=port)[0], 407)
            wrong = "Proxy-Authorization: Basic " + base64.b64encode(b"puser:nope").decode()
            self.assertEqual(self.request("GET", target, headers + [wrong], port=port)[0], 407)
            right = "Proxy-Authorization: Basic " + base64.b64encode(b"puser:ppass").decode()
            status, text = self.request("GET", target, headers + [right], port=port)
            self.assertEqual((status, text.split("\n")[0]), (200, "UPTODATE"))
            response = md5(md5("secret") + text.split("\n")[1])
            status, text = self.request(
                "POST", "http://127.0.0.1/protocol_1.1",
                ["User-Agent: " + AGENT, FORM, "Host: 127.0.0.1", right],
                ("u=alice&s=" + response + EXAMPLE).encode(), port=port)
            self.assertEqual((status, text), (200, "OK\nINTERVAL 1\n"))
            seen = self.control("GET", "/_requests")[-1]
            self.assertEqual(seen["body"], "u=alice&s=" + response + EXAMPLE)
            self.assertNotIn("Proxy-Authorization", [name for name, _ in seen["headers"]])
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request("GET", "/_requests")
            statuses = [r["status"] for r in json.loads(conn.getresponse().read())]
            conn.close()
            self.assertEqual(statuses, [407, 407, 200, 200])
        finally:
            proxy.shutdown()
            proxy.server_close()


if __name__ == "__main__":
    unittest.main()
