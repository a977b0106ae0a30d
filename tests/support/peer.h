// Runs a peer tool (qpdf, pdfinfo, ...) on a file for a test and captures what it prints.
#pragma once

#include <string>

struct PeerResult {
    int exitCode = -1;
    std::string output; // stdout and stderr together
};

// Runs `command` through the shell; the caller quotes its own arguments.
PeerResult runPeer(const std::string& command);
// `text` as one shell word: in single quotes, each quote in it written as '\''.
std::string quoted(const std::string& text);
// Whether a program is on PATH (a test skips when its peer is missing). With CI=true a missing
// peer also fails the calling test.
bool havePeer(const char* program);

// A file under the test's temporary folder that is removed when this object goes.
class TempFile {
public:
    explicit TempFile(const std::string& suffix = ".pdf");
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const noexcept { return path_; }
    void write(const std::string& bytes) const;

private:
    std::string path_;
};
