// rqcert: brings certificates into the stores under RAVENQUILL_ROOT.
//
//   rqcert import-pfx FILE [PASSWORD]      certificate to MY with a new key container, chain to CA/Root
//   rqcert import FILE [STORE]             one certificate (PEM or DER), STORE default "MY"
//   rqcert list [STORE]                    thumbprint, expiry and name, STORE default "MY"
//   rqcert delete THUMBPRINT [STORE]       the certificate and its key container
//
// Exit status 0 on success, 1 on failure (the reason on standard error).
#include "certtool.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int usage()
{
    std::fputs("usage: rqcert import-pfx FILE [PASSWORD]\n"
               "       rqcert import FILE [STORE]\n"
               "       rqcert list [STORE]\n"
               "       rqcert delete THUMBPRINT [STORE]\n",
               stderr);
    return 1;
}

int failed(const std::string& error)
{
    std::fprintf(stderr, "rqcert: %s\n", error.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    std::string error;
    if (command == "import-pfx" && (argc == 3 || argc == 4)) {
        certtool::PfxResult result;
        if (!certtool::importPfx(argv[2], argc == 4 ? argv[3] : "", result, error))
            return failed(error);
        std::printf("%s\n", result.thumbprint.c_str());
        return 0;
    }
    if (command == "import" && (argc == 3 || argc == 4)) {
        std::string thumbprint;
        if (!certtool::importCertificate(argv[2], argc == 4 ? argv[3] : "MY", thumbprint, error))
            return failed(error);
        std::printf("%s\n", thumbprint.c_str());
        return 0;
    }
    if (command == "list" && argc <= 3) {
        std::vector<std::string> lines;
        if (!certtool::listStore(argc == 3 ? argv[2] : "MY", lines, error))
            return failed(error);
        for (const std::string& line : lines)
            std::printf("%s\n", line.c_str());
        return 0;
    }
    if (command == "delete" && (argc == 3 || argc == 4))
        return certtool::deleteCertificate(argc == 4 ? argv[3] : "MY", argv[2], error) ? 0 : failed(error);
    return usage();
}
