#!/usr/bin/env python3
"""Local HTTP server for contract tests; listens on 127.0.0.1 only.

Serves files below --root with byte ranges. Special paths:
  /status/<code>/<anything>   answers with that status (429 carries Retry-After)
  ?rate=<bytes per second>    throttles the body of a file answer
With --log, requests are logged as "METHOD PATH[ RANGE]" lines.
The first line on standard output is the port, then the server runs until
standard input closes or it is terminated.
"""
import argparse
import http.server
import os
import re
import socketserver
import sys
import threading
import time
import urllib.parse

MESSAGES = {
    403: "Forbidden", 404: "Not Found", 410: "Gone", 429: "Too Many Requests",
    500: "Internal Server Error", 503: "Service Unavailable",
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."
    log_path = None

    def log_message(self, fmt, *args):
        if self.log_path:
            # A requested byte range follows the path, so a test can tell a
            # continued download from one that started over.
            headers = getattr(self, "headers", None)
            requested = headers.get("Range") if headers else None
            with open(self.log_path, "a", encoding="utf-8") as log:
                log.write("%s %s%s\n" % (self.command, self.path, " " + requested if requested else ""))

    def do_HEAD(self):
        self.handle_request(send_body=False)

    def do_GET(self):
        self.handle_request(send_body=True)

    def handle_request(self, send_body):
        self.log_message("")
        parsed = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(parsed.query)
        path = urllib.parse.unquote(parsed.path)
        match = re.match(r"^/status/(\d{3})(/.*)?$", path)
        if match:
            code = int(match.group(1))
            body = ("<html><body>%d %s</body></html>" % (code, MESSAGES.get(code, ""))).encode()
            self.send_response(code, MESSAGES.get(code))
            if code == 429:
                self.send_header("Retry-After", "3600")
            self.send_header("Content-Type", "text/html")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if send_body:
                self.wfile.write(body)
            return
        full = os.path.realpath(os.path.join(self.root, path.lstrip("/")))
        if not full.startswith(os.path.realpath(self.root)) or not os.path.isfile(full):
            self.send_error(404)
            return
        size = os.path.getsize(full)
        start, end = 0, size - 1
        status = 200
        header = self.headers.get("Range")
        if header:
            m = re.match(r"bytes=(\d*)-(\d*)", header)
            if m:
                if m.group(1):
                    start = int(m.group(1))
                    if m.group(2):
                        end = min(int(m.group(2)), size - 1)
                elif m.group(2):
                    start = max(0, size - int(m.group(2)))
                if start >= size:
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                status = 206
        self.send_response(status)
        ctype = "application/octet-stream"
        for ext, kind in ((".mp4", "video/mp4"), (".m4a", "audio/mp4"), (".webm", "video/webm"),
                          (".mp3", "audio/mpeg"), (".m3u8", "application/vnd.apple.mpegurl"),
                          (".ts", "video/mp2t"), (".json", "application/json"), (".txt", "text/plain")):
            if full.endswith(ext):
                ctype = kind
        self.send_header("Content-Type", ctype)
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(end - start + 1))
        if status == 206:
            self.send_header("Content-Range", "bytes %d-%d/%d" % (start, end, size))
        self.send_header("Cache-Control", "no-cache")
        self.end_headers()
        if not send_body:
            return
        rate = int(query.get("rate", ["0"])[0] or 0)
        chunk = 64 * 1024 if rate <= 0 else max(1024, rate // 10)
        with open(full, "rb") as f:
            f.seek(start)
            left = end - start + 1
            try:
                while left > 0:
                    data = f.read(min(chunk, left))
                    if not data:
                        break
                    self.wfile.write(data)
                    left -= len(data)
                    if rate > 0:
                        time.sleep(len(data) / rate)
            except (BrokenPipeError, ConnectionResetError):
                return


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log")
    args = parser.parse_args()
    Handler.root = args.root
    Handler.log_path = args.log
    server = Server(("127.0.0.1", args.port), Handler)
    print(server.server_address[1], flush=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        # Ends when the test closes our standard input (or dies).
        sys.stdin.read()
    except KeyboardInterrupt:
        pass
    server.shutdown()


if __name__ == "__main__":
    main()
