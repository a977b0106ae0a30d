// The COM host over a private bus, driven by busctl and by a Python client as any D-Bus client
// would drive Ravenhost.
#include "bustest.h"

#include <chrono>
#include <csignal>
#include <regex>
#include <systemd/sd-bus.h>
#include <thread>
#include <vector>

namespace {

using BusHost = PrivateBus;

// The object path in busctl's answer `o "/org/..."`.
std::string objectPath(const std::string& reply)
{
    // Returns the first quoted object path under the obj/ prefix with a hex suffix. When busctl
    // printed none, as with an error, it returns an empty string, which the callers assert
    // against.
    std::smatch m;
    return std::regex_search(reply, m, std::regex("\"(/org/ravenquill/Ravenhost/obj/[0-9a-f]+)\"")) ? m[1].str() : "";
}

// Holds the bus name, object path and interface in the order busctl call expects them, so a call
// only appends the method and its signature.
const char activator[] = "org.ravenquill.Ravenhost /org/ravenquill/Ravenhost org.ravenquill.Ravenhost.Activator";

TEST_F(BusHost, IntrospectionListsTheTable)
{
    startHost();
    // The object is detached, so it stays after this busctl process exits.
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
    // Each pattern matches one row of busctl's introspect table: member, kind, signature and
    // result. Properties add their current value and the writable flag, and a '-' stands for no
    // arguments or no result.
    for (const Row& row : rows)
        EXPECT_TRUE(std::regex_search(listing, std::regex(row.pattern))) << row.member << " in\n" << listing;

    // With "ab" and 1, the expected answer is "a".
    EXPECT_EQ(busctl("call org.ravenquill.Ravenhost " + path + " org.ravenquill.Ravenhost.ITest left si ab 1"),
              "s \"a\"\n");
    // A detached object outlives the busctl that made it, and goes with its Release.
    busctl("call org.ravenquill.Ravenhost " + path + " org.ravenquill.Ravenhost.Object Release");
    int rc = 0;
    // rc receives busctl's exit code. The call on the released path must fail, and its output must
    // carry the host's error code.
    const std::string gone = busctl("call org.ravenquill.Ravenhost " + path + " org.ravenquill.Ravenhost.ITest echo s x", &rc);
    EXPECT_NE(rc, 0);
    EXPECT_NE(gone.find("0x80010108"), std::string::npos) << gone;
}

TEST_F(BusHost, SecondHostGivesWayToTheFirst)
{
    startHost();
    // This second host is started while the first one owns the bus name, and its output is not
    // captured.
    Child second = spawnChild({COMHOST_PATH}, false);
    int status = -1;
    ASSERT_TRUE(waitChild(second.pid, 20000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the name is taken: the second host must fail";
    // A zero limit makes waitChild a single non-blocking check, so false means the first host is
    // still running.
    EXPECT_FALSE(waitChild(host_.pid, 0)) << "the first host keeps serving";
}

TEST_F(BusHost, PythonClientSeesErrorsAndLenientStrings)
{
    startHost();
    std::string out;
    // Each command runs one scenario of the Python client script and reports through its exit
    // code; the output is shown only on failure.
    EXPECT_EQ(python("errors", out), 0) << out;
    EXPECT_EQ(python("strings", out), 0) << out;
    EXPECT_EQ(python("objects", out), 0) << out;
}

TEST_F(BusHost, BlockedCallNeverHoldsUpAnotherClient)
{
    startHost();
    std::string out;
    // The probe scenario in the client script decides pass or fail; only its exit code is checked
    // here.
    EXPECT_EQ(python("probe", out), 0) << out;
}

// One client's connection on the private bus, for calls whose order on the wire matters.
struct Connection {
    // The connection is owned by this object and closed in the destructor.
    sd_bus* bus = nullptr;
    explicit Connection(const std::string& address)
    {
        // Connects as a bus client on the given address. A failed step skips the rest and records
        // a non-fatal test failure.
        if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0
            || sd_bus_start(bus) < 0)
            ADD_FAILURE() << "cannot connect to " << address;
    }
    ~Connection() { sd_bus_flush_close_unref(bus); }

    // Makes an object of the test class through this connection and returns its path, or an empty
    // string when the call or the read fails. The path points into the reply, so it is copied into
    // result before the reply is unreferenced.
    std::string create()
    {
        sd_bus_message* reply = nullptr;
        const char* path = nullptr;
        std::string result;
        if (sd_bus_call_method(bus, "org.ravenquill.Ravenhost", "/org/ravenquill/Ravenhost",
                               "org.ravenquill.Ravenhost.Activator", "CreateObject", nullptr, &reply, "s",
                               "Ravenhost.Test") >= 0
            && sd_bus_message_read(reply, "o", &path) >= 0)
            result = path;
        // This line is also reached when the call failed and reply is still null.
        sd_bus_message_unref(reply);
        return result;
    }
    // A test-class method taking one string; its long result (-1 when the call failed).
    int32_t callLong(const std::string& path, const char* method, const char* text)
    {
        sd_bus_message* reply = nullptr;
        int32_t value = -1;
        // The value is read only when the reply's whole signature is a single int32.
        if (sd_bus_call_method(bus, "org.ravenquill.Ravenhost", path.c_str(), "org.ravenquill.Ravenhost.ITest", method,
                               nullptr, &reply, "s", text) >= 0
            && std::string_view(sd_bus_message_get_signature(reply, 1)) == "i")
            sd_bus_message_read(reply, "i", &value);
        sd_bus_message_unref(reply);
        return value;
    }
};

TEST_F(BusHost, CallsOnOneObjectRunOneAfterTheOther)
{
    startHost();
    Connection a(address_);
    Connection b(address_);
    // There is one object per connection: a holds X for the blocking calls, and b holds Y, which
    // is used to watch and open the gates.
    const std::string x = a.create();
    const std::string y = b.create();
    ASSERT_FALSE(x.empty() || y.empty());

    // Two blocking calls on X from one connection reach the host in this order.
    struct Reply {
        // The gate name is sent as the block argument and pushed onto order when its reply
        // arrives.
        const char* gate;
        std::vector<std::string>* order;
        int32_t result = -1;
    };
    std::vector<std::string> order;
    Reply replies[2] = {{"one", &order}, {"two", &order}};
    // The lambda captures nothing, so it converts to the sd-bus callback pointer; its state
    // arrives through userdata, one Reply per call. An error reply still records its gate but
    // leaves result at -1.
    auto onReply = [](sd_bus_message* m, void* userdata, sd_bus_error*) -> int {
        auto* r = static_cast<Reply*>(userdata);
        if (!sd_bus_message_is_method_error(m, nullptr))
            sd_bus_message_read(m, "i", &r->result);
        r->order->push_back(r->gate);
        return 0;
    };
    sd_bus_slot* slots[2] = {};
    // Both calls are queued on a before anything is processed, so they go out in this order.
    for (int i = 0; i < 2; ++i)
        ASSERT_GE(sd_bus_call_method_async(a.bus, &slots[i], "org.ravenquill.Ravenhost", x.c_str(),
                                           "org.ravenquill.Ravenhost.ITest", "block", onReply, &replies[i], "s",
                                           replies[i].gate),
                  0);
    // Flushing writes the two queued calls to the socket, so the host receives them while this
    // thread polls through b.
    ASSERT_GE(sd_bus_flush(a.bus), 0);
    // Polls up to 500 times, 10 ms apart (about 5 s), until waiting answers 1 for gate one.
    for (int i = 0; i < 500 && b.callLong(y, "waiting", "one") != 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(b.callLong(y, "waiting", "one"), 1);

    // The second gate opens first: had the second call started beside the first, it would end first.
    EXPECT_EQ(b.callLong(y, "waiting", "two"), 0) << "the second call started beside the first";
    // Gate two is opened before gate one. The order can only come out one, two if the second call
    // had not yet started when its gate opened.
    b.callLong(y, "unblock", "two");
    b.callLong(y, "unblock", "one");
    // Runs up to 600 rounds. Each round drains every ready message so the callbacks run, then
    // waits up to 100 ms (sd_bus_wait takes microseconds) for more.
    for (int i = 0; i < 600 && order.size() < 2; ++i) {
        while (sd_bus_process(a.bus, nullptr) > 0) {
        }
        if (order.size() < 2)
            sd_bus_wait(a.bus, 100000);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(replies[0].result, 1);
    EXPECT_EQ(replies[1].result, 1);
    // The slots come from the async calls and are dropped once both replies have arrived.
    for (sd_bus_slot* slot : slots)
        sd_bus_slot_unref(slot);
}

TEST_F(BusHost, KilledClientReleasesItsObjectsAndTheHostExitsWhenIdle)
{
    startHost();
    // The client runs in its own process group and prints the object path as its first line, which
    // is read from its captured output.
    client_ = spawnChild({"/usr/bin/python3", BUSCLIENT_PATH, address_, "bound"}, true);
    const std::string path = readLine(client_.out);
    ASSERT_FALSE(path.empty());
    ASSERT_NE(busctl("introspect org.ravenquill.Ravenhost " + path).find("ITest"), std::string::npos);

    // A negative pid signals the whole group, so anything the client started dies too.
    kill(-client_.pid, SIGKILL);
    waitChild(client_.pid, 10000);
    const auto killed = std::chrono::steady_clock::now();
    // The pid is cleared after reaping, so stopChild and TearDown only close the pipe and never
    // signal a reused pid.
    client_.pid = -1;
    stopChild(client_);
    // The object goes when the bus reports the client gone.
    std::string answer;
    // Tries up to 200 times, 10 ms apart, until introspection fails with the host's error code.
    for (int i = 0; i < 200; ++i) {
        answer = busctl("introspect org.ravenquill.Ravenhost " + path);
        if (answer.find("0x80010108") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(answer.find("0x80010108"), std::string::npos) << answer;

    // 5000 ms idle, then the 1000 ms pause; the real values, not shortened ones.
    int status = -1;
    // The 15 s limit leaves room above the expected exit. The 5 to 8 s window after the kill
    // covers the idle period plus the pause, and SetUp cleared the idle variables so those
    // defaults apply.
    ASSERT_TRUE(waitChild(host_.pid, 15000, &status)) << "the host did not exit when idle";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
    host_.pid = -1;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(seconds, 5.0);
    EXPECT_LE(seconds, 8.0);
}

TEST_F(BusHost, StopEndsTheHostWhileACallBlocks)
{
    startHost();
    // The client script runs in hold mode on gate never, and the host is then polled until waiting
    // answers 1 for that gate.
    client_ = spawnChild({"/usr/bin/python3", BUSCLIENT_PATH, address_, "hold", "never"}, true);
    const std::string path = objectPath(busctl(std::string("call ") + activator + " CreateDetachedObject s Ravenhost.Test"));
    ASSERT_FALSE(path.empty());
    const std::string waiting =
        "call org.ravenquill.Ravenhost " + path + " org.ravenquill.Ravenhost.ITest waiting s never";
    for (int i = 0; i < 500 && busctl(waiting) != "i 1\n"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(busctl(waiting), "i 1\n");

    // What the service's stop does: the host returns at once, the blocked worker left to the exit.
    kill(host_.pid, SIGTERM);
    int status = -1;
    ASSERT_TRUE(waitChild(host_.pid, 5000, &status)) << "the host did not stop";
    host_.pid = -1;
    // The exit code is 0 even though a worker is still blocked in the call.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The held client hears that its server went instead of waiting out its time-out.
    EXPECT_TRUE(waitChild(client_.pid, 10000));
    client_.pid = -1;
}

// Objects belong to the account that made them: another user's calls, Release included, are refused
// and change nothing, whether the object was made bound or detached; root may call any of them.
TEST_F(BusHost, AnObjectAnswersOnlyItsOwnAccountAndRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a second user's client";
    startHost();
    // This uid is passed to busctlAs, which runs busctl under it.
    const uid_t nobody = 65534;
    const std::string mine = objectPath(busctl(std::string("call ") + activator + " CreateDetachedObject s Ravenhost.Test"));
    ASSERT_FALSE(mine.empty());
    const std::string theirs =
        objectPath(busctlAs(nobody, std::string("call ") + activator + " CreateDetachedObject s Ravenhost.Test"));
    ASSERT_FALSE(theirs.empty());
    EXPECT_NE(mine, theirs);
    // 128 random bits after the prefix: nothing to count up to.
    EXPECT_EQ(mine.size(), std::string("/org/ravenquill/Ravenhost/obj/").size() + 32) << mine;

    const std::string iface = " org.ravenquill.Ravenhost.ITest ";
    // A method call, Release, introspection and a property read must each fail for the other
    // account with the same error code.
    for (const std::string& call : {"call org.ravenquill.Ravenhost " + mine + iface + "echo s x",
                                    "call org.ravenquill.Ravenhost " + mine + " org.ravenquill.Ravenhost.Object Release",
                                    "introspect org.ravenquill.Ravenhost " + mine,
                                    "get-property org.ravenquill.Ravenhost " + mine + iface + "text"}) {
        int rc = 0;
        const std::string refused = busctlAs(nobody, call, &rc);
        EXPECT_NE(rc, 0) << call;
        EXPECT_NE(refused.find("0x80070005"), std::string::npos) << call << ": " << refused;
    }
    // The refused Release left the object alive for its owner.
    EXPECT_EQ(busctl("call org.ravenquill.Ravenhost " + mine + iface + "echo s still"), "s \"still\"\n");
    EXPECT_EQ(busctlAs(nobody, "call org.ravenquill.Ravenhost " + theirs + iface + "echo s own"), "s \"own\"\n");
    // Root, running busctl without setpriv, may call the object made under the other uid.
    EXPECT_EQ(busctl("call org.ravenquill.Ravenhost " + theirs + iface + "echo s root"), "s \"root\"\n");
    busctl("call org.ravenquill.Ravenhost " + mine + " org.ravenquill.Ravenhost.Object Release");
    busctl("call org.ravenquill.Ravenhost " + theirs + " org.ravenquill.Ravenhost.Object Release");
}

TEST_F(BusHost, ActivationFileStartsTheHostOnTheFirstCall)
{
    // /regserver must exit with 0 and leave no host owning the name; the services folder it uses
    // is the one SetUp gave through the environment and the bus config.
    Child reg = spawnChild({COMHOST_PATH, "/regserver"}, false);
    int status = -1;
    ASSERT_TRUE(waitChild(reg.pid, 20000, &status));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_FALSE(nameOwned());

    // No host is running yet, so this first call makes the bus daemon activate one.
    const std::string path = objectPath(busctl(std::string("call ") + activator + " CreateDetachedObject s Ravenhost.Test"));
    ASSERT_FALSE(path.empty()) << "no object from an activated host";
    EXPECT_EQ(busctl("call org.ravenquill.Ravenhost " + path + " org.ravenquill.Ravenhost.ITest echo s started"),
              "s \"started\"\n");
    busctl("call org.ravenquill.Ravenhost " + path + " org.ravenquill.Ravenhost.Object Release");

    // Unregistering must succeed as well. The activated host is left running until TearDown stops
    // the daemon.
    Child unreg = spawnChild({COMHOST_PATH, "/unregserver"}, false);
    ASSERT_TRUE(waitChild(unreg.pid, 20000, &status));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
