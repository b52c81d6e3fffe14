#!/usr/bin/python3
"""A stand-in kubelet for the log tests: HTTPS on 127.0.0.1:10250 with the given certificate,
answering /containerLogs/{ns}/{pod}/{container} with a fixed text that names the request. The
containers named "te-*" get that text with a Transfer-Encoding that frames it wrongly."""
import http.server
import ssl
import sys

# Container name -> the framing headers of a misframed answer.
MISFRAMED = {
    "te-gzip": b"Transfer-Encoding: gzip, chunked\r\n",
    "te-x": b"Transfer-Encoding: xchunked\r\n",
    "te-cl": b"Transfer-Encoding: chunked\r\nContent-Length: 40\r\n",
    "te-twice": b"Transfer-Encoding: chunked, chunked\r\n",
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if not self.path.startswith("/containerLogs/"):
            self.send_response(404)
            self.send_header("Content-Length", "21")
            self.end_headers()
            self.wfile.write(b"404 request not found")
            return
        body = ("log line for %s\n" % self.path).encode()
        container = self.path.split("?")[0].rsplit("/", 1)[-1]
        if container in MISFRAMED:
            chunk = b"%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
            self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + MISFRAMED[container] + b"\r\n" + chunk)
            self.close_connection = True
            return
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 10250), Handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
