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

// The page's markup, and every border a marker span has, as the page's own world sees them.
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

TEST_F(LinksPass, FixturePageGivesItsRowsAndIsUnchangedAfterThePrint) {
  load(pageUrl());
  auto before = browser_.evaluate(kOuterHtml);
  ASSERT_TRUE(before) << browser_.error();

  IePrint print(browser_, kPrinter);
  ASSERT_TRUE(print.collectLinks()) << lastErrorTextCopy();
  EXPECT_EQ(print.linkCount(), 6);
  EXPECT_EQ(userString(kProductKeyPath, u"LinksXml"), toWide(expectedRows(false)));
  EXPECT_FALSE(userString(kProductKeyPath, u"LinksFilename"));

  // While marked: the first border has the colour after the start colour, and an empty anchor's
  // marker takes room on the page, or the printer side would find nothing to link.
  auto marks = browser_.evaluate(R"((() => {
    const spans = Array.from(document.getElementsByTagName('span')).filter((s) => s.id === '_X3498X');
    return spans.map((s) => [getComputedStyle(s).borderTopColor, s.getBoundingClientRect().width]);
  })())");
  ASSERT_TRUE(marks) << browser_.error();
  ASSERT_EQ(marks->items().size(), 7u); // six markers and the page's own element
  EXPECT_EQ(marks->items()[0].items()[0].asString(), "rgb(253, 250, 242)");
  EXPECT_GE(marks->items()[3].items()[1].asNumber(), 10.0) << "the empty anchor's marker has no width";

  ASSERT_TRUE(print.removeBookmarkMarkers());
  auto after = browser_.evaluate(kOuterHtml);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->asString(), before->asString());
  EXPECT_NE(after->asString().find("the page's own element with the marker's id"), std::string::npos);
}

TEST_F(LinksPass, PrintMarksPrintsAndRestores) {
  load(pageUrl());
  auto before = browser_.evaluate(kOuterHtml);
  ASSERT_TRUE(before);
  IePrint print(browser_, kPrinter);
  PrintSetup setup;
  auto pdf = print.printWithTemplate(true, setup, 60000);
  ASSERT_TRUE(pdf) << lastErrorTextCopy() << browser_.error();
  EXPECT_EQ(userDword(u"Software\\Ravenquill\\", u"PSAPP"), 1u);
  EXPECT_EQ(userString(kProductKeyPath, u"LinksXml"), toWide(expectedRows(false)));
  auto after = browser_.evaluate(kOuterHtml);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->asString(), before->asString());
  if (!havePeer("qpdf")) return;
  TempFile file;
  file.write(*pdf);
  EXPECT_EQ(runPeer("qpdf --check " + file.path() + " >/dev/null 2>&1").exitCode, 0);
}

TEST_F(LinksPass, RelativeUrlsAndColoursPastTwentyFourBits) {
  load(pageUrl());
  setUserDword(kProductKeyPath, u"relativeUrlsOnly", 1);
  IePrint relative(browser_, kPrinter);
  ASSERT_TRUE(relative.collectLinks()) << lastErrorTextCopy();
  EXPECT_EQ(userString(kProductKeyPath, u"LinksXml"), toWide(expectedRows(true)));
  ASSERT_TRUE(relative.removeBookmarkMarkers());

  // A start colour past 24 bits: each byte of the border is masked, so the border is still drawn,
  // in the colour of the counter's low three bytes.
  setUserDword(kProductKeyPath, u"startColor", 0x01FFFFFE);
  IePrint wide(browser_, kPrinter);
  ASSERT_TRUE(wide.collectLinks()) << lastErrorTextCopy();
  auto colours = browser_.evaluate(R"((() => Array.from(document.getElementsByTagName('span'))
      .filter((s) => s.id === '_X3498X' && s.firstChild && s.firstChild.tagName === 'A')
      .map((s) => getComputedStyle(s).borderTopStyle + ' ' + getComputedStyle(s).borderTopColor))())");
  ASSERT_TRUE(colours) << browser_.error();
  ASSERT_GE(colours->items().size(), 2u);
  EXPECT_EQ(colours->items()[0].asString(), "solid rgb(255, 255, 255)"); // 0x01FFFFFF
  EXPECT_EQ(colours->items()[1].asString(), "solid rgb(0, 0, 0)");       // 0x02000000
  ASSERT_TRUE(wide.removeBookmarkMarkers());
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
  ASSERT_TRUE(print.removeBookmarkMarkers());

  // Only the file, as asked: the key keeps what it had.
  IePrint fileOnly(browser_, kPrinter, true);
  setRegistryMaxValueSize(REG_DEFAULT_MAX_VALUE_SIZE);
  std::filesystem::remove(toNarrow(*path));
  ASSERT_TRUE(fileOnly.collectLinks());
  EXPECT_TRUE(std::filesystem::exists(toNarrow(*path)));
  EXPECT_FALSE(userString(kProductKeyPath, u"LinksXml"));
  ASSERT_TRUE(fileOnly.removeBookmarkMarkers());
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
