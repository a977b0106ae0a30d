// A small PKI made by openssl for the certificate tests: a root CA, an intermediate CA and a signer
// certificate (with OCSP and time-stamp URLs) whose validity ends on 5 March 2030, in PEM and DER
// files in a folder of the test.
#pragma once

#include "support/peer.h"

#include <openssl/bio.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct TestPki {
    std::string dir;
    bool ok = false;

    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Days from today to 5 March 2030, so that "-days" ends the signer's validity on that date.
    static int daysTo5March2030()
    {
        using namespace std::chrono;
        const auto today = floor<days>(system_clock::now());
        return static_cast<int>((sys_days{year{2030} / March / 5} - today).count());
    }

    // SEQUENCE { INTEGER 1, [6] IA5 url, BOOLEAN FALSE }: the time-stamp server extension's value.
    static std::string timestampExtensionHex(const std::string& url)
    {
        std::string der = std::string("\x02\x01\x01", 3) + "\x86" + static_cast<char>(url.size()) + url +
                          std::string("\x01\x01\x00", 3);
        der = "\x30" + std::string(1, static_cast<char>(der.size())) + der;
        static const char kDigits[] = "0123456789ABCDEF";
        std::string hex;
        for (unsigned char b : der) {
            hex += kDigits[b >> 4];
            hex += kDigits[b & 15];
        }
        return hex;
    }

    explicit TestPki(const std::string& folder) : dir(folder)
    {
        std::ofstream(path("ca.ext")) << "basicConstraints=critical,CA:true\nkeyUsage=critical,keyCertSign,cRLSign\n"
                                         "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n";
        std::ofstream(path("leaf.ext"))
            << "basicConstraints=CA:false\nkeyUsage=critical,digitalSignature,nonRepudiation\n"
               "subjectKeyIdentifier=hash\nauthorityKeyIdentifier=keyid\n"
               "authorityInfoAccess=caIssuers;URI:http://ca.example.org/ca.cer,OCSP;URI:http://ocsp.example.org/\n"
               "1.2.840.113583.1.1.9.1=DER:"
            << timestampExtensionHex("http://tsa.example.org/") << "\n";
        const std::string script =
            "cd '" + dir + "' && "
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 "
            "-subj '/C=DE/O=Raven Test/CN=Raven Test Root' -addext 'basicConstraints=critical,CA:true' "
            "-addext 'keyUsage=critical,keyCertSign,cRLSign' && "
            "openssl req -newkey rsa:2048 -nodes -keyout inter.key -out inter.csr "
            "-subj '/C=DE/O=Raven Test/CN=Raven Test Intermediate' && "
            "openssl x509 -req -in inter.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out inter.pem -days 3000 "
            "-extfile ca.ext && "
            "openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr "
            "-subj '/C=DE/ST=Berlin/L=Berlin/O=Raven Test/OU=Signing/CN=Ada Signer/emailAddress=ada@example.org' && "
            "openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -CAcreateserial -out leaf.pem -days " +
            std::to_string(daysTo5March2030()) +
            " -extfile leaf.ext && "
            "for c in ca inter leaf; do openssl x509 -in $c.pem -outform DER -out $c.der || exit 1; done";
        const PeerResult made = runPeer(script);
        EXPECT_EQ(made.exitCode, 0) << made.output;
        ok = made.exitCode == 0;
    }
};

// A certificate's subject on one line, as openssl prints it.
inline std::string oneLine(X509* cert)
{
    BIO* out = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(out, X509_get_subject_name(cert), 0, XN_FLAG_ONELINE);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    std::string text(data, size > 0 ? static_cast<size_t>(size) : 0);
    BIO_free(out);
    return text;
}

// The subjects that "openssl verify -show_chain" lists for the signer, signer first.
inline std::vector<std::string> opensslChain(const TestPki& pki)
{
    const PeerResult r = runPeer("openssl verify -CAfile '" + pki.path("ca.pem") + "' -untrusted '" +
                                 pki.path("inter.pem") + "' -show_chain '" + pki.path("leaf.pem") + "'");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::vector<std::string> subjects;
    std::istringstream lines(r.output);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("depth="))
            continue;
        std::string subject = line.substr(line.find(": ") + 2);
        if (subject.ends_with(" (untrusted)"))
            subject.resize(subject.size() - 12);
        subjects.push_back(subject);
    }
    return subjects;
}
