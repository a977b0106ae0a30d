#include "server/cpdfremote.h"

#include "base/caller.h"
#include "base/ex.h"
#include "base/hook.h"
#include "base/text.h"
#include "pdflib/security/md5.h"
#include "pdflib/security/protectedvalue.h"
#include "pdflib/sign/certificate.h"
#include "pdflib/sign/certificatestore.h"
#include "pdflib/sign/soapsigserver.h"
#include "platform/soap/soapfactory.h"

#include <map>
#include <mutex>
#include <utility>

namespace ravenhost {

namespace {

constexpr const char* kSrc = "cpdf";

InstallableHook<RemoteSigningClientMaker>& installedMaker()
{
    static InstallableHook<RemoteSigningClientMaker> maker;
    return maker;
}

// The SOAP client of the signing servers, over the process's one transport factory.
class SoapRemoteClient : public RemoteSigningClient {
public:
    explicit SoapRemoteClient(std::vector<std::string> serverUrls) : server_(&factory(), std::move(serverUrls)) {}

    void signHash(const std::string& hashHex, Signature& signature, MemBuffer& out) override
    {
        server_.signHash(hashHex, signature, out);
    }
    void getCertList(const std::u16string& storeName) override { server_.getCertList(storeName); }
    std::u16string signingReason() const override { return server_.signingReason(); }

private:
    // Each operation makes and frees its own context, so calls on several threads share it.
    static SoapFactory& factory()
    {
        static SoapWinInet instance;
        return instance;
    }
    SoapSigServer server_;
};

// The host of a URL: after "://" (when there) up to the port, path or end.
std::string_view hostOf(std::string_view url)
{
    if (const size_t scheme = url.find("://"); scheme != std::string_view::npos)
        url.remove_prefix(scheme + 3);
    return url.substr(0, url.find_first_of(":/"));
}

// Keyed by the account and the list: a listing fills the store of the account it ran for, so an
// entry another caller's listing made names a certificate this caller's store does not hold.
struct Cache {
    std::mutex lock;
    std::map<std::pair<uid_t, std::string>, ServerCertificate> entries;
};

Cache& cache()
{
    static Cache instance;
    return instance;
}

} // namespace

std::unique_ptr<RemoteSigningClient> makeRemoteSigningClient(const std::vector<std::string>& serverUrls)
{
    const RemoteSigningClientMaker maker = installedMaker().installed();
    if (maker)
        return maker(serverUrls);
    return std::make_unique<SoapRemoteClient>(serverUrls);
}

RemoteSigningClientMaker setRemoteSigningClientMaker(RemoteSigningClientMaker maker)
{
    return installedMaker().install(std::move(maker));
}

bool namesDefaultSigningService(std::string_view lowerCasedList)
{
    for (const std::string& server : splitSigningServers(asciiLower(kDefaultSigningServers)))
        if (const std::string_view host = hostOf(server);
            !host.empty() && lowerCasedList.find(host) != std::string_view::npos)
            return true;
    return false;
}

std::u16string serverCertificateStoreName(std::string_view lowerCasedList)
{
    return toWide("RavenquillSDK." + md5Hex(lowerCasedList, true));
}

std::optional<ServerCertificate> cachedServerCertificate(const std::string& lowerCasedList)
{
    Cache& c = cache();
    std::lock_guard hold(c.lock);
    const auto found = c.entries.find({accountUid(), lowerCasedList});
    if (found == c.entries.end())
        return std::nullopt;
    return found->second;
}

void cacheServerCertificate(const std::string& lowerCasedList, const ServerCertificate& entry)
{
    Cache& c = cache();
    std::lock_guard hold(c.lock);
    c.entries[{accountUid(), lowerCasedList}] = entry;
}

void clearServerCertificateCache()
{
    Cache& c = cache();
    std::lock_guard hold(c.lock);
    c.entries.clear();
}

ServerCertificate listServerCertificates(const std::u16string& storeName, RemoteSigningClient& client)
{
    client.getCertList(storeName);
    ServerCertificate found;
    found.reason = toWide(decodeHexRc4(toNarrow(client.signingReason())));
    CertificateStore store(storeName);
    std::vector<std::unique_ptr<Certificate>> certificates;
    store.enumerate(certificates);
    if (certificates.empty())
        throw Ex(kSrc, 697, "no certificates found on server");
    found.thumbprint = toNarrow(certificates.front()->getThumbprint());
    return found;
}

} // namespace ravenhost
