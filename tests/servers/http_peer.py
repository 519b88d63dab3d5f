#!/usr/bin/python3
"""Scripted HTTP/HTTPS peer for the integration tests (standard library only).

Listeners (each on a free port chosen at start):
  plain  http  on 127.0.0.1
  tls    https on 127.0.0.1 with the certificate for localhost / 127.0.0.1
  other  https on 127.0.0.2 with the certificate for "otherhost" only
  control        on 127.0.0.1: the tests' side door (never logged)

Tests script responses per path and read back what the peer received:
  POST /routes       {"path": "/t/<unique>/x", "responses": [<response>, ...]}
                     Responses are served in order; the last one repeats.
  GET  /log?prefix=P {"requests": [...]}: every request whose path starts with P,
                     oldest first, with its connection number and listener.
  POST /reset?prefix=P  forgets routes and log entries under P.

A <response> is a JSON object; every key is optional:
  status (200), reason (standard phrase), headers ([[name, value], ...]),
  body (text, sent as UTF-8) or body_b64 (bytes),
  fill {"byte": n, "size": n}   a body of `size` copies of one byte, streamed,
  gzip true                     compress the body, add Content-Encoding: gzip,
  chunked true                  chunked transfer coding instead of Content-Length,
  delay_ms n                    wait before the head,
  stall "head"                  send nothing, hold the connection until the client leaves,
  stall_after n                 send the head and n body bytes, then hold the connection,
  close true                    close the connection after the response.
A path without a route answers 404 with the body "no route".

An imitation OAuth2 provider (oauth_provider.py) is registered the same way:
  POST /oauth/providers  {"prefix": "/t/<unique>/idp", ...}: see that module.
Its endpoints' requests are logged like all others; /reset forgets it too.

Usage: http_peer.py --state DIR --cert C --key K --other-cert C --other-key K
Writes DIR/ports.env (PLAIN_PORT, TLS_PORT, OTHER_PORT, CONTROL_PORT) once every
listener accepts. Runs until SIGTERM or SIGINT.
"""
import argparse
import base64
import gzip
import http
import http.server
import json
import os
import select
import signal
import socket
import socketserver
import ssl
import threading
import time
import urllib.parse
import zlib

import oauth_provider

HOLD_LIMIT = 120  # seconds a stalled response holds its connection at most


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.routes = {}  # path -> {"responses": [...], "next": int}
        self.log = []
        self.seq = 0
        self.connections = 0
        self.gzip_cache = {}

    def next_connection(self):
        with self.lock:
            self.connections += 1
            return self.connections

    def record(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.log.append(entry)

    def take_response(self, path):
        with self.lock:
            route = self.routes.get(path)
            if route is None:
                return None
            responses = route["responses"]
            i = min(route["next"], len(responses) - 1)
            route["next"] += 1
            return responses[i]


STATE = State()


def fill_chunks(fill):
    chunk = bytes([fill.get("byte", 0)]) * (1 << 20)
    left = int(fill["size"])
    while left > 0:
        n = min(left, len(chunk))
        yield chunk[:n]
        left -= n


def gzip_of_fill(fill):
    key = (fill.get("byte", 0), int(fill["size"]))
    with STATE.lock:
        cached = STATE.gzip_cache.get(key)
    if cached is not None:
        return cached
    comp = zlib.compressobj(6, zlib.DEFLATED, 31)
    parts = [comp.compress(c) for c in fill_chunks(fill)]
    parts.append(comp.flush())
    data = b"".join(parts)
    with STATE.lock:
        STATE.gzip_cache[key] = data
    return data


def hold(sock):
    """Waits until the client closes the connection (or HOLD_LIMIT passes)."""
    end = time.monotonic() + HOLD_LIMIT
    try:
        while time.monotonic() < end:
            r, _, _ = select.select([sock], [], [], 1.0)
            if r:
                if not sock.recv(65536):
                    return
    except OSError:
        return


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "velto-test-peer"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        self.conn_id = STATE.next_connection()

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            data = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def handle_any(self):
        body = self.read_body()
        parsed = urllib.parse.urlsplit(self.path)
        STATE.record({
            "conn": self.conn_id,
            "listener": self.server.listener_name,
            "method": self.command,
            "target": self.path,
            "path": parsed.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_b64": base64.b64encode(body).decode("ascii"),
        })
        plan = oauth_provider.handle(self.command, parsed.path, parsed.query, self.headers.items(), body)
        if plan is None:
            plan = STATE.take_response(parsed.path)
        if plan is None:
            plan = {"status": 404, "body": "no route"}
        self.respond(plan)

    def respond(self, plan):
        if plan.get("delay_ms"):
            time.sleep(plan["delay_ms"] / 1000.0)
        if plan.get("stall") == "head":
            hold(self.connection)
            self.close_connection = True
            return
        status = int(plan.get("status", 200))
        reason = plan.get("reason")
        if reason is None:
            try:
                reason = http.HTTPStatus(status).phrase
            except ValueError:
                reason = ""
        fill = plan.get("fill")
        if "body_b64" in plan:
            body = base64.b64decode(plan["body_b64"])
        else:
            body = plan.get("body", "").encode("utf-8")
        raw_headers = plan.get("headers", [])
        if isinstance(raw_headers, dict):
            raw_headers = list(raw_headers.items())
        headers = [(k, v) for k, v in raw_headers]
        if plan.get("gzip"):
            body = gzip_of_fill(fill) if fill else gzip.compress(body)
            fill = None
            headers.append(("Content-Encoding", "gzip"))
        length = int(fill["size"]) if fill else len(body)
        chunked = bool(plan.get("chunked"))
        if chunked:
            headers.append(("Transfer-Encoding", "chunked"))
        else:
            headers.append(("Content-Length", str(length)))
        if plan.get("close"):
            headers.append(("Connection", "close"))
            self.close_connection = True
        self.wfile.write(("HTTP/1.1 %d %s\r\n" % (status, reason)).encode("latin-1"))
        for k, v in headers:
            self.wfile.write(k.encode("latin-1") + b": " + v.encode("utf-8") + b"\r\n")
        self.wfile.write(b"\r\n")
        if self.command == "HEAD":
            self.wfile.flush()
            return
        stall_after = plan.get("stall_after")
        sent = 0
        chunks = fill_chunks(fill) if fill else [body]
        for chunk in chunks:
            if stall_after is not None and sent + len(chunk) >= stall_after:
                part = chunk[: max(0, stall_after - sent)]
                self.send_piece(part, chunked)
                self.wfile.flush()
                hold(self.connection)
                self.close_connection = True
                return
            self.send_piece(chunk, chunked)
            sent += len(chunk)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
        self.wfile.flush()

    def send_piece(self, data, chunked):
        if not data:
            return
        if chunked:
            self.wfile.write(b"%x\r\n" % len(data) + data + b"\r\n")
        else:
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = handle_any


class ControlHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, obj):
        data = json.dumps(obj).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(data)
        self.close_connection = True

    def do_GET(self):
        parsed = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parsed.query)
        prefix = query.get("prefix", [""])[0]
        if parsed.path == "/log":
            with STATE.lock:
                entries = [e for e in STATE.log if e["path"].startswith(prefix)]
            self.reply(200, {"requests": entries})
        else:
            self.reply(404, {"error": "unknown control path"})

    def do_POST(self):
        parsed = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length", "0") or 0)
        payload = self.rfile.read(length) if length else b""
        if parsed.path == "/routes":
            plan = json.loads(payload)
            responses = plan.get("responses") or [{}]
            with STATE.lock:
                STATE.routes[plan["path"]] = {"responses": responses, "next": 0}
            self.reply(200, {"ok": True})
        elif parsed.path == "/oauth/providers":
            oauth_provider.register(json.loads(payload))
            self.reply(200, {"ok": True})
        elif parsed.path == "/reset":
            prefix = urllib.parse.parse_qs(parsed.query).get("prefix", [""])[0]
            if not prefix:
                self.reply(400, {"error": "a prefix is required"})
                return
            with STATE.lock:
                STATE.routes = {p: r for p, r in STATE.routes.items() if not p.startswith(prefix)}
                STATE.log = [e for e in STATE.log if not e["path"].startswith(prefix)]
            oauth_provider.forget(prefix)
            self.reply(200, {"ok": True})
        else:
            self.reply(404, {"error": "unknown control path"})


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, address, handler, listener_name, tls_context=None):
        self.listener_name = listener_name
        self.tls_context = tls_context
        super().__init__(address, handler)

    def finish_request(self, request, client_address):
        # The TLS handshake runs in the connection's own thread, so a client
        # that refuses the certificate cannot hold up the accept loop.
        if self.tls_context is not None:
            try:
                request.settimeout(30)
                request = self.tls_context.wrap_socket(request, server_side=True)
                request.settimeout(None)
            except (OSError, ssl.SSLError):
                return
        try:
            self.RequestHandlerClass(request, client_address, self)
        except (OSError, ssl.SSLError):
            pass

    def handle_error(self, request, client_address):
        pass


def tls_context(cert, key):
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(cert, key)
    return ctx


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--state", required=True)
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--other-cert", required=True)
    parser.add_argument("--other-key", required=True)
    args = parser.parse_args()

    servers = {
        "PLAIN_PORT": Server(("127.0.0.1", 0), Handler, "plain"),
        "TLS_PORT": Server(("127.0.0.1", 0), Handler, "tls", tls_context(args.cert, args.key)),
        "OTHER_PORT": Server(("127.0.0.2", 0), Handler, "other", tls_context(args.other_cert, args.other_key)),
        "CONTROL_PORT": Server(("127.0.0.1", 0), ControlHandler, "control"),
    }
    for s in servers.values():
        threading.Thread(target=s.serve_forever, daemon=True).start()

    tmp = os.path.join(args.state, "ports.env.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        for name, s in servers.items():
            f.write("%s=%d\n" % (name, s.server_address[1]))
    os.rename(tmp, os.path.join(args.state, "ports.env"))

    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    stop.wait()
    for s in servers.values():
        s.shutdown()


if __name__ == "__main__":
    main()
