#!/usr/bin/env python3
"""A scripted HTTPS command server for remote card session tests.

usage: qbif_server.py DIR SCENARIO.json RECORDS.jsonl [--play]

Makes (once per DIR) a test CA "ca.pem" and a server certificate for 127.0.0.1
and localhost signed by it, listens on 127.0.0.1 at a free port and prints
"PORT <n>" on one line. With --play, each line "PLAY SCENARIO.json
RECORDS.jsonl" on its standard input starts that scenario from its first
round, recorded into that file, and is acknowledged with "PLAYING" on one
line: one server serves the sessions of a test one after the other. Each POST to any path takes the next round of the
scenario (a JSON list); past its end a Stop command is answered. A round is an
object with one of:
  {"json": VALUE}         200 with VALUE as the JSON body
  {"body": TEXT}          200 with TEXT as the body as it stands
  {"status": N}           status N with an empty body
  {"stall": SECONDS}      answers nothing until the client closes the connection
                          (at most the scaled SECONDS), then closes
  {"close": true}         closes the connection without an answer
Every POST is appended to RECORDS.jsonl as {"path", "headers", "body"}.
A GET answers a small HTML page (the pages a Sign command shows).
"""
import http.server
import json
import os
import select
import socketserver
import ssl
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from deadlines import Deadline  # noqa: E402

STOP = {"statusCode": 0, "errorMsg": "OK", "commands": [{"id": 999, "type": 3}]}


def run(args):
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_pki(folder):
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr = os.path.join(folder, "server.key"), os.path.join(folder, "server.csr")
    cert, ext = os.path.join(folder, "server.crt"), os.path.join(folder, "server.ext")
    both = os.path.join(folder, "server.pem")
    if os.path.exists(both):
        return both
    run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
         "-days", "30", "-subj", "/CN=Remote Test CA",
         "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"])
    run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
         "-subj", "/CN=localhost"])
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run(["openssl", "x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
         "-out", cert, "-days", "30", "-extfile", ext])
    with open(both + ".tmp", "w") as out:
        out.write(open(key).read() + open(cert).read())
    os.replace(both + ".tmp", both)
    return both


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        body = b"<html><body><p>Remote test page</p></body></html>"
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def wait_for_client_close(self, seconds):
        """Holds the connection open until the client closes it or the
        scaled limit passes."""
        deadline = Deadline(seconds)
        while not deadline.passed():
            readable, _, _ = select.select([self.connection], [], [], min(0.5, deadline.left()))
            if not readable:
                continue
            try:
                if not self.connection.recv(1):
                    return
            except (ssl.SSLWantReadError, BlockingIOError):
                continue
            except (OSError, ssl.SSLError):
                return

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode("utf-8", "replace")
        server = self.server
        with server.lock:
            record = {"path": self.path, "headers": [[k, v] for k, v in self.headers.items()], "body": body}
            with open(server.records, "a") as f:
                f.write(json.dumps(record) + "\n")
            index = server.count
            server.count += 1
            scenario = server.scenario
        step = scenario[index] if index < len(scenario) else {"json": STOP}
        if "stall" in step:
            self.wait_for_client_close(step["stall"])
            self.close_connection = True
            return
        if step.get("close"):
            self.close_connection = True
            return
        status = step.get("status", 200)
        if "json" in step:
            data = json.dumps(step["json"]).encode()
        else:
            data = step.get("body", "").encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    folder, scenario_file = sys.argv[1], sys.argv[2]
    pem = make_pki(folder)
    server = Server(("127.0.0.1", 0), Handler)
    server.folder = folder
    server.records = sys.argv[3]
    server.scenario = json.load(open(scenario_file))
    server.count = 0
    server.lock = threading.Lock()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(pem)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    if "--play" in sys.argv[4:]:
        threading.Thread(target=play, args=(server,), daemon=True).start()
    server.serve_forever()


def play(server):
    """Takes the scenarios named on standard input, one a line, until it ends."""
    for line in sys.stdin:
        words = line.split()
        if len(words) != 3 or words[0] != "PLAY":
            continue
        with open(words[1]) as f:
            scenario = json.load(f)
        with server.lock:
            server.scenario = scenario
            server.records = words[2]
            server.count = 0
        print("PLAYING", flush=True)


if __name__ == "__main__":
    main()
