"""An HTTPS server on 127.0.0.1 for the encoder install tests.

The install functions keep the interpreter lock while they download, so a
server thread of the test process could never answer them: the server runs
as a child process, started and steered by `HttpsFixture` over its standard
input and output. Each route serves a file in one way (`mode`): "ok",
"gzip" (gzip-encoded when the request accepts it), "observe" (half the body,
then a look at the client's files once the ".part" file holds that half,
less the client's 8 KiB write buffer),
"gate" (half the body, then the rest once the file `gate` names exists),
"short" (10 bytes less than announced, then a close), "stall" (100 bytes,
then nothing until the client leaves), "trickle" (one byte every 0.2 s
until the client leaves), "overlong" (the body and 1 MiB more, all
announced), "endless" (the body, then zeros until the client leaves, with
no length announced), "silent" (no answer until the client leaves),
"close" (the connection closed without an answer), "redirect_loop" and
"404". Every request is logged.
"""

import gzip
import hashlib
import json
import os
import socket
import socketserver
import ssl
import subprocess
import sys
import threading
import time

import trustme

# Bounds of the server's own waits, so a broken client never keeps it alive.
OBSERVE_WAIT_SECONDS = 30
STALL_WAIT_SECONDS = 60
TRICKLE_INTERVAL_SECONDS = 0.2


class HttpsFixture:
    """The child server: `set_routes`, `take_log` and `url`."""

    def __init__(self, tmp_dir):
        ca = trustme.CA()
        cert = ca.issue_cert("127.0.0.1")
        self.ca_file = os.path.join(tmp_dir, "ca.pem")
        server_pem = os.path.join(tmp_dir, "server.pem")
        ca.cert_pem.write_to_path(self.ca_file)
        cert.private_key_and_cert_chain_pem.write_to_path(server_pem)
        self.proc = subprocess.Popen([sys.executable, __file__, server_pem], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline())

    def url(self, path):
        return f"https://127.0.0.1:{self.port}/{path}"

    def _call(self, command):
        self.proc.stdin.write(json.dumps(command) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def set_routes(self, routes):
        """routes: path -> {"file": body path, "mode": ..., "part"/"final": paths for "observe",
        "gate": a path for "gate"}."""
        self._call({"routes": routes})

    def take_log(self):
        """The requests since the last call: dicts of path, accept_encoding, user_agent (and
        for "observe" and "gate" routes what was seen)."""
        return self._call({"log": True})

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def wait_for_client_to_leave(conn):
    conn.settimeout(STALL_WAIT_SECONDS)
    try:
        conn.recv(1)  # returns when the client gives up
    except (socket.timeout, ssl.SSLError, OSError):
        pass


def _serve(server_pem):
    routes = {}
    log = []
    lock = threading.Lock()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(server_pem)

    class Handler(socketserver.BaseRequestHandler):
        def handle(self):
            try:
                conn = context.wrap_socket(self.request, server_side=True)
            except (ssl.SSLError, OSError):
                return
            try:
                self._answer(conn)
            except (ssl.SSLError, OSError):
                pass
            finally:
                conn.close()

        def _answer(self, conn):
            head = b""
            while b"\r\n\r\n" not in head:
                piece = conn.recv(4096)
                if not piece:
                    return
                head += piece
            lines = head.split(b"\r\n\r\n")[0].decode("latin-1").split("\r\n")
            path = lines[0].split(" ")[1].lstrip("/")
            headers = {k.strip().lower(): v.strip() for k, _, v in (line.partition(":") for line in lines[1:])}
            entry = {"path": path, "accept_encoding": headers.get("accept-encoding"),
                     "user_agent": headers.get("user-agent")}
            with lock:
                log.append(entry)
                route = routes.get(path)
            if route is None or route["mode"] == "404":
                conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\nConnection: close\r\n\r\nnot found")
                return
            mode = route["mode"]
            if mode == "close":
                return
            if mode == "silent":
                wait_for_client_to_leave(conn)
                return
            if mode == "redirect_loop":
                conn.sendall(f"HTTP/1.1 302 Found\r\nLocation: /{path}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n".encode())
                return
            with open(route["file"], "rb") as f:
                body = f.read()
            extra = ""
            if mode == "gzip" and "gzip" in (headers.get("accept-encoding") or ""):
                body = gzip.compress(body)
                extra = "Content-Encoding: gzip\r\n"
            if mode == "overlong":
                body += b"\0" * (1 << 20)
            if mode == "endless":
                conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body)
                deadline = time.monotonic() + STALL_WAIT_SECONDS
                while time.monotonic() < deadline:
                    conn.sendall(b"\0" * 65536)  # raises once the client has left
                return
            conn.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {len(body)}\r\n{extra}Connection: close\r\n\r\n".encode())
            if mode == "short":
                conn.sendall(body[:-10])
            elif mode == "stall":
                conn.sendall(body[:100])
                wait_for_client_to_leave(conn)
            elif mode == "trickle":
                deadline = time.monotonic() + STALL_WAIT_SECONDS
                for i in range(len(body)):
                    if time.monotonic() > deadline:
                        break
                    conn.sendall(body[i:i + 1])  # raises once the client has left
                    time.sleep(TRICKLE_INTERVAL_SECONDS)
            elif mode == "observe":
                half = len(body) // 2
                conn.sendall(body[:half])
                deadline = time.monotonic() + OBSERVE_WAIT_SECONDS
                while time.monotonic() < deadline:
                    if os.path.exists(route["part"]) and os.path.getsize(route["part"]) >= half - 8192:
                        break
                    time.sleep(0.01)
                final = route["final"]
                entry["part_size_seen"] = os.path.getsize(route["part"]) if os.path.exists(route["part"]) else None
                entry["final_seen"] = (hashlib.sha256(open(final, "rb").read()).hexdigest()
                                       if os.path.exists(final) else None)
                conn.sendall(body[half:])
            elif mode == "gate":
                half = len(body) // 2
                conn.sendall(body[:half])
                deadline = time.monotonic() + OBSERVE_WAIT_SECONDS
                while time.monotonic() < deadline and not os.path.exists(route["gate"]):
                    time.sleep(0.01)
                entry["gate_seen"] = os.path.exists(route["gate"])
                conn.sendall(body[half:])
            else:
                conn.sendall(body)

    class Server(socketserver.ThreadingTCPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    for line in sys.stdin:
        command = json.loads(line)
        with lock:
            if "routes" in command:
                routes.clear()
                routes.update(command["routes"])
                reply = "ok"
            else:
                reply = list(log)
                log.clear()
        print(json.dumps(reply), flush=True)
    server.shutdown()


if __name__ == "__main__":
    _serve(sys.argv[1])
