// One accepted web-service connection, served from start to end: the request is read whole within
// its deadline and size limit and looked over (see httprequest.h and xmlscreen.h), the SOAP runtime
// then parses it from memory and answers, and a request the runtime could not answer (not XML, XML
// that never closes, an envelope it does not know) gets a SOAP fault with an HTTP status all the same.
#pragma once

#include "server/limits.h"

#include <cstddef>

struct soap;

// Installs the connection hooks on the listening context, once, before the first accept.
void prepareSoapConnections(soap* context);

// Serves the connection soap_accept just gave `context`, and closes it.
void serveSoapConnection(soap* context, const SoapRequestLimits& limits);
