#include "compose/proxy.hpp"

#include <nlohmann/json.hpp>
#include <thread>

#include "base/duration.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"

namespace belvane {

Status updateCaddyRouting(const server& s, std::string_view container, std::string_view port,
                          bool* mayHaveApplied) {
  if (mayHaveApplied != nullptr) *mayHaveApplied = false;
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on `"\"" + std::string(...)`.
  std::string body(1, '"');
  body.append(container).append(1, ':').append(port).append(1, '"');
  curl::Transfer t;
  if (auto st = t.open(s.cfg.caddyDialURL); !st) return st;
  // "Expect:" drops the 100-continue round trip libcurl may add before a body.
  if (auto st = t.setHeaders({"Content-Type: application/json", "Expect:"}); !st) return st;
  if (auto st = t.setMethodBody("PATCH", body); !st) return st;
  if (auto st = t.setTimeout(s.cfg.proxyAdminTimeout); !st) return st;
  if (auto st = t.perform(); !st) {
    if (mayHaveApplied != nullptr) *mayHaveApplied = t.requestSent();
    return st;
  }
  if (curl::Transfer::successful(t.statusCode())) return {};
  return fail("caddy API error: " + t.statusText());
}

std::string adminOrigin(const server& s) {
  const std::string& url = s.cfg.caddyDialURL;
  size_t scheme = url.find("://");
  // Starting behind "://" skips the scheme's own slashes. A URL without a path is returned whole,
  // since the search then finds nothing.
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  return url.substr(0, url.find('/', start));
}

Result<std::optional<int64_t>> upstreamRequests(const server& s, std::string_view address) {
  // The list names each upstream once; anything this large is not it.
  constexpr size_t kMaxBody = 1 << 20;
  std::string body;
  curl::Transfer t;
  if (auto st = t.open(adminOrigin(s) + "/reverse_proxy/upstreams"); !st) return fail(st.error());
  if (auto st = t.setTimeout(s.cfg.proxyAdminTimeout); !st) return fail(st.error());
  t.setBodySink([&](std::string_view chunk) {
    if (body.size() + chunk.size() > kMaxBody) return false;
    body.append(chunk);
    return true;
  });
  if (auto st = t.perform(); !st) return fail(st.error());
  if (t.statusCode() != 200) return fail("caddy API error: " + t.statusText());
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  auto bad = [&] { return fail("unexpected upstream list " + quote(body)); };
  if (!j.is_array()) return bad();
  for (const nlohmann::json& u : j) {
    if (!u.is_object()) return bad();
    auto a = u.find("address");
    auto n = u.find("num_requests");
    if (a == u.end() || !a->is_string() || n == u.end() || !n->is_number_integer()) return bad();
    if (a->get<std::string>() == address) return std::optional<int64_t>(n->get<int64_t>());
  }
  return std::optional<int64_t>();
}

void drainUpstream(const server& s, std::string_view address,
                   std::optional<int64_t> inFlightAtSwitch) {
  const auto deadline = std::chrono::steady_clock::now() + s.cfg.drainLimit;
  const std::string addr(address);
  for (;;) {
    Result<std::optional<int64_t>> n = upstreamRequests(s, address);
    if (!n) {
      serviceLog("Not waiting for requests to " + addr + ": " + n.error().text());
      return;
    }
    if (!*n) {
      if (inFlightAtSwitch.value_or(0) <= 0) return;
      serviceLog("The proxy no longer lists " + addr + "; giving the " +
                 std::to_string(*inFlightAtSwitch) + " requests in flight at the switch " +
                 formatDuration(s.cfg.drainLimit) + " to finish");
      std::this_thread::sleep_until(deadline);
      return;
    }
    if (**n <= 0) return;
    if (std::chrono::steady_clock::now() + s.cfg.HealthWait > deadline) {
      serviceLog("Gave up waiting for " + std::to_string(**n) + " requests to " + addr);
      return;
    }
    std::this_thread::sleep_for(s.cfg.HealthWait);
  }
}

}  // namespace belvane
