#!/usr/bin/python3
"""Two clients on one Ravenhost.Pdf object at once: each thread, on its own bus connection, does
ROUNDS rounds of append + saveAs. Prints each saved file's path, in the order of its thread, and
"final <pages>"; exits 1 when a call fails.

    pdf_two_clients.py BUS_ADDRESS START_PDF APPEND_PDF OUT_FOLDER ROUNDS
"""
import sys
import threading

import dbus

NAME = "org.ravenquill.Ravenhost"


def main():
    address, start, extra, out, rounds = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
    owner = dbus.bus.BusConnection(address)
    activator = dbus.Interface(owner.get_object(NAME, "/org/ravenquill/Ravenhost"), NAME + ".Activator")
    path = activator.CreateObject("Ravenhost.Pdf")
    pdf = dbus.Interface(owner.get_object(NAME, path), NAME + ".IPdf")
    if pdf.open(start) != 1:
        print("open failed: " + pdf.getErrorMessage())
        return 1
    failures = []
    printing = threading.Lock()

    def client(tag):
        bus = dbus.bus.BusConnection(address)
        mine = dbus.Interface(bus.get_object(NAME, path), NAME + ".IPdf")
        for i in range(rounds):
            target = "%s/%s-%02d.pdf" % (out, tag, i)
            if mine.append(extra) != 1 or mine.saveAs(target) != 1:
                failures.append("%s round %d: %s" % (tag, i, mine.getErrorMessage()))
                return
            with printing:
                print(target, flush=True)
        bus.close()

    threads = [threading.Thread(target=client, args=(tag,)) for tag in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("final %d" % pdf.getNumPages())
    for f in failures:
        print(f)
    dbus.Interface(owner.get_object(NAME, path), NAME + ".Object").Release()
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
