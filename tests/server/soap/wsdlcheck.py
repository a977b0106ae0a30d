#!/usr/bin/python3
"""Compares the shipped WSDL with the one soapcpp2 derives from the service header: the same
operations, message parts and schema elements, with xsd:base64BinaryX read as xsd:base64Binary (the
name the shipped description gives the bytes). Prints the differences; exit 1 when there are any.

    wsdlcheck.py SHIPPED.wsdl GENERATED.wsdl
"""
import sys
import xml.etree.ElementTree as ET

WSDL = "http://schemas.xmlsoap.org/wsdl/"
XS = "http://www.w3.org/2001/XMLSchema"


def shape(path):
    root = ET.parse(path).getroot()
    items = set()
    for message in root.iter("{%s}message" % WSDL):
        for part in message.iter("{%s}part" % WSDL):
            items.add(("part", message.get("name"), part.get("name"),
                       part.get("type", "").replace("base64BinaryX", "base64Binary")))
    for complex_type in root.iter("{%s}complexType" % XS):
        for element in complex_type.iter("{%s}element" % XS):
            items.add(("element", complex_type.get("name"), element.get("name"), element.get("type")))
    for operation in root.iter("{%s}operation" % WSDL):
        for direction in ("input", "output"):
            node = operation.find("{%s}%s" % (WSDL, direction))
            if node is not None and node.get("message"):
                items.add(("operation", operation.get("name"), direction, node.get("message")))
    return items


shipped, generated = shape(sys.argv[1]), shape(sys.argv[2])
for item in sorted(shipped - generated):
    print("only in the shipped WSDL:", item)
for item in sorted(generated - shipped):
    print("only in the service header:", item)
sys.exit(1 if shipped != generated else 0)
