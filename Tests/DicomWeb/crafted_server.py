#!/usr/bin/python3
"""A loopback HTTP(S) server that answers with crafted replies.

Usage: crafted_server.py DIR [--tls CERT KEY]

Listens on 127.0.0.1 on a free port and writes the port to DIR/port. Every GET is appended to
DIR/requests.jsonl (path, query, headers) and answered from DIR/routes.json, re-read per request:
{ "/path": { "status": 200, "headers": {...}, "body": "text" | "body_file": "name",
             "auth": "required Authorization value (else 401)", "announce": content-length to claim,
             "hang": seconds to keep the connection open after the body, "chunk": bytes per write,
             "chunked": true (the body is sent in the chunked transfer coding, "chunk" bytes per chunk),
             "drip": {"bytes": n, "every": seconds, "for": seconds, "headers": false},
             "compress": "gzip" | "deflate" (the body is sent so encoded; the headers say what the test wants) } }
With "drip" the answer trickles: the body (repeated as needed; Content-Length claims a gigabyte unless
"announce" is given) goes out n bytes at a time every so many seconds for at most "for" seconds (30 unless
given), then the connection is closed; with "headers": true the header block itself trickles and never ends.
Unknown paths get 404. The server ends by itself after 120 seconds.
"""
import gzip
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse
import zlib

DIR = sys.argv[1]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        parsed = urllib.parse.urlsplit(self.path)
        with open(os.path.join(DIR, "requests.jsonl"), "a") as log:
            log.write(json.dumps({"path": parsed.path, "query": parsed.query,
                                  "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        try:
            with open(os.path.join(DIR, "routes.json")) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(parsed.path)
        if route is None:
            self.reply(404, {}, b"")
            return
        if "auth" in route and self.headers.get("Authorization") != route["auth"]:
            self.reply(401, {"WWW-Authenticate": 'Basic realm="test"'}, b"")
            return
        if "body_file" in route:
            with open(os.path.join(DIR, route["body_file"]), "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode("utf-8")
        if route.get("compress") == "gzip":
            body = gzip.compress(body)
        elif route.get("compress") == "deflate":
            body = zlib.compress(body)
        if "drip" in route:
            self.drip(route.get("status", 200), route.get("headers", {}), body, route.get("announce"), route["drip"])
            return
        self.reply(route.get("status", 200), route.get("headers", {}), body, route.get("announce"),
                   route.get("hang", 0), route.get("chunk", 0), route.get("chunked", False))

    def drip(self, status, headers, body, announce, how):
        size, every, until = how.get("bytes", 1), how.get("every", 0.1), time.monotonic() + how.get("for", 30)
        self.close_connection = True
        self.send_response(status)
        if how.get("headers"):
            self.flush_headers()
            body = b"X-Trickle: " + b"x" * 1000
        else:
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Content-Length", str(announce if announce is not None else 1 << 30))
            self.end_headers()
        body = body or b"x"
        at = 0
        try:
            while time.monotonic() < until:
                piece = bytes(body[(at + i) % len(body)] for i in range(size))
                at += size
                self.wfile.write(piece)
                self.wfile.flush()
                time.sleep(every)
        except OSError:
            pass  # the client gave up

    def reply(self, status, headers, body, announce=None, hang=0, chunk=0, chunked=False):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif status not in (204, 304):
            self.send_header("Content-Length", str(announce if announce is not None else len(body)))
        self.end_headers()
        if chunked:
            size = chunk or 4096
            for i in range(0, len(body), size):
                piece = body[i:i + size]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
        elif chunk:
            for i in range(0, len(body), chunk):
                self.wfile.write(body[i:i + chunk])
                self.wfile.flush()
                time.sleep(0.001)
        else:
            self.wfile.write(body)
        self.wfile.flush()
        if hang:
            time.sleep(hang)
        if announce is not None:
            self.close_connection = True


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
if len(sys.argv) >= 5 and sys.argv[2] == "--tls":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
threading.Timer(120, lambda: os._exit(0)).start()
with open(os.path.join(DIR, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(DIR, "port.tmp"), os.path.join(DIR, "port"))
server.serve_forever()
