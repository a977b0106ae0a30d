// The COM host over a private bus, driven by busctl and by a Python client as any D-Bus client
// would drive Ravenhost.
#include "bustest.h"

#include <chrono>
#include <csignal>
#include <regex>
#include <thread>

namespace {

using BusHost = PrivateBus;

// The object path in busctl's answer `o "/org/..."`.
std::string objectPath(const std::string& reply)
{
    std::smatch m;
    return std::regex_search(reply, m, std::regex("\"(/org/ravenquill/Ravenhost/obj/[0-9]+)\"")) ? m[1].str() : "";
}

const char activator[] = "org.ravenquill.Ravenhost /org/ravenquill/Ravenhost org.ravenquill.Ravenhost.Activator";

TEST_F(BusHost, IntrospectionListsTheTable)
{
    startHost();
    const std::string path = objectPath(busctl(std::string("call ") + activator + " CreateDetachedObject s Ravenhost.Test"));
    ASSERT_FALSE(path.empty());
    const std::string listing = busctl("introspect org.ravenquill.Ravenhost " + path);
    struct Row {
        const char* member;
        const char* pattern;
    } rows[] = {
        {"interface", "org\\.ravenquill\\.Ravenhost\\.ITest +interface"},
        {"echo", "\\.echo +method +s +s "},
        {"left", "\\.left +method +si +s "},
        {"fail", "\\.fail +method +is +- "},
        {"block", "\\.block +method +s +i "},
        {"textOf", "\\.textOf +method +o +s "},
        {"text", "\\.text +property +s +\"\" +writable"},
        {"flag", "\\.flag +property +b +false +writable"},
        {"Release", "\\.Release +method +- +- "},
    };
    for (const Row& row : rows)
        EXPECT_TRUE(std::regex_search(listing, std::regex(row.pattern))) << row.member << " in\n" << listing;

    EXPECT_EQ(busctl("call org.ravenquill.Ravenhost " + path + " org.ravenquill.Ravenhost.ITest left si ab 1"),
              "s \"a\"\n");
    // A detached object outlives the busctl that made it, and goes with its Release.
    busctl("call org.ravenquill.Ravenhost " + path + " org.ravenquill.Ravenhost.Object Release");
    int rc = 0;
    const std::string gone = busctl("call org.ravenquill.Ravenhost " + path + " org.ravenquill.Ravenhost.ITest echo s x", &rc);
    EXPECT_NE(rc, 0);
    EXPECT_NE(gone.find("0x80010108"), std::string::npos) << gone;
}

TEST_F(BusHost, PythonClientSeesErrorsAndLenientStrings)
{
    startHost();
    std::string out;
    EXPECT_EQ(python("errors", out), 0) << out;
    EXPECT_EQ(python("strings", out), 0) << out;
}

TEST_F(BusHost, BlockedCallNeverHoldsUpAnotherClient)
{
    startHost();
    std::string out;
    EXPECT_EQ(python("probe", out), 0) << out;
}

TEST_F(BusHost, KilledClientReleasesItsObjectsAndTheHostExitsWhenIdle)
{
    startHost();
    client_ = spawnChild({"/usr/bin/python3", BUSCLIENT_PATH, address_, "bound"}, true);
    const std::string path = readLine(client_.out);
    ASSERT_FALSE(path.empty());
    ASSERT_NE(busctl("introspect org.ravenquill.Ravenhost " + path).find("ITest"), std::string::npos);

    kill(-client_.pid, SIGKILL);
    waitChild(client_.pid, 10000);
    const auto killed = std::chrono::steady_clock::now();
    client_.pid = -1;
    stopChild(client_);
    // The object goes when the bus reports the client gone.
    std::string answer;
    for (int i = 0; i < 200; ++i) {
        answer = busctl("introspect org.ravenquill.Ravenhost " + path);
        if (answer.find("0x80010108") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(answer.find("0x80010108"), std::string::npos) << answer;

    // 5000 ms idle, then the 1000 ms pause; the real values, not shortened ones.
    int status = -1;
    ASSERT_TRUE(waitChild(host_.pid, 15000, &status)) << "the host did not exit when idle";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    host_.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(seconds, 5.0);
    EXPECT_LE(seconds, 8.0);
}

TEST_F(BusHost, ActivationFileStartsTheHostOnTheFirstCall)
{
    Child reg = spawnChild({COMHOST_PATH, "/regserver"}, false);
    int status = -1;
    ASSERT_TRUE(waitChild(reg.pid, 20000, &status));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_FALSE(nameOwned());

    const std::string path = objectPath(busctl(std::string("call ") + activator + " CreateDetachedObject s Ravenhost.Test"));
    ASSERT_FALSE(path.empty()) << "no object from an activated host";
    EXPECT_EQ(busctl("call org.ravenquill.Ravenhost " + path + " org.ravenquill.Ravenhost.ITest echo s started"),
              "s \"started\"\n");
    busctl("call org.ravenquill.Ravenhost " + path + " org.ravenquill.Ravenhost.Object Release");

    Child unreg = spawnChild({COMHOST_PATH, "/unregserver"}, false);
    ASSERT_TRUE(waitChild(unreg.pid, 20000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
