#!/usr/bin/python3
"""Drives Ravenhost's Pdf class over D-Bus on the sample files beside this script.

    ravenhost_client.py [--address BUS_ADDRESS] [--out FOLDER]

Without --address the session bus is used. Each output file is printed as "wrote <path>" once it is
written; a failure the job provokes on purpose shows how getErrorMessage reports the reason. The exit
code is 0 when every step did what it should.
"""
import argparse
import os
import sys

import dbus

NAME = "org.ravenquill.Ravenhost"
ACTIVATOR_PATH = "/org/ravenquill/Ravenhost"
ACTIVATOR = NAME + ".Activator"
IPDF = NAME + ".IPdf"
OBJECT = NAME + ".Object"

HERE = os.path.dirname(os.path.abspath(__file__))


class PdfObject:
    """One Ravenhost.Pdf object: one document, released when the block ends."""

    def __init__(self, bus):
        activator = dbus.Interface(bus.get_object(NAME, ACTIVATOR_PATH), ACTIVATOR)
        self.path = activator.CreateObject("Ravenhost.Pdf")
        proxy = bus.get_object(NAME, self.path)
        self.pdf = dbus.Interface(proxy, IPDF)
        self.release = dbus.Interface(proxy, OBJECT).Release

    def __enter__(self):
        return self.pdf

    def __exit__(self, *exc):
        self.release()


def sample(name):
    return os.path.join(HERE, name)


def run_job(bus, out):
    os.makedirs(out, exist_ok=True)
    written = []
    failures = []

    def step(what, result):
        if int(result) != 1:
            failures.append("%s failed: %s" % (what, pdf.getErrorMessage()))
        return int(result) == 1

    def save(name, saver):
        target = os.path.join(out, name)
        if step("saving " + name, saver(target)):
            written.append(target)
            print("wrote " + target, flush=True)

    with PdfObject(bus) as pdf:
        step("open", pdf.open(sample("letter.pdf")))
        step("append", pdf.append(sample("appendix.pdf")))
        step("setDocInfo", pdf.setDocInfo("Title", "Letter with appendix"))
        step("setDocInfo", pdf.setDocInfo("Author", "Ravenquill example"))
        print("pages after append: %d" % pdf.getNumPages(), flush=True)
        save("merged.pdf", pdf.saveAs)

        flags = pdf.makeEncryptFlags128(1, 0, 0, 0, 0, 1, 0, 1)
        save("secured.pdf", lambda target: pdf.saveWithSecurity(target, "user", "owner", flags, 128))

        step("applyNup", pdf.applyNup("A4", 2, 10, 1))
        save("two-up.pdf", pdf.saveAs)

        save("with-notes.pdf",
             lambda target: pdf.attachFiles(sample("letter.pdf"), sample("notes.txt"), target, ""))

    # A failure on purpose: a new object holds no document, so saveAs gives 0 and getErrorMessage
    # says why.
    with PdfObject(bus) as empty:
        if int(empty.saveAs(os.path.join(out, "never written.pdf"))) != 0:
            failures.append("saving an empty object succeeded")
        else:
            print("saveAs of an empty object failed as it should: " + empty.getErrorMessage(), flush=True)

    for failure in failures:
        print(failure, file=sys.stderr)
    return written, failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--address", help="D-Bus address of the bus Ravenhost is on (default: session bus)")
    parser.add_argument("--out", default=os.path.join(os.getcwd(), "example-output"),
                        help="folder for the output files")
    args = parser.parse_args()
    bus = dbus.bus.BusConnection(args.address) if args.address else dbus.SessionBus()
    _, failures = run_job(bus, os.path.abspath(args.out))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
