#!/usr/bin/python3
"""A bounded remote signing server on 127.0.0.1 for the tests of the remote signing client.

It is written from the signing servers' message contract alone (not from the client's service
header), so that it cannot agree with a mistake in it: the request must be a SOAP 1.1 envelope whose
body holds hlwsig:getCertList (credentials) or hlwsig:signHash (credentials, hexEncodedHash, certId),
in that order, with credentials userId, passHash, machineId in that order, userId "duriz" and
passHash the upper-case hex MD5 of "duriz". A request that breaks the contract gets a fault
"contract: ..." and the line "BAD <why>".

Prints "PORT <n>" once it listens, then "REQUEST <operation>" for each request; answers at most
--requests requests and lives at most --seconds seconds. --save DIR keeps request-<n>.xml.

Answers: getCertList sends --reason and each --list file (PEM or DER) as DER, then --raw-cert
texts as they stand (undecodable certificates); signHash returns a detached CMS SignedData over the
given SHA-1 (content type and message digest attributes, --cert as signer and its only
certificate), signed by "openssl pkeyutl -sign" with --key. --fault TEXT answers every request with
a SOAP fault whose faultstring is TEXT (after the contract checks).
"""
import argparse
import base64
import hashlib
import http.server
import os
import re
import subprocess
import sys
import time
import xml.etree.ElementTree as ET
from xml.sax.saxutils import escape

ENV = "http://schemas.xmlsoap.org/soap/envelope/"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
HLWSIG = "urn:hlwsig"
USER_ID = "duriz"
PASS_HASH = hashlib.md5(USER_ID.encode()).hexdigest().upper()

parser = argparse.ArgumentParser()
parser.add_argument("--requests", type=int, required=True)
parser.add_argument("--seconds", type=float, required=True)
parser.add_argument("--key")
parser.add_argument("--cert")
parser.add_argument("--list", action="append", default=[])
parser.add_argument("--raw-cert", action="append", default=[])
parser.add_argument("--reason", default="")
parser.add_argument("--fault")
parser.add_argument("--save")
args = parser.parse_args()

deadline = time.monotonic() + args.seconds
served = 0


def der_of(path):
    data = open(path, "rb").read()
    if data.startswith(b"-----BEGIN"):
        body = b"".join(l for l in data.splitlines() if l and not l.startswith(b"-----"))
        return base64.b64decode(body)
    return data


# --- a little DER -------------------------------------------------------------------------------
def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    else:
        octets = n.to_bytes((n.bit_length() + 7) // 8, "big")
        length = bytes([0x80 | len(octets)]) + octets
    return bytes([tag]) + length + content


def seq(*items):
    return tlv(0x30, b"".join(items))


def oid(dotted):
    parts = [int(p) for p in dotted.split(".")]
    out = bytes([parts[0] * 40 + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.insert(0, 0x80 | (p & 0x7F))
            p >>= 7
        out += bytes(chunk)
    return tlv(0x06, out)


def algorithm(dotted):
    return seq(oid(dotted), b"\x05\x00")


def read_tlv(data, at):
    """(tag, start of content, end of content) of the element at `at`."""
    tag, first = data[at], data[at + 1]
    at += 2
    if first & 0x80:
        count = first & 0x7F
        length = int.from_bytes(data[at:at + count], "big")
        at += count
    else:
        length = first
    return tag, at, at + length


def issuer_and_serial(cert):
    _, start, _ = read_tlv(cert, 0)          # Certificate
    _, at, _ = read_tlv(cert, start)         # TBSCertificate
    tag, _, end = read_tlv(cert, at)
    if tag == 0xA0:                          # [0] version
        at = end
    _, _, end = read_tlv(cert, at)           # serialNumber
    serial = cert[at:end]
    _, _, end2 = read_tlv(cert, end)         # signature algorithm
    _, _, end3 = read_tlv(cert, end2)        # issuer
    return seq(cert[end2:end3], serial)


def signed_data(digest):
    cert = der_of(args.cert)
    attributes = [
        seq(oid("1.2.840.113549.1.9.3"), tlv(0x31, oid("1.2.840.113549.1.7.1"))),
        seq(oid("1.2.840.113549.1.9.4"), tlv(0x31, tlv(0x04, digest))),
    ]
    attributes.sort()
    signed = b"".join(attributes)
    to_sign = hashlib.sha1(tlv(0x31, signed)).digest()
    run = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", args.key, "-pkeyopt", "digest:sha1"],
                         input=to_sign, capture_output=True, check=True)
    signer = seq(b"\x02\x01\x01", issuer_and_serial(cert), algorithm("1.3.14.3.2.26"), tlv(0xA0, signed),
                 algorithm("1.2.840.113549.1.1.1"), tlv(0x04, run.stdout))
    body = seq(b"\x02\x01\x01", tlv(0x31, algorithm("1.3.14.3.2.26")), seq(oid("1.2.840.113549.1.7.1")),
               tlv(0xA0, cert), tlv(0x31, signer))
    return seq(oid("1.2.840.113549.1.7.2"), tlv(0xA0, body))


# --- the contract ---------------------------------------------------------------------------------
class Broken(Exception):
    pass


def names(element):
    return [child.tag for child in element]


def check(request):
    try:
        envelope = ET.fromstring(request)
    except ET.ParseError as e:
        raise Broken("not XML: %s" % e)
    if envelope.tag != "{%s}Envelope" % ENV:
        raise Broken("envelope %s" % envelope.tag)
    body = envelope.find("{%s}Body" % ENV)
    if body is None or len(body) != 1:
        raise Broken("body")
    operation = body[0]
    expected = {"{%s}getCertList" % HLWSIG: ["credentials"],
                "{%s}signHash" % HLWSIG: ["credentials", "hexEncodedHash", "certId"]}
    if operation.tag not in expected:
        raise Broken("operation %s" % operation.tag)
    if names(operation) != expected[operation.tag]:
        raise Broken("parameters %s" % names(operation))
    credentials = operation[0]
    xsi_type = credentials.get("{%s}type" % XSI)
    if xsi_type is not None and xsi_type.split(":")[-1] != "hlwsig-Credentials":
        raise Broken("credentials type %s" % xsi_type)
    if names(credentials) != ["userId", "passHash", "machineId"]:
        raise Broken("credentials %s" % names(credentials))
    if credentials[0].text != USER_ID or credentials[1].text != PASS_HASH:
        raise Broken("credentials %s %s" % (credentials[0].text, credentials[1].text))
    if not re.fullmatch(r"-?[0-9]+", credentials[2].text or ""):
        raise Broken("machineId %s" % credentials[2].text)
    fields = {child.tag: child.text or "" for child in operation[1:]}
    if "hexEncodedHash" in fields and not re.fullmatch("[0-9A-F]{40}", fields["hexEncodedHash"]):
        raise Broken("hexEncodedHash %s" % fields["hexEncodedHash"])
    return operation.tag.split("}")[1], fields


def envelope(content):
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV="%s" xmlns:xsi="%s" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema" xmlns:hlwsig="%s"><SOAP-ENV:Body>%s'
            '</SOAP-ENV:Body></SOAP-ENV:Envelope>' % (ENV, XSI, HLWSIG, content)).encode()


def fault(text):
    return 500, envelope("<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>%s</faultstring>"
                         "<detail>hlwsig test server</detail></SOAP-ENV:Fault>" % escape(text))


def answer(request):
    try:
        operation, fields = check(request)
    except Broken as e:
        print("BAD %s" % e, flush=True)
        return fault("contract: %s" % e)
    print("REQUEST %s %s" % (operation, fields.get("certId", "")), flush=True)
    if args.fault is not None:
        return fault(args.fault)
    if operation == "getCertList":
        certs = [base64.b64encode(der_of(p)).decode() for p in args.list] + args.raw_cert
        return 200, envelope("<hlwsig:CertList><result>OK</result><signingReason>%s</signingReason>%s"
                             "</hlwsig:CertList>" % (escape(args.reason),
                                                     "".join("<certs>%s</certs>" % c for c in certs)))
    digest = bytes.fromhex(fields["hexEncodedHash"])
    signature = base64.b64encode(signed_data(digest)).decode()
    return 200, envelope("<hlwsig:SignResult><result>OK</result><signature>%s</signature></hlwsig:SignResult>"
                         % signature)


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *_):
        pass

    def do_POST(self):
        global served
        served += 1
        request = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if args.save:
            with open(os.path.join(args.save, "request-%d.xml" % served), "wb") as f:
                f.write(request)
        if self.headers.get("SOAPAction") not in (None, "", '""'):
            print("BAD SOAPAction %s" % self.headers.get("SOAPAction"), flush=True)
        try:
            status, body = answer(request)
        except Exception as e:  # a broken test set-up shows in the output, never hangs the client
            sys.stdout.write("ERROR %s\n" % e)
            sys.stdout.flush()
            status, body = fault("server error: %s" % e)
        self.send_response(status)
        self.send_header("Content-Type", "text/xml; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print("PORT %d" % server.server_address[1], flush=True)
while served < args.requests and time.monotonic() < deadline:
    server.timeout = max(0.05, deadline - time.monotonic())
    server.handle_request()
server.server_close()
