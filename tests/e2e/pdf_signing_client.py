#!/usr/bin/python3
"""The Pdf class's certificate and signing members over D-Bus, one step per run. Prints what the step
gives ("result <n>", "thumbprint <hex>", "blob <hex>", "message <text>"); exits 1 when a call that
should succeed fails.

    pdf_signing_client.py BUS_ADDRESS certificate COMMON_NAME
    pdf_signing_client.py BUS_ADDRESS export THUMBPRINT
    pdf_signing_client.py BUS_ADDRESS sign3 IN OUT VISIBLE STORE THUMBPRINT KEYBLOB
    pdf_signing_client.py BUS_ADDRESS sign4 IN OUT STORE THUMBPRINT TIMESTAMP_URL
    pdf_signing_client.py BUS_ADDRESS server IN OUT SERVER_URLS POSITION
    pdf_signing_client.py BUS_ADDRESS missing IN
"""
import sys

import dbus

NAME = "org.ravenquill.Ravenhost"


class Client:
    def __init__(self, address):
        self.bus = dbus.bus.BusConnection(address)
        activator = dbus.Interface(self.bus.get_object(NAME, "/org/ravenquill/Ravenhost"), NAME + ".Activator")
        self.path = activator.CreateObject("Ravenhost.Pdf")
        self.pdf = dbus.Interface(self.bus.get_object(NAME, self.path), NAME + ".IPdf")

    def release(self):
        dbus.Interface(self.bus.get_object(NAME, self.path), NAME + ".Object").Release()

    def check(self, what, result):
        print("%s %d" % (what, result), flush=True)
        if result != 1:
            print("message " + self.pdf.getErrorMessage(), flush=True)
            return False
        return True


def sign_and_save(client, source, out, sign):
    ok = client.check("open", client.pdf.open(source)) and client.check("sign", sign())
    return ok and client.check("saveAs", client.pdf.saveAs(out))


def main():
    address, step, args = sys.argv[1], sys.argv[2], sys.argv[3:]
    client = Client(address)
    pdf = client.pdf
    ok = True
    if step == "certificate":
        thumbprint = pdf.createSelfSignedCertificate(args[0], "Signing", "Raven Test", "ada@example.org", "Berlin",
                                                     "Berlin", "DE")
        print("thumbprint " + thumbprint)
        ok = thumbprint != ""
    elif step == "export":
        blob = pdf.exportKeysByThumbprint(args[0])
        print("blob " + blob)
        ok = blob != ""
    elif step == "sign3":
        source, out, visible, store, thumbprint, blob = args
        ok = sign_and_save(client, source, out, lambda: pdf.addSignature3(
            visible == "1", store, thumbprint, blob, "Berlin", "Approved", "", 9 if visible == "1" else 0, 1, 100, 200,
            150, 50, "", 0))
    elif step == "sign4":
        source, out, store, thumbprint, tsa = args
        ok = sign_and_save(client, source, out, lambda: pdf.addSignature4(
            False, store, thumbprint, "", "Berlin", "Approved", "", 0, 1, 0, 0, 0, 0, tsa, 0, 1))
    elif step == "server":
        source, out, servers, position = args
        ok = sign_and_save(client, source, out, lambda: pdf.addSignatureFromServer(
            servers, "", "Berlin", "", "", 0, 0, 0, 0, 1, position, 100, 200, 150, 50, 0))
    elif step == "missing":
        pdf.open(args[0])
        for name, call in (
                ("addSignature3", lambda: pdf.addSignature3(True, "", "", "", "", "", "", 0, 1, 0, 0, 9, 9, "", 0)),
                ("addSignature4",
                 lambda: pdf.addSignature4(True, "", "", "", "", "", "", 0, 1, 0, 0, 9, 9, "", 0, 1)),
                ("createSelfSignedCertificate",
                 lambda: pdf.createSelfSignedCertificate("", "u", "o", "e", "l", "s", "DE")),
                ("exportKeysByThumbprint", lambda: pdf.exportKeysByThumbprint("00" * 20))):
            print("%s [%s] message %s" % (name, call(), pdf.getErrorMessage()), flush=True)
    client.release()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
