// Redirects answered by the delegate, HTTP Basic challenges with failure counts, and cookies,
// against a real HTTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include "platform/net/URLError.h"
#include "tests/platform/net/LoopbackServer.h"
#include "tests/platform/net/RecordingDelegate.h"

using namespace std::chrono_literals;
using net::URL;
using net::URLRequest;

namespace {

URLRequest request(const std::string& url, const std::string& method = "GET") {
  URLRequest r(*URL::fromString(url));
  r.setHTTPMethod(method);
  return r;
}

void installRedirects(httplib::Server& s) {
  s.Get("/from", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/to?x=1");
    res.set_content("redirect body", "text/plain");
  });
  s.Post("/post-303", [](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", "to");
  });
  s.Post("/post-307", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/to");
  });
  s.Get("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/loop");
  });
  auto to = [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + " " + req.target + " body=" + req.body + " x-extra=" + req.get_header_value("X-Extra"),
                    "text/plain");
  };
  s.Get("/to", to);
  s.Post("/to", to);
}

}  // namespace

TEST(URLSessionRedirectTest, TheDelegateDecidesEveryRedirect) {
  test::LoopbackServer server;
  installRedirects(server.routes());
  server.start();
  {
    // Not implemented: the proposed request is followed.
    test::SessionFixture f;
    auto task = f.session->dataTask(request(server.url("/from")));
    task->resume();
    ASSERT_TRUE(f.delegate->waitForCompletion());
    EXPECT_EQ(f.delegate->bodyText(), "GET /to?x=1 body= x-extra=");
    EXPECT_EQ(task->currentRequest()->url()->absoluteString(), server.url("/to?x=1"));
    EXPECT_EQ(task->originalRequest()->url()->absoluteString(), server.url("/from"));
    EXPECT_EQ(f.delegate->metrics->redirectCount, 1u);
    EXPECT_EQ(f.delegate->metrics->transactionMetrics.size(), 2u);
  }
  {
    // Refused: the redirect response is the final one, with its body.
    test::SessionFixture f;
    f.delegate->onRedirect = [](const net::HTTPURLResponse&, const URLRequest&, net::RedirectCompletion c) { c(std::nullopt); };
    f.session->dataTask(request(server.url("/from")))->resume();
    ASSERT_TRUE(f.delegate->waitForCompletion());
    EXPECT_FALSE(f.delegate->error);
    EXPECT_EQ(std::dynamic_pointer_cast<const net::HTTPURLResponse>(f.delegate->response)->statusCode(), 302);
    EXPECT_EQ(f.delegate->bodyText(), "redirect body");
    EXPECT_EQ(f.delegate->eventsSnapshot(),
              (std::vector<std::string>{"redirect 302", "response", "data", "metrics", "complete"}));
  }
  {
    // Changed: the delegate's request is the one sent.
    test::SessionFixture f;
    f.delegate->onRedirect = [](const net::HTTPURLResponse& response, const URLRequest& proposed, net::RedirectCompletion c) {
      EXPECT_EQ(response.valueForHTTPHeaderField("Location"), "/to?x=1");
      URLRequest changed = proposed;
      changed.setValue("yes", "X-Extra");
      c(changed);
    };
    f.session->dataTask(request(server.url("/from")))->resume();
    ASSERT_TRUE(f.delegate->waitForCompletion());
    EXPECT_EQ(f.delegate->bodyText(), "GET /to?x=1 body= x-extra=yes");
  }
}

TEST(URLSessionRedirectTest, MethodRulesAndTheRedirectLimit) {
  test::LoopbackServer server;
  installRedirects(server.routes());
  server.start();
  struct Case { const char* path; const char* expected; };
  for (auto c : {Case{"/post-303", "GET /to body= x-extra="}, Case{"/post-307", "POST /to body=payload x-extra="}}) {
    test::SessionFixture f;
    URLRequest r = request(server.url(c.path), "POST");
    r.setHTTPBody(foundation::Data{'p', 'a', 'y', 'l', 'o', 'a', 'd'});
    r.setValue("text/plain", "Content-Type");
    f.session->dataTask(r)->resume();
    ASSERT_TRUE(f.delegate->waitForCompletion()) << c.path;
    EXPECT_EQ(f.delegate->bodyText(), c.expected) << c.path;
  }
  test::SessionFixture f;
  f.session->dataTask(request(server.url("/loop")))->resume();
  ASSERT_TRUE(f.delegate->waitForCompletion());
  ASSERT_TRUE(f.delegate->error);
  EXPECT_EQ(f.delegate->error->code(), net::URLErrorHTTPTooManyRedirects);
}

// Credentials stay with their server: a redirect to another origin (here "localhost" in place
// of 127.0.0.1) carries only the headers that describe the body or what the client accepts,
// while one within the origin carries them all.
TEST(URLSessionRedirectTest, OnlyHeadersThatNameNoOneFollowARedirectToAnotherOrigin) {
  const net::HTTPHeaderFields sent = {
      {"Authorization", "Bearer token"}, {"App-Secret", "secret"}, {"Install-ID", "install"},
      {"Cookie", "session=1"},           {"apikey", "key"},        {"Content-Type", "application/json"},
      {"Accept", "application/json"},    {"User-Agent", "Quillmere"},
  };
  std::mutex mutex;
  std::vector<std::string> arrived;  // the names of `sent` that reached the landing, then its body
  const auto landing = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    for (const auto& [name, value] : sent) {
      if (req.get_header_value(name) == value) arrived.push_back(name);
    }
    arrived.push_back("body=" + req.body);
    res.set_content("landed", "text/plain");
  };
  test::LoopbackServer other;
  other.routes().Post("/landing", landing);
  other.start();
  test::LoopbackServer first;
  first.routes().Post("/landing", landing);
  first.routes().Post("/to-same", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/landing");
  });
  first.routes().Post("/to-other", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", other.localhostURL("/landing"));
  });
  first.start();

  struct Case {
    const char* path;
    std::vector<std::string> arrived;
  };
  const Case cases[] = {
      {"/to-same", {"Authorization", "App-Secret", "Install-ID", "Cookie", "apikey", "Content-Type", "Accept",
                    "User-Agent", "body=payload"}},
      {"/to-other", {"Content-Type", "Accept", "User-Agent", "body=payload"}},
  };
  for (const Case& c : cases) {
    arrived.clear();
    test::SessionFixture f;
    URLRequest r = request(first.url(c.path), "POST");
    r.setAllHTTPHeaderFields(sent);
    r.setHTTPBody(foundation::Data{'p', 'a', 'y', 'l', 'o', 'a', 'd'});
    f.session->dataTask(r)->resume();
    ASSERT_TRUE(f.delegate->waitForCompletion()) << c.path;
    EXPECT_EQ(f.delegate->bodyText(), "landed") << c.path;
    std::lock_guard lock(mutex);
    EXPECT_EQ(arrived, c.arrived) << c.path;
  }
}

TEST(URLSessionRedirectTest, AStreamedBodyIsAskedForAgainAfterA307) {
  test::LoopbackServer server;
  installRedirects(server.routes());
  server.start();
  const std::string text = "streamed";
  test::SessionFixture f;
  f.delegate->onNeedBodyStream = [&](net::BodyStreamCompletion c) {
    c(net::InputStream::withData(foundation::Data(text.begin(), text.end())));
  };
  URLRequest r = request(server.url("/post-307"), "POST");
  r.setHTTPBodyStream(net::InputStream::withData(foundation::Data(text.begin(), text.end())));
  f.session->uploadTaskWithStreamedRequest(r)->resume();
  ASSERT_TRUE(f.delegate->waitForCompletion());
  EXPECT_FALSE(f.delegate->error);
  EXPECT_EQ(f.delegate->bodyText(), "POST /to body=streamed x-extra=");
  auto events = f.delegate->eventsSnapshot();
  EXPECT_NE(std::find(events.begin(), events.end(), "need-stream"), events.end());

  // Without an answer from the delegate, a stream that cannot be replayed fails the task.
  class OneShot : public net::InputStream {
   public:
    void open() override { status = Status::Open; }
    void close() override { status = Status::Closed; }
    long read(std::uint8_t* b, std::size_t) override {
      if (done) return 0;
      done = true;
      b[0] = 'x';
      return 1;
    }
    bool hasBytesAvailable() const override { return !done; }
    Status streamStatus() const override { return status; }
    std::optional<foundation::Error> streamError() const override { return std::nullopt; }
    bool done = false;
    Status status = Status::NotOpen;
  };
  test::SessionFixture g;
  URLRequest once = request(server.url("/post-307"), "POST");
  once.setHTTPBodyStream(std::make_shared<OneShot>());
  g.session->uploadTaskWithStreamedRequest(once)->resume();
  ASSERT_TRUE(g.delegate->waitForCompletion());
  ASSERT_TRUE(g.delegate->error);
  EXPECT_EQ(g.delegate->error->code(), net::URLErrorRequestBodyStreamExhausted);
}

TEST(URLSessionAuthenticationTest, BasicChallengesCountFailuresAndStoreWorkingCredentials) {
  test::LoopbackServer server;
  server.routes().Get("/secret", [](const httplib::Request& req, httplib::Response& res) {
    // "user:pass" in base64.
    if (req.get_header_value("Authorization") == "Basic dXNlcjpwYXNz") {
      res.set_content("welcome", "text/plain");
      return;
    }
    res.status = 401;
    res.set_header("WWW-Authenticate", "Basic realm=\"hosts\"");
    res.set_content("denied", "text/plain");
  });
  server.start();
  {
    // Wrong, then right: failure counts 0 and 1, and the right one is kept for the space.
    test::SessionFixture f;
    int calls = 0;
    f.delegate->onChallenge = [&](const net::URLAuthenticationChallenge& c, net::ChallengeCompletion done) {
      EXPECT_EQ(c.protectionSpace().realm(), "hosts");
      EXPECT_EQ(c.protectionSpace().host(), "127.0.0.1");
      EXPECT_EQ(c.protectionSpace().port(), server.port());
      ASSERT_TRUE(c.failureResponse());
      auto password = ++calls == 1 ? "wrong" : "pass";
      done(net::URLSessionAuthChallengeDisposition::UseCredential,
           net::URLCredential::withUser("user", password, net::URLCredentialPersistence::ForSession));
    };
    f.session->dataTask(request(server.url("/secret")))->resume();
    ASSERT_TRUE(f.delegate->waitForCompletion());
    EXPECT_EQ(f.delegate->bodyText(), "welcome");
    EXPECT_EQ(f.delegate->failureCounts, (std::vector<long>{0, 1}));
    EXPECT_EQ(f.delegate->methods[0], net::kURLAuthenticationMethodHTTPBasic);
    net::URLProtectionSpace space("127.0.0.1", server.port(), std::string("http"), std::string("hosts"),
                                  std::string(net::kURLAuthenticationMethodHTTPBasic));
    auto stored = f.session->configuration().urlCredentialStorage->defaultCredentialForProtectionSpace(space);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->password(), "pass");

    // The stored credential now answers default handling, with no delegate asked.
    f.delegate->onChallenge = nullptr;
    f.session->dataTask(request(server.url("/secret")))->resume();
    ASSERT_TRUE(f.delegate->waitForCompletion(2));
    EXPECT_EQ(f.delegate->bodyText(), "welcomewelcome");
  }
  struct Case { net::URLSessionAuthChallengeDisposition disposition; int status; long error; };
  for (auto c : {Case{net::URLSessionAuthChallengeDisposition::PerformDefaultHandling, 401, 0},
                 Case{net::URLSessionAuthChallengeDisposition::RejectProtectionSpace, 401, 0},
                 Case{net::URLSessionAuthChallengeDisposition::CancelAuthenticationChallenge, 0, net::URLErrorCancelled}}) {
    test::SessionFixture f;
    f.delegate->onChallenge = [&](const net::URLAuthenticationChallenge&, net::ChallengeCompletion done) {
      done(c.disposition, nullptr);
    };
    f.session->dataTask(request(server.url("/secret")))->resume();
    ASSERT_TRUE(f.delegate->waitForCompletion());
    if (c.error) {
      ASSERT_TRUE(f.delegate->error);
      EXPECT_EQ(f.delegate->error->code(), c.error);
      continue;
    }
    EXPECT_FALSE(f.delegate->error);
    EXPECT_EQ(std::dynamic_pointer_cast<const net::HTTPURLResponse>(f.delegate->response)->statusCode(), c.status);
    EXPECT_EQ(f.delegate->bodyText(), "denied");
  }
  {
    // Credentials in the URL answer default handling once; a wrong pair gives the 401.
    test::SessionFixture f;
    f.session->dataTask(request("http://user:pass@127.0.0.1:" + std::to_string(server.port()) + "/secret"))->resume();
    f.session->dataTask(request("http://user:bad@127.0.0.1:" + std::to_string(server.port()) + "/secret"))->resume();
    ASSERT_TRUE(f.delegate->waitForCompletion(2));
    auto body = f.delegate->bodyText();
    EXPECT_NE(body.find("welcome"), std::string::npos);
    EXPECT_NE(body.find("denied"), std::string::npos);
  }
}

TEST(URLSessionCookieTest, CookiesAreStoredAndSentBack) {
  test::LoopbackServer server;
  server.routes().Get("/set", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "session=abc; Path=/");
    res.set_content("set", "text/plain");
  });
  server.routes().Get("/get", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Cookie"), "text/plain");
  });
  server.start();
  test::SessionFixture f;
  f.session->dataTask(request(server.url("/set")))->resume();
  ASSERT_TRUE(f.delegate->waitForCompletion());
  auto cookies = f.session->configuration().httpCookieStorage->cookies();
  ASSERT_EQ(cookies.size(), 1u);
  EXPECT_EQ(cookies[0].name, "session");
  EXPECT_EQ(cookies[0].domain, "127.0.0.1");
  f.session->dataTask(request(server.url("/get")))->resume();
  URLRequest without = request(server.url("/get"));
  without.setHTTPShouldHandleCookies(false);
  f.session->dataTask(without)->resume();
  ASSERT_TRUE(f.delegate->waitForCompletion(3));
  EXPECT_EQ(f.delegate->bodyText(), "setsession=abc");
}

TEST(HTTPCookieTest, ParsingAndMatching) {
  auto url = *URL::fromString("https://www.example.com/dir/page");
  auto cookie = net::HTTPCookie::parse("id=7; Domain=example.com; Path=/dir; Secure; HttpOnly; Max-Age=60", url);
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->domain, ".example.com");
  EXPECT_TRUE(cookie->isSecure);
  EXPECT_TRUE(cookie->isHTTPOnly);
  EXPECT_FALSE(cookie->isSessionOnly());
  auto now = foundation::Date::now();
  struct Case { const char* url; bool matches; };
  for (auto c : {Case{"https://example.com/dir", true}, Case{"https://a.b.example.com/dir/x", true},
                 Case{"http://example.com/dir", false}, Case{"https://example.com/directory", false},
                 Case{"https://badexample.com/dir", false}}) {
    EXPECT_EQ(cookie->matches(*URL::fromString(c.url), now), c.matches) << c.url;
  }
  EXPECT_FALSE(net::HTTPCookie::parse("x=1; Domain=other.com", url));  // not the server's domain
  EXPECT_FALSE(net::HTTPCookie::parse("novalue", url));
  auto expired = net::HTTPCookie::parse("gone=1; Max-Age=-1", url);
  ASSERT_TRUE(expired);
  EXPECT_FALSE(expired->matches(url, now));
}
