// What addSignatureFromServer needs of remote signing: a client over a list of signing servers, the
// default list, and the certificate each list of servers signs with, cached for the process.
#pragma once

#include "pdflib/sign/signature.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ravenhost {

// A client of a list of signing servers. The Signature it goes into owns it and calls signHash.
class RemoteSigningClient : public SigServerInterface {
public:
    // Fills the current user's store `storeName` with the servers' certificates (its old ones go) and
    // records the signing reason they send. Throws `Ex`.
    virtual void getCertList(const std::u16string& storeName) = 0;
    // The reason the last getCertList received, still enciphered as the servers send it.
    virtual std::u16string signingReason() const = 0;
};

// Makes the client for the (lower-cased, split) server list: by default the SOAP client over the
// process's one transport factory. Throws `Ex`.
using RemoteSigningClientMaker =
    std::function<std::unique_ptr<RemoteSigningClient>(const std::vector<std::string>& serverUrls)>;
std::unique_ptr<RemoteSigningClient> makeRemoteSigningClient(const std::vector<std::string>& serverUrls);
// Installs a maker (tests); an empty function puts the default back. Returns the one replaced.
RemoteSigningClientMaker setRemoteSigningClientMaker(RemoteSigningClientMaker maker);

// True when `lowerCasedList` names a host of the default signing service: that service's own reason
// is the one its signatures carry.
bool namesDefaultSigningService(std::string_view lowerCasedList);

// "RavenquillSDK." and the upper-case hex MD5 of the lower-cased list: the store that holds the
// certificates of that list of servers.
std::u16string serverCertificateStoreName(std::string_view lowerCasedList);

// The certificate a list of servers signs with and the reason they send (deciphered).
struct ServerCertificate {
    std::string thumbprint;
    std::u16string reason;
};

// The process's cache of server certificates, keyed by the account the thread acts for (whose store
// the listing filled) and the lower-cased server list, so that a call to other servers never signs
// with the thumbprint (or states the reason) of the first ones, and a caller never with a certificate
// only another caller's store holds. Calls arrive on several threads at once: every access holds the
// cache's lock and copies out.
std::optional<ServerCertificate> cachedServerCertificate(const std::string& lowerCasedList);
void cacheServerCertificate(const std::string& lowerCasedList, const ServerCertificate& entry);
void clearServerCertificateCache();

// Has the servers fill `storeName` and takes its first certificate and the deciphered reason. Throws
// `Ex` "no certificates found on server" when the servers sent none.
ServerCertificate listServerCertificates(const std::u16string& storeName, RemoteSigningClient& client);

} // namespace ravenhost
