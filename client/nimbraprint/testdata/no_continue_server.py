#!/usr/bin/env python3
"""A print server that never sends "100 Continue", for the client's tests.

Usage: no_continue_server.py CERT_PEM KEY_PEM [PORT_1.1]

Serves HTTPS on two loopback ports, one speaking HTTP/1.0 and one HTTP/1.1
(on PORT_1.1 when given, else a free one, like the other), and writes
"<port 1.0> <port 1.1>" to descriptor 3.
POST .../jobs reads the whole body and answers 200 {"t": "received-<bytes>"};
a printer path that holds "refuse" answers 401 {"message": "Authentication
required"} at once, before any of the body, and then takes in and drops what
the client still sends so that it sees the answer rather than a reset.
"""

import http.server
import os
import ssl
import sys
import threading


class Handler(http.server.BaseHTTPRequestHandler):
    # An HTTP/1.1 server may ignore the expectation and just wait for the body.
    def handle_expect_100(self):
        return True

    def log_message(self, *args):
        pass

    def answer(self, status, body):
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        if status >= 400:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(data)
        self.wfile.flush()

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        if "refuse" in self.path:
            self.answer(401, '{"message": "Authentication required"}')
            self.connection.settimeout(2)
            try:
                while self.rfile.read1(65536):
                    pass
            except (OSError, ValueError):
                pass
            return
        got = 0
        while got < length:
            chunk = self.rfile.read(min(1 << 20, length - got))
            if not chunk:
                break
            got += len(chunk)
        self.answer(200, '{"t": "received-%d"}' % got)


def serve(proto, cert, key, port=0):
    handler = type("Handler" + proto[-1], (Handler,), {"protocol_version": proto})
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    cert, key = sys.argv[1], sys.argv[2]
    port11 = int(sys.argv[3]) if len(sys.argv) > 3 else 0
    ports = [serve("HTTP/1.0", cert, key), serve("HTTP/1.1", cert, key, port11)]
    os.write(3, b"%d %d\n" % tuple(ports))
    os.close(3)
    threading.Event().wait()


if __name__ == "__main__":
    main()
