#include "compose/proxy.hpp"

#include "compose/transfer.hpp"

namespace belvane {

Status updateCaddyRouting(const server& s, std::string_view container, std::string_view port) {
  std::string body = "\"" + std::string(container) + ":" + std::string(port) + "\"";
  http::Transfer t;
  if (auto st = t.open(s.cfg.caddyDialURL); !st) return st;
  // "Expect:" drops the 100-continue round trip libcurl may add before a body.
  if (auto st = t.setHeaders({"Content-Type: application/json", "Expect:"}); !st) return st;
  if (auto st = t.setMethodBody("PATCH", body); !st) return st;
  if (auto st = t.perform(); !st) return st;
  if (http::Transfer::successful(t.statusCode())) return {};
  return fail("caddy API error: " + t.statusText());
}

}  // namespace belvane
