/*
 * Tests for the link helpers. crack splits an absolute URL into its parts and rejects malformed
 * text. isInternalLink decides whether an href jumps within the page. relativeHref shortens an
 * href only when it lies under the page's folder. LinksDocument builds the XML list of links. One
 * LinkRecord is reused across the crack calls, so each check reads the fields the last successful
 * crack left.
 */
#include "pagereel/links/linkrecord.h"
#include "pagereel/links/linksdocument.h"

#include <gtest/gtest.h>

namespace {

TEST(LinkRecord, CracksTheParts) {
  LinkRecord r;
  // The scheme comes back lower-cased while the host keeps its case. Query and fragment stay
  // together as extraInfo.
  ASSERT_TRUE(r.crack("HTTP://user:pw@Host.example:8080/docs/a.html?x=1#frag"));
  EXPECT_EQ(r.scheme, "http");
  EXPECT_EQ(r.userName, "user");
  EXPECT_EQ(r.password, "pw");
  EXPECT_EQ(r.hostName, "Host.example");
  EXPECT_EQ(r.port, 8080);
  EXPECT_EQ(r.urlPath, "/docs/a.html");
  EXPECT_EQ(r.extraInfo, "?x=1#frag");
  // No port is written, so it follows the scheme: 443 for https.
  ASSERT_TRUE(r.crack("https://h/"));
  EXPECT_EQ(r.port, 443);
  ASSERT_TRUE(r.crack("file:///tmp/a.html"));
  EXPECT_EQ(r.hostName, "");
  EXPECT_EQ(r.urlPath, "/tmp/a.html");
  // Rejected cases: empty text, no scheme, an empty scheme, a port past 65535, a port with a
  // non-digit, and a blank in the scheme.
  for (const char* bad : {"", "relative/path.html", ":nothing", "http://h:99999/", "http://h:8x/", "sp ace:x"})
    EXPECT_FALSE(r.crack(bad)) << bad;
}

TEST(LinkRecord, InternalLinksPointIntoThePageItself) {
  struct Case {
    const char* page;
    const char* href;
    bool internal;
  } cases[] = {
      {"http://h/a.html#one", "http://h/a.html#two", true},    // same page, another fragment
      {"http://h/a.html", "http://h/a.html", false},           // no "#": a reload, not a jump
      {"http://h/a.html", "http://h/a.html#top", true},
      {"http://h/a.html", "http://h/b.html#top", false},
      {"", "#top", false},                                     // a page without an address
  };
  // An href is internal only when it has a "#" and names the same page. A page with no address has
  // no internal links.
  for (const Case& c : cases) EXPECT_EQ(isInternalLink(c.page, c.href), c.internal) << c.page << " " << c.href;
}

TEST(LinkRecord, RelativeOnlyBelowThePagesFolder) {
  struct Case {
    const char* name;
    const char* page;
    const char* href;
    const char* recorded;
  } cases[] = {
      {"subfolder, query kept", "http://h/docs/a.html", "http://h/docs/sub/b.html?x=1", "sub/b.html?x=1"},
      {"same folder, fragment kept", "http://h/docs/a.html#x", "http://h/docs/a.html#y", "a.html#y"},
      {"page at the root", "http://h/a.html", "http://h/sub/b.html", "sub/b.html"},
      {"folder beside with the same start", "http://h/docs/a.html", "http://h/docs2/b.html", "http://h/docs2/b.html"},
      {"folder above", "http://h/docs/sub/a.html", "http://h/docs/b.html", "http://h/docs/b.html"},
      {"another host", "http://h/docs/a.html", "http://other/docs/b.html", "http://other/docs/b.html"},
      {"host differs in case", "http://h/docs/a.html", "http://H/docs/b.html", "http://H/docs/b.html"},
      {"another port", "http://h/docs/a.html", "http://h:81/docs/b.html", "http://h:81/docs/b.html"},
      {"default port written", "http://h/docs/a.html", "http://h:80/docs/b.html", "b.html"},
      {"another scheme", "http://h/docs/a.html", "https://h/docs/b.html", "https://h/docs/b.html"},
      {"no path", "http://h/a.html", "http://h", "http://h"},
      {"name-only anchor", "http://h/a.html", "", ""},
      {"mail link", "http://h/a.html", "mailto:x@h", "mailto:x@h"},
  };
  // An href is made relative only when its scheme, host (in exact case) and effective port match
  // the page's, and it lies under the page's whole folder name. docs2 is not under docs, and an
  // explicit :80 counts as no port. Any other href is recorded as given, so an empty one stays
  // empty.
  for (const Case& c : cases) EXPECT_EQ(relativeHref(c.page, c.href), c.recorded) << c.name;
}

TEST(LinksDocument, ListLayoutAndUnsafeText) {
  LinksDocument list;
  ASSERT_TRUE(list.valid());
  // An empty list still serializes as a self-closed root.
  EXPECT_EQ(list.getBookmarkString(), "<xml/>");
  list.addLinkElement("http://h/a.html#x", "", 16644850, true);
  // The control byte and the other odd bytes in the 12-byte name are dropped, leaving "badname".
  // The id 0xFFFFFFFF is written signed as -1, and & < > in the url are escaped. Only the first
  // element carries internal="true", and its empty name becomes <name/>.
  list.addLinkElement("b.html?a=1&b=<2>", std::string("bad\x01na\xffme\xef\xbf\xbe", 12), 0xFFFFFFFFu, false);
  EXPECT_EQ(list.count(), 2);
  EXPECT_EQ(list.getBookmarkString(),
            "<xml>\n"
            "<link><url internal=\"true\">http://h/a.html#x</url><name/><id>16644850</id></link>\n"
            "<link><url>b.html?a=1&amp;b=&lt;2&gt;</url><name>badname</name><id>-1</id></link></xml>");
}

} // namespace
