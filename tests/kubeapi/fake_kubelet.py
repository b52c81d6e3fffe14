#!/usr/bin/python3
"""A stand-in kubelet for the log test: HTTPS on 127.0.0.1:10250 with the given certificate,
answering /containerLogs/{ns}/{pod}/{container} with a fixed text that names the request."""
import http.server
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if not self.path.startswith("/containerLogs/"):
            self.send_response(404)
            self.end_headers()
            self.wfile.write(b"404 request not found")
            return
        body = ("log line for %s\n" % self.path).encode()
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
