/*
 * Turns a handler's Response, with a few facts about the request, into the bytes to send.
 * frameReply() settles the status, whether the connection stays open and which headers to add,
 * then passes the result to serialize(), which the fixed refusal replies also use. The connection
 * must follow the keepAlive value returned with the bytes, since the headers already announce it.
 * The only state kept between calls is a date string per thread.
 */
#include "service/front/framing.hpp"

#include <strings.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>
#include <utility>

#include "base/escape.hpp"

namespace belvane::front {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using boost::system::error_code;

namespace {

// HTTP gives 1xx, 204 and 304 replies no body, so frameReply() drops what the handler wrote and
// adds no length or type for it.
bool bodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

// Compares whole list items without regard to case: "close" is found in "keep-alive, Close" but
// not in "closed".
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    // Equal sizes are checked first, as neither view need end in a null byte.
    if (item.size() == token.size() && ::strncasecmp(item.data(), token.data(), item.size()) == 0)
      return true;
  }
  return false;
}

// The wire form of `res`: the header, and the body unless `headerOnly`.
std::string serialize(http::response<http::string_body>& res, bool headerOnly) {
  std::string out;
  http::response_serializer<http::string_body> sr(res);
  // Splitting makes the serializer stop after the header, so a HEAD reply can state the length of
  // a body it does not carry.
  sr.split(headerOnly);
  error_code ec;
  while (!ec && !(headerOnly ? sr.is_header_done() : sr.is_done())) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        asio::const_buffer b(*it);
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      // Tells the serializer that these bytes are done with; otherwise next() would hand out the
      // same ones again.
      sr.consume(n);
    });
  }
  return out;
}

// Sets no Content-Length: the end of the connection marks the end of the body, so the caller must
// close after sending it.
std::string rejectReply(http::status status, std::string_view text) {
  http::response<http::string_body> res(status, 11);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(text);
  return serialize(res, false);
}

}  // namespace

FramedReply frameReply(Response w, const ReplyContext& c) {
  // A status the wire cannot carry as a final reply is a handler fault.
  if (w.status < 200 || w.status > 999) w.status = 500;
  const bool withBody = bodyAllowed(w.status);
  const std::string* connection = w.header("Connection");
  // Both facts are taken before the sort below, which swaps entries and could leave `connection`
  // pointing at another header's value.
  const bool handlerSetConnection = connection != nullptr;
  const bool handlerCloses = handlerSetConnection && hasToken(*connection, "close");
  const bool keepAlive = c.keepAlive && !handlerCloses;

  http::response<http::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(w.status));
  // A code unknown to Beast, such as 299, gets the reason "status code 299".
  if (res.reason() == "<unknown-status>") res.reason("status code " + std::to_string(w.status));
  // By name, equal names in the handler's order. An insertion sort: the list is a handful of
  // headers, and libstdc++ 12's stable_sort uses an allocation call that clang flags deprecated.
  for (size_t i = 1; i < w.headers.size(); ++i) {
    for (size_t j = i; j > 0 && w.headers[j].first < w.headers[j - 1].first; --j)
      std::swap(w.headers[j], w.headers[j - 1]);
  }
  // insert() keeps repeated names such as Set-Cookie as separate lines, where set() would leave
  // just the last.
  for (const auto& [name, value] : w.headers)
    res.insert(name, escapeBytes(value, kHeaderValueEscapes));
  if (w.header("Date") == nullptr)
    res.set(http::field::date, beast::string_view(c.date.data(), c.date.size()));
  // An empty body gets "0", except for HEAD, where the handler may have skipped the body and its
  // real length is unknown. A HEAD handler that wrote 5 bytes gets "5".
  if (withBody && w.header("Content-Length") == nullptr && (!c.head || !w.body.empty()))
    res.set(http::field::content_length, std::to_string(w.body.size()));
  if (withBody && w.header("Content-Type") == nullptr && !w.body.empty())
    res.set(http::field::content_type, "text/plain; charset=utf-8");
  // Only departures from the protocol's default are announced: 1.1 stays open unless told
  // otherwise, and 1.0 closes unless told otherwise.
  if (!keepAlive && c.version >= 11 && !handlerCloses) res.set(http::field::connection, "close");
  if (keepAlive && c.version == 10 && !handlerSetConnection)
    res.set(http::field::connection, "keep-alive");
  // Moved only now, as the length and type above are worked out from w.body.
  if (withBody) res.body() = std::move(w.body);

  return {serialize(res, c.head || !withBody), keepAlive};
}

std::string badRequestReply() {
  return rejectReply(http::status::bad_request, "Bad Request");
}

std::string headerTooLargeReply() {
  return rejectReply(http::status::request_header_fields_too_large,
                     "Request Header Fields Too Large");
}

// Day and month names come from the tables, so the process locale has no effect. The usual result
// is 29 characters, well within the buffer.
std::string httpDate(time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  tm parts{};
  gmtime_r(&t, &parts);
  char buf[40];
  snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[parts.tm_wday],
           parts.tm_mday, kMonths[parts.tm_mon], parts.tm_year + 1900, parts.tm_hour, parts.tm_min,
           parts.tm_sec);
  return buf;
}

// Formats at most once per second and thread while the clock runs forward. The reference is to the
// thread's own string, which a later call on that thread may overwrite, so copy it to keep it.
const std::string& currentHttpDate() {
  thread_local time_t cachedSecond = -1;
  thread_local std::string cached;
  time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    cached = httpDate(now);
    cachedSecond = now;
  }
  return cached;
}

}  // namespace belvane::front
