#include "base/text.h"
#include "platform/browser/browser.h"
#include "platform/msgloop/msgloop.h"
#include "support/loopbackpeer.h"
#include "support/peer.h"

#include <chrono>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <csignal>
#include <poll.h>
#include <unistd.h>

namespace {

const std::string dataDir = std::string(RQ_TEST_DATA) + "/browser/";

std::string readFileText(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether every process of the group has ended (a zombie counts as ended).
bool groupIsDead(pid_t group) {
  std::istringstream pids(runPeer("pgrep -g " + std::to_string(group)).output);
  for (std::string pid; pids >> pid;) {
    std::string stat = readFileText("/proc/" + pid + "/stat");
    if (!stat.empty() && stat.find(") Z ") == std::string::npos) return false;
  }
  return true;
}

std::string fileUrl(const std::string& name) { return "file://" + dataDir + name; }

// What the browser leaves behind once it is shut down: nothing running in its process group, no
// profile folder.
void expectNothingLeft(pid_t group, const std::string& profile) {
  ASSERT_GT(group, 0);
  PeerResult left = runPeer("pgrep -g " + std::to_string(group));
  EXPECT_EQ(left.output, "") << "processes of the browser's group are still there";
  // Helpers that leave the group (the crash handler starts in a session of its own) name the
  // profile on their command line.
  // (The bracket keeps the pattern from matching the shell that runs pgrep.)
  EXPECT_EQ(runPeer("pgrep -f '[" + profile.substr(0, 1) + "]" + profile.substr(1) + "'").output, "")
      << "a helper of the browser is still there";
  EXPECT_FALSE(std::filesystem::exists(profile)) << profile;
}

void expectPageSize(const std::string& pdfinfo, double width, double height) {
  size_t at = pdfinfo.find("Page size:");
  ASSERT_NE(at, std::string::npos) << pdfinfo;
  double w = 0, h = 0;
  ASSERT_EQ(sscanf(pdfinfo.c_str() + at, "Page size: %lf x %lf", &w, &h), 2) << pdfinfo;
  EXPECT_NEAR(w, width, 1.0) << pdfinfo;
  EXPECT_NEAR(h, height, 1.0) << pdfinfo;
}

struct ScopedSilentMode {
  ScopedSilentMode() { setenv("FAKE_BROWSER_MODE", "silent", 1); }
  ~ScopedSilentMode() { unsetenv("FAKE_BROWSER_MODE"); }
};

class BrowserTest : public ::testing::Test {
protected:
  // Starts a browser; the caller keeps it and the check after shutdown runs at the end.
  void startBrowser(Browser& browser) {
    ASSERT_TRUE(browser.start()) << browser.error();
    ASSERT_TRUE(std::filesystem::is_directory(browser.profileFolder()));
    started_.emplace_back(browser.processId(), browser.profileFolder());
  }
  void shutdownAndCheck(Browser& browser) {
    browser.shutdown();
    for (auto& [group, profile] : started_) expectNothingLeft(group, profile);
  }
  std::vector<std::pair<pid_t, std::string>> started_;
};

TEST(BrowserFlags, SandboxOffOnlyForRootAndNetworkServicesOff) {
  auto user = browserArguments("/tmp/p", false);
  auto root = browserArguments("/tmp/p", true);
  auto has = [](const std::vector<std::string>& args, const std::string& flag) {
    return std::find(args.begin(), args.end(), flag) != args.end();
  };
  EXPECT_FALSE(has(user, "--no-sandbox"));
  EXPECT_TRUE(has(root, "--no-sandbox"));
  for (const char* flag : {"--headless", "--remote-debugging-pipe", "--user-data-dir=/tmp/p", "--disable-gpu",
                           "--disable-quic", "--no-first-run", "--disable-background-networking",
                           "--disable-component-update", "--disable-sync"})
    EXPECT_TRUE(has(user, flag)) << flag;
}

TEST(BrowserHeaderFooter, CodesBecomePlaceholdersAndTextIsEscaped) {
  std::string page = headerFooterTemplate(u"<b>Tom & \"Jerry\"</b>&bPage &p of &P&b&w && &u");
  EXPECT_EQ(page.find("<b>"), std::string::npos) << page;
  EXPECT_NE(page.find("&lt;b&gt;Tom &amp; &quot;Jerry&quot;&lt;/b&gt;"), std::string::npos) << page;
  EXPECT_NE(page.find("Page <span class=\"pageNumber\"></span> of <span class=\"totalPages\"></span>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("<span class=\"title\"></span> &amp; <span class=\"url\"></span>"), std::string::npos)
      << page;
  EXPECT_NE(page.find("text-align:left"), std::string::npos);
  EXPECT_NE(page.find("text-align:center"), std::string::npos);
  EXPECT_NE(page.find("text-align:right"), std::string::npos);
  // A script in a page title cannot reach the header: the title is filled in by the engine as text.
  EXPECT_EQ(headerFooterTemplate(u"<script>x</script>").find("<script"), std::string::npos);
}

TEST_F(BrowserTest, PrintsAFixtureOnTheSheetAsked) {
  if (!havePeer("pdfinfo") || !havePeer("qpdf") || !havePeer("pdftotext")) GTEST_SKIP();
  Browser browser;
  startBrowser(browser);
  ASSERT_TRUE(browser.navigate(fileUrl("twopages.html")));
  ASSERT_EQ(browser.waitForNavigation(30000), NavigationState::DocumentComplete) << browser.navigationError();
  PrintSetup setup; // A4 with 10 mm margins
  setup.landscape = true;
  setup.header = u"<b>Tom & Jerry</b>";
  setup.footer = u"Page &p of &P";
  auto pdf = browser.printToPdf(setup, 60000);
  ASSERT_TRUE(pdf) << browser.error();
  EXPECT_TRUE(browser.printingStarted());
  TempFile file;
  file.write(*pdf);
  EXPECT_EQ(runPeer("qpdf --check " + file.path() + " >/dev/null 2>&1").exitCode, 0);
  PeerResult info = runPeer("pdfinfo " + file.path());
  EXPECT_NE(info.output.find("Pages:           2"), std::string::npos) << info.output;
  // The print engine lays sheets out on its own grid, so sizes come within a point of the sheet.
  expectPageSize(info.output, 842, 595);
  PeerResult text = runPeer("pdftotext -layout " + file.path() + " -");
  EXPECT_NE(text.output.find("Landscape fixture"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("<b>Tom & Jerry</b>"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("Page 1 of 2"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("Page 2 of 2"), std::string::npos) << text.output;

  // Once printing has begun, a late failure of the page no longer reaches the job.
  int late = 0;
  browser.setNavigationHandler([&](NavigationState) { ++late; });
  ASSERT_TRUE(browser.navigate(fileUrl("no-such-page.html")));
  browser.waitForNavigation(3000);
  EXPECT_EQ(late, 0);

  // Portrait letter from the same page, to see that the sheet follows the caller.
  PrintSetup letter;
  letter.paperWidthMm = 215.9;
  letter.paperHeightMm = 279.4;
  auto portrait = browser.printToPdf(letter, 60000);
  ASSERT_TRUE(portrait) << browser.error();
  file.write(*portrait);
  expectPageSize(runPeer("pdfinfo " + file.path()).output, 612, 792);
  shutdownAndCheck(browser);
}

TEST_F(BrowserTest, FailedNavigationsReportNavigateError) {
  LoopbackPeer missing(loopbackHttpCommand(4, 60, {"--status", "404", "--body", "<p>gone</p>",
                                                   "--content-type", "text/html"}),
                       "PORT ");
  ASSERT_TRUE(missing.started());
  LoopbackPeer served(loopbackHttpCommand(4, 60, {"--body", "<title>up</title><p>served page</p>",
                                                  "--content-type", "text/html"}),
                      "PORT ");
  ASSERT_TRUE(served.started());
  LoopbackPeer stalled(loopbackHttpCommand(4, 60, {"--stall"}), "PORT ");
  ASSERT_TRUE(stalled.started());
  struct Case {
    const char* name;
    std::string url;
    NavigationState expected;
    const char* reason; // part of navigationError()
  } cases[] = {
      {"HTTP 404", "http://127.0.0.1:" + missing.readyText() + "/nothing.html", NavigationState::NavigateError,
       "HTTP 404"},
      {"refused connection", "http://127.0.0.1:" + std::to_string(unusedLoopbackPort()) + "/",
       NavigationState::NavigateError, "ERR_CONNECTION_REFUSED"},
      {"missing file", fileUrl("no-such-page.html"), NavigationState::NavigateError, "ERR_FILE_NOT_FOUND"},
      {"served page", "http://127.0.0.1:" + served.readyText() + "/", NavigationState::DocumentComplete, ""},
      {"page that never finishes", "http://127.0.0.1:" + stalled.readyText() + "/", NavigationState::Loading, ""},
  };
  Browser browser;
  startBrowser(browser);
  for (const Case& c : cases) {
    ASSERT_TRUE(browser.navigate(c.url)) << c.name;
    EXPECT_EQ(browser.waitForNavigation(c.expected == NavigationState::Loading ? 3000 : 30000), c.expected)
        << c.name << ": " << browser.navigationError();
    EXPECT_NE(browser.navigationError().find(c.reason), std::string::npos) << c.name << ": " << browser.navigationError();
  }
  // A local file given by its path, with characters that mean something else in a URL.
  std::string odd = std::filesystem::path(browser.profileFolder()) / "a b#c%20?.html";
  std::filesystem::copy_file(dataDir + "twopages.html", odd);
  EXPECT_EQ(fileUrlFromPath("/x/a b#c%20?.html"), "file:///x/a%20b%23c%2520%3F.html");

  // A load that never finished does not hold the next one up.
  ASSERT_TRUE(browser.navigate(odd));
  EXPECT_EQ(browser.waitForNavigation(30000), NavigationState::DocumentComplete) << browser.navigationError();
  shutdownAndCheck(browser);
}

// A page whose request never ends must not hold the end of the browser up (a job's time-out ends
// it so), and nothing of it may outlive the end: no process, in the group or out of it, no profile.
TEST_F(BrowserTest, ABrowserWithAHangingRequestEndsAtOnce) {
  LoopbackPeer stalled(loopbackHttpCommand(2, 60, {"--stall"}), "PORT ");
  ASSERT_TRUE(stalled.started());
  Browser browser;
  startBrowser(browser);
  ASSERT_TRUE(browser.navigate("http://127.0.0.1:" + stalled.readyText() + "/"));
  EXPECT_EQ(browser.waitForNavigation(1000), NavigationState::Loading);
  const auto start = std::chrono::steady_clock::now();
  browser.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  shutdownAndCheck(browser);
}

TEST_F(BrowserTest, AProgramThatCannotRunLeavesNothing) {
  for (const char* program : {"/nonexistent/chromium", "/bin/true"}) {
    BrowserOptions options;
    options.program = program;
    options.startTimeoutMs = 5000;
    Browser browser(options);
    EXPECT_FALSE(browser.start()) << program;
    EXPECT_FALSE(browser.running());
    EXPECT_FALSE(browser.error().empty());
    EXPECT_EQ(browser.profileFolder(), "");
  }
}

// A browser that dies under the job is a failed navigation and failed calls, never the end of our
// process: a write to its closed pipe must not raise SIGPIPE. And one that never answers fails
// the start within its time-out. (A stand-in browser shows both on demand.)
TEST_F(BrowserTest, ADeadOrSilentBrowserFailsTheJobOnly) {
  {
    BrowserOptions options;
    options.program = FAKE_BROWSER;
    Browser browser(options);
    startBrowser(browser);
    ASSERT_TRUE(browser.navigate(fileUrl("twopages.html"))); // the stand-in ends on reading it
    for (int i = 0; i < 200 && !groupIsDead(browser.processId()); ++i) poll(nullptr, 0, 50);
    ASSERT_TRUE(groupIsDead(browser.processId()));
    EXPECT_FALSE(browser.evaluate("1")); // written before the end of the pipe is read
    EXPECT_EQ(browser.waitForNavigation(5000), NavigationState::NavigateError);
    EXPECT_FALSE(browser.printToPdf(PrintSetup{}, 5000));
    shutdownAndCheck(browser);
  }
  ScopedSilentMode silent;
  BrowserOptions options;
  options.program = FAKE_BROWSER;
  options.startTimeoutMs = 500;
  Browser browser(options);
  EXPECT_FALSE(browser.start());
  EXPECT_NE(browser.error().find("took longer than 500 ms"), std::string::npos) << browser.error();
  EXPECT_EQ(browser.processId(), 0);
}

// The pipe is an ordinary descriptor: a thread that waits in its message loop gets the load's
// events through it.
TEST_F(BrowserTest, EventsReachAWaitingMessageLoop) {
  MessageLoop loop;
  Browser browser;
  startBrowser(browser);
  std::vector<NavigationState> seen;
  browser.setNavigationHandler([&](NavigationState state) {
    seen.push_back(state);
    PostQuitMessage(static_cast<int>(state));
  });
  loop.watchDescriptor(browser.descriptor(), POLLIN, [&](short) { browser.processInput(); });
  loop.setTimer(1, 30000, [&] { PostQuitMessage(-1); }); // a bound, should no event come
  ASSERT_TRUE(browser.navigate(fileUrl("twopages.html")));
  EXPECT_EQ(loop.run(), static_cast<int>(NavigationState::DocumentComplete));
  loop.unwatchDescriptor(browser.descriptor());
  EXPECT_EQ(seen, std::vector<NavigationState>{NavigationState::DocumentComplete});
  shutdownAndCheck(browser);
}

TEST_F(BrowserTest, ScriptSwitchAndDialogsAreAnswered) {
  for (bool scripts : {true, false}) {
    BrowserOptions options;
    options.scripts = scripts;
    Browser browser(options);
    startBrowser(browser);
    ASSERT_TRUE(browser.navigate(fileUrl("scripts.html")));
    // With scripts on, the page's alert and confirm would hold the load forever if unanswered.
    ASSERT_EQ(browser.waitForNavigation(30000), NavigationState::DocumentComplete) << scripts;
    auto text = browser.evaluateIsolated("document.getElementById('text').textContent");
    ASSERT_TRUE(text) << browser.error();
    EXPECT_EQ(text->asString(), scripts ? "scripted text" : "static text");
    // The isolated world sees the DOM but not the page's own variables.
    ASSERT_TRUE(browser.evaluate("window.pageOwn = 5; 0") || !scripts) << browser.error();
    if (scripts) {
      auto own = browser.evaluateIsolated("typeof window.pageOwn");
      ASSERT_TRUE(own) << browser.error();
      EXPECT_EQ(own->asString(), "undefined");
    }
    shutdownAndCheck(browser);
  }
}

// The user's home stays as it was: no download of a page's file, and none of what the browser
// keeps there by itself (its crash database, caches).
TEST_F(BrowserTest, LeavesNothingInTheUsersHome) {
  // A home of its own, removed however the test ends.
  struct Home {
    char path[32] = "/tmp/rq-browser-home-XXXXXX";
    Home() { mkdtemp(path); }
    ~Home() { std::filesystem::remove_all(path); }
  } temporary;
  const char* home = temporary.path;
  ASSERT_TRUE(std::filesystem::is_directory(home));
  std::string oldHome = getenv("HOME") ? getenv("HOME") : "";
  setenv("HOME", home, 1);
  LoopbackPeer server(loopbackHttpCommand(4, 60, {"--body", "binary payload"}), "PORT ");
  ASSERT_TRUE(server.started());
  Browser browser;
  startBrowser(browser);
  setenv("HOME", oldHome.c_str(), 1);
  ASSERT_TRUE(browser.navigate("http://127.0.0.1:" + server.readyText() + "/file.bin"));
  browser.waitForNavigation(10000);
  EXPECT_NE(browser.navigationState(), NavigationState::DocumentComplete);
  ASSERT_TRUE(browser.navigate(fileUrl("twopages.html")));
  EXPECT_EQ(browser.waitForNavigation(30000), NavigationState::DocumentComplete);
  shutdownAndCheck(browser);
  std::vector<std::string> left;
  for (auto& entry : std::filesystem::recursive_directory_iterator(home)) left.push_back(entry.path().string());
  EXPECT_EQ(left, std::vector<std::string>{});
}

} // namespace
