# Loopback HTTP server for filigree's download tests. Prints its port, then
# serves until stdin closes (or 120 s pass).
#   /ok?x=1   200, echoes the request path with its query
#   /doc.xml  200, a small XML document (application/xml)
#   /empty    200 with an empty body
#   /missing  404
#   /exact    200 with exactly 20 MiB
#   /over     200 with 20 MiB and one byte
#   /chunked  200, chunked, 21 MiB without Content-Length
#   /documents/NAME  200, the file vectors/documents/NAME as it is (application/xml)
import http.server, os, socketserver, sys, threading

DOCUMENTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vectors", "documents")

CAP = 20971520

class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def send_body(self, size):
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        block = b"x" * 65536
        left = size
        while left > 0:
            n = min(left, len(block))
            self.wfile.write(block[:n])
            left -= n
    def do_GET(self):
        if self.path.startswith("/ok"):
            body = self.path.encode()
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path in ("/doc.xml", "/empty"):
            body = b"<e:Doc xmlns:e='urn:e'><e:a>1</e:a></e:Doc>" if self.path == "/doc.xml" else b""
            self.send_response(200)
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path == "/exact":
            self.send_body(CAP)
        elif self.path == "/over":
            self.send_body(CAP + 1)
        elif self.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b"y" * 1048576
            try:
                for _ in range(21):
                    self.wfile.write(b"%x\r\n" % len(chunk) + chunk + b"\r\n")
                self.wfile.write(b"0\r\n\r\n")
            except OSError:
                pass
        elif self.path.startswith("/documents/") and os.path.isfile(
                os.path.join(DOCUMENTS, os.path.basename(self.path))):
            with open(os.path.join(DOCUMENTS, os.path.basename(self.path)), "rb") as f:
                body = f.read()
            self.send_response(200)
            self.send_header("Content-Type", "application/xml")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    def handle_error(self, request, client_address):
        pass  # clients that stop reading at the cap are expected

server = Server(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
threading.Thread(target=server.serve_forever, daemon=True).start()
timer = threading.Timer(120, lambda: server.shutdown())
timer.daemon = True
timer.start()
sys.stdin.read()
server.shutdown()
