// The front's pieces as plain functions: JSON replies, method guards, the health probe, the
// router and the request log, called without sockets.
#include "service/http/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "service/http/router.hpp"
#include "support/log_capture.hpp"

namespace belvane {
namespace {

using ::testing::ElementsAre;
using testing::LogCapture;
using ::testing::MatchesRegex;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

using Headers = std::vector<std::pair<std::string, std::string>>;

// Fills the request by hand, with no parsing or decoding: "/a b//c" goes in with its space. An
// empty query adds no "?" to the target. A test that needs a particular target sets it afterwards.
Request makeRequest(std::string method, std::string path, std::string rawQuery = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(rawQuery);
  // Built from the members, since the parameters have been moved from by now.
  r.target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  return r;
}

// Each call starts from a fresh Response, so a header, status or body seen by a test comes from
// this one request or from the defaults. An exception from the handler passes straight through.
Response call(const Handler& h, const Request& r) {
  Response w;
  h(w, r);
  return w;
}

// A handler's outcome, value or error, beside the exact reply writeJSON must make of it. The body
// includes the newline that ends it.
struct JSONCase {
  const char* name;
  Result<JSONValue> result;
  int status;
  std::string body;
};

// The lookup walks the wrapped errors and returns a pointer to the httpErr, or null when the chain
// holds none, as with a plain error.
TEST(HTTPErr, IsFoundAnywhereInTheChain) {
  Error direct(httpErr{404, "no such task"});
  EXPECT_EQ(direct.text(), "no such task");
  ASSERT_NE(findHTTPErr(direct), nullptr);
  EXPECT_EQ(findHTTPErr(direct)->code, 404);

  // Each wrap puts its prefix in front of the inner text, so the whole reads "a: " + "b: " + "no
  // such task". The httpErr two links down keeps its own msg without the prefixes.
  Error deep = Error::wrap("a: ", Error::wrap("b: ", direct));
  EXPECT_EQ(deep.text(), "a: b: no such task");
  ASSERT_NE(findHTTPErr(deep), nullptr);
  EXPECT_EQ(findHTTPErr(deep)->code, 404);
  EXPECT_EQ(findHTTPErr(deep)->msg, "no such task");

  // The first one found wins.
  Error shadowed = Error::wrap("x: ", Error(httpErr{409, "busy"}));
  // The outer error is a temporary that lives until the end of the full expression, so the pointer
  // into its chain is read in time.
  EXPECT_EQ(findHTTPErr(Error::wrap("y: ", shadowed))->code, 409);

  EXPECT_EQ(findHTTPErr(Error("plain")), nullptr);
  EXPECT_EQ(findHTTPErr(Error::wrap("a: ", Error("plain"))), nullptr);
}

// Values leave the status at 200. An error gives 500 unless an httpErr in its chain sets another
// code, and the body carries the text of the whole chain, not just the httpErr's msg: 409 "busy"
// under two wraps is sent as "a: b: busy".
TEST(WriteJSON, WritesValuesAndErrors) {
  using Members = std::map<std::string, std::string>;
  const JSONCase cases[] = {
      {"none is the ok object", JSONValue{}, 200, "{\"status\":\"ok\"}\n"},
      {"a text is a JSON string", JSONValue{std::string("ok")}, 200, "\"ok\"\n"},
      {"a text is escaped", JSONValue{std::string("<a&b>\n\"")}, 200,
       "\"\\u003ca\\u0026b\\u003e\\n\\\"\"\n"},
      {"members are sorted by key", JSONValue{Members{{"task_status", "running"}, {"b", "2"}}}, 200,
       "{\"b\":\"2\",\"task_status\":\"running\"}\n"},
      {"an empty object", JSONValue{Members{}}, 200, "{}\n"},
      {"a plain error is 500", fail("invalid task_id parameter"), 500,
       "{\"error\":\"invalid task_id parameter\"}\n"},
      {"an httpErr sets the status", fail(Error(httpErr{404, "no such task"})), 404,
       "{\"error\":\"no such task\"}\n"},
      {"an httpErr deep in the chain",
       fail(Error::wrap("a: ", Error::wrap("b: ", Error(httpErr{409, "busy"})))), 409,
       "{\"error\":\"a: b: busy\"}\n"},
      {"an httpErr under one wrap", fail(Error::wrap("x: ", Error(httpErr{418, "teapot"}))), 418,
       "{\"error\":\"x: teapot\"}\n"},
      {"a wrapped plain error is 500", fail(Error::wrap("download: ", Error("eof"))), 500,
       "{\"error\":\"download: eof\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response w;
    w.setHeader("content-type", "text/html");  // replaced, whatever its spelling
    writeJSON(w, c.result);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    // One entry, still spelled as it was first set: writeJSON replaced the value in place and
    // added no second Content-Type.
    EXPECT_THAT(w.headers, ElementsAre(Pair("content-type", "application/json")));
  }
}

// Holds no expected status or body, because both follow from the guard and from whether the
// handler was called.
struct GuardCase {
  const char* guard;  // "GET" or "POST"
  const char* method;
  bool called;
};

// The comparison is byte for byte. Other cases ("get", "Post"), a trailing space and the empty
// method are refused, and the GET guard does not let HEAD through either.
TEST(MethodGuards, CallTheHandlerOnlyForTheirExactMethod) {
  const GuardCase cases[] = {
      {"GET", "GET", true},    {"GET", "HEAD", false},  {"GET", "get", false},
      {"GET", "POST", false},  {"GET", "GET ", false},  {"POST", "POST", true},
      {"POST", "post", false}, {"POST", "Post", false}, {"POST", "GET", false},
      {"POST", "PUT", false},  {"POST", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.guard) + " guard, method " + c.method);
    // Counted separately from the reply, so a guard that answered 405 but still ran the handler
    // would be caught.
    int calls = 0;
    JSONHandler h = [&](Response&, const Request& r) -> Result<JSONValue> {
      ++calls;
      return JSONObject{{"path", r.path}};
    };
    // Any guard text other than "GET" selects wrapPOST, so a row for a new guard needs a change
    // here too.
    Handler guarded = std::string(c.guard) == "GET" ? wrapGET(h) : wrapPOST(h);
    Response w = call(guarded, makeRequest(c.method, "/belvane/x"));
    EXPECT_EQ(calls, c.called ? 1 : 0);
    if (c.called) {
      EXPECT_EQ(w.status, 200);
      EXPECT_EQ(w.body, "{\"path\":\"/belvane/x\"}\n");
      EXPECT_THAT(w.headers, ElementsAre(Pair("Content-Type", "application/json")));
    } else {
      // A refusal is plain text, unlike the JSON of handler errors. ElementsAre pins the order of
      // the headers and that there are no others.
      EXPECT_EQ(w.status, 405);
      EXPECT_EQ(w.body, std::string(c.guard) + " only\n");
      EXPECT_THAT(w.headers, ElementsAre(Pair("Content-Type", "text/plain; charset=utf-8"),
                                         Pair("X-Content-Type-Options", "nosniff")));
    }
  }
}

// An error the handler returns once past the guard takes the same way out as a value, so the
// httpErr's 400 becomes the status and its message the JSON body. No router is involved, so the
// path plays no part.
TEST(MethodGuards, PassHandlerErrorsToTheJSONWriter) {
  Handler h = wrapPOST([](Response&, const Request&) -> Result<JSONValue> {
    return fail(Error(httpErr{400, "invalid version parameter"}));
  });
  Response w = call(h, makeRequest("POST", "/belvane/quorbin/update"));
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "{\"error\":\"invalid version parameter\"}\n");
}

// The probe does not look at the method: even "x" gets 200. HEAD gets the "ok" body at this level
// too.
TEST(HandleHealthz, AnswersOkForAnyMethodWithoutAContentType) {
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "x"}) {
    Response w = call(handleHealthz, makeRequest(method, "/belvane/healthz"));
    EXPECT_EQ(w.status, 200) << method;
    EXPECT_EQ(w.body, "ok") << method;
    EXPECT_TRUE(w.headers.empty()) << method;
  }
}

TEST(Response, HeadersAreReplacedWhateverTheirSpelling) {
  Response w;
  w.setHeader("X-A", "1");
  w.setHeader("X-B", "2");
  w.headers.emplace_back("x-a", "3");  // a duplicate set by hand
  // Starting from X-A 1, X-B 2, x-a 3, the first match keeps its place and spelling and takes the
  // value 4, and the later duplicate is dropped.
  w.setHeader("x-A", "4");
  EXPECT_THAT(w.headers, ElementsAre(Pair("X-A", "4"), Pair("X-B", "2")));
  ASSERT_NE(w.header("X-b"), nullptr);
  EXPECT_EQ(*w.header("X-b"), "2");
  EXPECT_EQ(w.header("X-C"), nullptr);
}

// Plus and percent sequences are decoded, so "a+b" reads as "a b" and "%31" as "1". The second
// task_id is ignored, and a missing key gives no value rather than an empty text.
TEST(Request, QueryReadsTheFirstDecodedValue) {
  Request r = makeRequest("GET", "/belvane/task_status", "task_id=a+b&task_id=c&v=%31");
  EXPECT_EQ(r.query("task_id"), "a b");
  EXPECT_EQ(r.query("v"), "1");
  EXPECT_EQ(r.query("missing"), std::nullopt);
}

// Builds a new router for each test. "/belvane/a" and "/belvane/a/" are registered side by side to
// show that a trailing slash makes a different route.
class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    router_.handle("/belvane/healthz", handleHealthz);
    // GCC 12 at -O3 reports assigning a one-character literal to a string as an overlapping
    // copy of 2^63 bytes; the literal and the string never share storage.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    router_.handle("/belvane/a", [](Response& w, const Request&) { w.body = "a"; });
#pragma GCC diagnostic pop
    router_.handle("/belvane/a/", [](Response& w, const Request&) { w.body = "a/"; });
  }
  Response route(const char* method, std::string path, std::string rawQuery = "") {
    return call(router_, makeRequest(method, std::move(path), std::move(rawQuery)));
  }
  Router router_;
};

TEST_F(RouterTest, MatchesExactPathsOnly) {
  EXPECT_EQ(route("GET", "/belvane/healthz").body, "ok");
  EXPECT_EQ(route("GET", "/belvane/a").body, "a");
  EXPECT_EQ(route("GET", "/belvane/a/").body, "a/");
  // These paths are already clean, so they reach the lookup instead of being redirected.
  // "/belvane/a/b" fails although "/belvane/a/" is registered: a trailing slash does not make a
  // route cover what lies below it.
  for (const char* path : {"/belvane/healthz/", "/belvane/Healthz", "/belvane/healthzz", "/belvane",
                           "/", "/belvane/a/b"}) {
    Response w = route("GET", path);
    EXPECT_EQ(w.status, 404) << path;
    EXPECT_EQ(w.body, "404 page not found\n") << path;
    EXPECT_THAT(w.headers, ElementsAre(Pair("Content-Type", "text/plain; charset=utf-8"),
                                       Pair("X-Content-Type-Options", "nosniff")));
  }
}

// The content type and the body are separate flags because HEAD gets the first without the second;
// POST and DELETE get neither.
struct RedirectCase {
  const char* method;
  std::string path;
  std::string rawQuery;
  std::string location;
  bool html;  // text/html content type
  bool body;
};

// Cleaning merges repeated slashes, resolves "." and "..", and keeps a trailing slash: "/nope//x/"
// becomes "/nope/x/". "/.." stops at the root. A space is percent-encoded in the location.
// Cleaning comes before the lookup, so a path with no route is redirected as well.
TEST_F(RouterTest, RedirectsUncleanPathsKeepingTheQuery) {
  const RedirectCase cases[] = {
      {"GET", "//belvane//healthz", "", "/belvane/healthz", true, true},
      {"GET", "/belvane/./healthz", "x=1", "/belvane/healthz?x=1", true, true},
      {"GET", "/belvane/x/../healthz", "", "/belvane/healthz", true, true},
      {"GET", "/nope//x/", "", "/nope/x/", true, true},  // unknown paths too
      {"GET", "/a b//c", "", "/a%20b/c", true, true},
      {"HEAD", "//belvane/healthz", "", "/belvane/healthz", true, false},
      {"POST", "//belvane/healthz", "a", "/belvane/healthz?a", false, false},
      {"DELETE", "/..", "", "/", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Response w = route(c.method, c.path, c.rawQuery);
    EXPECT_EQ(w.status, 301);
    ASSERT_NE(w.header("Location"), nullptr);
    EXPECT_EQ(*w.header("Location"), c.location);
    EXPECT_EQ(w.header("Content-Type") != nullptr, c.html);
    if (c.html) {
      EXPECT_EQ(*w.header("Content-Type"), "text/html; charset=utf-8");
    }
    // The location can go into the expected body as it is only while no row has characters that
    // HTML escapes; the next test covers those.
    EXPECT_EQ(w.body, c.body ? "<a href=\"" + c.location + "\">Moved Permanently</a>.\n\n" : "");
  }
}

// The same target is written two ways. The Location header carries the query unchanged, while in
// the link the angle brackets, the ampersand and both kinds of quote become entities.
TEST_F(RouterTest, EscapesTheRedirectTargetInItsHTMLBody) {
  Response w = route("GET", "//x", "a=<b>&c='\"'");
  EXPECT_EQ(*w.header("Location"), "/x?a=<b>&c='\"'");
  EXPECT_EQ(w.body, "<a href=\"/x?a=&lt;b&gt;&amp;c=&#39;&#34;&#39;\">Moved Permanently</a>.\n\n");
}

// A "*" target is answered with an empty 400 that also closes the connection.
TEST_F(RouterTest, RefusesTheServerWideTargetAndLeavesConnectUncleaned) {
  Request star = makeRequest("GET", "*");
  star.target = "*";
  Response w = call(router_, star);
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(w.body, "");
  EXPECT_THAT(w.headers, ElementsAre(Pair("Connection", "close")));

  // With another method "//belvane/healthz" would get a 301. For CONNECT the path is looked up as
  // it stands, and neither the empty one nor the doubled slash matches a route.
  EXPECT_EQ(route("CONNECT", "").status, 404);
  EXPECT_EQ(route("CONNECT", "//belvane/healthz").status, 404);
}

TEST(RouterDeath, RegisteringAPathTwiceEndsTheProcess) {
  // In this style the child process runs the test binary afresh instead of going on from a bare
  // fork, so threads alive in the parent cannot upset it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Router r;
        r.handle("/belvane/healthz", handleHealthz);
        r.handle("/belvane/healthz", handleHealthz);
      },
      ::testing::ExitedWithCode(1), "multiple registrations for \"/belvane/healthz\"");
}

// The log line of one request: method, decoded path, elapsed time in duration notation.
constexpr const char* kDuration =
    R"(([0-9]+(\.[0-9]+)?(ns|µs|ms)|([0-9]+h)?([0-9]+m)?[0-9]+(\.[0-9]+)?s))";

TEST(LogMiddleware, LogsMethodPathAndElapsedTimeForEveryOutcome) {
  Router router;
  router.handle("/belvane/healthz", handleHealthz);
  router.handle("/belvane/slow", [](Response& w, const Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.body = "late";
  });
  router.handle("/belvane/get", wrapGET([](Response&, const Request&) -> Result<JSONValue> {
                  return JSONValue{};
                }));
  // The log wraps the whole router, so replies made by the router itself (404, 301) and by a guard
  // (405) are logged like those of handlers.
  Handler logged = logMiddleware(router);

  LogCapture log;
  EXPECT_EQ(call(logged, makeRequest("GET", "/belvane/healthz", "x=1")).status, 200);
  EXPECT_EQ(call(logged, makeRequest("POST", "/belvane/get")).status, 405);
  EXPECT_EQ(call(logged, makeRequest("PUT", "/no such/path")).status, 404);
  EXPECT_EQ(call(logged, makeRequest("GET", "//belvane/healthz")).status, 301);
  EXPECT_EQ(call(logged, makeRequest("GET", "/belvane/slow")).body, "late");

  auto lines = log.messages();
  ASSERT_EQ(lines.size(), 5u);
  // The query "x=1" was sent but is not part of the line.
  EXPECT_THAT(lines[0], MatchesRegex(std::string("GET /belvane/healthz ") + kDuration));
  EXPECT_THAT(lines[1], MatchesRegex(std::string("POST /belvane/get ") + kDuration));
  EXPECT_THAT(lines[2], MatchesRegex(std::string("PUT /no such/path ") + kDuration));
  // The path is logged as requested, not as cleaned for the redirect.
  EXPECT_THAT(lines[3], MatchesRegex(std::string("GET //belvane/healthz ") + kDuration));
  // The slow handler's time is inside the measurement: at least 20 ms.
  ASSERT_THAT(lines[4], MatchesRegex(R"(GET /belvane/slow [0-9.]+ms)"));
  // stod reads the leading number and stops at the unit, which the match above has pinned to ms.
  double ms = std::stod(lines[4].substr(std::string("GET /belvane/slow ").size()));
  EXPECT_GE(ms, 20.0);
}

// A raw newline in a path would end the log line early and let the rest pass for an entry of its
// own. Control bytes are therefore written as percent and two hex digits, while spaces and
// brackets stay as they are.
TEST(LogMiddleware, WritesControlBytesOfThePathEscapedSoEveryRequestKeepsOneLine) {
  Handler logged = logMiddleware([](Response&, const Request&) {});
  struct Case {
    std::string path;
    std::string logged;
  };
  // The NUL is appended as a char, because a string built from a literal would end there. Tab,
  // DEL, 0x01 and NUL come out as %09, %7F, %01 and %00.
  const Case cases[] = {
      {"/belvane/\nhealthz", "/belvane/%0Ahealthz"},
      {"/x\r\n[belvane] 2026/01/01 00:00:00.000000 POST /belvane/grant_access 1ms",
       "/x%0D%0A[belvane] 2026/01/01 00:00:00.000000 POST /belvane/grant_access 1ms"},
      {std::string("/t\tu\x7fv\x01") + '\0' + "w", "/t%09u%7Fv%01%00w"},
  };
  LogCapture log;
  for (const Case& c : cases) call(logged, makeRequest("GET", c.path));
  auto lines = log.messages();
  // One line per case shows that no path split its line, and lets the loop pair lines with cases
  // by index.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string head = "GET " + cases[i].logged + " ";
    // Compared as a plain prefix, since the brackets and dots in these paths would have a meaning
    // in a regex. What is left must be the duration alone.
    ASSERT_TRUE(lines[i].starts_with(head)) << lines[i];
    EXPECT_THAT(lines[i].substr(head.size()), MatchesRegex(kDuration));
  }
}

// The line is written after the handler returns, because it needs the elapsed time. An exception
// skips that step and reaches the caller unchanged.
TEST(LogMiddleware, DoesNotLogAHandlerThatThrows) {
  Handler logged = logMiddleware([](Response&, const Request&) { throw std::runtime_error("x"); });
  LogCapture log;
  Response w;
  EXPECT_THROW(logged(w, makeRequest("GET", "/")), std::runtime_error);
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace belvane
