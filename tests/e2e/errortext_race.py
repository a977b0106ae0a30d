#!/usr/bin/python3
"""Three D-Bus clients, each with a Ravenhost.Pdf object of its own, fail deletePage ROUNDS times each
(a page number no other call uses) and read getErrorMessage after every failure, while a fourth
thread sends attachFile requests to the same server's web service, good and bad ones in turn.

    errortext_race.py BUS_ADDRESS SOAP_URL PDF ROUNDS

Prints "failures <n> wrong <n> served <n>" and then one line for each wrong answer; exits 1 when an
answer was wrong, a call did not fail, or the web service served nothing during the race.
"""
import base64
import sys
import threading
import time
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

import dbus

NAME = "org.ravenquill.Ravenhost"
ENVELOPE = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://schemas.xmlsoap.org/soap/envelope/" '
    'xmlns:Ravenhost="urn:Ravenhost"><SOAP-ENV:Body><Ravenhost:attachFile>'
    "<inPDF>%s</inPDF><fileData>%s</fileData><fileName>note.txt</fileName>"
    "<fileDescription>race</fileDescription><ZUGFeRDtype></ZUGFeRDtype>"
    "</Ravenhost:attachFile></SOAP-ENV:Body></SOAP-ENV:Envelope>"
)


def wait_for_name(address):
    bus = dbus.bus.BusConnection(address)
    deadline = time.monotonic() + 30
    while not bus.name_has_owner(NAME):
        if time.monotonic() > deadline:
            sys.exit("the server never took its bus name")
        time.sleep(0.05)
    bus.close()


def attach(url, pdf_bytes, good):
    inpdf = pdf_bytes if good else b"this is no PDF file at all\n"
    body = ENVELOPE % (base64.b64encode(inpdf).decode(), base64.b64encode(b"race\n").decode())
    request = urllib.request.Request(url, data=body.encode(), headers={"Content-Type": "text/xml; charset=utf-8",
                                                                       "SOAPAction": '""'})
    try:
        with urllib.request.urlopen(request, timeout=30) as response:
            answer = response.read().decode()
    except urllib.error.HTTPError as error:
        answer = error.read().decode()
    try:
        body = ET.fromstring(answer).find("{http://schemas.xmlsoap.org/soap/envelope/}Body")
        message = body[0].findtext("errorMessage") or ""
    except (ET.ParseError, TypeError, IndexError):
        return False, answer
    # A good request answers no message; a bad one the reader's text, never a client's page.
    if good:
        return message == "", answer
    return message != "" and "invalid page number" not in message, answer


def main():
    address, url, pdf_path, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    with open(pdf_path, "rb") as f:
        pdf_bytes = f.read()
    wait_for_name(address)

    lock = threading.Lock()
    wrong = []
    counts = {"failures": 0, "served": 0}
    done = threading.Event()

    def client(k):
        bus = dbus.bus.BusConnection(address)
        activator = dbus.Interface(bus.get_object(NAME, "/org/ravenquill/Ravenhost"), NAME + ".Activator")
        path = activator.CreateObject("Ravenhost.Pdf")
        pdf = dbus.Interface(bus.get_object(NAME, path), NAME + ".IPdf")
        if pdf.open(pdf_path) != 1:
            with lock:
                wrong.append("client %d: open failed: %s" % (k, pdf.getErrorMessage()))
            return
        for i in range(rounds):
            page = (k + 1) * 100000 + i
            result = pdf.deletePage(page)
            text = str(pdf.getErrorMessage())
            with lock:
                counts["failures"] += 1
                if result != 0 or ("invalid page number %d:" % page) not in text:
                    wrong.append("client %d page %d: result %d, message %r" % (k, page, result, text))
        dbus.Interface(bus.get_object(NAME, path), NAME + ".Object").Release()
        bus.close()

    def web():
        n = 0
        while not done.is_set():
            ok, answer = attach(url, pdf_bytes, n % 2 == 0)
            with lock:
                counts["served"] += 1
                if not ok:
                    wrong.append("web request %d: %s" % (n, answer[:300]))
            n += 1

    web_thread = threading.Thread(target=web)
    web_thread.start()
    clients = [threading.Thread(target=client, args=(k,)) for k in range(3)]
    for t in clients:
        t.start()
    for t in clients:
        t.join()
    done.set()
    web_thread.join()

    print("failures %d wrong %d served %d" % (counts["failures"], len(wrong), counts["served"]))
    for line in wrong[:20]:
        print(line)
    return 1 if wrong or counts["served"] == 0 or counts["failures"] != 3 * rounds else 0


if __name__ == "__main__":
    sys.exit(main())
