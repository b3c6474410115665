// The HTTP front over real sockets: replies byte for byte, the router's answers outside the
// table, the guards, keep-alive and bodies, malformed input, and the request log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/http/http.hpp"
#include "service/http/router.hpp"
#include "support/http_test.hpp"
#include "support/log_capture.hpp"

namespace belvane {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::MatchesRegex;
using testing::RawClient;
using testing::Reply;
using testing::request;
using testing::StderrCapture;
using testing::TestServer;

// The first branch covers times below a second, such as 12.5µs. The second covers the rest, such
// as 1h2m3.5s, where hours and minutes are optional but seconds are not. The value changes from
// run to run, so only its form can be tested.
constexpr const char* kDuration =
    R"(([0-9]+(\.[0-9]+)?(ns|µs|ms)|([0-9]+h)?([0-9]+m)?[0-9]+(\.[0-9]+)?s))";

// The route table the front serves in these tests: the real health probe plus guarded JSON
// handlers shaped like the task routes.
Handler frontHandler() {
  Router router;
  router.handle("/belvane/healthz", handleHealthz);
  // The object names task_status first, but the expected body has task_id first, so the order
  // written here does not reach the wire. A request without the parameter gets an empty task_id.
  router.handle(
      "/belvane/task_status", wrapGET([](Response&, const Request& r) -> Result<JSONValue> {
        return JSONObject{{"task_status", "running"}, {"task_id", r.query("task_id").value_or("")}};
      }));
  // The empty value becomes {"status":"ok"} on the wire; the POST cases rely on that.
  router.handle("/belvane/task_ack", wrapPOST([](Response&, const Request&) -> Result<JSONValue> {
                  return JSONValue{};
                }));
  // The failed Result comes out as status 500 with the text under "error".
  router.handle("/belvane/fail", wrapPOST([](Response&, const Request&) -> Result<JSONValue> {
                  return fail("invalid task_id parameter");
                }));
  // Registered without a method guard, so the exception leaves through the router and the log
  // middleware and ends up in the server's connection code.
  router.handle("/belvane/throw",
                [](Response&, const Request&) { throw std::runtime_error("boom"); });
  // The middleware wraps the whole router rather than single routes, so 404, 405 and redirect
  // replies get a log line too.
  return logMiddleware(std::move(router));
}

// The head with its Date value replaced by "D", after checking that value's form.
std::string normalizedHead(const Reply& reply) {
  // Matching from the line break before the name to the one after the value ensures that a whole
  // header line is replaced. Being static, the expression is compiled only once.
  static const std::regex date("\r\nDate: ([^\r]*)\r\n");
  std::smatch m;
  // A head without a Date comes back unchanged, so comparing it with an expected head that
  // contains "Date: D" fails as it should.
  if (!std::regex_search(reply.head, m, date)) return reply.head;
  EXPECT_THAT(m[1].str(), MatchesRegex(R"([A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} )"
                                       R"([0-9]{2}:[0-9]{2}:[0-9]{2} GMT)"));
  // The match consumed the line breaks on both sides, so both are put back.
  return m.prefix().str() + "\r\nDate: D\r\n" + m.suffix().str();
}

// The Content-Type comes after the Date because the framing adds it; the probe sets none itself.
// Cases that expect a Connection header have to spell out their own head.
constexpr const char* kHealthzHead =
    "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n\r\n";

// Here the Content-Type stands before the Date, since it is among the reply's own headers and
// those are framed first. The length includes the newline that ends the text: "GET only\n" makes
// 9.
std::string textHead(const char* statusLine, size_t length, const char* extra = "") {
  return std::string("HTTP/1.1 ") + statusLine +
         "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff\r\n"
         "Date: D\r\nContent-Length: " +
         std::to_string(length) + "\r\n" + extra + "\r\n";
}

// The length includes the newline after the JSON text, so {"status":"ok"} with its 15 characters
// gives 16.
std::string jsonHead(size_t length) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nDate: D\r\nContent-Length: " +
         std::to_string(length) + "\r\n\r\n";
}

// GoogleTest builds a new fixture for each test, so each one gets its own server and no connection
// carries over from another test.
class FrontTest : public ::testing::Test {
 protected:
  TestServer server_{frontHandler()};

  RawClient connect() {
    auto c = RawClient::connect(server_.port());
    // ASSERT macros need a function returning void, so a failed connect is thrown instead, and
    // GoogleTest reports it as a failure of the test.
    if (!c) throw std::runtime_error(c.error().text());
    return std::move(*c);
  }
};

struct WireCase {
  const char* name;
  std::string request;
  // Set for HEAD requests. Their replies may announce a length with no body following, so the
  // reader must stop at the end of the head.
  bool toHead;
  std::string head;  // Date normalized to "D"
  std::string body;
  // Holds the decoded path without the query; the duration is added to the pattern when the line
  // is checked.
  std::optional<std::string> logged;  // "METHOD PATH", or nullopt for no log line
  // When false, the test proves the connection is still usable by sending a second request over
  // it.
  bool closes;
};

TEST_F(FrontTest, RepliesByteForByte) {
  const std::string redirectBody = "<a href=\"/belvane/healthz?x=1\">Moved Permanently</a>.\n\n";
  // The blank comes from the plus sign in the query "a+b", which is decoded before the handler
  // sees it.
  const std::string statusBody = "{\"task_id\":\"a b\",\"task_status\":\"running\"}\n";
  // Methods are compared with case, so "post" fails the POST guard. Routes match the decoded path,
  // so %2F counts as a slash. An unclean path is redirected even if no route fits, as /a%20b//c
  // shows; its length of 43 is 41 characters plus two newlines. "OPTIONS *" is answered without
  // reaching the log middleware, whereas "GET *" is logged, refused and closed.
  const WireCase cases[] = {
      {"health probe", request("GET", "/belvane/healthz"), false, kHealthzHead, "ok",
       "GET /belvane/healthz", false},
      {"health probe by POST with a body",
       request("POST", "/belvane/healthz", "Content-Length: 3\r\n", "abc"), false, kHealthzHead,
       "ok", "POST /belvane/healthz", false},
      {"health probe by PUT", request("PUT", "/belvane/healthz"), false, kHealthzHead, "ok",
       "PUT /belvane/healthz", false},
      {"health probe by DELETE", request("DELETE", "/belvane/healthz"), false, kHealthzHead, "ok",
       "DELETE /belvane/healthz", false},
      {"health probe by an unknown method", request("BREW", "/belvane/healthz"), false,
       kHealthzHead, "ok", "BREW /belvane/healthz", false},
      {"health probe by HEAD has the GET headers", request("HEAD", "/belvane/healthz"), true,
       kHealthzHead, "", "HEAD /belvane/healthz", false},
      {"GET route", request("GET", "/belvane/task_status?task_id=a+b"), false,
       jsonHead(statusBody.size()), statusBody, "GET /belvane/task_status", false},
      {"HEAD to a GET route", request("HEAD", "/belvane/task_status"), true,
       textHead("405 Method Not Allowed", 9), "", "HEAD /belvane/task_status", false},
      {"POST to a GET route", request("POST", "/belvane/task_status"), false,
       textHead("405 Method Not Allowed", 9), "GET only\n", "POST /belvane/task_status", false},
      {"GET to a POST route", request("GET", "/belvane/task_ack"), false,
       textHead("405 Method Not Allowed", 10), "POST only\n", "GET /belvane/task_ack", false},
      {"method post in lower case", request("post", "/belvane/task_ack"), false,
       textHead("405 Method Not Allowed", 10), "POST only\n", "post /belvane/task_ack", false},
      {"POST route", request("POST", "/belvane/task_ack"), false, jsonHead(16),
       "{\"status\":\"ok\"}\n", "POST /belvane/task_ack", false},
      {"handler error", request("POST", "/belvane/fail"), false,
       "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nDate: D\r\n"
       "Content-Length: 38\r\n\r\n",
       "{\"error\":\"invalid task_id parameter\"}\n", "POST /belvane/fail", false},
      {"unknown path", request("GET", "/belvane/nope"), false, textHead("404 Not Found", 19),
       "404 page not found\n", "GET /belvane/nope", false},
      {"a trailing slash is another path", request("GET", "/belvane/healthz/"), false,
       textHead("404 Not Found", 19), "404 page not found\n", "GET /belvane/healthz/", false},
      {"an encoded slash matches the decoded path", request("GET", "/belvane%2Fhealthz"), false,
       kHealthzHead, "ok", "GET /belvane/healthz", false},
      {"the log shows the decoded path", request("GET", "/a%20b%C3%A9"), false,
       textHead("404 Not Found", 19), "404 page not found\n", "GET /a b\xc3\xa9", false},
      {"repeated slashes redirect with the query", request("GET", "//belvane//healthz?x=1"), false,
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /belvane/healthz?x=1\r\nDate: D\r\nContent-Length: " +
           std::to_string(redirectBody.size()) + "\r\n\r\n",
       redirectBody, "GET //belvane//healthz", false},
      {"dot segments redirect", request("HEAD", "/belvane/x/.././healthz"), true,
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /belvane/healthz\r\nDate: D\r\n\r\n",
       "", "HEAD /belvane/x/.././healthz", false},
      {"a POST redirect has no body", request("POST", "/belvane//task_ack"), false,
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /belvane/task_ack\r\nDate: D\r\n"
       "Content-Length: 0\r\n\r\n",
       "", "POST /belvane//task_ack", false},
      {"the redirect target is escaped", request("GET", "/a%20b//c"), false,
       "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n"
       "Location: /a%20b/c\r\nDate: D\r\nContent-Length: 43\r\n\r\n",
       "<a href=\"/a%20b/c\">Moved Permanently</a>.\n\n", "GET /a b//c", false},
      {"absolute form", request("GET", "http://elsewhere/belvane/healthz"), false, kHealthzHead,
       "ok", "GET /belvane/healthz", false},
      {"server-wide OPTIONS", request("OPTIONS", "*"), false,
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: D\r\n\r\n", "", std::nullopt, false},
      {"server-wide target with another method", request("GET", "*"), false,
       "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: D\r\nContent-Length: 0\r\n\r\n", "",
       "GET *", true},
      {"HTTP/1.0 closes", "GET /belvane/healthz HTTP/1.0\r\n\r\n", false, kHealthzHead, "ok",
       "GET /belvane/healthz", true},
      {"HTTP/1.0 keep-alive", "GET /belvane/healthz HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       false,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: keep-alive\r\n\r\n",
       "ok", "GET /belvane/healthz", false},
      {"HTTP/1.1 asking to close", request("GET", "/belvane/healthz", "Connection: close\r\n"),
       false,
       "HTTP/1.1 200 OK\r\nDate: D\r\nContent-Length: 2\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n",
       "ok", "GET /belvane/healthz", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case and before the request goes out, so it holds this case's lines
    // and no earlier ones.
    LogCapture log;
    RawClient client = connect();
    ASSERT_TRUE(client.send(c.request));
    auto reply = client.read(c.toHead);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(normalizedHead(*reply), c.head);
    EXPECT_EQ(reply->body, c.body);
    if (c.closes) {
      EXPECT_TRUE(client.closedByPeer());
    } else {
      // Still open: a second request on the same connection is answered.
      ASSERT_TRUE(client.send(request("GET", "/belvane/healthz")));
      // Bytes left over from the first reply, such as a body sent after a HEAD, would be read here
      // and spoil this answer.
      auto again = client.read();
      ASSERT_TRUE(again) << again.error().text();
      EXPECT_EQ(again->body, "ok");
    }
    auto lines = log.messages();
    // One line for the case itself if it is logged, plus one for the follow-up probe if the
    // connection stayed open. "OPTIONS *" therefore expects 0 + 1 lines, and "GET *" expects 1 +
    // 0.
    ASSERT_EQ(lines.size(), (c.logged ? 1u : 0u) + (c.closes ? 0u : 1u));
    if (c.logged) {
      // Paths may hold characters that are special in a pattern: "GET *" becomes "GET \*". In the
      // replacement, $& stands for the character that matched.
      std::string escaped =
          std::regex_replace(*c.logged, std::regex(R"([.*+?()\[\]{}|\\^$])"), R"(\$&)");
      // The case's own line comes first because the follow-up is sent only after the first reply
      // has been read.
      EXPECT_THAT(lines[0], MatchesRegex(escaped + " " + kDuration));
    }
  }
}

// The server rejects these inputs before any handler runs, so the log middleware has nothing to
// report.
TEST_F(FrontTest, MalformedRequestsGet400AndAreNotLogged) {
  const std::pair<const char*, std::string> cases[] = {
      {"bad escape in the path", "GET /belvane/%zz HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"relative target", "GET belvane/healthz HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"missing Host", "GET /belvane/healthz HTTP/1.1\r\n\r\n"},
      {"two Hosts", "GET /belvane/healthz HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"},
      {"garbage", "\x16\x03\x01\x02\x00garbage\r\n\r\n"},
      {"no version", "GET /belvane/healthz\r\nHost: x\r\n\r\n"},
      {"bad version", "GET / HTTP/one\r\nHost: x\r\n\r\n"},
      {"another protocol version", "GET / HTTP/2.0\r\nHost: x\r\n\r\n"},
      {"control byte in the target", "GET /a\x01 HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"header without a colon", "GET / HTTP/1.1\r\nHost: x\r\nJunk\r\n\r\n"},
      {"bad Content-Length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n"},
      {"conflicting Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    LogCapture log;
    // Each input needs its own connection, because the server closes it after the 400.
    RawClient client = connect();
    ASSERT_TRUE(client.send(bytes));
    auto reply = client.read();
    ASSERT_TRUE(reply) << reply.error().text();
    // Compared without normalizedHead, since this reply has no Date. It has no Content-Length
    // either, so the body ends where the connection does.
    EXPECT_EQ(reply->head,
              "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n");
    EXPECT_EQ(reply->body, "400 Bad Request");
    EXPECT_TRUE(client.closedByPeer());
    EXPECT_THAT(log.lines(), IsEmpty());
  }
  // And the server still serves.
  auto reply = testing::roundTrip(server_.port(), request("GET", "/belvane/healthz"));
  // The same server took all the inputs above, so this shows that none of them stopped it from
  // accepting connections.
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, "ok");
}

TEST_F(FrontTest, HeadersUpToOneMebibyteAreAccepted) {
  // This is 1,024,000 bytes, 24,576 short of a mebibyte, which leaves room for the request line
  // and the other headers.
  const std::string nearLimit(1000 * 1024, 'a');
  RawClient client = connect();
  ASSERT_TRUE(client.send(request("GET", "/belvane/healthz", "X-Big: " + nearLimit + "\r\n")));
  auto reply = client.read();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->status, 200);

  // The value alone fills the mebibyte, so the header name and the request line push the head over
  // the limit.
  const std::string overLimit(1024 * 1024, 'a');
  RawClient big = connect();
  ASSERT_TRUE(big.send(request("GET", "/belvane/healthz", "X-Big: " + overLimit + "\r\n")));
  auto refused = big.read();
  ASSERT_TRUE(refused) << refused.error().text();
  EXPECT_EQ(refused->head,
            "HTTP/1.1 431 Request Header Fields Too Large\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(refused->body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(big.closedByPeer());
}

// A server that answers without consuming the whole body would take the remaining bytes for the
// next request. All requests share one connection, so such a slip shows up in a later status or in
// the log.
TEST_F(FrontTest, KeepAliveSkipsRequestBodiesWhateverTheirFraming) {
  LogCapture log;
  RawClient client = connect();
  // A body that looks like a request must not be taken for one.
  const std::string smuggled = request("GET", "/belvane/nope");
  // Chunk sizes are hexadecimal: 1a announces the 26 characters that follow. The chunk extension
  // and the trailer after the final zero chunk must be consumed too, or the next request would
  // start in the middle of them.
  const std::string chunked =
      "5\r\nhello\r\n1a;ext=1\r\n" + std::string(26, 'x') + "\r\n0\r\nTrailer: t\r\n\r\n";
  // Three mebibytes is well past the limit on headers, which must not apply to bodies.
  const std::string large(3 * 1024 * 1024, 'z');
  const std::string sequence[] = {
      request("GET", "/belvane/healthz"),
      request("POST", "/belvane/task_ack",
              "Content-Length: " + std::to_string(smuggled.size()) + "\r\n", smuggled),
      request("POST", "/belvane/task_ack", "Transfer-Encoding: chunked\r\n", chunked),
      request("PUT", "/belvane/healthz", "Content-Length: " + std::to_string(large.size()) + "\r\n",
              large),
      request("GET", "/belvane/task_status?task_id=7"),
  };
  for (const auto& r : sequence) {
    ASSERT_TRUE(client.send(r));
    auto reply = client.read();
    ASSERT_TRUE(reply) << reply.error().text();
    // Only the first 40 characters go into the failure message, as one of the requests is
    // megabytes long.
    EXPECT_EQ(reply->status, 200) << r.substr(0, 40);
  }
  // ElementsAre demands exactly these five lines, so an embedded request that got served would
  // show as an extra line for /belvane/nope.
  EXPECT_THAT(log.messages(), ElementsAre(MatchesRegex("GET /belvane/healthz .*"),
                                          MatchesRegex("POST /belvane/task_ack .*"),
                                          MatchesRegex("POST /belvane/task_ack .*"),
                                          MatchesRegex("PUT /belvane/healthz .*"),
                                          MatchesRegex("GET /belvane/task_status .*")));
}

TEST_F(FrontTest, PipelinedRequestsAreAnsweredInOrder) {
  RawClient client = connect();
  // All five requests go out in one send, so the server may read several at once and must keep the
  // bytes beyond the current request. The two-byte body has to be skipped before the third one.
  ASSERT_TRUE(client.send(request("GET", "/belvane/task_status?task_id=1") +
                          request("POST", "/belvane/healthz", "Content-Length: 2\r\n", "xy") +
                          request("GET", "/belvane/nope") + request("HEAD", "/belvane/healthz") +
                          request("GET", "/belvane/task_status?task_id=2")));
  // The two task_status answers differ in their task_id, so swapped replies would be noticed.
  const std::pair<int, std::string> expected[] = {
      {200, "{\"task_id\":\"1\",\"task_status\":\"running\"}\n"},
      {200, "ok"},
      {404, "404 page not found\n"},
      {200, ""},
      {200, "{\"task_id\":\"2\",\"task_status\":\"running\"}\n"},
  };
  for (size_t i = 0; i < std::size(expected); ++i) {
    // Index 3 is the HEAD request. Its head announces two bytes that are not sent, and reading for
    // them would eat into the fifth reply.
    auto reply = client.read(/*toHead=*/i == 3);
    ASSERT_TRUE(reply) << i << ": " << reply.error().text();
    EXPECT_EQ(reply->status, expected[i].first) << i;
    EXPECT_EQ(reply->body, expected[i].second) << i;
  }
}

TEST_F(FrontTest, QuietPeersAreWaitedForWithoutLimit) {
  // Each request is sent in two parts with a pause longer than the server's one-second wake-up
  // between them: after a reply, inside a header, inside a body.
  const std::string body = request("POST", "/belvane/healthz", "Content-Length: 4\r\n", "abcd");
  // The number is how many bytes go out before the pause: 0 waits ahead of the whole request, 10
  // stops after "GET /belva", and the last holds back "cd", the end of the body.
  const std::pair<std::string, size_t> cases[] = {
      {request("GET", "/belvane/healthz"), 0},
      {request("GET", "/belvane/healthz"), 10},
      {body, body.size() - 2},
  };
  // One connection serves all three cases, so it has to survive every pause, and the later cases
  // start on a connection that has already been used.
  RawClient client = connect();
  for (const auto& [bytes, split] : cases) {
    SCOPED_TRACE(split);
    ASSERT_TRUE(client.send(bytes.substr(0, split)));
    // The pause exceeds the one-second wake-up by 300 ms, so the server wakes at least once with
    // nothing to read and must go on waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(1300));
    ASSERT_TRUE(client.send(bytes.substr(split)));
    auto reply = client.read();
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->body, "ok");
  }
}

TEST_F(FrontTest, ExpectContinueGetsAnInterimReplyBeforeTheBody) {
  RawClient client = connect();
  // Only the head is sent, announcing four bytes. The client then waits, so a server that wanted
  // the body first would leave both sides waiting.
  ASSERT_TRUE(client.send(
      request("POST", "/belvane/task_ack", "Content-Length: 4\r\nExpect: 100-continue\r\n")));
  auto interim = client.read();
  ASSERT_TRUE(interim) << interim.error().text();
  // The interim reply is just a status line and a blank line; the final reply follows on the same
  // connection once the body has arrived.
  EXPECT_EQ(interim->head, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.send("body"));
  auto reply = client.read();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, "{\"status\":\"ok\"}\n");
}

TEST_F(FrontTest, AThrowingHandlerClosesOnlyItsConnection) {
  RawClient bystander = connect();
  ASSERT_TRUE(bystander.send(request("GET", "/belvane/healthz")));
  // Reading this reply proves that the connection is served before the exception happens, and
  // leaves nothing unread for the check at the end.
  ASSERT_TRUE(bystander.read());

  StderrCapture err;
  LogCapture log;
  RawClient client = connect();
  ASSERT_TRUE(client.send(request("GET", "/belvane/throw")));
  // The client gets no error reply, only the close. Waiting for it also gives the server time to
  // report the exception before stderr is examined.
  EXPECT_TRUE(client.closedByPeer());
  // The report goes to stderr in a format of its own, without the service's prefix. The port is
  // the client's and differs on each run, so any number matches.
  EXPECT_THAT(err.text(), MatchesRegex(R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} )"
                                       R"(http: exception serving 127\.0\.0\.1:[0-9]+: boom)"
                                       "\n"));
  // The exception passes through the log middleware before it writes its line, so the request does
  // not appear in the service log.
  EXPECT_THAT(log.lines(), IsEmpty());

  ASSERT_TRUE(bystander.send(request("GET", "/belvane/healthz")));
  auto reply = bystander.read();
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->body, "ok");
}

TEST_F(FrontTest, LogLinesHaveTheServiceLogFormat) {
  LogCapture log;
  // %68 is an encoded "h", and the log shows it decoded. The broken escape %zz is harmless here
  // because it stands in the query; in the path it would mean a 400.
  ASSERT_TRUE(testing::roundTrip(server_.port(), request("DELETE", "/belvane/%68ealthz?q=%zz")));
  // Unlike messages(), which starts at the method, lines() keeps the prefix and the timestamp that
  // are checked here.
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], MatchesRegex(R"(\[belvane\] [0-9]{4}/[0-9]{2}/[0-9]{2} )"
                                     R"([0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6} )"
                                     R"(DELETE /belvane/healthz )" +
                                     std::string(kDuration)));
}

TEST(FrontConcurrency, FortyBlockedHandlersAreAllRunningAtOnce) {
  // Each handler waits until all of them are running at once, which only happens if a blocked
  // handler holds up no other connection (forty is below the cap on loop threads).
  constexpr int kClients = 40;
  // The handler captures these three by reference. They are declared before the server, so they
  // are destroyed after it.
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  TestServer server([&](Response& w, const Request&) {
    std::unique_lock lock(mu);
    ++running;
    // Every waiting handler tests the same count, so all of them have to be woken when it changes.
    cv.notify_all();
    // Waiting releases the mutex, which lets the next handler in to count itself. The count is
    // never lowered, so a handler that wakes late still sees forty. If the handlers ran one after
    // another, the first would give up after ten seconds and answer "alone".
    bool all = cv.wait_for(lock, std::chrono::seconds(10), [&] { return running >= kClients; });
    w.body = all ? "together" : "alone";
  });
  std::vector<RawClient> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = RawClient::connect(server.port());
    ASSERT_TRUE(c) << c.error().text();
    // Replies are not read in this loop: no handler can answer "together" until the last client
    // has sent its request.
    ASSERT_TRUE(c->send(request("GET", "/")));
    clients.push_back(std::move(*c));
  }
  for (auto& c : clients) {
    // The limit is longer than the handlers' ten seconds, so blocked handlers show up as the body
    // "alone" rather than as a read that timed out.
    auto reply = c.read(false, std::chrono::seconds(15));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->body, "together");
  }
}

}  // namespace
}  // namespace belvane
