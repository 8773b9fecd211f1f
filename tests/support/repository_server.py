#!/usr/bin/env python3
"""A model repository on loopback for the network tests.

Usage: repository_server.py ROOT [MAX_REQUESTS]

Binds 127.0.0.1 on a free port and prints the port on the first line of standard output. Serves
the files of ROOT; in "models.json" every "http://127.0.0.1/" becomes this server's own address.
Faulty answers on their own paths:
  /truncated/NAME  announces NAME's full size, sends half of it and closes the connection
  /stalled/NAME    announces NAME's full size, sends half of it and then sends nothing more
  /paced/NAME      sends NAME whole, in 32 parts with a pause of 0.15 s before each but the first
                   (a transfer that stays in progress for a few seconds)
  /garbage         a page that is not JSON
  /empty           an empty body
  /redirect/NAME   a 302 redirect to /NAME
  /as/ANY?NAME     NAME's content under any path (for names the URL must carry encoded)
  anything else    404
/log answers with a JSON list of [path, User-Agent] of every earlier request. The server exits
when its standard input closes, or after MAX_REQUESTS requests (default 500).
"""
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

ROOT = os.path.abspath(sys.argv[1])
MAX_REQUESTS = int(sys.argv[2]) if len(sys.argv) > 2 else 500
stop = threading.Event()
lock = threading.Lock()
log = []


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_type="application/octet-stream", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)

    def read_file(self, name):
        name = urllib.parse.unquote(name)
        path = os.path.realpath(os.path.join(ROOT, name))
        if not path.startswith(ROOT + os.sep) or not os.path.isfile(path):
            return None
        with open(path, "rb") as f:
            return f.read()

    def start_file(self, name):
        """Sends the headers of a served file and returns its bytes, or answers 404 and returns None."""
        body = self.read_file(name)
        if body is None:
            self.send_body(404, b"not found", "text/plain")
            return None
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        return body

    def send_paced(self, name, parts=32, pause=0.15):
        body = self.start_file(name)
        if body is None:
            return
        step = max(1, -(-len(body) // parts))
        try:
            for start in range(0, len(body), step):
                if start:
                    time.sleep(pause)
                self.wfile.write(body[start : start + step])
                self.wfile.flush()
        except (BrokenPipeError, ConnectionResetError):
            # The client gave up (a cancelled download): nothing more to send.
            pass
        self.close_connection = True

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/log":
            with lock:
                body = json.dumps(log).encode()
            self.send_body(200, body, "application/json")
            return
        with lock:
            log.append([path, self.headers.get("User-Agent", "")])
            count = len(log)
        try:
            self.answer(path)
        finally:
            if count >= MAX_REQUESTS:
                stop.set()

    def answer(self, path):
        port = self.server.server_address[1]
        if path == "/garbage":
            self.send_body(200, b"<html><body>This is not a model list.</body></html>", "text/html")
        elif path == "/empty":
            self.send_body(200, b"")
        elif path.startswith("/as/"):
            body = self.read_file(self.path.split("?", 1)[1] if "?" in self.path else "")
            if body is None:
                self.send_body(404, b"not found", "text/plain")
            else:
                self.send_body(200, body)
        elif path.startswith("/redirect/"):
            self.send_body(302, b"moved", "text/plain", [("Location", "/" + path[len("/redirect/"):])])
        elif path.startswith("/paced/"):
            self.send_paced(path[len("/paced/"):])
        elif path.startswith("/truncated/") or path.startswith("/stalled/"):
            kind, name = path[1:].split("/", 1)
            body = self.start_file(name)
            if body is None:
                return
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            if kind == "stalled":
                stop.wait()
            self.close_connection = True
        else:
            body = self.read_file(path.lstrip("/"))
            if body is None:
                self.send_body(404, b"not found", "text/plain")
            elif os.path.basename(path) == "models.json":
                own = "http://127.0.0.1:%d/" % port
                self.send_body(200, body.replace(b"http://127.0.0.1/", own.encode()), "application/json")
            else:
                self.send_body(200, body)


def watch_stdin():
    while sys.stdin.buffer.read(4096):
        pass
    stop.set()


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
threading.Thread(target=watch_stdin, daemon=True).start()
print(server.server_address[1], flush=True)
stop.wait()
os._exit(0)
