// Ravenhost's command line as whole arguments: which lines are accepted, the port, the log path and
// the module's keywords.
#include "server/commandline.h"
#include "server/webservicethread.h"

#include "base/text.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

using namespace ravenhost;

namespace {

std::vector<std::u16string> words(std::initializer_list<const char*> list)
{
    std::vector<std::u16string> out;
    for (const char* w : list)
        out.push_back(toWide(w));
    return out;
}

TEST(StartupOptions, AcceptedAndRefusedLines)
{
    const struct {
        std::vector<std::u16string> line;
        bool accepted;
    } rows[] = {
        {{}, true},                                 // no option at all
        {words({"-Embedding"}), true},              // no "/" anywhere
        {words({"/port", "8080"}), false},          // a port alone is no option of its own
        {words({"/PORT"}), false},
        {words({"/unknown"}), false},
        {words({"some/path"}), false},              // a "/" but nothing known
        {words({"/RegServer"}), true},
        {words({"/UNREGSERVER"}), true},
        {words({"/Service"}), true},
        {words({"/webservice", "/bogus"}), true},   // one known option is enough
        {words({"/logPath", "/tmp/x"}), true},
        {words({"/regserverx"}), false},            // whole words only
    };
    for (const auto& row : rows) {
        const StartupOptions options = parseStartupOptions(row.line);
        SCOPED_TRACE(row.line.empty() ? std::string("(none)") : toNarrow(row.line[0]));
        EXPECT_EQ(options.accepted, row.accepted);
    }
}

TEST(StartupOptions, Port)
{
    const struct {
        std::vector<std::u16string> line;
        int port;
        bool error;
    } rows[] = {
        {words({"/WebService"}), kDefaultPort, false},
        {words({"/WebService", "/Port", "0"}), kDefaultPort, true},
        {words({"/webservice", "/port", "5000"}), 5000, false},
        {words({"/webservice", "/port", " +443x"}), 443, false}, // read like wtoi
        {words({"/webservice", "/port", "-1"}), kDefaultPort, true},
        {words({"/webservice", "/port", "65535"}), 65535, false},
        {words({"/webservice", "/port", "65536"}), kDefaultPort, true},              // no such port
        {words({"/webservice", "/port", "99999999999999999999"}), kDefaultPort, true}, // no wrap-around
        {words({"/webservice", "/port"}), kDefaultPort, true},                        // at the end
        {words({"/webservice", "/port", "/logpath", "/x"}), kDefaultPort, true},      // an option is no value
        {words({"/webservice", "/port", "7000", "/port", "8000"}), 7000, false},      // the first counts
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::PrintToString(row.line.size()) + " words, last " + toNarrow(row.line.back()));
        const StartupOptions options = parseStartupOptions(row.line);
        EXPECT_TRUE(options.webService);
        EXPECT_EQ(options.port, row.port);
        EXPECT_EQ(options.portError, row.error);
    }
    // "/port /logpath /x": the log path is still taken.
    EXPECT_EQ(parseStartupOptions(words({"/webservice", "/port", "/logpath", "/x"})).logPath, u"/x");
}

TEST(StartupOptions, LogPathTakesTheRestOfTheLineWithItsCase)
{
    StartupOptions o = parseStartupOptions(words({"/webservice", "/logpath", "/srv/Logs/Ravenhost", "Day"}));
    EXPECT_EQ(o.logPath, u"/srv/Logs/Ravenhost Day");
    EXPECT_FALSE(o.service);

    // A value holding an option's text is a value: no service, no registration.
    o = parseStartupOptions(words({"/webservice", "/logpath", "/srv/service/x", "/service", "/regserver"}));
    EXPECT_EQ(o.logPath, u"/srv/service/x /service /regserver");
    EXPECT_FALSE(o.service);
    EXPECT_FALSE(o.regServer);
    EXPECT_EQ(parseModuleCommand(words({"/webservice", "/logpath", "/x", "/service", "-RegServer"})),
              ModuleCommand::Run);

    // Given before /webservice, the path ends with it, and the web service still runs.
    o = parseStartupOptions(words({"/logpath", "/var/log/rh", "/WebService"}));
    EXPECT_TRUE(o.webService);
    EXPECT_EQ(o.logPath, u"/var/log/rh /WebService");

    // At the end of the line: an empty path.
    o = parseStartupOptions(words({"/webservice", "/logpath"}));
    EXPECT_TRUE(o.logPathGiven);
    EXPECT_EQ(o.logPath, u"");
}

TEST(StartupOptions, OverlongLogPathIsRefusedNotCut)
{
    const std::u16string fits(kMaxLogPathLength, u'a');
    StartupOptions o = parseStartupOptions({u"/webservice", u"/logpath", fits});
    EXPECT_EQ(o.logPath, fits);
    EXPECT_FALSE(o.logPathTooLong);

    o = parseStartupOptions({u"/webservice", u"/logpath", fits + u"b"});
    EXPECT_TRUE(o.logPathTooLong);
    EXPECT_EQ(o.logPath, u"");
    // Long in total, from several words.
    o = parseStartupOptions({u"/webservice", u"/logpath", std::u16string(200, u'a'), std::u16string(59, u'b')});
    EXPECT_TRUE(o.logPathTooLong);
}

TEST(ModuleCommand, Keywords)
{
    const struct {
        std::vector<std::u16string> line;
        ModuleCommand command;
    } rows[] = {
        {{}, ModuleCommand::Run},
        {words({"/webservice"}), ModuleCommand::Run},             // not "service"
        {words({"-regserver"}), ModuleCommand::RegServer},
        {words({"/UnRegServer"}), ModuleCommand::UnregServer},
        {words({"-Service", "/webservice"}), ModuleCommand::Service},
        {words({"/service", "/RegServer"}), ModuleCommand::RegServer}, // registration wins
        {words({"/unregserver", "/regserver"}), ModuleCommand::UnregServer},
        {words({"regserver"}), ModuleCommand::Run},                // needs its sign
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line.empty() ? std::string("(none)") : toNarrow(row.line[0]));
        EXPECT_EQ(parseModuleCommand(row.line), row.command);
    }
}

TEST(SoapThread, TheThreadHasItsPortAfterTheObjectIsGone)
{
    std::mutex lock;
    std::condition_variable changed;
    bool release = false;
    int seen = -1;
    setSoapThreadBodyForTest([&](int port) {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return release; });
        seen = port;
        changed.notify_all();
    });
    {
        // The object goes before the thread reads its port.
        auto thread = std::make_unique<SoapThread>();
        ASSERT_EQ(thread->start(5000), 0u);
    }
    {
        std::unique_lock guard(lock);
        release = true;
        changed.notify_all();
        changed.wait(guard, [&] { return seen != -1; });
    }
    EXPECT_EQ(seen, 5000);
    setSoapThreadBodyForTest({});
}

} // namespace
