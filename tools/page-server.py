#!/usr/bin/env python3
"""A page server for the demo and the traffic tests: it answers every GET with the address it was
asked from, so whoever fetches a page learns which way the request came (straight from the client,
or from a node server). `/bytes/N` answers N bytes instead, for download measurements.

    page-server.py ADDRESS PORT [READY_FILE]

READY_FILE, when given, is written once the server listens. Ends on SIGTERM or SIGINT.
"""
import http.server
import signal
import socket
import sys

CHUNK = b"\0" * 65536


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path.startswith("/bytes/"):
            try:
                size = int(self.path[len("/bytes/"):])
            except ValueError:
                self.send_error(400, "bad size")
                return
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            left = size
            while left > 0:
                piece = CHUNK[: min(left, len(CHUNK))]
                self.wfile.write(piece)
                left -= len(piece)
            return
        body = f"from {self.client_address[0]}\n".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    address, port = sys.argv[1], int(sys.argv[2])
    Server.address_family = socket.AF_INET6 if ":" in address else socket.AF_INET
    server = Server((address, port), Handler)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    if len(sys.argv) == 4:
        with open(sys.argv[3], "w") as ready:
            ready.write(f"{server.server_address[1]}\n")
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
