/*
 * Keeps certificates as DER files named by their SHA-1 thumbprint, in one folder per store, with
 * an "order" file listing them in insertion order. Every change writes the certificate or the
 * order file atomically and rebuilds the list from the folder, so lines whose files are gone drop
 * out and unlisted files still appear. The store named "ROOT" also shows a system trust bundle,
 * which is loaded lazily and once into shared state under `systemMutex`. A store's own file wins
 * over a bundle entry with the same thumbprint.
 */
#include "platform/certstore/certstore.h"

#include "base/files.h"
#include "base/root.h"
#include "base/text.h"
#include "base/winerror.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace certstore {
namespace {

namespace fs = std::filesystem;

// The system certificates by thumbprint, with `order` keeping their first-seen order. `loaded`
// marks that `path` has been read, even when it yielded nothing.
struct SystemBundle {
    explicit SystemBundle(std::string from) : path(std::move(from)) {}
    std::string path;
    bool loaded = false;
    std::vector<std::string> order;
    std::map<std::string, Bytes> certificates;
};

// Guards `systemBundle`; every caller of loadedSystemBundle holds it.
std::mutex systemMutex;
SystemBundle systemBundle("/etc/ssl/certs");

void loadPemFile(const fs::path& file, SystemBundle& bundle)
{
    BIO* in = BIO_new_file(file.c_str(), "r");
    if (!in)
        return;
    // Reading stops at the first PEM block that yields no certificate, end of file included.
    while (X509* cert = PEM_read_bio_X509(in, nullptr, nullptr, nullptr)) {
        unsigned char* der = nullptr;
        const int size = i2d_X509(cert, &der);
        if (size > 0) {
            const std::string thumbprint = thumbprintOf(der, static_cast<size_t>(size));
            // A certificate already seen (same thumbprint) is skipped, so it keeps its first
            // position.
            if (bundle.certificates.emplace(thumbprint, Bytes(der, der + size)).second)
                bundle.order.push_back(thumbprint);
        }
        OPENSSL_free(der);
        X509_free(cert);
    }
    BIO_free(in);
}

// The bundle, read once per path: the folder's "ca-certificates.crt" when present, else its PEM files.
const SystemBundle& loadedSystemBundle()
{
    if (systemBundle.loaded || systemBundle.path.empty())
        return systemBundle;
    // Set before reading, so a missing or empty source is not retried on every call; only
    // setSystemTrustPath starts over.
    systemBundle.loaded = true;
    std::error_code error;
    const fs::path path(systemBundle.path);
    if (fs::is_regular_file(path, error)) {
        loadPemFile(path, systemBundle);
    } else if (fs::is_regular_file(path / "ca-certificates.crt", error)) {
        loadPemFile(path / "ca-certificates.crt", systemBundle);
    } else if (fs::is_directory(path, error)) {
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(path, error))
            if (entry.path().extension() == ".pem" || entry.path().extension() == ".crt")
                files.push_back(entry.path());
        // Sorted so the bundle order does not depend on the order of the directory listing.
        std::sort(files.begin(), files.end());
        for (const auto& file : files)
            loadPemFile(file, systemBundle);
    }
    return systemBundle;
}

// Exactly 40 upper-case hex digits, the text form of a 20-byte SHA-1 digest. Callers pass input
// through upperHex first, so lower-case thumbprints are accepted.
bool validThumbprint(std::string_view thumbprint) noexcept
{
    if (thumbprint.size() != 40)
        return false;
    for (char c : thumbprint)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

std::string upperHex(std::string_view thumbprint)
{
    std::string upper(thumbprint);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

bool readFile(const std::string& path, Bytes& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        setLastError(winerr::FileNotFound);
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

bool removeFile(const std::string& path)
{
    std::error_code error;
    return fs::remove(path, error) && !error;
}

} // namespace

std::string thumbprintOf(const unsigned char* der, size_t size)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned length = 0;
    if (EVP_Digest(der, size, digest, &length, EVP_sha1(), nullptr) != 1)
        return {};
    return toHex(digest, length, true);
}

void setSystemTrustPath(std::string path)
{
    std::lock_guard<std::mutex> lock(systemMutex);
    // A fresh, unloaded bundle, so the next read loads from the new path.
    systemBundle = SystemBundle(std::move(path));
}

std::string systemTrustPath()
{
    std::lock_guard<std::mutex> lock(systemMutex);
    return systemBundle.path;
}

std::unique_ptr<Store> Store::open(Location location, std::u16string_view name)
{
    std::string narrow = toNarrow(name);
    // The three-character string is built with its length so that NUL is among the refused
    // characters; a plain literal would stop at it.
    if (narrow.empty() || narrow == "." || narrow == ".." || narrow.find_first_of(std::string("/\\\0", 3)) != std::string::npos) {
        setLastError(winerr::InvalidName);
        return nullptr;
    }
    // Only ASCII letters are upper-cased, so "Root" and "root" share the folder ROOT, the name
    // that the system-bundle checks compare against.
    for (char& c : narrow)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    const std::string folder = ravenquillRoot() + "/certstore/" + (location == Location::User ? "user/" : "machine/") + narrow;
    if (!ensureRavenquillFolder(folder))
        return nullptr;
    return std::unique_ptr<Store>(new Store(folder, narrow));
}

std::vector<std::string> Store::ownThumbprints() const
{
    std::vector<std::string> order;
    Bytes text;
    // A line counts only when it is a valid thumbprint, its .cer file exists and it was not listed
    // before.
    if (readFile(folder_ + "/order", text)) {
        std::istringstream lines(std::string(text.begin(), text.end()));
        std::string line;
        std::error_code error;
        while (std::getline(lines, line))
            if (validThumbprint(line) && fs::exists(folder_ + "/" + line + ".cer", error) &&
                std::find(order.begin(), order.end(), line) == order.end())
                order.push_back(line);
    }
    // A certificate whose line a concurrent writer lost still shows, after the ordered ones.
    std::vector<std::string> rest;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(folder_, error)) {
        const std::string file = entry.path().filename().string();
        // 44 is a 40-digit thumbprint plus ".cer", so .keyprov files and "order" are skipped.
        // Example: order A, B with files A, B, C gives A, B, C; with B's file gone it gives A, C.
        if (file.size() == 44 && file.ends_with(".cer")) {
            const std::string thumbprint = file.substr(0, 40);
            if (validThumbprint(thumbprint) && std::find(order.begin(), order.end(), thumbprint) == order.end())
                rest.push_back(thumbprint);
        }
    }
    std::sort(rest.begin(), rest.end());
    order.insert(order.end(), rest.begin(), rest.end());
    return order;
}

bool Store::writeOrder(const std::vector<std::string>& order)
{
    std::string text;
    for (const std::string& thumbprint : order)
        text += thumbprint + "\n";
    return writeFileAtomically(folder_ + "/order", text.data(), text.size());
}

bool Store::add(const unsigned char* der, size_t size, std::string* thumbprint)
{
    const unsigned char* p = der;
    // d2i_X509 advances `p` past what it parsed, so requiring `p` to reach the end refuses
    // trailing bytes. The size bound keeps the cast to long in range.
    X509* cert = der && size > 0 && size < (1u << 24) ? d2i_X509(nullptr, &p, static_cast<long>(size)) : nullptr;
    if (!cert || p != der + size) {
        X509_free(cert);
        setLastError(winerr::InvalidParameter);
        return false;
    }
    X509_free(cert);
    // Adding equal bytes again rewrites the same file, and because "order" still lists it, the
    // certificate keeps its place.
    const std::string print = thumbprintOf(der, size);
    if (!writeFileAtomically(folder_ + "/" + print + ".cer", der, size))
        return false;
    std::vector<std::string> order = ownThumbprints();
    // ownThumbprints already lists the new file at the end when it was not ordered yet.
    if (!writeOrder(order))
        return false;
    if (thumbprint)
        *thumbprint = print;
    return true;
}

bool Store::remove(std::string_view thumbprint)
{
    const std::string print = upperHex(thumbprint);
    // A certificate that is only in the system bundle has no .cer file, so removing it fails with
    // FileNotFound.
    if (!validThumbprint(print) || !removeFile(folder_ + "/" + print + ".cer")) {
        setLastError(winerr::FileNotFound);
        return false;
    }
    // The key-provider record may not exist, so the result of its removal is ignored.
    removeFile(folder_ + "/" + print + ".keyprov");
    return writeOrder(ownThumbprints());
}

bool Store::removeAll()
{
    bool ok = true;
    // remove runs before `&& ok`, so one failure does not stop the rest. Only the store's own
    // certificates go; the bundle is untouched.
    for (const std::string& thumbprint : ownThumbprints())
        ok = remove(thumbprint) && ok;
    return ok;
}

std::vector<std::string> Store::thumbprints() const
{
    std::vector<std::string> all = ownThumbprints();
    // Bundle entries already held as own files are not listed twice.
    if (name_ == "ROOT") {
        std::lock_guard<std::mutex> lock(systemMutex);
        for (const std::string& thumbprint : loadedSystemBundle().order)
            if (std::find(all.begin(), all.end(), thumbprint) == all.end())
                all.push_back(thumbprint);
    }
    return all;
}

bool Store::read(std::string_view thumbprint, Bytes& der) const
{
    const std::string print = upperHex(thumbprint);
    if (!validThumbprint(print)) {
        setLastError(winerr::InvalidParameter);
        return false;
    }
    if (readFile(folder_ + "/" + print + ".cer", der))
        return true;
    if (name_ == "ROOT") {
        std::lock_guard<std::mutex> lock(systemMutex);
        const auto& system = loadedSystemBundle().certificates;
        if (const auto found = system.find(print); found != system.end()) {
            der = found->second;
            return true;
        }
    }
    setLastError(winerr::FileNotFound);
    return false;
}

bool Store::isSystem(std::string_view thumbprint) const
{
    const std::string print = upperHex(thumbprint);
    std::error_code error;
    // A certificate with its own file in the store counts as not system, even when the bundle also
    // has it.
    if (name_ != "ROOT" || !validThumbprint(print) || fs::exists(folder_ + "/" + print + ".cer", error))
        return false;
    std::lock_guard<std::mutex> lock(systemMutex);
    return loadedSystemBundle().certificates.count(print) != 0;
}

bool Store::setKeyProvInfo(std::string_view thumbprint, const KeyProvInfo& info)
{
    const std::string print = upperHex(thumbprint);
    std::error_code error;
    // The certificate must exist in this store, and a newline in the container name would break
    // the line-based record.
    if (!validThumbprint(print) || !fs::exists(folder_ + "/" + print + ".cer", error) ||
        info.container.find('\n') != std::string::npos) {
        setLastError(winerr::InvalidParameter);
        return false;
    }
    const std::string text = "container=" + info.container + "\nkeyspec=" + std::to_string(info.keySpec) + "\n";
    return writeFileAtomically(folder_ + "/" + print + ".keyprov", text.data(), text.size());
}

bool Store::getKeyProvInfo(std::string_view thumbprint, KeyProvInfo& info) const
{
    const std::string print = upperHex(thumbprint);
    Bytes text;
    if (!validThumbprint(print) || !readFile(folder_ + "/" + print + ".keyprov", text))
        return false;
    std::istringstream lines(std::string(text.begin(), text.end()));
    std::string line;
    KeyProvInfo read;
    while (std::getline(lines, line)) {
        // 10 and 8 are the lengths of the "container=" and "keyspec=" prefixes. Without a keyspec
        // line, the default from KeyProvInfo stays.
        if (line.starts_with("container="))
            read.container = line.substr(10);
        else if (line.starts_with("keyspec="))
            read.keySpec = static_cast<uint32_t>(std::strtoul(line.c_str() + 8, nullptr, 10));
    }
    // A record without a container is treated as damaged; `info` is overwritten only on success.
    if (read.container.empty()) {
        setLastError(winerr::BadDb);
        return false;
    }
    info = read;
    return true;
}

} // namespace certstore
