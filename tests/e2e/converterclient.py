#!/usr/bin/python3
# A D-Bus client of Ravenhost's converter class for the process tests: each command checks one
# behaviour, prints what it saw and exits 0 when it holds.
#   converterclient.py ADDRESS setup
#   converterclient.py ADDRESS convert INPUT OUTPUT
#   converterclient.py ADDRESS job INPUT OUTPUT RQPRINT
#   converterclient.py ADDRESS probe INPUT OUTPUT_A OUTPUT_B RQPRINT
#   converterclient.py ADDRESS killed INPUT OUTPUT NEXT_INPUT NEXT_OUTPUT TMPDIR DELAY_MS
import os
import signal
import subprocess
import sys
import threading
import time

import dbus

NAME = "org.ravenquill.Ravenhost"
ACTIVATOR = "/org/ravenquill/Ravenhost"
IFACE = "org.ravenquill.Ravenhost.Iconverter"
PROPS = "org.freedesktop.DBus.Properties"
PRODUCT = "Hollowel Ravenquill"


def check(condition, what):
    if not condition:
        print("FAILED: " + what, flush=True)
        sys.exit(1)


class Converter:
    def __init__(self, address):
        self.conn = dbus.bus.BusConnection(address)
        self.path = self.conn.call_blocking(NAME, ACTIVATOR, NAME + ".Activator", "CreateObject", "s",
                                            ["Ravenhost.converter"])

    def call(self, method, signature="", *args):
        return self.conn.call_blocking(NAME, self.path, IFACE, method, signature, list(args), timeout=120)

    def get(self, name):
        return self.conn.call_blocking(NAME, self.path, PROPS, "Get", "ss", [IFACE, name])

    def put(self, name, value):
        self.conn.call_blocking(NAME, self.path, PROPS, "Set", "ssv", [IFACE, name, value])


def setup(address):
    first = Converter(address)
    # Nothing published yet: reads give the empty current setup.
    check(first.get("marginLeft") == 0, "marginLeft before any publication")
    check(first.get("scriptEnabled") == False, "scripts off before any publication")
    first.put("marginTop", dbus.Int32(12, variant_level=1))
    check(first.get("marginTop") == 0, "a put changes the object's own setup only")
    first.call("makePageSetupCurrent")
    check(first.get("marginTop") == 12, "published marginTop")
    check(first.get("marginLeft") == 5, "published default margin")
    check(first.get("scriptEnabled") == True, "scripts on by default")
    check(first.get("printerName") == PRODUCT, "an empty printer name gives the product printer")
    check(first.get("pageWidth") == 210 and first.get("pageHeight") == 297, "the product printer's paper")

    second = Converter(address)
    check(second.get("marginTop") == 12, "another object reads the current setup")
    second.put("scriptEnabled", dbus.Boolean(False, variant_level=1))
    second.put("printerName", dbus.String("No such printer", variant_level=1))
    second.call("makePageSetupCurrent")
    check(first.get("scriptEnabled") == False, "scripts off")
    check(first.get("pageWidth") == -1 and first.get("pageHeight") == -1, "no device context: -1")
    second.put("doPostProcessing", dbus.Int32(1, variant_level=1))
    check(second.get("doPostProcessing") == 1 and first.get("doPostProcessing") == 0, "doPostProcessing is per object")
    print("setup ok")


def convert(address, source, output):
    converter = Converter(address)
    check(converter.call("convert", "ssi", source, output, 0) == 1, "convert: " + converter.call("getErrorMessage"))
    check(converter.call("convert", "ssi", "a.b", output, 0) == 0, "a short name fails")
    check("input file name too short" in converter.call("getErrorMessage"), "the message of a short name")
    print("convert ok")


def job(address, source, output, rqprint):
    converter = Converter(address)
    check(converter.call("printJobEnd", "ii", 0, 0) == 0, "no job to end")
    check(converter.call("getErrorMessage").startswith("Error: converter line 265 - No active printjob"), "message")
    check(converter.call("printJobStart", "si", output, 1) == 1, "printJobStart")
    subprocess.run([rqprint, PRODUCT, source], check=True)
    check(converter.call("printJobEnd", "ii", 1, 0) == 1, "printJobEnd: " + converter.call("getErrorMessage"))
    print("job ok")


def probe(address, source, output_a, output_b, rqprint):
    a = Converter(address)
    b = Converter(address)
    check(b.call("printJobStart", "si", output_b, 0) == 1, "B starts its job")
    outcome = {}

    def start_a():
        outcome["a"] = a.call("printJobStart", "si", output_a, 0)

    waiting = threading.Thread(target=start_a)
    waiting.start()
    time.sleep(0.5)
    check("a" not in outcome, "A waits for the print semaphore B holds")
    # B's other calls are served while A's call waits.
    b.put("marginLeft", dbus.Int32(7, variant_level=1))
    check(isinstance(b.call("getErrorMessage"), dbus.String), "B's calls are served")
    subprocess.run([rqprint, PRODUCT, source], check=True)
    check(b.call("printJobEnd", "ii", 0, 0) == 1, "B ends its job: " + b.call("getErrorMessage"))
    waiting.join(30)
    check(outcome.get("a") == 1, "A proceeds once B's job ended")
    subprocess.run([rqprint, PRODUCT, source], check=True)
    check(a.call("printJobEnd", "ii", 0, 0) == 1, "A ends its job: " + a.call("getErrorMessage"))
    print("probe ok")


def killed(address, source, output, next_source, next_output, tmpdir, delay_ms):
    """Ravenhost is killed while its tool prints INPUT (DELAY_MS after the tool's browser has made its
    profile under TMPDIR); the next conversion, by a Ravenhost the bus starts anew, must succeed."""
    first = Converter(address)
    host = first.conn.call_blocking("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "GetConnectionUnixProcessID", "s", [NAME])
    outcome = {}

    def convert_until_killed():
        try:
            outcome["first"] = first.call("convert", "ssi", source, output, 0)
        except dbus.DBusException as error:
            outcome["first"] = error.get_dbus_name()

    converting = threading.Thread(target=convert_until_killed)
    converting.start()
    deadline = time.monotonic() + 30
    while not any(name.startswith("rq-browser-") for name in os.listdir(tmpdir)):
        check(time.monotonic() < deadline and converting.is_alive(), "the tool's browser never started")
        time.sleep(0.01)
    time.sleep(int(delay_ms) / 1000)
    os.kill(host, signal.SIGKILL)
    converting.join(30)
    check(outcome.get("first") != 1, "the killed conversion reported success")
    second = Converter(address)
    check(second.call("convert", "ssi", next_source, next_output, 0) == 1,
          "the next conversion: " + second.call("getErrorMessage"))
    print("killed ok (the first call ended with %s)" % outcome.get("first"))


if __name__ == "__main__":
    address, command = sys.argv[1], sys.argv[2]
    {"setup": setup, "convert": convert, "job": job, "probe": probe, "killed": killed}[command](address, *sys.argv[3:])
