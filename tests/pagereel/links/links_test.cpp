#include "pagereel/links/ieprint.h"

#include "platform/registry/registry.h"
#include "printjob/appdata.h"
#include "printjob/utilities.h"
#include "printmachine.h"
#include "support/peer.h"
#include "testfolder.h"

#include <filesystem>
#include <gtest/gtest.h>

namespace {

const std::string dataDir = std::string(RQ_TEST_DATA) + "/browser/";
const char16_t* const kPrinter = u"Hollowel Ravenquill";

// The page's markup as the page's own world sees it.
const char* const kOuterHtml = "document.documentElement.outerHTML";

class LinksPass : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(browser_.start()) << browser_.error();
    group_ = browser_.processId();
    profile_ = browser_.profileFolder();
  }
  void TearDown() override {
    browser_.shutdown();
    EXPECT_EQ(runPeer("pgrep -g " + std::to_string(group_)).output, "");
    EXPECT_FALSE(std::filesystem::exists(profile_));
    setRegistryMaxValueSize(REG_DEFAULT_MAX_VALUE_SIZE);
  }
  void load(const std::string& url) {
    ASSERT_TRUE(browser_.navigate(url));
    ASSERT_EQ(browser_.waitForNavigation(30000), NavigationState::DocumentComplete) << browser_.navigationError();
  }
  std::string pageUrl() const { return "file://" + dataDir + "links.html"; }
  // The rows the fixture page gives, after `startColor`.
  std::string expectedRows(bool relative) const {
    std::string folder = "file://" + dataDir;
    auto url = [&](const std::string& tail) { return relative ? tail : folder + tail; };
    return "<xml>\n"
           "<link><url internal=\"true\">" + url("links.html#section") + "</url><name/><id>16644850</id></link>\n"
           "<link><url>https://example.org/page?q=1</url><name/><id>16644851</id></link>\n"
           "<link><url/><name>section</name><id>16644852</id></link>\n"
           "<link><url>" + url("sub/empty.html") + "</url><name/><id>16644853</id></link>\n"
           "<link><url>" + url("sub/b.html?x=1#top") + "</url><name/><id>16644854</id></link>\n"
           "<link><url>" + url("ok.html") + "</url><name/><id>16644855</id></link></xml>";
  }

  TestFolder folder_;
  ScopedEnv home_{"HOME", folder_.path().c_str()};
  ScopedEnv data_{"XDG_DATA_HOME", (folder_ / "data").c_str()};
  Browser browser_;
  pid_t group_ = 0;
  std::string profile_;
};

TEST_F(LinksPass, FixturePageGivesItsRowsAndIsLeftAsItIs) {
  load(pageUrl());
  auto before = browser_.evaluate(kOuterHtml);
  ASSERT_TRUE(before) << browser_.error();

  IePrint print(browser_, kPrinter);
  ASSERT_TRUE(print.collectLinks()) << lastErrorTextCopy();
  EXPECT_EQ(print.linkCount(), 6);
  EXPECT_EQ(userString(kProductKeyPath, u"LinksXml"), toWide(expectedRows(false)));
  EXPECT_FALSE(userString(kProductKeyPath, u"LinksFilename"));
  auto after = browser_.evaluate(kOuterHtml);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->asString(), before->asString());
}

TEST_F(LinksPass, RelativeUrlsAndNumbersPastTwentyFourBits) {
  load(pageUrl());
  setUserDword(kProductKeyPath, u"relativeUrlsOnly", 1);
  IePrint relative(browser_, kPrinter);
  ASSERT_TRUE(relative.collectLinks()) << lastErrorTextCopy();
  EXPECT_EQ(userString(kProductKeyPath, u"LinksXml"), toWide(expectedRows(true)));

  // The numbers go on past the colours' 24 bits.
  setUserDword(kProductKeyPath, u"relativeUrlsOnly", 0);
  setUserDword(kProductKeyPath, u"startColor", 0x01FFFFFE);
  IePrint wide(browser_, kPrinter);
  ASSERT_TRUE(wide.collectLinks()) << lastErrorTextCopy();
  auto list = userString(kProductKeyPath, u"LinksXml");
  ASSERT_TRUE(list);
  EXPECT_NE(toNarrow(*list).find("<id>33554431</id></link>\n<link><url>https://example.org/page?q=1</url><name/>"
                                 "<id>33554432</id>"),
            std::string::npos)
      << toNarrow(*list);
}

// The link annotations in every object of a printout, as mutool lists the objects one a line.
int linkAnnotations(const std::string& pdf) {
  TempFile file;
  file.write(pdf);
  return std::stoi(runPeer("mutool show " + file.path() + " grep | grep -c /Subtype/Link").output);
}

// The printout's first page as pdftoppm paints it, pixel by pixel.
std::string rendered(const std::string& pdf) {
  TempFile file;
  file.write(pdf);
  const std::string image = file.path() + "-page";
  EXPECT_EQ(runPeer("pdftoppm -r 96 -f 1 -l 1 -singlefile " + file.path() + " " + image).exitCode, 0);
  std::string pixels = readText(image + ".ppm");
  std::filesystem::remove(image + ".ppm");
  EXPECT_FALSE(pixels.empty());
  return pixels;
}

// Links on a dark bar and on white: the pass paints nothing, so with links or without the printout
// shows what the browser's own printout shows, and only the job without links loses its annotations.
TEST_F(LinksPass, PrintoutLooksAsTheBrowserPrintsItAndKeepsItsLinksWhenAsked) {
  ASSERT_TRUE(havePeer("pdftoppm") && havePeer("mutool") && havePeer("qpdf"));
  load("file://" + dataDir + "darkbar.html");
  PrintSetup setup;
  const std::optional<std::string> own = browser_.printToPdf(setup, 60000);
  ASSERT_TRUE(own) << browser_.error();
  const int ownLinks = linkAnnotations(*own);
  ASSERT_GE(ownLinks, 5) << "the browser's printout should link the anchors";

  IePrint print(browser_, kPrinter);
  const std::optional<std::string> linked = print.printWithTemplate(true, setup, 60000);
  ASSERT_TRUE(linked) << lastErrorTextCopy() << browser_.error();
  EXPECT_EQ(print.linkCount(), 7);
  EXPECT_EQ(userDword(u"Software\\Ravenquill\\", u"PSAPP"), 1u);
  EXPECT_EQ(linkAnnotations(*linked), ownLinks);

  setUserString(kProductKeyPath, u"LinksXml", u"left by an earlier job");
  const std::optional<std::string> plain = IePrint(browser_, kPrinter).printWithTemplate(false, setup, 60000);
  ASSERT_TRUE(plain) << lastErrorTextCopy() << browser_.error();
  EXPECT_EQ(linkAnnotations(*plain), 0);
  TempFile file;
  file.write(*plain);
  EXPECT_EQ(runPeer("qpdf --check " + file.path() + " >/dev/null 2>&1").exitCode, 0);
  EXPECT_EQ(userString(kProductKeyPath, u"LinksXml"), u"left by an earlier job") << "no pass without links";

  const std::string ownPixels = rendered(*own);
  EXPECT_TRUE(rendered(*linked) == ownPixels) << "the printout with links differs from the browser's";
  EXPECT_TRUE(rendered(*plain) == ownPixels) << "the printout without links differs from the browser's";
}

// A page of 3,000 anchors: the pass reads the page once, so the printout with links takes about
// what the browser's own printout takes, and carries every link.
// The pass that changed the page anchor by anchor laid it out again for each one, and a page of
// 3,000 links outran the browser's 30 s print limit. Reading the page only, every link reaches the
// PDF; how its time compares with the browser's own printout is bench/compare_convert.sh's to say.
TEST_F(LinksPass, ThreeThousandLinksAllReachThePdf) {
  ASSERT_TRUE(havePeer("mutool"));
  constexpr int kLinks = 3000;
  std::string html = "<!DOCTYPE html><html><body><ul>";
  for (int i = 0; i < kLinks; ++i)
    html += "<li><a href=\"https://example.org/item/" + std::to_string(i) + "\">Item " + std::to_string(i) + "</a></li>";
  html += "</ul></body></html>";
  const std::string page = folder_ / "many.html";
  writeText(page, html);
  load("file://" + page);

  PrintSetup setup;
  IePrint print(browser_, kPrinter);
  const std::optional<std::string> linked = print.printWithTemplate(true, setup, 60000);
  ASSERT_TRUE(linked) << lastErrorTextCopy() << browser_.error();
  EXPECT_EQ(print.linkCount(), kLinks);
  EXPECT_EQ(linkAnnotations(*linked), kLinks);
}

TEST_F(LinksPass, ASmallValueLimitSendsTheListToItsFile) {
  load(pageUrl());
  ScopedEnv limit("RAVENQUILL_REGISTRY_VALUE_LIMIT", "256");
  applyRegistryValueLimitSetting();
  EXPECT_EQ(registryMaxValueSize(), 256u);
  setUserString(kProductKeyPath, u"LinksXml", u"stale");
  IePrint print(browser_, kPrinter);
  ASSERT_TRUE(print.collectLinks()) << lastErrorTextCopy();
  EXPECT_FALSE(userString(kProductKeyPath, u"LinksXml")) << "a stale list stayed";
  auto path = userString(kProductKeyPath, u"LinksFilename");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, getAppDataFolder() + u"/links.xml");
  std::string file = readText(toNarrow(*path));
  EXPECT_NE(file.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>"), std::string::npos) << file;
  EXPECT_NE(file.find(expectedRows(false)), std::string::npos) << file;

  // Only the file, as asked: the key keeps what it had.
  IePrint fileOnly(browser_, kPrinter, true);
  setRegistryMaxValueSize(REG_DEFAULT_MAX_VALUE_SIZE);
  std::filesystem::remove(toNarrow(*path));
  ASSERT_TRUE(fileOnly.collectLinks());
  EXPECT_TRUE(std::filesystem::exists(toNarrow(*path)));
  EXPECT_FALSE(userString(kProductKeyPath, u"LinksXml"));
}

TEST_F(LinksPass, APageWithoutAnchorsStoresNothing) {
  load("file://" + dataDir + "twopages.html");
  setUserString(kProductKeyPath, u"LinksXml", u"stale");
  setUserString(kProductKeyPath, u"LinksFilename", u"stale");
  IePrint print(browser_, kPrinter);
  ASSERT_TRUE(print.collectLinks());
  EXPECT_EQ(print.linkCount(), 0);
  EXPECT_FALSE(userString(kProductKeyPath, u"LinksXml"));
  EXPECT_FALSE(userString(kProductKeyPath, u"LinksFilename"));
  EXPECT_FALSE(std::filesystem::exists(toNarrow(getAppDataFolder() + u"/links.xml")));
}

TEST(LinksSetting, OnlyLowersTheLimit) {
  for (const char* text : {"0", "junk", "12x", "99999999999"}) {
    ScopedEnv limit("RAVENQUILL_REGISTRY_VALUE_LIMIT", text);
    applyRegistryValueLimitSetting();
    EXPECT_EQ(registryMaxValueSize(), REG_DEFAULT_MAX_VALUE_SIZE) << text;
  }
}

} // namespace
