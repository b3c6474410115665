// Reply framing without sockets: a handler's Response and the request's context in, the exact
// wire bytes and whether the connection stays open out.
#include "service/front/framing.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace belvane::front {
namespace {

// Each ReplyContext below carries this fixed date, so the expected bytes do not depend on the
// clock.
constexpr std::string_view kDate = "Tue, 10 Nov 2009 23:00:00 GMT";
// Expected where a case has a body but no type of its own. It ends in one line break, so a case
// must add a second to finish the head.
constexpr const char* kText = "Content-Type: text/plain; charset=utf-8\r\n";

Response reply(int status, std::vector<std::pair<std::string, std::string>> headers,
               std::string body) {
  return Response{status, std::move(headers), std::move(body)};
}

// The version is written as two digits, 11 for HTTP/1.1 and 10 for HTTP/1.0.
ReplyContext get11() {
  return {.head = false, .version = 11, .keepAlive = true, .date = kDate};
}
ReplyContext head11() {
  return {.head = true, .version = 11, .keepAlive = true, .date = kDate};
}
// An HTTP/1.1 peer assumes the connection persists, so for this context the framing has to
// announce the close. For plain10 it adds no Connection header, because closing is the default in
// HTTP/1.0.
ReplyContext closing11() {
  return {.head = false, .version = 11, .keepAlive = false, .date = kDate};
}
ReplyContext keepAlive10() {
  return {.head = false, .version = 10, .keepAlive = true, .date = kDate};
}
ReplyContext plain10() {
  return {.head = false, .version = 10, .keepAlive = false, .date = kDate};
}

// The keepAlive here is the expected result, not the request's wish: a handler that sets
// "Connection: close" turns a keep-alive context into false.
struct FrameCase {
  const char* name;
  Response response;
  ReplyContext context;
  std::string wire;
  bool keepAlive;
};

// The expected bytes fix an order: the status line, the handler's headers sorted by name, then
// whichever of Date, Content-Length, Content-Type and Connection the framing adds itself. Sorting
// is by byte value, which is why "b" comes after "X-Z". The status line says HTTP/1.1 even when
// the request was HTTP/1.0.
TEST(FramingTest, FramesRepliesByteForByte) {
  const std::string dated = "Date: " + std::string(kDate) + "\r\n";
  // Statuses 299 and 999 go out as given, with a reason made from the number, while 101 and 1000
  // become 500 yet keep the handler's body: "x" still gives a length of 1. A close is found as a
  // whole token in a comma list, whatever its case or surrounding blanks, so "Foo,\t CLOSE "
  // closes and "closed" does not. Each carriage return and each line feed in a value becomes one
  // blank, so "a\r\nInjected" turns into "a", two blanks and "Injected", and no extra header line
  // can arise.
  const FrameCase cases[] = {
      {"a body gets its length and a text type", reply(200, {}, "ok"), get11(),
       "HTTP/1.1 200 OK\r\n" + dated + "Content-Length: 2\r\n" + kText + "\r\nok", true},
      {"the handler's type is kept", reply(200, {{"Content-Type", "application/json"}}, "{}"),
       get11(),
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + dated +
           "Content-Length: 2\r\n\r\n{}",
       true},
      {"an empty body has a zero length and no type", reply(200, {}, ""), get11(),
       "HTTP/1.1 200 OK\r\n" + dated + "Content-Length: 0\r\n\r\n", true},
      {"HEAD has the GET headers and no body", reply(200, {}, "ok"), head11(),
       "HTTP/1.1 200 OK\r\n" + dated + "Content-Length: 2\r\n" + kText + "\r\n", true},
      {"HEAD without a body claims no length", reply(301, {{"Location", "/x"}}, ""), head11(),
       "HTTP/1.1 301 Moved Permanently\r\nLocation: /x\r\n" + dated + "\r\n", true},
      {"the handler's length is kept", reply(200, {{"Content-Length", "10"}}, ""), head11(),
       "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n" + dated + "\r\n", true},
      {"the handler's length is not corrected", reply(200, {{"Content-Length", "5"}}, "ok"),
       get11(), "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n" + dated + kText + "\r\nok", true},
      {"204 carries no body", reply(204, {}, "dropped"), get11(),
       "HTTP/1.1 204 No Content\r\n" + dated + "\r\n", true},
      {"304 carries no body", reply(304, {{"ETag", "\"v1\""}}, "dropped"), get11(),
       "HTTP/1.1 304 Not Modified\r\nETag: \"v1\"\r\n" + dated + "\r\n", true},
      {"HTTP/1.0 keep-alive says so", reply(200, {}, "ok"), keepAlive10(),
       "HTTP/1.1 200 OK\r\n" + dated + "Content-Length: 2\r\n" + kText +
           "Connection: keep-alive\r\n\r\nok",
       true},
      {"HTTP/1.0 without keep-alive closes silently", reply(200, {}, "ok"), plain10(),
       "HTTP/1.1 200 OK\r\n" + dated + "Content-Length: 2\r\n" + kText + "\r\nok", false},
      {"HTTP/1.0 keep-alive with the handler's own Connection",
       reply(200, {{"Connection", "keep-alive"}}, "ok"), keepAlive10(),
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n" + dated + "Content-Length: 2\r\n" + kText +
           "\r\nok",
       true},
      {"HTTP/1.1 asking to close", reply(200, {}, "ok"), closing11(),
       "HTTP/1.1 200 OK\r\n" + dated + "Content-Length: 2\r\n" + kText +
           "Connection: close\r\n\r\nok",
       false},
      {"the handler closes", reply(200, {{"Connection", "close"}}, "ok"), get11(),
       "HTTP/1.1 200 OK\r\nConnection: close\r\n" + dated + "Content-Length: 2\r\n" + kText +
           "\r\nok",
       false},
      {"the handler closes by a token of a list", reply(200, {{"Connection", "Foo,\t CLOSE "}}, ""),
       get11(),
       "HTTP/1.1 200 OK\r\nConnection: Foo,\t CLOSE\r\n" + dated + "Content-Length: 0\r\n\r\n",
       false},
      {"the handler's close is not doubled", reply(200, {{"Connection", "close"}}, ""), closing11(),
       "HTTP/1.1 200 OK\r\nConnection: close\r\n" + dated + "Content-Length: 0\r\n\r\n", false},
      {"a Connection that is not close keeps the connection",
       reply(200, {{"Connection", "closed"}}, ""), get11(),
       "HTTP/1.1 200 OK\r\nConnection: closed\r\n" + dated + "Content-Length: 0\r\n\r\n", true},
      {"line breaks in values become blanks", reply(200, {{"X-A", "a\r\nInjected: 1\nb"}}, ""),
       get11(),
       "HTTP/1.1 200 OK\r\nX-A: a  Injected: 1 b\r\n" + dated + "Content-Length: 0\r\n\r\n", true},
      {"headers sorted by name, same names in order",
       reply(200, {{"b", "1"}, {"Set-Cookie", "s=2"}, {"X-Z", "2"}, {"Set-Cookie", "s=1"}}, ""),
       get11(),
       "HTTP/1.1 200 OK\r\nSet-Cookie: s=2\r\nSet-Cookie: s=1\r\nX-Z: 2\r\nb: 1\r\n" + dated +
           "Content-Length: 0\r\n\r\n",
       true},
      {"the handler's Date is kept", reply(200, {{"Date", "then"}}, ""), get11(),
       "HTTP/1.1 200 OK\r\nDate: then\r\nContent-Length: 0\r\n\r\n", true},
      {"an unknown status", reply(299, {}, "x"), get11(),
       "HTTP/1.1 299 status code 299\r\n" + dated + "Content-Length: 1\r\n" + kText + "\r\nx",
       true},
      {"an informational status is a handler fault", reply(101, {}, "x"), get11(),
       "HTTP/1.1 500 Internal Server Error\r\n" + dated + "Content-Length: 1\r\n" + kText + "\r\nx",
       true},
      {"a status beyond three digits is a handler fault", reply(1000, {}, ""), get11(),
       "HTTP/1.1 500 Internal Server Error\r\n" + dated + "Content-Length: 0\r\n\r\n", true},
      {"the largest status", reply(999, {}, ""), get11(),
       "HTTP/1.1 999 status code 999\r\n" + dated + "Content-Length: 0\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    // The expectations below do not stop the loop, so the trace tells which case a failure belongs
    // to.
    SCOPED_TRACE(c.name);
    FramedReply framed = frameReply(c.response, c.context);
    EXPECT_EQ(framed.bytes, c.wire);
    EXPECT_EQ(framed.keepAlive, c.keepAlive);
  }
}

// These replies take no context, so they carry neither a Date nor a Content-Length. The peer finds
// the end of the body by the close that the Connection header announces.
TEST(FramingTest, RejectionsCloseWithATextBody) {
  EXPECT_EQ(badRequestReply(),
            "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Connection: close\r\n\r\n400 Bad Request");
  EXPECT_EQ(headerTooLargeReply(),
            "HTTP/1.1 431 Request Header Fields Too Large\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
            "431 Request Header Fields Too Large");
}

TEST(FramingTest, DatesAreInTheHTTPForm) {
  // Zero is a valid time and gives the start of the epoch, not an empty text.
  EXPECT_EQ(httpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  // Day 2 is padded to two digits, and the hour is in 24-hour form.
  EXPECT_EQ(httpDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  // The year 2000 is divisible by 400, so it has a 29 February although it is a century year.
  EXPECT_EQ(httpDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  // This value is above 2147483647, so it would not survive being passed through a signed 32-bit
  // integer.
  EXPECT_EQ(httpDate(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");

  // The clock is read on both sides of the call because the second may change in between; the
  // result may match either reading.
  time_t before = ::time(nullptr);
  std::string now = currentHttpDate();
  time_t after = ::time(nullptr);
  EXPECT_TRUE(now == httpDate(before) || now == httpDate(after)) << now;
}

}  // namespace
}  // namespace belvane::front
