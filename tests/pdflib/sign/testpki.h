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
        // Built by appends: gcc 12 at -O2 misreads a prepend into this string as an overlapping copy.
        std::string sequence(1, '\x30');
        sequence += static_cast<char>(der.size());
        sequence += der;
        der = std::move(sequence);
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

    // Shell steps, run in the folder once index.txt exists, for the revocation and time-stamp peers:
    // chain.pem (intermediate and root), a CRL of the intermediate (inter.crl, DER) and a time-stamp
    // authority under the root (tsa.pem, tsa.cnf).
    static std::string crlAndTsaScript()
    {
        return "cat inter.pem ca.pem > chain.pem && echo 01 > crlnumber && "
               "printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=index.txt\\ncrlnumber=crlnumber\\ndefault_md=sha256\\n"
               "default_crl_days=30\\n' > ca.cnf && "
               "openssl ca -batch -gencrl -config ca.cnf -keyfile inter.key -cert inter.pem -out inter.crl.pem && "
               "openssl crl -in inter.crl.pem -outform DER -out inter.crl && "
               "openssl req -newkey rsa:2048 -nodes -keyout tsa.key -out tsa.csr -subj '/CN=Raven Test TSA' && "
               "printf 'extendedKeyUsage=critical,timeStamping\\n' > tsa.ext && "
               "openssl x509 -req -in tsa.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out tsa.pem -days 30 "
               "-extfile tsa.ext && "
               "printf '[tsa]\\ndefault_tsa=t\\n[t]\\nserial=tsaserial\\nsigner_cert=tsa.pem\\nsigner_key=tsa.key\\n"
               "signer_digest=sha256\\ndefault_policy=1.2.3.4\\ndigests=sha1,sha256\\ness_cert_id_alg=sha1\\n' "
               "> tsa.cnf && echo 01 > tsaserial";
    }

    // Arguments for the loopback HTTP server of the tests: an OCSP responder over index.txt, a server
    // of inter.crl, a time-stamp authority.
    std::vector<std::string> ocspResponderArgs() const
    {
        return {"--content-type", "application/ocsp-response", "--command",
                "cd '" + dir + "' && openssl ocsp -index index.txt -CA inter.pem -rsigner inter.pem -rkey inter.key "
                               "-reqin {req} -respout {resp} 2>&1"};
    }
    std::vector<std::string> crlServerArgs() const { return {"--command", "cp '" + dir + "/inter.crl' {resp}"}; }
    std::vector<std::string> tsaServerArgs() const
    {
        return {"--content-type", "application/timestamp-reply", "--command",
                "cd '" + dir + "' && openssl ts -reply -config tsa.cnf -queryfile {req} -out {resp} 2>&1"};
    }

    // Shell steps for live.pem and live.pfx (password "secret"): the signer's key under the
    // intermediate with serial 0x51, naming the loopback OCSP responder and CRL distribution point.
    static std::string liveSignerScript(const std::string& ocspPort, const std::string& crlPort)
    {
        return "printf 'basicConstraints=CA:false\\nkeyUsage=critical,digitalSignature\\n"
               "authorityInfoAccess=OCSP;URI:http://127.0.0.1:" + ocspPort + "/ocsp\\n"
               "crlDistributionPoints=URI:http://127.0.0.1:" + crlPort + "/inter.crl\\n' > live.ext && "
               "openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -set_serial 0x51 -days 30 "
               "-extfile live.ext -out live.pem && openssl pkcs12 -export -in live.pem -inkey leaf.key -certfile "
               "chain.pem -out live.pfx -passout pass:secret";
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
