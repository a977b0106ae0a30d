// The namespace tables. The runtime library looks up a process-wide table when a context has none of
// its own; every service and client sets its own, so the process-wide one holds only the standard
// prefixes.
#include "platform/soap/soapfactory.h"

#include <stdsoap2.h>

#define RQ_SOAP_STANDARD_NAMESPACES \
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/", "http://www.w3.org/*/soap-envelope", nullptr}, \
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/", "http://www.w3.org/*/soap-encoding", nullptr}, \
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance", "http://www.w3.org/*/XMLSchema-instance", nullptr}, \
    {"xsd", "http://www.w3.org/2001/XMLSchema", "http://www.w3.org/*/XMLSchema", nullptr}

SOAP_NMAC struct Namespace namespaces[] = {
    RQ_SOAP_STANDARD_NAMESPACES,
    {nullptr, nullptr, nullptr, nullptr},
};

SoapNamespaceTable soapNamespaces(const char* prefix, const char* uri)
{
    return {{
        RQ_SOAP_STANDARD_NAMESPACES,
        {prefix, uri, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr},
    }};
}
