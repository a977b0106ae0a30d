// Ravenhost's Pdf class over D-Bus: the example client, busctl on fixtures, two clients on one
// object at once. Each output is checked by the peer tools.
#include "hostmachine.h"

#include "support/peer.h"
#include "support/peerchecks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// GTEST_SKIP returns from the enclosing function, so the macro goes at the top of a test body,
// after SetUp has registered Ravenhost. It ends without a semicolon so that the caller's
// "REQUIRE_TOOLS();" closes it.
#define REQUIRE_TOOLS()                                                                                           \
    for (const char* tool : {"dbus-daemon", "busctl", "qpdf", "pdfinfo", "pdfdetach"})                            \
        if (!havePeer(tool))                                                                                      \
            GTEST_SKIP() << tool << " missing";                                                                   \
    if (!fs::exists("/usr/bin/python3"))                                                                          \
    GTEST_SKIP() << "/usr/bin/python3 missing"

// Splits on newlines; a final newline adds no empty entry.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        found.push_back(line);
    return found;
}

void expectChecked(const std::string& file, const std::string& password = "")
{
    const QpdfCheck check = qpdfCheck(file, password);
    EXPECT_EQ(check.exitCode, 0) << file << "\n" << check.output;
}

class PdfOverBus : public ::testing::Test {
protected:
    // Registering Ravenhost in each test's own machine lets the bus activate it on the first call.
    void SetUp() override { ASSERT_EQ(machine_.ravenhost({"/RegServer"}).exitStatus, 0); }

    // busctl's answer to a call on the object at `path`, without the type prefix ("i 1" -> "1").
    std::string callPdf(const std::string& path, const std::string& member, const std::string& signatureAndArgs)
    {
        // busctl answers with a type letter, a space and the value; trailing newlines are cut,
        // then the first two characters, so 's "text"' becomes '"text"'. Output of two characters
        // or fewer comes back whole.
        const ProcessRun r = machine_.busctl("call org.ravenquill.Ravenhost " + path +
                                             " org.ravenquill.Ravenhost.IPdf " + member + " " + signatureAndArgs);
        EXPECT_EQ(r.exitStatus, 0) << member << ": " << r.output;
        std::string out = r.output;
        while (!out.empty() && out.back() == '\n')
            out.pop_back();
        return out.size() > 2 ? out.substr(2) : out;
    }
    std::string file(const std::string& name) const { return machine_.folder() / name; }
    // Single quotes keep folder names with spaces intact through the shell that busctl runs in.
    std::string quoted(const std::string& name) const
    {
        std::string text(1, '\'');
        text += file(name);
        text += '\'';
        return text;
    }

    HostMachine machine_;
};

TEST_F(PdfOverBus, TheExampleJob)
{
    REQUIRE_TOOLS();
    const std::string out = file("example output");
    const ProcessRun job = machine_.run({"/usr/bin/python3", RQ_SOURCE_DIR "/examples/ravenhost_client.py",
                                         "--address", machine_.busAddress(), "--out", out});
    EXPECT_EQ(job.exitStatus, 0) << job.output;
    std::vector<std::string> written;
    for (const std::string& line : lines(job.output))
        if (line.starts_with("wrote "))
            written.push_back(line.substr(6));
    // The client reports its outputs in this order; the whole list is compared, so an extra or
    // missing file fails too.
    const std::vector<std::string> expected = {out + "/merged.pdf", out + "/secured.pdf", out + "/two-up.pdf",
                                               out + "/with-notes.pdf"};
    EXPECT_EQ(written, expected) << job.output;
    EXPECT_NE(job.output.find("saveAs of an empty object failed as it should: Cant save PDF object to a file as its empty"), std::string::npos) << job.output;
    expectChecked(out + "/merged.pdf");
    EXPECT_EQ(pageCountOf(pdfinfoPages(out + "/merged.pdf", 0)), 3);
    EXPECT_NE(runPeer("pdfinfo '" + out + "/merged.pdf'").output.find("Letter with appendix"), std::string::npos);
    expectChecked(out + "/secured.pdf", "user");
    // Without the user password pdfinfo yields no page count, which shows the file is encrypted.
    EXPECT_EQ(pageCountOf(pdfinfoPages(out + "/secured.pdf", 0)), -1) << "a user password is needed";
    EXPECT_EQ(pageCountOf(pdfinfoPages(out + "/secured.pdf", 0, "user")), 3);
    expectChecked(out + "/two-up.pdf");
    EXPECT_EQ(pageCountOf(pdfinfoPages(out + "/two-up.pdf", 0)), 2);
    expectChecked(out + "/with-notes.pdf");
    EXPECT_NE(runPeer("pdfdetach -list '" + out + "/with-notes.pdf'").output.find("notes.txt"), std::string::npos);
}

TEST_F(PdfOverBus, BusctlOnFixtures)
{
    REQUIRE_TOOLS();
    for (const char* name : {"a", "b", "c"})
        ASSERT_EQ(runPeer("cp '" RQ_SOURCE_DIR "/examples/letter.pdf' " + quoted(std::string(name) + ".pdf")).exitCode,
                  0);
    std::ofstream(file("invoice.xml")) << "<invoice/>\n";
    const ProcessRun created = machine_.busctl(
        "call org.ravenquill.Ravenhost /org/ravenquill/Ravenhost org.ravenquill.Ravenhost.Activator "
        "CreateDetachedObject s Ravenhost.Pdf");
    ASSERT_EQ(created.exitStatus, 0) << created.output;
    // The reply looks like 'o "/path"': the object path starts at character 3 and runs to the next
    // quote.
    const std::string path = created.output.substr(3, created.output.find('"', 3) - 3);

    // Saving before anything is opened returns 0 and writes nothing, which the last check confirms
    // for early.pdf.
    EXPECT_EQ(callPdf(path, "saveAs", "s " + quoted("early.pdf")), "0");
    EXPECT_EQ(callPdf(path, "getErrorMessage", ""), "\"Cant save PDF object to a file as its empty\"");
    EXPECT_EQ(callPdf(path, "open", "s " + quoted("a.pdf")), "1");
    EXPECT_EQ(callPdf(path, "append", "s " + quoted("b.pdf")), "1");
    EXPECT_EQ(callPdf(path, "deletePage", "i 0"), "1");
    // Two copies of the letter less one deleted page leave 3, so the letter has 2 pages.
    EXPECT_EQ(callPdf(path, "getNumPages", ""), "3");
    EXPECT_EQ(callPdf(path, "setStationery", "siii " + quoted("c.pdf") + " 1 3 0"), "1");
    EXPECT_EQ(callPdf(path, "setDocInfo", "ss Subject 'Made by busctl'"), "1");
    EXPECT_EQ(callPdf(path, "saveAs", "s " + quoted("edited.pdf")), "1");
    EXPECT_EQ(callPdf(path, "applyNup", "siii A4 4 5 0"), "1");
    EXPECT_EQ(callPdf(path, "saveAs", "s " + quoted("four-up.pdf")), "1");
    EXPECT_EQ(callPdf(path, "attachFiles", "ssss " + quoted("a.pdf") + " '" + file("invoice.xml") + " ;;' " +
                                               quoted("attached.pdf") + " BASIC"),
              "1");
    EXPECT_EQ(callPdf(path, "attachZugferdInvoice", "sssssssss " + quoted("a.pdf") + " " + quoted("invoice.xml") +
                                                        " " + quoted("invoice.pdf") +
                                                        " invoice.xml Invoice 2.1 EN16931 Alternative 7"),
              "1");
    // The object path "/" stands for a null Converter.
    EXPECT_EQ(callPdf(path, "convertThenAppend", "so " + quoted("a.pdf") + " /"), "0");
    EXPECT_EQ(callPdf(path, "getErrorMessage", ""), "\"invalid parameter, null Converter object\"");
    // The Pdf object itself and a path with no object behind it both fail as a converter.
    for (const std::string& other : {path, std::string("/org/ravenquill/Ravenhost/obj/999")}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(callPdf(path, "convertThenAppend", "so " + quoted("a.pdf") + " " + other), "0");
        EXPECT_EQ(callPdf(path, "getErrorMessage", ""),
                  "\"Unable to create Cconverter object, QueryInterface failed\"");
    }
    // Release ends the object; the checks below read only the files it had already written.
    EXPECT_EQ(machine_.busctl("call org.ravenquill.Ravenhost " + path + " org.ravenquill.Ravenhost.Object Release")
                  .exitStatus,
              0);

    expectChecked(file("edited.pdf"));
    EXPECT_EQ(pageCountOf(pdfinfoPages(file("edited.pdf"), 0)), 3);
    EXPECT_NE(runPeer("pdfinfo " + quoted("edited.pdf")).output.find("Made by busctl"), std::string::npos);
    expectChecked(file("four-up.pdf"));
    EXPECT_EQ(pageCountOf(pdfinfoPages(file("four-up.pdf"), 0)), 1);
    for (const char* name : {"attached.pdf", "invoice.pdf"}) {
        expectChecked(file(name));
        EXPECT_NE(runPeer("pdfdetach -list " + quoted(name)).output.find("1 embedded files"), std::string::npos)
            << name;
    }
    EXPECT_FALSE(fs::exists(file("early.pdf")));
}

TEST_F(PdfOverBus, TwoClientsOnOneObject)
{
    REQUIRE_TOOLS();
    fs::create_directories(file("out"));
    const int rounds = 20;
    const ProcessRun run = machine_.run({"/usr/bin/python3", RQ_SOURCE_DIR "/tests/e2e/pdf_two_clients.py",
                                         machine_.busAddress(), RQ_SOURCE_DIR "/examples/letter.pdf",
                                         RQ_SOURCE_DIR "/examples/appendix.pdf", file("out"),
                                         std::to_string(rounds)});
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    const auto saved = lines(run.output);
    // Each of the two threads prints one line per save, one save a round, plus the final line: 2 ×
    // 20 + 1 = 41 lines.
    ASSERT_EQ(saved.size(), 2u * rounds + 1);
    // The final page count expected: 2 + 2 × 20 = 42.
    EXPECT_EQ(saved.back(), "final " + std::to_string(2 + 2 * rounds));
    // Calls on one object take turns: each save holds the two pages opened and every append done
    // before it, so each thread's files grow by at least a page a round.
    int last[2] = {0, 0};
    for (size_t i = 0; i + 1 < saved.size(); ++i) {
        SCOPED_TRACE(saved[i]);
        expectChecked(saved[i]);
        const int n = pageCountOf(pdfinfoPages(saved[i], 0));
        // A line with "/a-" in its path counts as the first thread, every other line as the
        // second.
        const int thread = saved[i].ends_with(".pdf") && saved[i].find("/a-") != std::string::npos ? 0 : 1;
        // Strictly more pages than that thread's previous save; last starts at 0, so the first
        // save of each thread only needs the 3-page minimum.
        EXPECT_GT(n, last[thread]);
        EXPECT_GE(n, 3);
        EXPECT_LE(n, 2 + 2 * rounds);
        last[thread] = n;
    }
}

} // namespace
