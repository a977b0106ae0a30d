// Files a caller names, through the facade: an input that is not a regular file (a FIFO, which
// would block an open for ever) fails at once with a message that names it, and a save refused at a
// planted symbolic link says so and names the link.
#include "base/files.h"
#include "base/text.h"
#include "pdflib/doc/pdf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <future>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct Scratch {
    std::string path;
    Scratch()
    {
        char dir[] = "/tmp/rq_callerfilesXXXXXX";
        path = mkdtemp(dir) ? dir : "";
    }
    ~Scratch()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::string text(const std::optional<std::u16string>& message)
{
    return message ? toNarrow(*message) : "<no message>";
}

std::string lastMessage()
{
    return text(Pdf::lastErrorMessage());
}

std::string contentOf(const std::string& path)
{
    int size = 0;
    auto data = readWholeFile(path, size);
    return data ? std::string(data.get(), size) : "<unreadable>";
}

} // namespace

// Each operation that reads a file the caller names, given a FIFO: failure at once (a guard thread
// unblocks a regression instead of hanging the run), and a message naming the path.
TEST(CallerFiles, AFifoIsRefusedAtOnceWithItsName)
{
    Scratch dir;
    const std::string fifo = dir / "input.pdf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::u16string name = toWide(fifo);
    struct Case {
        const char* what;
        std::function<bool(Pdf&)> call;
        const char* fixedText; // the operation's own text, which the message keeps
    };
    const Case cases[] = {
        {"open", [&](Pdf& pdf) { return pdf.open(name, nullptr); }, "Not a regular file"},
        {"append", [&](Pdf& pdf) { return pdf.append(name, nullptr, u""); }, "Not a regular file"},
        {"attachment", [&](Pdf& pdf) { return pdf.attachFile(name, u"", u"", u""); },
         "Failed to read file that is to be attached."},
        {"stationery", [&](Pdf& pdf) { return pdf.setStationery(name, 0, -1, false); },
         "could not open the stationery file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pdf pdf;
        ASSERT_TRUE(pdf.addPage(612, 792, nullptr, 0));
        auto done = std::async(std::launch::async, [&] { return c.call(pdf); });
        if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the call blocked on the FIFO";
            if (const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0)
                close(fd);
        }
        EXPECT_FALSE(done.get());
        // The call ran on a thread of its own: its object holds the message.
        const std::string message = text(pdf.errorMessage());
        EXPECT_NE(message.find(c.fixedText), std::string::npos) << message;
        EXPECT_NE(message.find(fifo), std::string::npos) << message;
        EXPECT_NE(message.find("ot a regular file"), std::string::npos) << message;
    }
}

// A save aimed at another user's link in a shared folder is refused with the system's text and the
// link's path, and the file the link names keeps its bytes and mode; one's own link is followed.
TEST(CallerFiles, SaveAsRefusesAnotherUsersLink)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to make another user's link";
    const passwd* nobody = getpwnam("nobody");
    const uid_t other = nobody ? nobody->pw_uid : 65534;
    for (const bool others : {true, false}) {
        SCOPED_TRACE(others ? "another user's link" : "one's own link");
        Scratch dir;
        ASSERT_EQ(chmod(dir.path.c_str(), 01777), 0);
        const std::string victim = dir / "victim.conf";
        ASSERT_TRUE(writeFileAtomically(victim, "secret", 6));
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
        const std::string link = dir / "out.pdf";
        ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
        ASSERT_EQ(lchown(link.c_str(), others ? other : 0, gid_t(-1)), 0);

        Pdf pdf;
        ASSERT_TRUE(pdf.addPage(612, 792, nullptr, 0));
        const bool saved = pdf.saveAs(toWide(link), nullptr, 0);
        struct stat st {};
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        if (others) {
            EXPECT_FALSE(saved);
            const std::string message = lastMessage();
            EXPECT_NE(message.find("Access is denied"), std::string::npos) << message;
            EXPECT_NE(message.find("[" + link + "]"), std::string::npos) << message;
            EXPECT_EQ(contentOf(victim), "secret");
        } else {
            EXPECT_TRUE(saved) << lastMessage();
            EXPECT_EQ(contentOf(victim).rfind("%PDF-", 0), 0u);
        }
    }
}

// An open that cannot read its file says why and names it, in place of whatever an earlier call
// left as the message.
TEST(CallerFiles, AnUnreadableInputGivesItsOwnMessage)
{
    Scratch dir;
    const std::string missing = dir / "missing.pdf";
    Pdf::setLastErrorMessage(u"an earlier failure");
    Pdf pdf;
    EXPECT_FALSE(pdf.open(toWide(missing), nullptr));
    EXPECT_EQ(lastMessage(),
              "Could not open [" + missing + "], Last error [The system cannot find the file specified.]");
}
