// The https transport of the client contexts (SoapWinInet). Internal to this folder.
#pragma once

struct soap;

// Makes the context's https connections verify the server: its chain must end at a certificate of
// the current user's "Root" store and its certificate must name the URL's host (a DNS name or an IP
// address). A server that fails is refused with SOAP_SSL_ERROR and a fault that names the check.
// Plain http connections are left as they are.
void useTrustedTls(soap* context) noexcept;
