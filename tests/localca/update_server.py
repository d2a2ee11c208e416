"""Serves a folder over HTTPS (or HTTP) on 127.0.0.1 for the update tests.

    update_server.py <folder> <port> [<certificate chain PEM> <key PEM>]

Missing files answer 404. The certificate file may hold intermediates after
the server's own certificate; they are sent in the handshake."""
import http.server
import ssl
import sys

folder, port = sys.argv[1], int(sys.argv[2])


class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, directory=folder, **kwargs)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
if len(sys.argv) > 4:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
server.serve_forever()
