#!/usr/bin/python3
"""Local HTTP/HTTPS server for the download tests.

Usage:
  server.py --certs DIR --log FILE --mode namespace [--port-file FILE]
            [--proxy-log FILE]
      Inside a private network namespace: TLS on 127.0.0.1:443 and :8443,
      plain HTTP on 127.0.0.1:80, and a forward proxy that asks for Basic
      credentials (below) on 127.0.0.1:3128, and over TLS on :3129; the same
      proxy asking for none on :3130, as a proxy of the Windows settings.
  server.py --certs DIR --log FILE --mode loopback --port-file FILE
      On the shared loopback without privileges: one plain and one TLS port
      chosen by the OS, written as {"http": N, "https": M} to FILE once the
      server accepts connections. The file also names "ca" (the authority to
      trust) and "log" (the request log), absolute paths.
  --exit-with-parent  stop when the starting process goes away, so a killed
      runner does not leave the server behind.

DIR is what make-certs produced. Every request is appended to the log, before
it is answered, as one JSON line:
  {"port", "tls", "host", "method", "path", "headers"}

Routes (the Host header does not matter; "close=1" in any query closes the
connection after the answer, so that a client cannot use it again):
  /png/<n>               200 image/png, n bytes: PNG signature, then byte i == i % 256
  /png-unsized/<n>       the same body without Content-Length; ends at close
  /gif                   200, a 1x1 GIF89a
  /png7                  200, the first 7 bytes of the PNG signature
  /status/<code>         that status, small text body
  /hops/<k>/<rest>       302 to /hops/<k-1>/<rest>; at k == 0 answers /<rest>
  /to?location=<url>     302 with that Location, as given
  /redirect-no-location  302 without Location
  /declared-too-big      200, Content-Length 33554433, body trickles out slowly
  /slow/<ms>/<n>         200, n bytes: 8 at once, the rest after <ms> ms
  /stall                 200, Content-Length 1000, 8 bytes, then silence for 120 s
  /pac?result=<text>     200, a proxy configuration script whose FindProxyForURL
                         answers <text> ("PROXY 127.0.0.1:3130", "DIRECT") for every URL
  anything else          404

The proxy takes CONNECT host:port (a tunnel) and absolute-form requests
("GET http://host/path", relayed with Connection: close). It answers 407 with
a Basic challenge unless Proxy-Authorization carries Basic credentials of
PROXY_USER and PROXY_PASSWORD (the open one on :3130 admits every request);
what it passes on never carries that header. Each request is appended to the
proxy log, before it is answered, as
  {"port", "method", "target", "credentials": "right" | "wrong" | "none"}
"""

import argparse
import base64
import binascii
import json
import os
import select
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time
import traceback
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
# 1x1 transparent GIF89a.
GIF = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\x00\x00\x00\xff\xff\xff"
       b"!\xf9\x04\x01\x00\x00\x00\x00"
       b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")
BAD_CERT_NAME = "bad-cert.doubaocdn.com"
# A password with every character that must be escaped in a proxy URL's
# user information.
PROXY_USER = "zcb-user"
PROXY_PASSWORD = "p@ss:w/rd%"
PROXY_PORT = 3128
PROXY_TLS_PORT = 3129
OPEN_PROXY_PORT = 3130
CHUNK = 1 << 20
TOO_BIG = 33554433
STALL_SECONDS = 120
TRICKLE_BYTES = 4096
TRICKLE_SECONDS = 0.1

# The filler repeats every 256 bytes, so every 1 MiB block of a body is the
# same except the first, which starts with the signature. Large bodies are sent
# from these two blocks without ever being built whole.
_FILLER = bytes(range(256)) * (CHUNK // 256)
_FIRST = PNG_SIGNATURE + _FILLER[len(PNG_SIGNATURE):]


def png_chunks(n, start=0, size=CHUNK):
    """Yields the bytes [start, n) of the n-byte PNG body, in pieces of at most size."""
    pos = start
    while pos < n:
        block = _FIRST if pos < CHUNK else _FILLER
        off = pos % CHUNK
        take = min(size, n - pos, CHUNK - off)
        yield memoryview(block)[off:off + take]
        pos += take


class Log:
    def __init__(self, path):
        self._file = open(path, "a", encoding="utf-8")
        self._lock = threading.Lock()

    def write(self, record):
        line = json.dumps(record, ensure_ascii=False) + "\n"
        with self._lock:
            self._file.write(line)
            self._file.flush()


class ClientGone(Exception):
    pass


def _quiet(exc):
    # Clients hang up mid-body, refuse our certificate or time out on purpose.
    return isinstance(exc, (OSError, ClientGone))


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, address, handler, log, tls_context=None):
        self.log = log
        self.tls_context = tls_context
        super().__init__(address, handler)

    def server_bind(self):
        # HTTPServer.server_bind does a reverse lookup we do not need.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = self.server_address[:2]

    def get_request(self):
        sock, addr = self.socket.accept()
        # Headers and body go out in separate writes; without this, Nagle and
        # delayed ACKs add ~40 ms to every small response.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.tls_context is not None:
            # The handshake runs in the connection's own thread (finish_request),
            # so a slow or failing client cannot hold up accept().
            sock = self.tls_context.wrap_socket(
                sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr

    def finish_request(self, request, client_address):
        if isinstance(request, ssl.SSLSocket):
            request.settimeout(10)
            request.do_handshake()
            request.settimeout(None)
        super().finish_request(request, client_address)

    def shutdown_request(self, request):
        if isinstance(request, ssl.SSLSocket):
            # Send close_notify so a body delimited by the close reads as complete.
            try:
                request.settimeout(1)
                request.unwrap()
            except (OSError, ValueError):
                pass
        super().shutdown_request(request)

    def handle_error(self, request, client_address):
        if not _quiet(sys.exc_info()[1]):
            traceback.print_exc()


class QuietHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    sys_version = ""

    def log_message(self, format, *args):
        pass


class Handler(QuietHandler):
    server_version = "TestServer/1"

    # -- plumbing -----------------------------------------------------------

    def _handle(self):
        self._drain_request_body()
        headers = {}
        for name, value in self.headers.items():
            headers[name] = f"{headers[name]}, {value}" if name in headers else value
        self.server.log.write({
            "port": self.server.server_address[1],
            "tls": self.server.tls_context is not None,
            "host": self.headers.get("Host"),
            "method": self.command,
            "path": self.path,
            "headers": headers,
        })
        self._close_after = "1" in parse_qs(urlsplit(self.path).query).get("close", [])
        try:
            self._route(self.path)
        except ClientGone:
            self.close_connection = True

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_OPTIONS = do_PATCH = _handle

    def _drain_request_body(self):
        try:
            length = int(self.headers.get("Content-Length") or 0)
        except ValueError:
            length = 0
        while length > 0:
            got = self.rfile.read(min(length, CHUNK))
            if not got:
                break
            length -= len(got)

    def _start(self, code, headers=(), length=None):
        self.send_response(code)
        for name, value in headers:
            self.send_header(name, value)
        if length is not None and self._close_after:
            self.send_header("Content-Length", str(length))
            self.send_header("Connection", "close")
            self.close_connection = True
        elif length is None:
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(length))
        self.end_headers()

    def _body(self, data):
        if self.command != "HEAD":
            self.wfile.write(data)

    def _simple(self, code, text, headers=()):
        data = (text + "\n").encode()
        self._start(code, [("Content-Type", "text/plain"), *headers], len(data))
        self._body(data)

    def _wait(self, seconds):
        """Sleeps, but returns early with ClientGone once the client hangs up.

        While it waits for a body a client sends nothing, so any readable
        event here is the close."""
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            readable, _, _ = select.select([self.connection], [], [], left)
            if readable:
                raise ClientGone()

    def _png(self, n, length, start=0):
        self._start(200, [("Content-Type", "image/png")], length)
        if self.command == "HEAD":
            return
        for piece in png_chunks(n, start):
            self.wfile.write(piece)

    # -- routes -------------------------------------------------------------

    def _route(self, target):
        url = urlsplit(target)
        parts = url.path.split("/")[1:]
        head = parts[0] if parts else ""
        args = parts[1:]

        if head == "png" and len(args) == 1 and _is_size(args[0]):
            n = int(args[0])
            return self._png(n, n)
        if head == "png-unsized" and len(args) == 1 and _is_size(args[0]):
            return self._png(int(args[0]), None)
        if head == "gif" and not args:
            self._start(200, [("Content-Type", "image/gif")], len(GIF))
            return self._body(GIF)
        if head == "png7" and not args:
            self._start(200, [("Content-Type", "image/png")], 7)
            return self._body(PNG_SIGNATURE[:7])
        if head == "status" and len(args) == 1 and args[0].isdigit() \
                and 200 <= int(args[0]) <= 599:
            return self._status(int(args[0]))
        if head == "hops" and len(args) >= 2 and args[0].isdigit():
            k = int(args[0])
            rest = "/".join(args[1:]) + (f"?{url.query}" if url.query else "")
            if k == 0:
                return self._route("/" + rest)
            return self._simple(302, "found", [("Location", f"/hops/{k - 1}/{rest}")])
        if head == "to" and not args:
            location = parse_qs(url.query).get("location")
            if not location:
                return self._simple(400, "missing location")
            return self._simple(302, "found", [("Location", location[0])])
        if head == "redirect-no-location" and not args:
            return self._simple(302, "found, but nowhere")
        if head == "declared-too-big" and not args:
            return self._declared_too_big()
        if head == "slow" and len(args) == 2 and args[0].isdigit() \
                and _is_size(args[1]):
            return self._slow(int(args[0]), int(args[1]))
        if head == "stall" and not args:
            return self._stall()
        if head == "pac" and not args:
            result = parse_qs(url.query).get("result")
            if not result:
                return self._simple(400, "missing result")
            script = f"function FindProxyForURL(url, host) {{ return {json.dumps(result[0])}; }}\n".encode()
            self._start(200, [("Content-Type", "application/x-ns-proxy-autoconfig")], len(script))
            return self._body(script)
        if head == "v1" and args[:2] == ["codex-bridge", "payload"] and len(args) == 3:
            return self._update_payload()
        if head == "s" and len(args) == 1 and args[0].startswith("png-") \
                and _is_size(args[0][4:]):
            # A short link, as the CDN's: a redirect to the image itself.
            target = f"https://img.doubaocdn.com/png/{args[0][4:]}"
            return self._simple(302, "found", [("Location", target)])
        return self._simple(404, "not found")

    def _update_payload(self):
        # A build of the host for self-update, as the files of the directory
        # in ZCB_UPDATE_PAYLOAD_DIR say: "redirect" (its text is the Location),
        # "status" (an error status), else "payload" ("unsized": no length;
        # "stall": a longer length is promised and the rest never comes).
        folder = os.environ.get("ZCB_UPDATE_PAYLOAD_DIR", "")
        def read(name):
            try:
                with open(os.path.join(folder, name), "rb") as f:
                    return f.read()
            except OSError:
                return None
        redirect, status, payload = read("redirect"), read("status"), read("payload")
        if redirect is not None:
            return self._simple(302, "found", [("Location", redirect.decode())])
        if status is not None:
            return self._status(int(status))
        if payload is None:
            return self._simple(404, "no payload")
        unsized = read("unsized") is not None
        stall = read("stall") is not None
        length = None if unsized else len(payload) + (1000 if stall else 0)
        self._start(200, [("Content-Type", "application/octet-stream")], length)
        self._body(payload)
        if stall:
            self.wfile.flush()
            self._wait(STALL_SECONDS)
            self.close_connection = True

    def _status(self, code):
        if code in (204, 304):
            self.send_response(code)
            self.end_headers()
            return
        self._simple(code, f"status {code}")

    def _declared_too_big(self):
        self._start(200, [("Content-Type", "image/png")], TOO_BIG)
        if self.command == "HEAD":
            return
        for piece in png_chunks(TOO_BIG, size=TRICKLE_BYTES):
            self.wfile.write(piece)
            self._wait(TRICKLE_SECONDS)

    def _slow(self, ms, n):
        self._start(200, [("Content-Type", "image/png")], n)
        if self.command == "HEAD":
            return
        self.wfile.write(PNG_SIGNATURE)
        self._wait(ms / 1000)
        for piece in png_chunks(n, len(PNG_SIGNATURE)):
            self.wfile.write(piece)

    def _stall(self):
        self._start(200, [("Content-Type", "image/png")], 1000)
        if self.command == "HEAD":
            return
        self.wfile.write(PNG_SIGNATURE)
        self._wait(STALL_SECONDS)
        # The promised body never comes; the close tells the client so.
        self.close_connection = True


class ProxyHandler(QuietHandler):
    server_version = "TestProxy/1"

    def _credentials(self):
        value = self.headers.get("Proxy-Authorization")
        if value is None:
            return "none"
        scheme, _, token = value.partition(" ")
        if scheme.lower() != "basic":
            return "wrong"
        try:
            given = base64.b64decode(token.strip(), validate=True)
        except (binascii.Error, ValueError):
            return "wrong"
        right = f"{PROXY_USER}:{PROXY_PASSWORD}".encode()
        return "right" if given == right else "wrong"

    def _admit(self):
        """Logs the request; answers 407 and returns False without the right credentials."""
        credentials = self._credentials()
        self.server.log.write({"port": self.server.server_address[1], "method": self.command,
                               "target": self.path, "credentials": credentials})
        if credentials == "right" or self.server.server_address[1] == OPEN_PROXY_PORT:
            return True
        body = b"proxy credentials required\n"
        self.send_response(407)
        self.send_header("Proxy-Authenticate", 'Basic realm="zcb-test"')
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        return False

    def do_CONNECT(self):
        if not self._admit():
            return
        host, _, port = self.path.rpartition(":")
        try:
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=10)
        except (OSError, ValueError):
            self.send_error(502)
            return
        self.send_response(200, "Connection established")
        self.end_headers()
        self.wfile.flush()
        _relay(self.connection, upstream)
        self.close_connection = True

    def _forward(self):
        url = urlsplit(self.path)
        if not self._admit():
            return
        if url.scheme != "http" or not url.hostname:
            return self.send_error(400)
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length > 0 else b""
        skip = {"proxy-authorization", "proxy-connection", "connection", "keep-alive"}
        lines = [f"{self.command} {url.path or '/'}{'?' + url.query if url.query else ''} HTTP/1.1"]
        lines += [f"{name}: {value}" for name, value in self.headers.items() if name.lower() not in skip]
        lines.append("Connection: close")
        try:
            upstream = socket.create_connection((url.hostname, url.port or 80), timeout=10)
        except OSError:
            return self.send_error(502)
        upstream.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)
        # The origin closes after its answer, which then ends this connection too.
        _relay(self.connection, upstream)
        self.close_connection = True

    do_GET = do_HEAD = do_POST = do_PUT = do_DELETE = do_OPTIONS = do_PATCH = _forward


def _relay(client, upstream):
    """Copies bytes both ways until either side closes."""
    try:
        sockets = [client, upstream]
        while True:
            # TLS may hold decrypted bytes that select cannot see.
            pending = isinstance(client, ssl.SSLSocket) and client.pending() > 0
            readable = [client] if pending else select.select(sockets, [], [], STALL_SECONDS + 10)[0]
            if not readable:
                return
            for s in readable:
                data = s.recv(CHUNK)
                if not data:
                    return
                (upstream if s is client else client).sendall(data)
    except OSError:
        return
    finally:
        upstream.close()


def _is_size(text):
    return text.isdigit() and int(text) >= len(PNG_SIGNATURE)


def tls_context(certs):
    def context(cert, key):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(certs, cert), os.path.join(certs, key))
        ctx.set_alpn_protocols(["http/1.1"])
        return ctx

    good = context("server.pem", "server-key.pem")
    bad = context("bad.pem", "bad-key.pem")

    def choose(sslsock, server_name, _ctx):
        if server_name == BAD_CERT_NAME:
            sslsock.context = bad

    good.sni_callback = choose
    return good


def write_port_file(path, ports):
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(ports, f)
    os.replace(tmp, path)


def watch_parent(parent):
    while os.getppid() == parent:
        time.sleep(0.2)
    os.kill(os.getpid(), signal.SIGTERM)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mode", choices=["namespace", "loopback"], required=True)
    parser.add_argument("--certs", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--port-file")
    parser.add_argument("--proxy-log")
    parser.add_argument("--exit-with-parent", action="store_true")
    args = parser.parse_args()
    if args.mode == "loopback" and not args.port_file:
        parser.error("--port-file is required in loopback mode")

    log = Log(args.log)
    tls = tls_context(args.certs)
    host = "127.0.0.1"
    if args.mode == "namespace":
        servers = [Server((host, 443), Handler, log, tls),
                   Server((host, 80), Handler, log),
                   Server((host, 8443), Handler, log, tls)]
        ports = {"http": 80, "https": 443, "https_alt": 8443}
        if args.proxy_log:
            proxy_log = Log(args.proxy_log)
            servers += [Server((host, PROXY_PORT), ProxyHandler, proxy_log),
                        Server((host, PROXY_TLS_PORT), ProxyHandler, proxy_log, tls),
                        Server((host, OPEN_PROXY_PORT), ProxyHandler, proxy_log)]
            ports.update(proxy=PROXY_PORT, proxy_tls=PROXY_TLS_PORT, open_proxy=OPEN_PROXY_PORT)
    else:
        servers = [Server((host, 0), Handler, log),
                   Server((host, 0), Handler, log, tls)]
        ports = {"http": servers[0].server_address[1],
                 "https": servers[1].server_address[1]}
    # Where a client outside the namespace finds what to trust and what was asked.
    ports["ca"] = os.path.abspath(os.path.join(args.certs, "ca.pem"))
    ports["log"] = os.path.abspath(args.log)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    signal.signal(signal.SIGINT, lambda *_: sys.exit(0))
    for s in servers:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    if args.exit_with_parent:
        threading.Thread(target=watch_parent, args=(os.getppid(),), daemon=True).start()
    # The sockets are listening since construction, so connections are accepted.
    if args.port_file:
        write_port_file(args.port_file, ports)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()
