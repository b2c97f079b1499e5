#include <gtest/gtest.h>

#include "platform/foundation/KeyedArchiver.h"
#include "platform/foundation/KeyedUnarchiver.h"
#include "platform/foundation/PropertyListSerialization.h"
#include "platform/net/PercentEncoding.h"
#include "platform/net/URL.h"
#include "platform/net/URLComponents.h"
#include "platform/net/URLSessionConfiguration.h"

using net::URL;
using net::URLComponents;

TEST(URLTest, InvalidTextGivesNoURL) {
  for (const char* text : {"", "http://a b.com/", "http://host/%zz", "http://host/\"q\"", "http://[::1/",
                           "http://host:80x/", "http://host/<x>", "caf\xC3\xA9", "http://h/a#b#c"}) {
    EXPECT_FALSE(URL::fromString(text)) << text;
  }
}

TEST(URLTest, ComponentsOfAnAbsoluteURL) {
  auto url = URL::fromString("https://us%40r:p%3Ass@Example.com:8443/a%20b/c.tar.gz?x=1&y=%32#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->user(), "us@r");
  EXPECT_EQ(url->password(), "p:ss");
  EXPECT_EQ(url->host(), "Example.com");
  EXPECT_EQ(url->port(), 8443);
  EXPECT_EQ(url->path(), "/a b/c.tar.gz");
  EXPECT_EQ(url->query(), "x=1&y=%32");
  EXPECT_EQ(url->fragment(), "frag");
  EXPECT_EQ(url->lastPathComponent(), "c.tar.gz");
  EXPECT_EQ(url->pathExtension(), "gz");
  EXPECT_EQ(url->pathComponents(), (std::vector<std::string>{"/", "a b", "c.tar.gz"}));
  EXPECT_FALSE(url->isFileURL());

  auto v6 = URL::fromString("http://[::1]:8080/");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host(), "::1");
  EXPECT_EQ(v6->port(), 8080);
  EXPECT_EQ(v6->path(), "/");
}

TEST(URLTest, PathExtensionRules) {
  struct Case { const char* url; const char* extension; const char* last; };
  for (auto c : {Case{"http://h/.profile", "", ".profile"}, Case{"http://h/name.", "", "name."},
                 Case{"http://h/dir.d/", "d", "dir.d"}, Case{"http://h", "", ""}, Case{"http://h/", "", "/"},
                 Case{"http://h/a/b.JSON", "JSON", "b.JSON"}}) {
    auto url = URL::fromString(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(url->pathExtension(), c.extension) << c.url;
    EXPECT_EQ(url->lastPathComponent(), c.last) << c.url;
  }
}

TEST(URLTest, RelativeResolutionFollowsRFC3986) {
  auto base = URL::fromString("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case { const char* ref; const char* expected; };
  for (auto c : {Case{"g", "http://a/b/c/g"}, Case{"./g", "http://a/b/c/g"}, Case{"g/", "http://a/b/c/g/"},
                 Case{"/g", "http://a/g"}, Case{"//g", "http://g"}, Case{"?y", "http://a/b/c/d;p?y"},
                 Case{"#s", "http://a/b/c/d;p?q#s"}, Case{"..", "http://a/b/"}, Case{"../..", "http://a/"},
                 Case{"../../../g", "http://a/g"}, Case{"g;x=1/../y", "http://a/b/c/y"}, Case{"", "http://a/b/c/d;p?q"},
                 Case{"https:x", "https:x"}}) {
    auto url = URL::fromString(c.ref, base);
    ASSERT_TRUE(url) << c.ref;
    EXPECT_EQ(url->absoluteString(), c.expected) << c.ref;
    EXPECT_EQ(url->relativeString(), c.ref);
  }
}

TEST(URLTest, FileURLsAndPathEditing) {
  URL file = URL::fileURLWithPath("/tmp/my file.txt");
  EXPECT_EQ(file.absoluteString(), "file:///tmp/my%20file.txt");
  EXPECT_TRUE(file.isFileURL());
  EXPECT_EQ(file.path(), "/tmp/my file.txt");
  EXPECT_EQ(URL::fileURLWithPath("/tmp/d", true).absoluteString(), "file:///tmp/d/");

  auto base = *URL::fromString("https://h/api");
  EXPECT_EQ(base.appendingPathComponent("v1 x").absoluteString(), "https://h/api/v1%20x");
  EXPECT_EQ(base.appendingPathComponent("").absoluteString(), "https://h/api/");
  EXPECT_EQ(URL::fromString("https://h")->appendingPathComponent("x").absoluteString(), "https://h/x");
  EXPECT_EQ(base.appendingPathComponent("a").deletingLastPathComponent().absoluteString(), "https://h/api/");
  EXPECT_EQ(base.appendingPathExtension("json").absoluteString(), "https://h/api.json");
  EXPECT_EQ(URL::fromString("https://h/a.json")->deletingPathExtension().absoluteString(), "https://h/a");
  EXPECT_EQ(URL::fromString("http://h/a/./b/../c")->standardized().absoluteString(), "http://h/a/c");
}

TEST(URLTest, PercentEncodingRoundTripsAndRejectsBadEscapes) {
  auto query = net::URLAllowedCharacters::urlQueryAllowed().removing(":#[]@!$&'()*+,;=");
  EXPECT_EQ(net::addingPercentEncoding("a b&c=d/é?", query), "a%20b%26c%3Dd/%C3%A9?");
  EXPECT_EQ(net::removingPercentEncoding("a%20b%26c%3Dd/%C3%A9?"), "a b&c=d/é?");
  EXPECT_FALSE(net::removingPercentEncoding("%"));
  EXPECT_FALSE(net::removingPercentEncoding("%4"));
  EXPECT_FALSE(net::removingPercentEncoding("%FF"));  // not UTF-8
}

TEST(URLComponentsTest, ParsesSetsAndComposes) {
  auto c = URLComponents::fromString("http://h/p?a=1&b&c=&d=%26");
  ASSERT_TRUE(c);
  auto items = c->queryItems();
  ASSERT_TRUE(items);
  EXPECT_EQ(*items, (std::vector<net::URLQueryItem>{{"a", "1"}, {"b", std::nullopt}, {"c", ""}, {"d", "&"}}));

  URLComponents built;
  built.setScheme("https");
  built.setHost("example.com");
  built.setPort(8080);
  built.setPath("/a b");
  built.setQueryItems(std::vector<net::URLQueryItem>{{"q", "x&y=z"}, {"flag", std::nullopt}});
  EXPECT_EQ(built.string(), "https://example.com:8080/a%20b?q=x%26y%3Dz&flag");
  ASSERT_TRUE(built.url());
  EXPECT_EQ(built.url()->host(), "example.com");

  built.setPercentEncodedQuery(std::string("x=1") + "&" + "y=2");
  EXPECT_EQ(built.url()->query(), "x=1&y=2");
}

TEST(URLComponentsTest, ComponentsThatFormNoURL) {
  URLComponents relativePathAfterHost;
  relativePathAfterHost.setHost("h");
  relativePathAfterHost.setPath("relative");
  EXPECT_FALSE(relativePathAfterHost.url());

  URLComponents doubleSlashWithoutHost;
  doubleSlashWithoutHost.setPath("//x");
  EXPECT_FALSE(doubleSlashWithoutHost.url());

  EXPECT_FALSE(URLComponents::fromString("http://h/ spaces"));
  auto url = *URL::fromString("sub/x?y", URL::fromString("http://h/base/"));
  EXPECT_EQ(URLComponents::fromURL(url).string(), "sub/x?y");
  EXPECT_EQ(URLComponents::fromURL(url, true).string(), "http://h/base/sub/x?y");
}

TEST(URLTest, SurvivesKeyedArchivingWithItsBase) {
  const auto base = URL::fromString("https://example.org/api/v1/");
  ASSERT_TRUE(base);
  const auto relative = URL::fromString("items?x=1", base);
  ASSERT_TRUE(relative);
  const foundation::Value value(foundation::Dictionary{{"base", foundation::Value(std::make_shared<URL>(*base))},
                                                       {"relative", foundation::Value(std::make_shared<URL>(*relative))}});
  const auto data = foundation::KeyedArchiver::archivedDataWithRootObject(value);
  ASSERT_TRUE(data);
  foundation::Error error;
  const auto back = foundation::KeyedUnarchiver::unarchivedObjectOfClasses(
      {foundation::ArchiveClass::Dictionary, "NSURL"}, *data, &error);
  ASSERT_TRUE(back) << error.description();
  const auto url = (*back)["relative"].objectAs<URL>();
  ASSERT_TRUE(url);
  EXPECT_EQ(*url, *relative);
  EXPECT_EQ(url->absoluteString(), "https://example.org/api/v1/items?x=1");
  ASSERT_TRUE(url->baseURL());
  EXPECT_EQ(*url->baseURL(), *base);

  // Text that does not parse as a URL fails the whole decode.
  const auto uid = [](int index) { return foundation::Value(foundation::Dictionary{{"CF$UID", index}}); };
  const foundation::Value bad(foundation::Dictionary{
      {"$archiver", "KeyedArchiver"},
      {"$version", 1},
      {"$top", foundation::Dictionary{{"root", uid(1)}}},
      {"$objects", foundation::Array{"$null", foundation::Dictionary{{"$class", uid(2)}, {"NS.relative", uid(3)}},
                                     foundation::Dictionary{{"$classname", "NSURL"}}, "not a url"}}});
  const auto badData =
      foundation::PropertyListSerialization::dataWithPropertyList(bad, foundation::PropertyListFormat::Binary);
  ASSERT_TRUE(badData);
  EXPECT_FALSE(foundation::KeyedUnarchiver::unarchiveObjectWithData(*badData, &error));
  EXPECT_EQ(error.code(), foundation::kCoderReadCorruptError);
}

TEST(URLSessionConfigurationTest, SurvivesKeyedArchivingWithItsStorageKinds) {
  auto configuration = net::URLSessionConfiguration::backgroundSessionConfiguration("org.example.sync");
  configuration.httpAdditionalHeaders.set("X-Client", "relay");
  configuration.timeoutIntervalForRequest = 12.5;
  configuration.httpMaximumConnectionsPerHost = 2;
  configuration.httpShouldSetCookies = false;
  configuration.urlCredentialStorage = std::make_shared<net::URLCredentialStorage>();
  configuration.requestCachePolicy = net::URLRequestCachePolicy::ReloadIgnoringLocalCacheData;
  const auto data =
      foundation::KeyedArchiver::archivedDataWithRootObject(std::make_shared<net::URLSessionConfiguration>(configuration));
  ASSERT_TRUE(data);
  foundation::Error error;
  const auto back = foundation::KeyedUnarchiver::unarchivedObjectOfClass<net::URLSessionConfiguration>(*data, &error);
  ASSERT_TRUE(back) << error.description();
  EXPECT_EQ(back->identifier, "org.example.sync");
  EXPECT_EQ(back->httpAdditionalHeaders.value("x-client"), "relay");
  EXPECT_EQ(back->timeoutIntervalForRequest, 12.5);
  EXPECT_EQ(back->timeoutIntervalForResource, configuration.timeoutIntervalForResource);
  EXPECT_EQ(back->httpMaximumConnectionsPerHost, 2);
  EXPECT_FALSE(back->httpShouldSetCookies);
  EXPECT_EQ(back->requestCachePolicy, net::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  // The shared cookie storage comes back as itself; the private credential storage as a new one.
  EXPECT_EQ(back->httpCookieStorage, net::HTTPCookieStorage::shared());
  ASSERT_TRUE(back->urlCredentialStorage);
  EXPECT_NE(back->urlCredentialStorage, net::URLCredentialStorage::shared());
  EXPECT_NE(back->urlCredentialStorage, configuration.urlCredentialStorage);
}
