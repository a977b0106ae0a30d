// Every error code the platform layer and the cipher can set has a system text, so no tool or log
// line ever shows an empty message. The codes are read from the sources themselves, so a code added
// later without a text fails here.
#include "base/winerror.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Windows error constants defined in `text`: ERROR_*, RPC_S_* and NTE_* names anywhere, and every
// constant of the namespaces that hold codes under other names (winerr, cryptcode).
void collectCodes(const std::string& text, const std::string& file, std::map<std::string, uint32_t>& codes)
{
    static const std::regex constant(R"(constexpr\s+(?:LONG|DWORD|uint32_t)\s+(\w+)\s*=\s*(0x[0-9A-Fa-f]+|\d+)u?\s*;)");
    static const std::regex codeNamespace(R"(namespace\s+(winerr|cryptcode)\s*\{([^}]*)\})");
    auto add = [&](const std::string& name, const std::string& value) {
        codes[file + ": " + name] = uint32_t(std::stoul(value, nullptr, 0));
    };
    for (std::sregex_iterator it(text.begin(), text.end(), constant), end; it != end; ++it) {
        const std::string name = (*it)[1];
        if (name.starts_with("ERROR_") || name.starts_with("RPC_S_") || name.starts_with("NTE_"))
            add(name, (*it)[2]);
    }
    for (std::sregex_iterator ns(text.begin(), text.end(), codeNamespace), end; ns != end; ++ns) {
        const std::string body = (*ns)[2];
        for (std::sregex_iterator it(body.begin(), body.end(), constant); it != end; ++it)
            add(std::string((*ns)[1]) + "::" + std::string((*it)[1]), (*it)[2]);
    }
}

TEST(SystemErrorText, EveryCodeOfTheSourcesHasAText)
{
    const fs::path sources = fs::path(RQ_TEST_DATA) / ".." / ".." / "src";
    std::map<std::string, uint32_t> codes;
    for (const auto& entry : fs::recursive_directory_iterator(sources)) {
        const auto extension = entry.path().extension();
        if (entry.is_regular_file() && (extension == ".h" || extension == ".cpp"))
            collectCodes(readFile(entry.path()), fs::relative(entry.path(), sources).string(), codes);
    }
    // The scan itself works: the headers of the registry, the spooler and the cipher are in it.
    ASSERT_EQ(codes.count("platform/registry/registry.h: ERROR_BAD_PATHNAME"), 1u);
    ASSERT_EQ(codes.count("platform/spooler/spooler.h: ERROR_INVALID_PRINTER_NAME"), 1u);
    ASSERT_EQ(codes.count("pdflib/security/winaes.h: cryptcode::BadData"), 1u);
    for (const auto& [name, code] : codes)
        EXPECT_NE(systemMessage(code), "") << name << " = " << code;
}

TEST(SystemErrorText, EveryErrnoMapsToACodeWithAText)
{
    for (int error = 0; error < 150; ++error)
        EXPECT_NE(systemMessage(win32FromErrno(error)), "") << "errno " << error;
    EXPECT_EQ(systemErrorText(0xDEADBEEF), u"Error string not found");
}

} // namespace
