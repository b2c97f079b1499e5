// Data tasks against a real HTTP server on 127.0.0.1: methods, headers, bodies, callback order,
// completion handlers, response dispositions, content codings and the error codes of failures.
#include <gtest/gtest.h>
#include <zlib.h>

#include <future>

#include "platform/net/URLError.h"
#include "platform/net/detail/BodyDecoder.h"
#include "tests/platform/net/LoopbackServer.h"
#include "tests/platform/net/RecordingDelegate.h"
#include "tests/support/RawHttpResponder.h"
#include "tests/support/RefusingPort.h"
#include "tests/support/TempDir.h"

using namespace std::chrono_literals;
using net::URL;
using net::URLRequest;

namespace {

// Answers "METHOD|X-Test header|body" for every method.
void installEcho(httplib::Server& s) {
  // The reply joins the method, the X-Test header (empty when the request has none) and the raw
  // body with "|", so one string comparison checks all three; X-Echo-Method repeats the method in
  // a response header for the header checks.
  auto echo = [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Echo-Method", req.method);
    res.set_content(req.method + "|" + req.get_header_value("X-Test") + "|" + req.body, "text/plain; charset=utf-8");
  };
  // One lambda serves all five methods the first test sends, so each case's expected text differs
  // only by method and body.
  s.Get("/echo", echo);
  s.Post("/echo", echo);
  s.Put("/echo", echo);
  s.Delete("/echo", echo);
  s.Patch("/echo", echo);
}

URLRequest request(const std::string& url, const std::string& method = "GET") {
  URLRequest r(*URL::fromString(url));
  r.setHTTPMethod(method);
  return r;
}

// `text` compressed by zlib with `windowBits`: 15 + 16 for gzip, 15 for zlib-wrapped deflate, -15
// for raw deflate.
std::string compressed(const std::string& text, int windowBits = 15 + 16) {
  // Zero-initialising the stream leaves zalloc, zfree and opaque null, which zlib takes as a
  // request for its default allocator.
  z_stream z{};
  // windowBits picks the wrapper: 31 (15 + 16) writes a gzip header and trailer, 15 a zlib header,
  // -15 none; memory level 8 is zlib's default.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  // The output gets the input's size plus 128 bytes, and the single deflate call below writes the
  // whole stream into it at once.
  std::string out(text.size() + 128, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  // Z_FINISH in one call compresses all input and writes the stream's end, so the result is a
  // complete member that decoders accept on its own or concatenated.
  deflate(&z, Z_FINISH);
  // total_out is what deflate wrote, so the string is trimmed to the compressed bytes.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Holds the three values a completion handler receives; handler() captures this, so the Completion
// must stay alive until the handler runs, and each test keeps it on its stack and calls get()
// before leaving. A std::promise takes one value, so a second call of the handler would throw.
struct Completion {
  std::promise<std::tuple<std::optional<foundation::Data>, std::shared_ptr<const net::URLResponse>,
                          std::optional<foundation::Error>>>
      promise;
  net::URLSession::DataCompletionHandler handler() {
    return [this](auto data, auto response, auto error) { promise.set_value({data, response, error}); };
  }
  // get_future may be called once per promise, so get() is called once per Completion; after a
  // 30-second wait that only records a failure, future.get() still blocks until the handler has
  // run.
  auto get() {
    auto future = promise.get_future();
    EXPECT_EQ(future.wait_for(30s), std::future_status::ready);
    return future.get();
  }
};

}  // namespace

TEST(URLSessionDataTest, MethodsHeadersAndBodiesReachTheServerAndComeBack) {
  test::LoopbackServer server;
  installEcho(server.routes());
  server.start();
  struct Case { const char* method; std::string body; std::string expected; };
  // Each expected string is method, the header value "v", then the body; the PUT body is 70000
  // bytes, echoed back whole.
  for (const Case& c : {Case{"GET", "", "GET|v|"}, Case{"POST", "a=1&b=2", "POST|v|a=1&b=2"},
                        Case{"PUT", std::string(70000, 'p'), "PUT|v|" + std::string(70000, 'p')},
                        Case{"DELETE", "", "DELETE|v|"}, Case{"PATCH", "{}", "PATCH|v|{}"}}) {
    // A fresh fixture per case, so the recorded events, metrics and counters start empty.
    test::SessionFixture f;
    URLRequest r = request(server.url("/echo"), c.method);
    // setValue takes the value first and the field second; the server reads X-Test whatever its
    // case, so "v" comes back.
    r.setValue("v", "x-test");
    // Only non-empty bodies are set, so GET and DELETE send none and countOfBytesSent is expected
    // to be 0.
    if (!c.body.empty()) r.setHTTPBody(foundation::Data(c.body.begin(), c.body.end()));
    auto task = f.session->dataTask(r);
    // A new task is suspended; nothing is sent until resume.
    EXPECT_EQ(task->state(), net::URLSessionTaskState::Suspended);
    task->resume();
    ASSERT_TRUE(f.delegate->waitForCompletion()) << c.method;
    EXPECT_FALSE(f.delegate->error) << c.method;
    EXPECT_EQ(f.delegate->bodyText(), c.expected) << c.method;
    auto http = std::dynamic_pointer_cast<const net::HTTPURLResponse>(f.delegate->response);
    ASSERT_TRUE(http);
    EXPECT_EQ(http->statusCode(), 200);
    EXPECT_EQ(http->valueForHTTPHeaderField("x-echo-method"), c.method);
    // Both come from splitting the echo's Content-Type "text/plain; charset=utf-8".
    EXPECT_EQ(http->mimeType(), "text/plain");
    EXPECT_EQ(http->textEncodingName(), "utf-8");
    EXPECT_EQ(task->state(), net::URLSessionTaskState::Completed);
    // Equals the echoed body's length, e.g. 6 for "GET|v|", so only body bytes are counted, not
    // headers.
    EXPECT_EQ(task->countOfBytesReceived(), static_cast<std::int64_t>(c.expected.size()));
    EXPECT_EQ(task->countOfBytesSent(), static_cast<std::int64_t>(c.body.size()));
    EXPECT_TRUE(f.delegate->onDelegateQueue);
    // The response comes first, metrics before the final completion.
    std::vector<std::string> expected{"response", "data", "metrics", "complete"};
    EXPECT_EQ(f.delegate->eventsSnapshot(), expected) << c.method;
    ASSERT_TRUE(f.delegate->metrics);
    ASSERT_EQ(f.delegate->metrics->transactionMetrics.size(), 1u);
    EXPECT_EQ(f.delegate->metrics->redirectCount, 0u);
    EXPECT_TRUE(f.delegate->metrics->transactionMetrics[0].responseEndDate >= f.delegate->metrics->transactionMetrics[0].fetchStartDate);
  }
}

TEST(URLSessionDataTest, CompletionHandlerTasksAndConfigurationHeaders) {
  test::LoopbackServer server;
  server.routes().Get("/headers", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("X-Session") + "," + req.get_header_value("X-Both") + "," +
                        req.get_header_value("User-Agent"),
                    "text/plain");
  });
  server.routes().Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("nope", "text/plain");
  });
  server.start();

  // Additional headers go on every request of this session unless the request sets the same field.
  auto configuration = net::URLSessionConfiguration::ephemeralSessionConfiguration();
  configuration.httpAdditionalHeaders.set("X-Session", "s");
  configuration.httpAdditionalHeaders.set("X-Both", "from-session");
  configuration.httpAdditionalHeaders.set("User-Agent", "Quillmere-Test");
  auto session = net::URLSession::create(configuration);

  Completion first;
  URLRequest r = request(server.url("/headers"));
  // The request's own X-Both wins over the session's, matched without regard to case, so the
  // server sees "s,from-request" followed by the session's User-Agent.
  r.setValue("from-request", "X-BOTH");
  session->dataTask(r, first.handler())->resume();
  auto [data, response, error] = first.get();
  ASSERT_FALSE(error);
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->begin(), data->end()), "s,from-request,Quillmere-Test");

  // A 404 is a response, not an error.
  Completion second;
  session->dataTask(request(server.url("/missing")), second.handler())->resume();
  auto [data2, response2, error2] = second.get();
  EXPECT_FALSE(error2);
  EXPECT_EQ(std::dynamic_pointer_cast<const net::HTTPURLResponse>(response2)->statusCode(), 404);
  EXPECT_EQ(std::string(data2->begin(), data2->end()), "nope");
  // This session is not a fixture's, so it is ended here once both tasks are done.
  session->finishTasksAndInvalidate();
}

TEST(URLSessionDataTest, GzipBodiesAreDecoded) {
  const std::string text(20000, 'z');
  test::LoopbackServer server;
  // X-Offered echoes the request's Accept-Encoding, so the test sees that the request's own value
  // reaches the server unchanged.
  server.routes().Get("/gz", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("Content-Encoding", "gzip");
    res.set_header("X-Offered", req.get_header_value("Accept-Encoding"));
    res.set_content(compressed(text), "text/plain");
  });
  server.start();
  test::SessionFixture f;
  URLRequest r = request(server.url("/gz"));
  r.setValue("gzip;q=1.0, compress;q=0.5", "Accept-Encoding");
  f.session->dataTask(r)->resume();
  ASSERT_TRUE(f.delegate->waitForCompletion());
  EXPECT_FALSE(f.delegate->error);
  EXPECT_EQ(f.delegate->bodyText(), text);
  auto http = std::dynamic_pointer_cast<const net::HTTPURLResponse>(f.delegate->response);
  EXPECT_EQ(http->valueForHTTPHeaderField("X-Offered"), "gzip;q=1.0, compress;q=0.5");
}

// Bodies sent with each content coding, byte for byte as a server sends them: the task gets the
// resource's bytes, or fails as undecodable where they are not of the coding, stop short of its
// end, or chain more codings than the session undoes (BodyDecoder::kLongestChain), with the
// reason beneath the error. Each body decodes to several of the session's decoding steps.
TEST(URLSessionDataTest, ContentCodingsAreUndoneOrTheTaskFailsAsUndecodable) {
  std::string text;
  for (int n = 0; text.size() < (600u << 10); ++n) text += "0.0.0.0 host" + std::to_string(n) + ".test\n";
  const std::string gzip = compressed(text);
  // Ties the two chain cases to the limit: "the longest chain" nests four gzip layers (gzip plus
  // three more calls of compressed), "a chain too long" five.
  static_assert(net::detail::BodyDecoder::kLongestChain == 4, "the chains below are of 4 and 5 codings");
  struct Case {
    const char* title;
    std::string coding, body;
    long reason;              // 0 for the text, else why it is undecodable
    std::string notRead = {};  // the coding the error names as not read
  };
  // Two concatenated gzip members and zero bytes after the trailer still decode to the text;
  // coding names are matched without regard to case, and the error names "BR" as "br".
  const Case cases[] = {
      {"gzip", "gzip", gzip, 0},
      {"x-gzip", "x-gzip", gzip, 0},
      {"deflate", "deflate", compressed(text, 15), 0},
      {"raw deflate", "deflate", compressed(text, -15), 0},
      {"two codings", "gzip, deflate", compressed(compressed(text), 15), 0},
      {"the longest chain", "gzip, gzip, gzip, gzip", compressed(compressed(compressed(gzip))), 0},
      {"a chain too long", "gzip, gzip, gzip, gzip, gzip", compressed(compressed(compressed(compressed(gzip)))),
       net::ContentDecodingUnsupportedCoding, "gzip, gzip, gzip, gzip, gzip"},
      {"two gzip members", "gzip", compressed(text.substr(0, 1000)) + compressed(text.substr(1000)), 0},
      {"padding after the end", "gzip", gzip + std::string(16, '\0'), 0},
      {"identity", "identity", text, 0},
      {"cut short", "gzip", gzip.substr(0, gzip.size() / 2), net::ContentDecodingIncomplete},
      {"not gzip", "gzip", text, net::ContentDecodingDamaged},
      {"a coding not offered", "br", gzip, net::ContentDecodingUnsupportedCoding, "br"},
      {"one of a chain not read", "gzip, BR", gzip, net::ContentDecodingUnsupportedCoding, "br"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The whole response is one string whose Content-Length is the coded body's size, so the
    // session sees exactly these bytes.
    test::RawHttpResponder server("HTTP/1.1 200 OK\r\nContent-Encoding: " + c.coding +
                                  "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    test::SessionFixture f;
    f.session->dataTask(request(server.baseURL() + "/hosts"))->resume();
    ASSERT_TRUE(f.delegate->waitForCompletion());
    // Success cases compare the whole text; EXPECT_TRUE on == keeps a mismatch of 600 KiB from
    // being printed in full.
    if (!c.reason) {
      EXPECT_FALSE(f.delegate->error);
      EXPECT_TRUE(f.delegate->bodyText() == text);
      continue;
    }
    ASSERT_TRUE(f.delegate->error);
    // Every failure shares one URL error code; contentDecodingReason tells the reasons apart.
    EXPECT_EQ(f.delegate->error->code(), net::URLErrorCannotDecodeContentData);
    EXPECT_EQ(net::contentDecodingReason(*f.delegate->error), c.reason);
    const auto underlying = f.delegate->error->underlyingError();
    ASSERT_TRUE(underlying);
    // Only the unsupported-coding cases carry the coding in the underlying error; for the rest the
    // key is absent and the comparison is against the empty notRead.
    const foundation::Value notRead = underlying->userInfo().get(net::kContentCodingErrorKey);
    EXPECT_EQ(notRead.isString() ? notRead.stringValue() : std::string(), c.notRead);
  }
  // A download and a completion handler get the decoded bytes too.
  test::RawHttpResponder server("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                std::to_string(gzip.size()) + "\r\n\r\n" + gzip);
  test::SessionFixture f;
  std::string downloaded;
  // The file is read inside the callback, while the location is handed to the delegate.
  f.delegate->onDownloaded = [&](const URL& location) { downloaded = test::readFile(location.path()); };
  f.session->downloadTask(request(server.baseURL() + "/hosts"))->resume();
  ASSERT_TRUE(f.delegate->waitForCompletion());
  EXPECT_FALSE(f.delegate->error);
  EXPECT_TRUE(downloaded == text);
  Completion completion;
  f.session->dataTask(request(server.baseURL() + "/hosts"), completion.handler())->resume();
  const auto [body, response, error] = completion.get();
  EXPECT_FALSE(error);
  ASSERT_TRUE(body);
  EXPECT_TRUE(std::string(body->begin(), body->end()) == text);
}

TEST(URLSessionDataTest, ResponseDispositionsAndDeclinedCallbacks) {
  test::LoopbackServer server;
  server.routes().Get("/body", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(5000, 'b'), "application/octet-stream");
  });
  server.start();
  {
    // Cancel: no data, the cancelled error.
    test::SessionFixture f;
    // Cancelling at the response ends the task with URLErrorCancelled before any data is
    // delivered.
    f.delegate->onResponse = [](const net::URLResponse&, net::ResponseCompletion c) {
      c(net::URLSessionResponseDisposition::Cancel);
    };
    f.session->dataTask(request(server.url("/body")))->resume();
    ASSERT_TRUE(f.delegate->waitForCompletion());
    ASSERT_TRUE(f.delegate->error);
    EXPECT_EQ(f.delegate->error->code(), net::URLErrorCancelled);
    EXPECT_EQ(f.delegate->bodySize(), 0u);
  }
  {
    // Become download: the rest arrives as a download task's file.
    test::SessionFixture f;
    f.delegate->onResponse = [](const net::URLResponse&, net::ResponseCompletion c) {
      // BecomeDownload hands the rest of the body to a new download task with its own identifier,
      // and completion is reported for that task rather than the data task.
      c(net::URLSessionResponseDisposition::BecomeDownload);
    };
    std::string downloaded;
    f.delegate->onDownloaded = [&](const URL& location) { downloaded = test::readFile(location.path()); };
    auto task = f.session->dataTask(request(server.url("/body")));
    task->resume();
    ASSERT_TRUE(f.delegate->waitForCompletion());
    EXPECT_FALSE(f.delegate->error);
    EXPECT_EQ(downloaded, std::string(5000, 'b'));
    ASSERT_TRUE(f.delegate->downloadTask);
    EXPECT_EQ(f.delegate->completedTask, f.delegate->downloadTask);
    EXPECT_NE(f.delegate->downloadTask->taskIdentifier(), task->taskIdentifier());
    EXPECT_EQ(f.delegate->eventsSnapshot(),
              (std::vector<std::string>{"response", "became-download", "write", "downloaded", "metrics", "complete"}));
  }
  {
    // A declined callback gets the platform's default: the response is allowed.
    test::SessionFixture f;
    // The recorder declines these two callbacks, so the session uses its defaults: the response is
    // allowed and metrics go unreported, leaving only data and complete.
    f.delegate->declined = {net::URLSessionCallback::DataTaskDidReceiveResponse,
                            net::URLSessionCallback::TaskDidFinishCollectingMetrics};
    f.session->dataTask(request(server.url("/body")))->resume();
    ASSERT_TRUE(f.delegate->waitForCompletion());
    EXPECT_FALSE(f.delegate->error);
    EXPECT_EQ(f.delegate->bodySize(), 5000u);
    EXPECT_EQ(f.delegate->eventsSnapshot(), (std::vector<std::string>{"data", "complete"}));
  }
}

TEST(URLSessionDataTest, FailuresMapToTheirURLErrorCodes) {
  test::LoopbackServer server;
  // The two-second sleep outlasts the 0.3-second timeout below, so that case fails as timed out
  // before any reply.
  server.routes().Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(2s);
    res.set_content("late", "text/plain");
  });
  server.start();

  struct Case { std::string url; double timeout; long code; };
  // A port that refuses connections, a timeout, a scheme the session does not handle, and a URL
  // with no host, each with its own code.
  for (const Case& c : {Case{test::refusingPortURL("/"), 60, net::URLErrorCannotConnectToHost},
                        Case{server.url("/slow"), 0.3, net::URLErrorTimedOut},
                        Case{"ftp://127.0.0.1/file", 60, net::URLErrorUnsupportedURL},
                        Case{"http:relative-without-host", 60, net::URLErrorBadURL}}) {
    test::SessionFixture f;
    URLRequest r = request(c.url);
    r.setTimeoutInterval(c.timeout);
    f.session->dataTask(r)->resume();
    ASSERT_TRUE(f.delegate->waitForCompletion()) << c.url;
    ASSERT_TRUE(f.delegate->error) << c.url;
    EXPECT_EQ(f.delegate->error->domain(), foundation::kURLErrorDomain);
    EXPECT_EQ(f.delegate->error->code(), c.code) << c.url;
    // The failing URL string is the parsed URL's absoluteString, compared that way rather than
    // with the raw text.
    EXPECT_EQ(f.delegate->error->userInfo().get(net::kURLErrorFailingURLStringErrorKey).stringValue(),
              URL::fromString(c.url)->absoluteString());
  }
}
