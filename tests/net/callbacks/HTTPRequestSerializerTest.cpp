#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/callbacks/RLHTTPRequestSerializer.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Set.h"
#include "tests/net/callbacks/CallbacksTestSupport.h"
#include "tests/support/ScopedEnvironment.h"

namespace {

using foundation::Array;
using foundation::Dictionary;
using foundation::Value;

// The request that `serializer` builds; fails the test when it builds none.
net::URLRequest build(const RLHTTPRequestSerializer& serializer, const std::string& method, const std::string& url,
                      const Value& parameters) {
  foundation::Error error;
  auto request = serializer.requestWithMethod(method, url, parameters, &error);
  EXPECT_TRUE(request) << error.description();
  return request ? *request : net::URLRequest();
}

std::string bodyText(const net::URLRequest& request) {
  return request.httpBody() ? test::text(*request.httpBody()) : "<no body>";
}

TEST(HTTPRequestSerializer, AcceptLanguageListsSixLanguagesWithFallingQuality) {
  test::ScopedEnvironment all("LC_ALL", "en_US.UTF-8");
  {
    test::ScopedEnvironment languages("LANGUAGE", "en:fr:de:it:es:pt:nl");
    EXPECT_EQ(RLHTTPRequestSerializer().valueForHTTPHeaderField("Accept-Language"),
              "en;q=1, fr;q=0.9, de;q=0.8, it;q=0.7, es;q=0.6, pt;q=0.5");
  }
  test::ScopedEnvironment one("LANGUAGE", "de_CH");
  test::ScopedEnvironment same("LC_ALL", "de_CH.UTF-8");
  EXPECT_EQ(RLHTTPRequestSerializer().valueForHTTPHeaderField("Accept-Language"), "de-CH;q=1");
}

TEST(HTTPRequestSerializer, UserAgentNamesTheApplicationAndTheSystem) {
  const std::string system =
      " (Linux " + foundation::ProcessInfo::processInfo().operatingSystemVersionString() + ")";
  struct Case {
    const char* label;
    Dictionary info;
    std::string expected;
  } cases[] = {
      {"executable and short version",
       Dictionary{{"CFBundleExecutable", "Quill"}, {"CFBundleShortVersionString", "2.0"}, {"CFBundleVersion", "200"}},
       "Quill/2.0" + system},
      {"bundle version without short version", Dictionary{{"CFBundleExecutable", "Quill"}, {"CFBundleVersion", "200"}},
       "Quill/200" + system},
      {"identifier without executable",
       Dictionary{{"CFBundleIdentifier", "org.example.quill"}, {"CFBundleShortVersionString", "2.0"}},
       "org.example.quill/2.0" + system},
      {"non-ASCII name transliterated, the rest removed",
       Dictionary{{"CFBundleExecutable", "Перо Grüße\xF0\x9F\x98\x80"}, {"CFBundleShortVersionString", "2.0"}},
       "Pero Grusse/2.0" + system},
  };
  for (const auto& c : cases) {
    foundation::Bundle::setMainBundleForTesting(std::make_shared<foundation::Bundle>("/nonexistent", "/nonexistent", c.info));
    EXPECT_EQ(RLHTTPRequestSerializer().valueForHTTPHeaderField("User-Agent"), c.expected) << c.label;
  }
  foundation::Bundle::setMainBundleForTesting(nullptr);
}

TEST(HTTPRequestSerializer, DefaultHeadersAndBasicAuthorization) {
  RLHTTPRequestSerializer serializer;
  serializer.setValue("1", "X-One");
  serializer.setValue("text/plain", "Content-Type");
  serializer.setAuthorizationHeaderFieldWithUsername("Aladdin", "open sesame");
  EXPECT_EQ(serializer.valueForHTTPHeaderField("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_EQ(serializer.valueForHTTPHeaderField("x-one"), "1");

  net::URLRequest given(*net::URL::fromString("http://h/p"));
  given.setHTTPMethod("POST");
  given.setValue("mine", "X-One");
  auto request = serializer.requestBySerializingRequest(given, Dictionary{{"a", 1}}, nullptr);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->valueForHTTPHeaderField("X-One"), "mine");  // the request's own header wins
  EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"), "text/plain");
  EXPECT_EQ(request->valueForHTTPHeaderField("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  EXPECT_TRUE(request->valueForHTTPHeaderField("User-Agent"));

  serializer.clearAuthorizationHeader();
  serializer.setValue(std::nullopt, "X-One");
  EXPECT_FALSE(serializer.valueForHTTPHeaderField("Authorization"));
  EXPECT_FALSE(serializer.HTTPRequestHeaders().contains("X-One"));
}

TEST(HTTPRequestSerializer, URIMethodsGetAQueryAndBodyMethodsAForm) {
  RLHTTPRequestSerializer serializer;
  const Value ba = Dictionary{{"b", 1}, {"a", 2}};
  struct Case {
    const char* method;
    const char* url;
    Value parameters;
    std::string expectedURL;
    std::string expectedBody;
  } cases[] = {
      {"GET", "http://h/p", ba, "http://h/p?a=2&b=1", "<no body>"},
      {"GET", "http://h/p?x=0", ba, "http://h/p?x=0&a=2&b=1", "<no body>"},
      {"GET", "http://h/p#top", ba, "http://h/p?a=2&b=1#top", "<no body>"},
      {"GET", "http://h/p?x=0#top", ba, "http://h/p?x=0&a=2&b=1#top", "<no body>"},
      {"GET", "http://h/p", Dictionary{}, "http://h/p", "<no body>"},
      {"GET", "http://h/p", Value(), "http://h/p", "<no body>"},
      {"get", "http://h/p", ba, "http://h/p?a=2&b=1", "<no body>"},
      {"HEAD", "http://h/p", ba, "http://h/p?a=2&b=1", "<no body>"},
      {"DELETE", "http://h/p", ba, "http://h/p?a=2&b=1", "<no body>"},
      {"POST", "http://h/p", ba, "http://h/p", "a=2&b=1"},
      {"POST", "http://h/p", Value(), "http://h/p", ""},
      {"PUT", "http://h/p?x=0", Dictionary{{"s", "a b"}}, "http://h/p?x=0", "s=a%20b"},
  };
  for (const auto& c : cases) {
    const auto request = build(serializer, c.method, c.url, c.parameters);
    EXPECT_EQ(request.httpMethod(), c.method);  // kept as the caller wrote it
    EXPECT_EQ(request.url() ? request.url()->absoluteString() : "<none>", c.expectedURL) << c.method << " " << c.url;
    EXPECT_EQ(bodyText(request), c.expectedBody) << c.method << " " << c.url;
    const bool form = c.expectedBody != "<no body>";
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Type").value_or("none"),
              form ? "application/x-www-form-urlencoded" : "none");
  }
}

TEST(HTTPRequestSerializer, ParametersTheFormCannotExpressAreRefused) {
  RLHTTPRequestSerializer serializer;
  for (const Value& parameters : {Value("text"), Value(Array{1, 2}), Value(3), foundation::setValue({"x"})}) {
    for (const char* method : {"GET", "POST"}) {
      foundation::Error error;
      EXPECT_FALSE(serializer.requestWithMethod(method, "http://h/", parameters, &error));
      EXPECT_EQ(error.domain(), "com.relay.error.serialization.request");
      EXPECT_EQ(error.code(), -1016);
      EXPECT_TRUE(error.localizedFailureReason());
    }
  }
}

TEST(HTTPRequestSerializer, QueryStylesAndBlocks) {
  RLHTTPRequestSerializer serializer;
  const Value parameters = Dictionary{{"a", 1}};

  serializer.setQueryStringSerializationWithStyle(1);  // no built-in encoding: nothing is sent
  EXPECT_EQ(build(serializer, "GET", "http://h/", parameters).url()->absoluteString(), "http://h/");
  EXPECT_EQ(bodyText(build(serializer, "POST", "http://h/", parameters)), "");

  std::vector<std::string> seen;
  serializer.setQueryStringSerializationWithBlock(
      [&](const net::URLRequest& request, const Value& given, std::optional<foundation::Error>& error)
          -> std::optional<std::string> {
        seen.push_back(request.httpMethod());
        if (given.dictionaryValue().contains("refuse")) {
          error = foundation::Error("test", 7);
          return std::nullopt;
        }
        return "custom";
      });
  EXPECT_EQ(build(serializer, "GET", "http://h/", parameters).url()->absoluteString(), "http://h/?custom");
  EXPECT_EQ(bodyText(build(serializer, "POST", "http://h/", parameters)), "custom");
  EXPECT_EQ(seen, (std::vector<std::string>{"GET", "POST"}));

  foundation::Error error;
  EXPECT_FALSE(serializer.requestWithMethod("POST", "http://h/", Dictionary{{"refuse", 1}}, &error));
  EXPECT_EQ(error, foundation::Error("test", 7));

  serializer.setQueryStringSerializationWithStyle(RLHTTPRequestQueryStringDefaultStyle);  // forgets the block
  EXPECT_EQ(bodyText(build(serializer, "POST", "http://h/", parameters)), "a=1");
}

TEST(HTTPRequestSerializer, RequestPropertiesAreCopiedOnceSet) {
  RLHTTPRequestSerializer serializer;
  const net::URLRequest defaults;
  auto untouched = build(serializer, "GET", "http://h/", Value());
  EXPECT_TRUE(serializer.observedChangedKeyPaths().empty());
  EXPECT_EQ(untouched.timeoutInterval(), defaults.timeoutInterval());
  EXPECT_EQ(untouched.httpShouldHandleCookies(), defaults.httpShouldHandleCookies());

  std::vector<std::pair<Value, Value>> seen;
  serializer.addObserver("timeoutInterval", [&](const Value& old, const Value& now) { seen.emplace_back(old, now); });
  serializer.setTimeoutInterval(12);
  serializer.setHTTPShouldHandleCookies(false);
  serializer.setCachePolicy(net::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  serializer.setAllowsCellularAccess(false);
  serializer.setHTTPShouldUsePipelining(true);
  serializer.setNetworkServiceType(3);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, Value(12.0));

  auto request = build(serializer, "POST", "http://h/", Value());
  EXPECT_EQ(request.timeoutInterval(), 12);
  EXPECT_FALSE(request.httpShouldHandleCookies());
  EXPECT_EQ(request.cachePolicy(), net::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
  EXPECT_FALSE(request.allowsCellularAccess());
  EXPECT_TRUE(request.httpShouldUsePipelining());
  EXPECT_EQ(request.networkServiceType(), 3u);
  EXPECT_EQ(serializer.observedChangedKeyPaths().size(), 6u);

  // Setting the value a request has anyway still marks it.
  RLHTTPRequestSerializer same;
  same.setTimeoutInterval(net::URLRequest::kDefaultTimeoutInterval);
  EXPECT_EQ(same.observedChangedKeyPaths(), std::set<std::string>{"timeoutInterval"});
  EXPECT_EQ(build(same, "GET", "http://h/", Value()).timeoutInterval(), net::URLRequest::kDefaultTimeoutInterval);
}

TEST(HTTPRequestSerializer, HeaderWritesAreSeenInOrderAcrossThreads) {
  RLHTTPRequestSerializer serializer;
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&serializer, t] {
      for (int i = 0; i < 200; ++i) serializer.setValue(std::to_string(i), "X-" + std::to_string(t));
    });
  }
  for (auto& writer : writers) writer.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(serializer.valueForHTTPHeaderField("X-" + std::to_string(t)), "199");
}

}  // namespace
