// Reply framing: what a handler's Response becomes on the wire. Kept free of sockets and of the
// clock, so that every framing rule can be checked from a table.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "service/http/http.hpp"

namespace belvane::front {

// What of the request, and of the moment, shapes a reply's framing.
struct ReplyContext {
  bool head = false;      // a HEAD request: the GET reply's headers, no body
  unsigned version = 11;  // the request's HTTP version: 10 or 11
  bool keepAlive = true;  // the request lets the connection stay open
  std::string_view date;  // the Date value when the handler set none
};

struct FramedReply {
  std::string bytes;
  bool keepAlive = false;  // whether the connection stays open after it
};

// Frames `w` as an HTTP/1.1 reply: headers sorted by name with CR and LF blanked, Date,
// Content-Length and a text/plain Content-Type added where the handler set none, Connection
// as the request's version needs, no body for HEAD, 1xx, 204 and 304. A status outside
// 200..999 is a handler fault and goes out as 500; a status without a known reason reads
// "status code N".
FramedReply frameReply(Response w, const ReplyContext& c);

// The replies to requests the handler never sees; the connection closes after either.
std::string badRequestReply();      // 400
std::string headerTooLargeReply();  // 431

// The interim reply to "Expect: 100-continue".
inline constexpr std::string_view kContinueReply = "HTTP/1.1 100 Continue\r\n\r\n";

// `t` as a Date value: "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(time_t t);
// httpDate of now, formatted at most once a second per thread.
const std::string& currentHttpDate();

}  // namespace belvane::front
