#!/usr/bin/python3
# A D-Bus client of the COM host for the tests: each command checks one behaviour over a private
# bus, prints what it saw and exits 0 when it holds.
#   busclient.py ADDRESS errors|strings|objects|probe|hold GATE|bound
import subprocess
import sys
import time

import dbus

NAME = "org.ravenquill.Ravenhost"
ACTIVATOR = "/org/ravenquill/Ravenhost"
TEST = "org.ravenquill.Ravenhost.ITest"


def connect(address):
    return dbus.bus.BusConnection(address)


def create(conn, progid="Ravenhost.Test"):
    return conn.call_blocking(NAME, ACTIVATOR, NAME + ".Activator", "CreateObject", "s", [progid])


def call(conn, path, method, signature="", args=(), timeout=120):
    return conn.call_blocking(NAME, path, TEST, method, signature, list(args), timeout=timeout)


def check(condition, what):
    if not condition:
        print("FAILED: " + what)
        sys.exit(1)


def errors(conn):
    path = create(conn)
    cases = [
        (lambda: call(conn, path, "fail", "is", [-2147024809, "bad page"]), "0x80070057: bad page"),
        (lambda: call(conn, path, "fail", "is", [-2147467259, ""]), "0x80004005: Unspecified error"),
        (lambda: call(conn, path, "echo", "i", [5]), "0x80020005: Signature of echo is \"s\""),
        (lambda: call(conn, path, "echo", "ss", ["a", "b"]), "0x8002000e: "),
        (lambda: create(conn, "No.Such.Class"), "0x800401f3: Invalid class string"),
    ]
    for run, expected in cases:
        try:
            run()
            check(False, "no exception for " + expected)
        except dbus.exceptions.DBusException as e:
            print(e.get_dbus_name(), e.get_dbus_message())
            check(e.get_dbus_name() == "org.ravenquill.Ravenhost.Error", "error name")
            check(e.get_dbus_message().startswith(expected), "message " + e.get_dbus_message())


def strings(conn):
    path = create(conn)
    # Half of a surrogate pair leaves the server as U+FFFD, never as a failed call.
    check(call(conn, path, "left", "si", ["a\U0001F600b", 2]) == "a\ufffd", "lone surrogate")
    check(call(conn, path, "echo", "s", ["\U0001F600 \u00e9"]) == "\U0001F600 \u00e9", "round trip")
    props = "org.freedesktop.DBus.Properties"
    conn.call_blocking(NAME, path, props, "Set", "ssv", [TEST, "text", dbus.String("ünï", variant_level=1)])
    check(conn.call_blocking(NAME, path, props, "Get", "ss", [TEST, "text"]) == "ünï", "property")
    conn.call_blocking(NAME, path, props, "Set", "ssv", [TEST, "flag", dbus.Int32(1, variant_level=1)])
    everything = conn.call_blocking(NAME, path, props, "GetAll", "s", [TEST])
    check(everything == {"text": "ünï", "flag": True}, "GetAll " + repr(everything))
    print("strings ok")


def objects(conn):
    # An object parameter travels as the path of another object of the host ("/" is null); a path
    # the host does not serve is an object with none of its interfaces.
    first, second = create(conn), create(conn)
    props = "org.freedesktop.DBus.Properties"
    conn.call_blocking(NAME, second, props, "Set", "ssv", [TEST, "text", dbus.String("second", variant_level=1)])
    check(call(conn, first, "textOf", "o", [second]) == "second", "object parameter")
    for path, expected in [("/", "0x80004003: "), ("/org/ravenquill/Ravenhost/obj/999", "0x80020003: ")]:
        try:
            call(conn, first, "textOf", "o", [path])
            check(False, "no exception for " + path)
        except dbus.exceptions.DBusException as e:
            check(e.get_dbus_message().startswith(expected), path + ": " + e.get_dbus_message())
    print("objects ok")


def probe(conn, address):
    # Client A blocks one call in the server; client B's calls on another object must still go
    # through, and B's unblock ends A's call.
    holder = subprocess.Popen([sys.executable, __file__, address, "hold", "gate"], stdout=subprocess.PIPE, text=True)
    try:
        path = create(conn)
        for _ in range(600):
            if call(conn, path, "waiting", "s", ["gate"]) == 1:
                break
            time.sleep(0.05)
        check(call(conn, path, "waiting", "s", ["gate"]) == 1, "A never blocked")
        check(call(conn, path, "echo", "s", ["B goes on"]) == "B goes on", "echo while A blocks")
        check(holder.poll() is None, "A returned before it was released")
        call(conn, path, "unblock", "s", ["gate"])
        out, _ = holder.communicate(timeout=60)
        check(out.strip() == "1", "A's result " + out)
        print("probe ok")
    finally:
        if holder.poll() is None:
            holder.kill()
            holder.wait()


def hold(conn, gate):
    path = create(conn)
    print(call(conn, path, "block", "s", [gate]), flush=True)


def bound(conn):
    print(create(conn), flush=True)
    time.sleep(120)  # killed by the test long before


def main():
    address, command = sys.argv[1], sys.argv[2]
    conn = connect(address)
    if command == "errors":
        errors(conn)
    elif command == "strings":
        strings(conn)
    elif command == "objects":
        objects(conn)
    elif command == "probe":
        probe(conn, address)
    elif command == "hold":
        hold(conn, sys.argv[3])
    elif command == "bound":
        bound(conn)
    else:
        check(False, "unknown command " + command)


main()
