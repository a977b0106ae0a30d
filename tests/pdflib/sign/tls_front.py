#!/usr/bin/python3
"""An https front on 127.0.0.1 (and ::1) for a plain HTTP server on 127.0.0.1: Python's ssl ends TLS with the
given certificate and key, and the bytes of each connection are relayed to --backend and back.

Prints "PORT <n>" once it listens, then for each connection "HANDSHAKE ok" or "HANDSHAKE failed
<reason>" (a client that refuses the certificate ends the handshake). Serves connections one after
the other, at most --connections of them, and lives at most --seconds seconds.
"""
import argparse
import select
import socket
import ssl
import time

parser = argparse.ArgumentParser()
parser.add_argument("--cert", required=True, help="PEM: the server's certificate (and its chain)")
parser.add_argument("--key", required=True)
parser.add_argument("--backend", type=int, required=True, help="port of the plain server on 127.0.0.1")
parser.add_argument("--connections", type=int, required=True)
parser.add_argument("--seconds", type=float, required=True)
args = parser.parse_args()

deadline = time.monotonic() + args.seconds


def remaining():
    return max(0.05, deadline - time.monotonic())


def relay(tls, plain):
    """Copies both ways until either side closes or the time is up."""
    while time.monotonic() < deadline:
        ready = [tls] if tls.pending() else select.select([tls, plain], [], [], remaining())[0]
        for side in ready:
            try:
                data = side.recv(65536)
            except ssl.SSLWantReadError:
                continue
            except (OSError, ssl.SSLError):
                return
            if not data:
                return
            (plain if side is tls else tls).sendall(data)


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args.cert, args.key)
listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
listener.bind(("127.0.0.1", 0))
listener.listen(4)
port = listener.getsockname()[1]
listeners = [listener]
# "localhost" may resolve to ::1 first: listen there too, on the same port, where the host has IPv6.
try:
    listener6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
    listener6.bind(("::1", port))
    listener6.listen(4)
    listeners.append(listener6)
except OSError:
    pass
print("PORT %d" % port, flush=True)

served = 0
while served < args.connections and time.monotonic() < deadline:
    ready = select.select(listeners, [], [], remaining())[0]
    if not ready:
        continue
    raw, _ = ready[0].accept()
    served += 1
    raw.settimeout(remaining())
    try:
        tls = context.wrap_socket(raw, server_side=True)
    except (OSError, ssl.SSLError) as e:
        print("HANDSHAKE failed %s" % e, flush=True)
        raw.close()
        continue
    print("HANDSHAKE ok", flush=True)
    try:
        with socket.create_connection(("127.0.0.1", args.backend), timeout=remaining()) as plain:
            relay(tls, plain)
    finally:
        tls.close()
for each in listeners:
    each.close()
