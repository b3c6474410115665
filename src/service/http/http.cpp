/*
 * Turns handler results into replies and wraps handlers with a method check or a log line. A
 * handler made by wrapGET or wrapPOST refuses other methods with a text 405; otherwise its
 * JSONHandler runs and writeJSON encodes the value or the error. Both paths set headers through
 * setHeader, so a name already present is overwritten in place.
 */
#include "service/http/http.hpp"

#include <strings.h>

#include <chrono>

#include "base/duration.hpp"
#include "base/escape.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "service/http/url.hpp"

namespace belvane {

namespace {

bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

Handler guard(std::string method, JSONHandler h) {
  // Built before the captures below move method away, and once rather than for each refused
  // request.
  std::string refusal = method + " only";
  return [method = std::move(method), refusal = std::move(refusal), h = std::move(h)](
             Response& w, const Request& r) {
    if (r.method != method) {
      writeTextError(w, 405, refusal);
      return;
    }
    // h runs first and may set a status, which a success keeps; writeJSON then replaces the
    // Content-Type and the body.
    writeJSON(w, h(w, r));
  };
}

}  // namespace

std::optional<std::string> Request::query(std::string_view key) const {
  return queryValue(rawQuery, key);
}

void Response::setHeader(std::string_view name, std::string_view value) {
  bool replaced = false;
  // The first match takes the value and later ones are erased: with A: 1, B: 2, a: 3, setting "a"
  // to 9 leaves A: 9, B: 2, in the first spelling.
  for (auto it = headers.begin(); it != headers.end();) {
    if (!sameName(it->first, name)) {
      ++it;
    } else if (!replaced) {
      it->second.assign(value);
      replaced = true;
      ++it;
    } else {
      it = headers.erase(it);
    }
  }
  if (!replaced) headers.emplace_back(std::string(name), std::string(value));
}

// The pointer refers into headers, so a later setHeader may leave it dangling.
const std::string* Response::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return &v;
  }
  return nullptr;
}

const httpErr* findHTTPErr(const Error& e) {
  return e.find<httpErr>();
}

Handler wrapGET(JSONHandler h) {
  return guard("GET", std::move(h));
}

Handler wrapPOST(JSONHandler h) {
  return guard("POST", std::move(h));
}

void writeJSON(Response& w, const Result<JSONValue>& result) {
  w.setHeader("Content-Type", "application/json");
  if (!result) {
    const httpErr* he = findHTTPErr(result.error());
    // Only an httpErr found in the error chooses the status; any other error becomes 500.
    w.status = he != nullptr ? he->code : 500;
    w.body = jsonObject({{"error", result.error().text()}});
  } else if (const auto* text = std::get_if<std::string>(&*result)) {
    w.body = jsonString(*text);
  } else if (const auto* members = std::get_if<JSONObject>(&*result)) {
    w.body = jsonObject(*members);
  } else if (const auto* items = std::get_if<std::vector<JSONObject>>(&*result)) {
    w.body = jsonArray(*items);
  } else {
    // A successful result that holds none of the types above still gets a JSON body.
    w.body = jsonObject({{"status", "ok"}});
  }
  w.body.push_back('\n');
}

void handleHealthz(Response& w, const Request&) {
  w.status = 200;
  w.body = "ok";
}

void writeTextError(Response& w, int status, std::string_view text) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.body.assign(text);
  w.body.push_back('\n');
}

Handler logMiddleware(Handler next) {
  return [next = std::move(next)](Response& w, const Request& r) {
    auto start = std::chrono::steady_clock::now();
    // If next throws, no line is written for the request.
    next(w, r);
    auto elapsed = std::chrono::steady_clock::now() - start;
    std::string line;
    line.reserve(r.method.size() + r.path.size() + 16);
    line.append(r.method).append(" ");
    // A decoded path may hold any byte; a control byte written raw could end the line early
    // and forge the next one, so those are written as the path's own %XX escapes.
    appendPercentEncoded(line, r.path, kLogPathBytes);
    line.append(" ");
    line.append(formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)));
    serviceLog(line);
  };
}

}  // namespace belvane
