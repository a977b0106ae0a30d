// Key containers: one PKCS#8 file per container, private to the user, written whole or not at all.
#include "platform/certstore/certstore.h"

#include "base/files.h"
#include "base/root.h"
#include "base/seams.h"
#include "base/text.h"
#include "base/winerror.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <filesystem>
#include <sys/stat.h>

namespace certstore {
namespace {

std::string keyFolder() { return ravenquillRoot() + "/certstore/keys"; }

bool validName(const std::string& name) noexcept
{
    if (name.empty() || name.size() > 200 || name == "." || name == "..")
        return false;
    for (char c : name)
        if (c == '/' || c == '\\' || c == '\0' || c == '\n')
            return false;
    return true;
}

std::string keyPath(const std::string& name) { return keyFolder() + "/" + name + ".key"; }

} // namespace

bool writeKeyContainer(const std::string& name, evp_pkey_st* key, const std::string& pin)
{
    if (!validName(name) || !key) {
        setLastError(winerr::InvalidParameter);
        return false;
    }
    if (!ensureRavenquillFolder(keyFolder()))
        return false;
    BIO* out = BIO_new(BIO_s_mem());
    const EVP_CIPHER* cipher = pin.empty() ? nullptr : EVP_aes_256_cbc();
    const bool encoded =
        out && PEM_write_bio_PKCS8PrivateKey(out, key, cipher, pin.empty() ? nullptr : pin.data(),
                                             static_cast<int>(pin.size()), nullptr, nullptr) == 1;
    char* data = nullptr;
    const long size = encoded ? BIO_get_mem_data(out, &data) : 0;
    // The key is never readable by others, not even while it is written: a new file is made private
    // from the start (the umask is the whole process's, and other threads save meanwhile).
    AtomicFile::Options options;
    options.newFileMode = 0600;
    AtomicFile file;
    const bool written = size > 0 && file.open(keyPath(name), options) && file.writeBytes(data, int(size)) &&
                         file.commit();
    BIO_free(out);
    if (!written && size <= 0)
        setLastError(winerr::InvalidParameter);
    if (written)
        chmod(keyPath(name).c_str(), 0600);
    return written;
}

evp_pkey_st* readKeyContainer(const std::string& name, const std::string& pin)
{
    if (!validName(name)) {
        setLastError(winerr::InvalidParameter);
        return nullptr;
    }
    BIO* in = BIO_new_file(keyPath(name).c_str(), "r");
    if (!in) {
        setLastError(winerr::FileNotFound);
        return nullptr;
    }
    // An empty PIN must not make OpenSSL prompt on a terminal: the callback gives the PIN or nothing.
    auto passwordCallback = [](char* buffer, int size, int, void* user) -> int {
        const std::string& secret = *static_cast<const std::string*>(user);
        if (secret.empty() || static_cast<int>(secret.size()) > size)
            return -1;
        std::memcpy(buffer, secret.data(), secret.size());
        return static_cast<int>(secret.size());
    };
    EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, passwordCallback, const_cast<std::string*>(&pin));
    BIO_free(in);
    if (!key)
        setLastError(winerr::AccessDenied);
    return key;
}

bool keyContainerExists(const std::string& name)
{
    std::error_code error;
    return validName(name) && std::filesystem::exists(keyPath(name), error);
}

bool deleteKeyContainer(const std::string& name)
{
    std::error_code error;
    if (!validName(name) || !std::filesystem::remove(keyPath(name), error)) {
        setLastError(winerr::FileNotFound);
        return false;
    }
    return true;
}

std::string newKeyContainerName(std::string_view prefix)
{
    for (;;) {
        unsigned char random[12];
        fillRandom(random, sizeof random);
        std::string name(prefix);
        name += '-';
        name += toHex(random, sizeof random, false);
        if (!keyContainerExists(name))
            return name;
    }
}

} // namespace certstore
