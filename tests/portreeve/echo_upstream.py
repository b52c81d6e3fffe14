#!/usr/bin/python3
"""Echo upstream for proxy tests (standard library only).

Usage:
    /usr/bin/python3 echo_upstream.py --port PORT [--host 127.0.0.1]
                                      [--tls-cert cert.pem --tls-key key.pem] [--log FILE]

--port 0 picks a free port. --log appends one JSON line {"method", "target"} per request head
received, before the body is read. Once listening it prints one line "listening on HOST:PORT" on standard
output. It serves HTTP/1.1 with keep-alive until it is killed.

Every request is answered with status 200 and a JSON body (Content-Type application/json):
    {"method": "GET", "target": "<raw request target, byte-exact>", "version": "HTTP/1.1",
     "headers": [["Name", "value"], ...]   (as received: order, case and repeats kept),
     "body": "<base64 of the request body>"}
Chunked request bodies are decoded before they are echoed.

Special paths:
    /stall...       reads the request and never answers (until the client goes away)
    /stream...      answers with a chunked body of 3 lines, 0.3 s apart ("?n=5&delay=0.1" changes it)
    /status/NNN...  answers with status NNN and the usual JSON body
    /cut...         starts a chunked answer, sends one chunk and closes the connection mid-body
    any request with "Upgrade: websocket" is accepted (101, with the request's Connection header
    echoed in X-Echo-Connection) and becomes a WebSocket echo: text and
    binary messages come back unchanged, pings get pongs, a close is answered with a close.
"""
import argparse
import base64
import hashlib
import http.server
import json
import socketserver
import ssl
import struct
import sys
import time
import urllib.parse

WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX_BODY = 64 << 20
LOG = None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):  # keep test output quiet
        pass

    def read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            out = bytearray()
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return bytes(out)
                if len(out) + size > MAX_BODY:
                    raise ValueError("body too large")
                out += self.rfile.read(size)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        if n > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(n) if n else b""

    def echo(self, body):
        return json.dumps({
            "method": self.command,
            "target": self.path,
            "version": self.request_version,
            "headers": [[k, v] for k, v in self.headers.raw_items()],
            "body": base64.b64encode(body).decode(),
        }).encode()

    def handle_one_request(self):
        try:
            self.raw_requestline = self.rfile.readline(65537)
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            self.serve()
            self.wfile.flush()
        except (ConnectionError, TimeoutError, ssl.SSLError):
            self.close_connection = True

    def serve(self):
        if LOG:
            with open(LOG, "a") as f:
                f.write(json.dumps({"method": self.command, "target": self.path}) + "\n")
        if (self.headers.get("Upgrade") or "").lower() == "websocket":
            return self.websocket()
        path = urllib.parse.urlsplit(self.path).path
        if path.startswith("/stall"):
            while self.rfile.read(1):
                pass
            self.close_connection = True
            return
        body = self.read_body()
        if path.startswith("/stream"):
            return self.stream()
        if path.startswith("/cut"):
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.write(b"5\r\nhello\r\n")
            self.wfile.flush()
            self.close_connection = True
            return
        status = 200
        if path.startswith("/status/"):
            status = int(path.split("/")[2])
        data = self.echo(body)
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def stream(self):
        q = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        n = int(q.get("n", ["3"])[0])
        delay = float(q.get("delay", ["0.3"])[0])
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        for i in range(n):
            line = json.dumps({"line": i, "time": time.time()}).encode() + b"\n"
            self.wfile.write(b"%x\r\n%s\r\n" % (len(line), line))
            self.wfile.flush()
            if i + 1 < n:
                time.sleep(delay)
        self.wfile.write(b"0\r\n\r\n")

    # --- WebSocket echo (RFC 6455, server side) ---
    def websocket(self):
        key = self.headers.get("Sec-WebSocket-Key", "")
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self.send_response(101)
        self.send_header("Upgrade", "websocket")
        self.send_header("Connection", "Upgrade")
        self.send_header("Sec-WebSocket-Accept", accept)
        self.send_header("X-Echo-Connection", self.headers.get("Connection", ""))
        self.end_headers()
        self.wfile.flush()
        self.close_connection = True
        while True:
            frame = self.ws_read()
            if frame is None:
                return
            opcode, payload = frame
            if opcode == 0x8:
                self.ws_send(0x8, payload[:2])
                return
            if opcode == 0x9:
                self.ws_send(0xA, payload)
            elif opcode in (0x1, 0x2):
                self.ws_send(opcode, payload)

    def ws_read(self):
        # Fragmented messages are reassembled so each echo is one frame.
        opcode, data = None, bytearray()
        while True:
            head = self.rfile.read(2)
            if len(head) < 2:
                return None
            fin, op = head[0] & 0x80, head[0] & 0x0F
            n = head[1] & 0x7F
            if n == 126:
                n = struct.unpack("!H", self.rfile.read(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self.rfile.read(8))[0]
            if n > MAX_BODY:
                return None
            mask = self.rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
            payload = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(n)))
            if op >= 0x8:
                return op, payload
            if op != 0:
                opcode = op
            data += payload
            if fin:
                return opcode, bytes(data)

    def ws_send(self, opcode, payload):
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
        self.wfile.write(head + payload)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = do_HEAD = serve


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 512


def main():
    ap = argparse.ArgumentParser(description="echo upstream for proxy tests")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--log")
    a = ap.parse_args()
    global LOG
    LOG = a.log
    srv = Server((a.host, a.port), Handler)
    if a.tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.tls_cert, a.tls_key or a.tls_cert)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
    host, port = srv.socket.getsockname()[:2]
    print(f"listening on {host}:{port}", flush=True)
    try:
        srv.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
