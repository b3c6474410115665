// The HTTP layer: requests and replies as plain values, the JSON handler shape, the method
// guards, the JSON reply writer, the request log wrapper and the health probe.
//
// Handlers are functions from (reply, request) to a filled-in reply, so tests can call them
// without sockets. None of these pieces holds state. The front calls handlers on its event loop
// thread, and on several at once while a blocked handler has been handed off.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"

namespace belvane {

struct Request {
  std::string method;    // as sent, case preserved
  std::string target;    // the request target as sent
  std::string path;      // decoded path, without the query
  std::string rawQuery;  // undecoded, without the "?"

  // The first value of a query parameter, decoded; nullopt when absent.
  std::optional<std::string> query(std::string_view key) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Replaces any header of that name (names compare case-insensitively).
  void setHeader(std::string_view name, std::string_view value);
  const std::string* header(std::string_view name) const;
};

using Handler = std::function<void(Response&, const Request&)>;

// An error that chooses the HTTP status of its reply (the message is its text). It converts to
// an Error that carries it, so `Error(httpErr{404, "no such task"})` makes one.
struct httpErr {
  int code = 500;
  std::string msg;
  operator Error() const { return Error::withDetail(msg, *this); }
};

// The first httpErr in the error's chain, if any.
const httpErr* findHTTPErr(const Error& e);

// What a JSON handler returns: none (written as {"status":"ok"}), a text (a JSON string), an
// object of texts, or an array of such objects.
using JSONObject = std::map<std::string, std::string>;
using JSONValue = std::variant<std::monostate, std::string, JSONObject, std::vector<JSONObject>>;
using JSONHandler = std::function<Result<JSONValue>(Response&, const Request&)>;

// Call `h` only for that exact method; anything else gets 405 "GET only" / "POST only".
Handler wrapGET(JSONHandler h);
Handler wrapPOST(JSONHandler h);

// Writes the reply of a JSON handler: the value with 200, or {"error":TEXT} with the status of
// the first httpErr in the error's chain (500 without one). Always "application/json".
void writeJSON(Response& w, const Result<JSONValue>& result);

void handleHealthz(Response& w, const Request& r);

// A plain-text error reply: `text` and a newline with `status`, labelled
// "text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff".
void writeTextError(Response& w, int status, std::string_view text);

// Wraps `next` (the router) so that every request it handles, whatever the reply's status, is
// logged as "METHOD PATH ELAPSED" once `next` returns: the decoded path and the time `next`
// took on a monotonic clock. A request whose handler throws leaves no line.
Handler logMiddleware(Handler next);

}  // namespace belvane
