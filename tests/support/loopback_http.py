#!/usr/bin/python3
"""A bounded HTTP server on 127.0.0.1 for the tests of the HTTP, time-stamp and OCSP clients.

Prints "PORT <n>" once it listens, then answers at most --requests requests and lives at most
--seconds seconds, whichever ends first. Each request is reported as "REQUEST <method> <path>".

Answers: --status/--body (repeated --body-repeat times) give a fixed answer; --command runs a shell command per request with {req}
(the POST body, or the last path segment of a GET, URL-decoded and base64-decoded) and {resp} (the
file whose bytes are the answer); --stall never answers. --save DIR keeps each request's bytes as
DIR/request-<n>.bin.
"""
import argparse
import base64
import http.server
import os
import shlex
import subprocess
import sys
import tempfile
import time
import urllib.parse

parser = argparse.ArgumentParser()
parser.add_argument("--requests", type=int, required=True)
parser.add_argument("--seconds", type=float, required=True)
parser.add_argument("--status", type=int, default=200)
parser.add_argument("--body", default="")
parser.add_argument("--body-repeat", type=int, default=1)
parser.add_argument("--content-type", default="application/octet-stream")
parser.add_argument("--command")
parser.add_argument("--stall", action="store_true")
parser.add_argument("--save")
args = parser.parse_args()

deadline = time.monotonic() + args.seconds
served = 0


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *_):
        pass

    def answer(self, request):
        global served
        served += 1
        print("REQUEST %s %s" % (self.command, self.path), flush=True)
        if args.save:
            with open(os.path.join(args.save, "request-%d.bin" % served), "wb") as f:
                f.write(request)
        if args.stall:
            time.sleep(max(0.0, deadline - time.monotonic()))
            return
        status, body = args.status, args.body.encode() * args.body_repeat
        if args.command:
            with tempfile.TemporaryDirectory() as folder:
                req, resp = os.path.join(folder, "req"), os.path.join(folder, "resp")
                with open(req, "wb") as f:
                    f.write(request)
                command = args.command.replace("{req}", shlex.quote(req)).replace("{resp}", shlex.quote(resp))
                run = subprocess.run(command, shell=True, capture_output=True)
                if run.returncode != 0 or not os.path.exists(resp):
                    sys.stdout.write("COMMAND FAILED %s\n" % run.stderr.decode(errors="replace"))
                    status, body = 500, b"command failed"
                else:
                    with open(resp, "rb") as f:
                        body = f.read()
        self.send_response(status)
        self.send_header("Content-Type", args.content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.answer(self.rfile.read(length))

    def do_GET(self):
        segment = urllib.parse.unquote(self.path.rsplit("/", 1)[-1])
        try:
            request = base64.b64decode(segment, validate=True)
        except ValueError:
            request = segment.encode()
        self.answer(request)


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
while served < args.requests and time.monotonic() < deadline:
    server.timeout = max(0.05, deadline - time.monotonic())
    server.handle_request()
server.server_close()
