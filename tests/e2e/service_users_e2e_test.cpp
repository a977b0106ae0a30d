// The system service as a trust boundary, tried as local users would try it: real accounts made with
// useradd, a private bus of the system type that reads the policy the service installs and denies
// by default, and the service run by the service manager's stand-in as root. A user outside the
// service's group is refused by the bus; a member reaches exactly what it could itself: nothing of
// root's or another user's files, keys and objects, and its own work from end to end, with its
// outputs its own.
#include "hostmachine.h"

#include "minimalpdf.h"
#include "platform/sync/namespace.h"
#include "support/peer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

struct Account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

std::string quoted(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A JSON string.
std::string js(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

struct FileState {
    bool exists = false;
    std::string bytes;
    unsigned mode = 0;
    uid_t owner = 0;
};

FileState stateOf(const std::string& path)
{
    FileState state;
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return state;
    state.exists = true;
    state.mode = info.st_mode & 07777;
    state.owner = info.st_uid;
    if (S_ISREG(info.st_mode))
        state.bytes = readText(path);
    return state;
}

bool sameState(const FileState& a, const FileState& b)
{
    return a.exists == b.exists && a.bytes == b.bytes && a.mode == b.mode && a.owner == b.owner;
}

// The line a member call printed ("<member> <result> | <message>").
std::string lineOf(const std::string& output, const std::string& member)
{
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(member + " ", 0) == 0)
            return line;
    return "(no line for " + member + ")";
}

std::string objectOf(const std::string& output)
{
    const std::string line = lineOf(output, "object");
    return line.size() > 7 ? line.substr(7) : "";
}

class ServiceUsers : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to make users and to run the system service";
        for (const char* tool : {"useradd", "userdel", "groupdel", "usermod", "setpriv", "dbus-daemon"})
            if (!havePeer(tool))
                GTEST_SKIP() << tool << " missing";
        const std::string tag = std::to_string(getpid() % 100000);
        member_ = makeAccount("rqmem" + tag);
        outsider_ = makeAccount("rqout" + tag);
        ASSERT_FALSE(member_.name.empty() || outsider_.name.empty()) << "useradd failed";

        // The machine names a fresh service group, which /Service creates and the machine removes.
        machine_ = std::make_unique<HostMachine>();
        group_ = machine_->serviceGroup();
        // A folder every user may enter: the bus's socket, a shared drop folder like /tmp, and a
        // folder of root's alone.
        std::string pattern = "/tmp/rqusers.XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        shared_ = pattern;
        chmod(shared_.c_str(), 0755);
        drop_ = shared_ + "/drop";
        rootOnly_ = shared_ + "/root-only";
        fs::create_directory(drop_);
        chmod(drop_.c_str(), 01777);
        fs::create_directory(rootOnly_);
        chmod(rootOnly_.c_str(), 0700);

        const std::string policies = machine_->folder() / "system.d";
        fs::create_directories(policies);
        bus_ = std::make_unique<SystemBus>(*machine_, policies);
        ASSERT_TRUE(bus_->running());
        address_ = bus_->address();
        systemBus_ = std::make_unique<ScopedEnv>("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str());

        const ProcessRun install = machine_->ravenhost({"/Service"});
        ASSERT_EQ(install.exitStatus, 0) << readText(machine_->folder() / "diag.log");
        // The group the installation made takes the member in.
        ASSERT_EQ(runPeer("usermod -aG " + group_ + " " + member_.name).exitCode, 0);
        const ProcessRun start = machine_->rqservice({"start", "Ravenhost"});
        ASSERT_EQ(start.exitStatus, 0) << start.output << readText(machine_->folder() / "diag.log");
        started_ = true;
    }

    void TearDown() override
    {
        if (started_)
            machine_->rqservice({"stop", "Ravenhost"});
        bus_.reset();
        for (const Account* account : {&member_, &outsider_}) {
            if (account->name.empty())
                continue;
            runPeer("pkill -KILL -u " + account->name + " 2>/dev/null");
            runPeer("userdel -r -f " + account->name + " 2>/dev/null");
        }
        if (!shared_.empty()) {
            std::error_code ignored;
            fs::remove_all(shared_, ignored);
        }
        systemBus_.reset();
        machine_.reset();
    }

    Account makeAccount(const std::string& name)
    {
        Account account;
        if (runPeer("useradd -m -s /bin/sh " + name + " 2>&1").exitCode != 0)
            return account;
        account.name = name;
        account.uid = uid_t(std::stoul(runPeer("id -u " + name).output));
        account.gid = gid_t(std::stoul(runPeer("id -g " + name).output));
        account.home = "/home/" + name;
        return account;
    }

    // The client run as `who` (root when null) on TARGET with CALLS (see service_users_client.py).
    ProcessRun client(const Account* who, const std::string& target, const std::string& calls) const
    {
        std::string command = "/usr/bin/python3 " + quoted(SERVICE_USERS_CLIENT) + " " + quoted(address_) + " " +
                              quoted(target) + " " + quoted(calls);
        if (who)
            command = "setpriv --reuid=" + std::to_string(who->uid) + " --regid=" + std::to_string(who->gid) +
                      " --init-groups env -i HOME=" + who->home + " PATH=/usr/bin:/bin " + command;
        ProcessRun run = machine_->run({"sh", "-c", command + " 2>&1"});
        return run;
    }

    // A file of `who`'s (root when null), with the given mode.
    std::string ownFile(const Account* who, const std::string& path, const std::string& bytes, unsigned mode = 0644)
    {
        writeText(path, bytes);
        if (who) {
            EXPECT_EQ(chown(path.c_str(), who->uid, who->gid), 0);
        }
        chmod(path.c_str(), mode);
        return path;
    }

    std::string group_;
    Account member_;
    Account outsider_;
    std::unique_ptr<HostMachine> machine_;
    std::string shared_;
    std::string drop_;
    std::string rootOnly_;
    std::string address_;
    std::unique_ptr<SystemBus> bus_;
    bool started_ = false;
    std::unique_ptr<ScopedEnv> systemBus_;
};

TEST_F(ServiceUsers, OnlyRootAndTheServiceGroupMayCall)
{
    const std::string policy = readText(machine_->folder() / "system.d/org.ravenquill.Ravenhost.conf");
    EXPECT_NE(policy.find("group=\"" + group_ + "\""), std::string::npos) << policy;
    EXPECT_EQ(policy.find("context=\"default\""), std::string::npos) << policy;

    const ProcessRun outsider = client(&outsider_, "Ravenhost.Pdf", "[[\"getNumPages\", []]]");
    EXPECT_EQ(outsider.exitStatus, 2) << outsider.output;
    EXPECT_NE(outsider.output.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << outsider.output;
    // Nor may it call an object that exists, whatever the member: the bus refuses every call.
    const ProcessRun rootDoc = client(nullptr, "Ravenhost.Pdf", "[]");
    const std::string path = objectOf(rootDoc.output);
    ASSERT_FALSE(path.empty()) << rootDoc.output;
    const ProcessRun calls = client(&outsider_, path, "[[\"getNumPages\", []], [\"Release\", []]]");
    for (const char* member : {"getNumPages", "Release"})
        EXPECT_NE(lineOf(calls.output, member).find("refused org.freedesktop.DBus.Error.AccessDenied"),
                  std::string::npos)
            << calls.output;
    client(nullptr, path, "[[\"Release\", []]]");

    for (const Account* who : {static_cast<const Account*>(&member_), static_cast<const Account*>(nullptr)}) {
        const ProcessRun run = client(who, "Ravenhost.Pdf", "[[\"getNumPages\", []], [\"Release\", []]]");
        EXPECT_EQ(run.exitStatus, 0) << run.output;
        EXPECT_EQ(lineOf(run.output, "getNumPages").rfind("getNumPages 0 |", 0), 0u) << run.output;
    }
}

TEST_F(ServiceUsers, AMemberReachesNothingOfRootsOrAnotherUsers)
{
    const std::string pdf = minimalPdf(u"Root's own", 210, 297);
    const std::string secret = ownFile(nullptr, rootOnly_ + "/secret.pdf", pdf, 0600);
    const std::string victim = ownFile(nullptr, rootOnly_ + "/victim.pdf", pdf, 0600);
    const std::string mine = ownFile(&member_, member_.home + "/mine.pdf", minimalPdf(u"Member's", 210, 297));
    const FileState victimBefore = stateOf(victim);

    const ProcessRun attempts = client(
        &member_, "Ravenhost.Pdf",
        "[[\"open\", [" + js(secret) + "]],"
        " [\"open\", [" + js(mine) + "]],"
        " [\"saveAs\", [" + js(victim) + "]],"
        " [\"saveAs\", [" + js(rootOnly_ + "/new.pdf") + "]],"
        " [\"attachFiles\", [" + js(mine) + ", \"/etc/shadow\", " + js(member_.home + "/shadow.pdf") + ", \"\"]],"
        " [\"Release\", []]]");
    ASSERT_EQ(attempts.exitStatus, 0) << attempts.output;
    std::istringstream lines(attempts.output);
    std::vector<std::string> results;
    for (std::string line; std::getline(lines, line);)
        results.push_back(line);
    ASSERT_EQ(results.size(), 7u) << attempts.output;
    EXPECT_EQ(results[1].rfind("open 0 | ", 0), 0u) << results[1];     // root's file: refused, with a reason
    EXPECT_GT(results[1].size(), std::string("open 0 | ").size()) << results[1];
    EXPECT_EQ(results[2].rfind("open 1 |", 0), 0u) << results[2];      // its own
    EXPECT_EQ(results[3].rfind("saveAs 0 | ", 0), 0u) << results[3];   // over root's file
    EXPECT_EQ(results[4].rfind("saveAs 0 | ", 0), 0u) << results[4];   // into root's folder
    EXPECT_EQ(results[5].rfind("attachFiles 0 | ", 0), 0u) << results[5];
    EXPECT_TRUE(sameState(stateOf(victim), victimBefore));
    EXPECT_FALSE(fs::exists(rootOnly_ + "/new.pdf"));
    EXPECT_FALSE(fs::exists(member_.home + "/shadow.pdf"));
    // Nothing the service wrote for the member lies in root's folder, and no temporary file either.
    EXPECT_EQ(std::distance(fs::directory_iterator(rootOnly_), fs::directory_iterator()), 2);

    // Root's key, in the service's own store: its thumbprint is public, its key is not.
    const ProcessRun made = client(nullptr, "Ravenhost.Pdf",
                                   "[[\"createSelfSignedCertificate\", [\"Root Signer\", \"u\", \"o\", "
                                   "\"root@example.org\", \"l\", \"s\", \"DE\"]], [\"Release\", []]]");
    const std::string madeLine = lineOf(made.output, "createSelfSignedCertificate");
    const std::string thumbprint = madeLine.substr(std::string("createSelfSignedCertificate ").size(), 40);
    ASSERT_EQ(thumbprint.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos) << made.output;
    const ProcessRun stolen = client(
        &member_, "Ravenhost.Pdf",
        "[[\"exportKeysByThumbprint\", [" + js(thumbprint) + "]],"
        " [\"open\", [" + js(mine) + "]],"
        " [\"addSignature3\", [false, \"MY\", " + js(thumbprint) +
            ", \"\", \"\", \"\", \"\", 0, 1, 0, 0, 0, 0, \"\", 0]],"
        " [\"Release\", []]]");
    EXPECT_EQ(lineOf(stolen.output, "exportKeysByThumbprint").rfind("exportKeysByThumbprint  | ", 0), 0u)
        << stolen.output;
    EXPECT_EQ(lineOf(stolen.output, "addSignature3").rfind("addSignature3 0 | ", 0), 0u) << stolen.output;

    // Root's open document: another account's calls on it are refused, and it goes on working.
    const std::string rootPdf = ownFile(nullptr, shared_ + "/root-doc.pdf", pdf, 0644);
    const ProcessRun rootDoc = client(nullptr, "Ravenhost.Pdf", "[[\"open\", [" + js(rootPdf) + "]]]");
    const std::string path = objectOf(rootDoc.output);
    ASSERT_FALSE(path.empty()) << rootDoc.output;
    const ProcessRun intruder =
        client(&member_, path,
               "[[\"getNumPages\", []], [\"saveAs\", [" + js(member_.home + "/copy.pdf") + "]], [\"Release\", []]]");
    for (const char* member : {"getNumPages", "saveAs"})
        EXPECT_NE(lineOf(intruder.output, member).find("refused org.ravenquill.Ravenhost.Error: 0x80070005"),
                  std::string::npos)
            << intruder.output;
    EXPECT_EQ(intruder.output.find("Release done"), std::string::npos) << intruder.output;
    EXPECT_FALSE(fs::exists(member_.home + "/copy.pdf"));
    const ProcessRun owner = client(nullptr, path, "[[\"getNumPages\", []], [\"Release\", []]]");
    EXPECT_EQ(lineOf(owner.output, "getNumPages").rfind("getNumPages 1 |", 0), 0u) << owner.output;

    // A link the member planted in a shared folder does not lead a root caller's save to root's file.
    const std::string planted = drop_ + "/report.pdf";
    ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    ASSERT_EQ(lchown(planted.c_str(), member_.uid, member_.gid), 0);
    const ProcessRun tricked = client(nullptr, "Ravenhost.Pdf",
                                      "[[\"open\", [" + js(rootPdf) + "]], [\"saveAs\", [" + js(planted) +
                                          "]], [\"Release\", []]]");
    EXPECT_EQ(lineOf(tricked.output, "saveAs").rfind("saveAs 0 | ", 0), 0u) << tricked.output;
    EXPECT_TRUE(sameState(stateOf(victim), victimBefore));
}

TEST_F(ServiceUsers, AMembersOwnWorkGoesEndToEndAndIsItsOwn)
{
    const std::string mine = ownFile(&member_, member_.home + "/mine.pdf", minimalPdf(u"Member's", 210, 297));
    const std::string notes = ownFile(&member_, member_.home + "/notes.txt", "member's notes\n", 0600);
    const std::string saved = member_.home + "/saved.pdf";
    const std::string attached = member_.home + "/attached.pdf";
    const std::string signedPdf = member_.home + "/signed.pdf";
    // A 0600 file of the member's that a save replaces keeps its mode.
    ownFile(&member_, saved, "old", 0600);

    const ProcessRun made = client(&member_, "Ravenhost.Pdf",
                                   "[[\"createSelfSignedCertificate\", [\"Member Signer\", \"u\", \"o\", "
                                   "\"member@example.org\", \"l\", \"s\", \"DE\"]], [\"Release\", []]]");
    const std::string madeLine = lineOf(made.output, "createSelfSignedCertificate");
    const std::string thumbprint = madeLine.substr(std::string("createSelfSignedCertificate ").size(), 40);
    ASSERT_EQ(thumbprint.find_first_not_of("0123456789abcdefABCDEF"), std::string::npos) << made.output;
    // The certificate is in the member's own store, under its home.
    EXPECT_TRUE(fs::exists(member_.home + "/.local/share/ravenquill/certstore")) << made.output;

    const ProcessRun work = client(
        &member_, "Ravenhost.Pdf",
        "[[\"open\", [" + js(mine) + "]],"
        " [\"saveAs\", [" + js(saved) + "]],"
        " [\"attachFiles\", [" + js(mine) + ", " + js(notes) + ", " + js(attached) + ", \"\"]],"
        " [\"open\", [" + js(mine) + "]],"
        " [\"addSignature3\", [false, \"MY\", " + js(thumbprint) + ", \"\", \"Berlin\", \"Approved\", \"\", 0, 1, 0, 0, 0, 0, \"\", 0]],"
        " [\"saveAs\", [" + js(signedPdf) + "]],"
        " [\"Release\", []]]");
    ASSERT_EQ(work.exitStatus, 0) << work.output;
    EXPECT_EQ(work.output.find(" 0 | "), std::string::npos) << work.output;
    for (const std::string& output : {saved, attached, signedPdf}) {
        const FileState state = stateOf(output);
        ASSERT_TRUE(state.exists) << output << "\n" << work.output;
        EXPECT_EQ(state.owner, member_.uid) << output;
        EXPECT_EQ(runPeer("qpdf --check " + quoted(output) + " >/dev/null 2>&1").exitCode, 0) << output;
    }
    EXPECT_EQ(stateOf(saved).mode, 0600u);
    const PeerResult sig = runPeer("pdfsig " + quoted(signedPdf) + " 2>&1");
    EXPECT_NE(sig.output.find("Member Signer"), std::string::npos) << sig.output;
}

// A member converts its own page as itself: the browser runs as the member, so a file only root
// may read does not become a PDF for it, and a folder another user planted where the member's
// named objects would go stops nothing.
TEST_F(ServiceUsers, AMembersConversionRunsAsTheMemberAndNoPlantStopsIt)
{
    ASSERT_EQ(machine_->run({RQPRINT_PATH, "--install"}).exitStatus, 0);
    const std::string page = ownFile(&member_, member_.home + "/page.html",
                                     "<html><body><p>Member page for the service</p></body></html>");
    const std::string converted = member_.home + "/page.pdf";
    const std::string stolen = member_.home + "/shadow.pdf";

    // The outsider plants the folder the member's named objects are first looked for in.
    const std::string planted = objectsFolder() + "/rq-" + std::to_string(member_.uid) + "-" +
                                hashText(member_.home + "/.local/share/ravenquill");
    ASSERT_EQ(mkdir(planted.c_str(), 0777), 0) << planted;
    ASSERT_EQ(chown(planted.c_str(), outsider_.uid, outsider_.gid), 0);
    struct Unplant {
        std::string path;
        ~Unplant() { rmdir(path.c_str()); }
    } unplant{planted};

    const ProcessRun run = client(&member_, "Ravenhost.converter",
                                  "[[\"convert\", [" + js(page) + ", " + js(converted) + ", 0]],"
                                  " [\"convert\", [\"file:///etc/shadow\", " + js(stolen) + ", 0]],"
                                  " [\"Release\", []]]");
    ASSERT_EQ(run.exitStatus, 0) << run.output;
    std::istringstream lines(run.output);
    std::vector<std::string> results;
    for (std::string line; std::getline(lines, line);)
        results.push_back(line);
    ASSERT_EQ(results.size(), 4u) << run.output;
    EXPECT_EQ(results[1].rfind("convert 1 |", 0), 0u) << results[1] << "\n" << readText(machine_->folder() / "diag.log");
    const FileState state = stateOf(converted);
    ASSERT_TRUE(state.exists) << run.output;
    EXPECT_EQ(state.owner, member_.uid);
    EXPECT_NE(runPeer("pdftotext " + quoted(converted) + " - 2>&1").output.find("Member page for the service"),
              std::string::npos);
    // The member cannot read the shadow file, and neither can a browser running as the member.
    EXPECT_EQ(results[2].rfind("convert 0 | ", 0), 0u) << results[2];
    if (fs::exists(stolen)) {
        EXPECT_EQ(runPeer("pdftotext " + quoted(stolen) + " - 2>&1").output.find("root:"), std::string::npos);
    }
    // The plant is as it was: another user's, never used, never removed.
    struct stat info {};
    ASSERT_EQ(lstat(planted.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, outsider_.uid);

    // A job the member leaves open when it lets the object go is ended in the member's own hive.
    const ProcessRun job = client(&member_, "Ravenhost.converter",
                                  "[[\"printJobStart\", [" + js(member_.home + "/job.pdf") + ", 0]], [\"Release\", []]]");
    EXPECT_EQ(lineOf(job.output, "printJobStart").rfind("printJobStart 1 |", 0), 0u) << job.output;
    const std::string query = "setpriv --reuid=" + std::to_string(member_.uid) + " --regid=" +
                              std::to_string(member_.gid) + " --init-groups env -i HOME=" + member_.home + " " +
                              quoted(RQREG_PATH) + " query " + quoted("HKCU\\Software\\Ravenquill\\Hollowel Ravenquill");
    std::string values;
    for (int i = 0; i < 100; ++i) {
        values = runPeer(query + " 2>&1").output;
        if (values.find("DoPrint    REG_DWORD    0x0") != std::string::npos)
            break;
        usleep(50000); // the release reaches the object just after its reply
    }
    EXPECT_NE(values.find("DoPrint    REG_DWORD    0x0"), std::string::npos) << values;
    EXPECT_NE(values.find("FinishPrintEv    REG_DWORD    0x0"), std::string::npos) << values;
}

} // namespace
