#!/usr/bin/python3
"""A SOAP 1.1 client of Ravenhost's web service, written from docs/ravenhost.wsdl with urllib and
ElementTree only, so that the service is checked against a client that shares none of its code.

    soapclient.py URL attachFile IN.pdf FILE NAME TYPE OUT.pdf
    soapclient.py URL attachZugferdInvoice IN.pdf XML NAME VERSION TYPE RELATIONSHIP LOGID OUT.pdf
    soapclient.py URL attachZugferdInformation IN.pdf FILE XMLNAME NAME VERSION TYPE RELATIONSHIP PAGE OUT.pdf
    soapclient.py URL call OPERATION NAME=VALUE...   (strings; '-' leaves the element out)
    soapclient.py URL convert NAME=VALUE...
    soapclient.py URL post FILE                    (the bytes as the request body)
    soapclient.py URL leave IN.pdf FILE            (sends attachFile and closes before the answer)
    soapclient.py URL zeep WSDL IN.pdf FILE NAME OUT.pdf

The zeep form calls attachFile, then convert of "zeep.html" to "zeep.pdf" ("convertErrorMessage=..."), then,
through a client with zeep's default settings, attachFile with FILE as the PDF, which fails
("defaultErrorMessage=..." and "defaultOutPDF=...").
Prints "errorMessage=<text>" (repr) and, when the answer carries outPDF, "outType=<xsi:type>" and
writes it to OUT.pdf; for faults "fault=<faultstring>". Exit 0 whenever an answer arrived.
"""
import base64
import sys
import urllib.error
import urllib.request
import xml.etree.ElementTree as ET

ENV = "http://schemas.xmlsoap.org/soap/envelope/"
XSI = "http://www.w3.org/2001/XMLSchema-instance"
XSD = "http://www.w3.org/2001/XMLSchema"
NS = "urn:Ravenhost"
ET.register_namespace("SOAP-ENV", ENV)
ET.register_namespace("xsi", XSI)
ET.register_namespace("xsd", XSD)
ET.register_namespace("Ravenhost", NS)


def child(parent, name, value, xsd_type):
    if value is None:
        return
    element = ET.SubElement(parent, name)
    element.set("{%s}type" % XSI, "xsd:" + xsd_type)
    element.text = value


def envelope(operation, fill):
    env = ET.Element("{%s}Envelope" % ENV)
    env.set("{%s}encodingStyle" % ENV, "http://schemas.xmlsoap.org/soap/encoding/")
    body = ET.SubElement(env, "{%s}Body" % ENV)
    fill(ET.SubElement(body, "{%s}%s" % (NS, operation)))
    # ElementTree does not declare prefixes used only inside attribute values.
    text = ET.tostring(env, encoding="unicode")
    return text.replace("<SOAP-ENV:Envelope ", '<SOAP-ENV:Envelope xmlns:xsd="%s" ' % XSD, 1).encode()


def post(url, data):
    request = urllib.request.Request(url, data=data, headers={"Content-Type": "text/xml; charset=utf-8",
                                                              "SOAPAction": '""'})
    try:
        with urllib.request.urlopen(request, timeout=60) as response:
            return response.read()
    except urllib.error.HTTPError as error:  # faults come with status 500
        return error.read()


def report(answer, out_path=None):
    root = ET.fromstring(answer)
    body = root.find("{%s}Body" % ENV)
    fault = body.find("{%s}Fault" % ENV)
    if fault is not None:
        print("fault=" + repr(fault.findtext("faultstring")))
        return
    response = body[0]
    print("response=" + response.tag)
    message = response.find("errorMessage")
    print("errorMessage=" + repr(message.text or "" if message is not None else None))
    out = response.find("outPDF")
    if out is not None and out.text:
        print("outType=" + out.get("{%s}type" % XSI, ""))
        with open(out_path, "wb") as f:
            f.write(base64.b64decode(out.text))


def b64(path):
    with open(path, "rb") as f:
        return base64.b64encode(f.read()).decode()


def none_if_dash(value):
    return None if value == "-" else value


def base64_type_name_plugin():
    """zeep looks up every xsi:type of an answer in the schemas it knows and fails on a name of the
    XML Schema namespace that it does not know; the service names its bytes xsd:base64BinaryX."""
    import zeep

    class Plugin(zeep.Plugin):
        def ingress(self, envelope, http_headers, operation):
            for element in envelope.iter():
                name = element.get("{%s}type" % XSI)
                if name and name.endswith(":base64BinaryX"):
                    element.set("{%s}type" % XSI, name[:-1])
            return envelope, http_headers
    return Plugin()


def main(argv):
    url, command, args = argv[1], argv[2], argv[3:]
    if command == "attachFile":
        pdf, data, name, ztype, out = args

        def fill(op):
            child(op, "inPDF", b64(pdf), "base64Binary")
            child(op, "fileData", b64(data), "base64Binary")
            child(op, "fileName", none_if_dash(name), "string")
            child(op, "fileDescription", "attached by the test", "string")
            child(op, "ZUGFeRDtype", none_if_dash(ztype), "string")
        report(post(url, envelope(command, fill)), out)
    elif command == "attachZugferdInvoice":
        pdf, xml, name, version, ztype, relationship, log_id, out = args

        def fill(op):
            child(op, "inPDF", b64(pdf), "base64Binary")
            child(op, "inXML", b64(xml), "base64BinaryX")
            child(op, "xmlDisplayName", none_if_dash(name), "string")
            child(op, "xmlFileDescription", "invoice", "string")
            child(op, "ZUGFeRDversion", none_if_dash(version), "string")
            child(op, "ZUGFeRDtype", none_if_dash(ztype), "string")
            child(op, "ZUGFeRDrelationship", none_if_dash(relationship), "string")
            child(op, "logId", none_if_dash(log_id), "string")
        report(post(url, envelope(command, fill)), out)
    elif command == "attachZugferdInformation":
        pdf, data, xml_name, name, version, ztype, relationship, page, out = args

        def fill(op):
            child(op, "inPDF", b64(pdf), "base64Binary")
            child(op, "inAttachment", b64(data), "base64Binary")
            child(op, "xmlDisplayName", none_if_dash(xml_name), "string")
            child(op, "attachDisplayName", none_if_dash(name), "string")
            child(op, "ZUGFeRDversion", none_if_dash(version), "string")
            child(op, "ZUGFeRDtype", none_if_dash(ztype), "string")
            child(op, "attachRelationship", none_if_dash(relationship), "string")
            child(op, "logId", "L7", "string")
            child(op, "page", page, "int")
        report(post(url, envelope(command, fill)), out)
    elif command in ("call", "convert"):
        operation = args.pop(0) if command == "call" else "convert"
        pairs = [a.split("=", 1) for a in args]
        types = {"postProcessing": "boolean", "ieScriptEnabled": "boolean"}

        def fill(op):
            parent = ET.SubElement(op, "params") if command == "convert" else op
            for name, value in pairs:
                kind = types.get(name, "long" if name.startswith("ieMargin") else "string")
                child(parent, name, none_if_dash(value), kind)
        report(post(url, envelope(operation, fill)))
    elif command == "leave":
        import socket
        import urllib.parse
        pdf, data = args

        def fill(op):
            child(op, "inPDF", b64(pdf), "base64Binary")
            child(op, "fileData", b64(data), "base64Binary")
            child(op, "fileName", "big.bin", "string")
        body = envelope("attachFile", fill)
        where = urllib.parse.urlparse(url)
        with socket.create_connection((where.hostname, where.port)) as s:
            s.sendall(b"POST / HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n"
                      % len(body) + body)
        print("left")
    elif command == "post":
        with open(args[0], "rb") as f:
            report(post(url, f.read()))
    elif command == "zeep":
        import zeep
        wsdl, pdf, data, name, out = args
        client = zeep.Client(wsdl, plugins=[base64_type_name_plugin()])
        service = client.create_service("{urn:Ravenhost}Ravenhost", url)
        with open(pdf, "rb") as f:
            pdf_bytes = f.read()
        with open(data, "rb") as f:
            data_bytes = f.read()
        result = service.attachFile(inPDF=pdf_bytes, fileData=data_bytes, fileName=name,
                                    fileDescription="by zeep", ZUGFeRDtype="")
        message = result["errorMessage"] if isinstance(result, dict) or hasattr(result, "__getitem__") else result
        print("errorMessage=" + repr(message or ""))
        if result["outPDF"]:
            with open(out, "wb") as f:
                f.write(result["outPDF"])
        # convert through the same client: a file of the server machine, with a page-setup value.
        converted = service.convert(params={"inFile": "zeep.html", "outFile": "zeep.pdf", "ieHeader": "by zeep"})
        print("convertErrorMessage=" + repr(converted or ""))
        # A failure read by a client made from the WSDL with nothing adjusted.
        plain = zeep.Client(wsdl).create_service("{urn:Ravenhost}Ravenhost", url)
        failed = plain.attachFile(inPDF=data_bytes, fileData=data_bytes, fileName=name, fileDescription="",
                                  ZUGFeRDtype="")
        print("defaultErrorMessage=" + repr(failed["errorMessage"]))
        print("defaultOutPDF=" + repr(failed["outPDF"]))
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main(sys.argv)
