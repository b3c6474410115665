/*
 * Builds the admin API URLs from the configured dial URL, and reads and changes the proxy's
 * upstream list and selection policy through them. Writes all go through writeAdmin, which also
 * works out whether a failed change may have taken effect; reads go through adminGet, which
 * retries cut connections and bounds the body. Replies are parsed without exceptions and checked
 * for shape before use, so an odd reply becomes an error rather than a throw. UpstreamDrain builds
 * on both: it repeats the policy check and the request count until nothing is left to wait for.
 */
#include "proxy/proxy.hpp"

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"

namespace belvane {

std::string upstreamAddress(std::string_view container) {
  return std::string(container) + ":" + std::to_string(kUpstreamPort);
}

namespace {

// Sends the JSON `body` to `url` with `method`; the outcome as updateCaddyRouting gives it.
Status writeAdmin(const server& s, const char* method, const std::string& url,
                  const std::string& body, bool* mayHaveApplied) {
  // Cleared first, so that a return before perform() reports that nothing can have changed. A
  // reply outside the success range also leaves it false, since the proxy then refused the change.
  // Only a transfer that failed after the request went out sets it.
  if (mayHaveApplied != nullptr) *mayHaveApplied = false;
  curl::Transfer t;
  if (auto st = t.open(url); !st) return st;
  // "Expect:" drops the 100-continue round trip libcurl may add before a body.
  if (auto st = t.setHeaders({"Content-Type: application/json", "Expect:"}); !st) return st;
  if (auto st = t.setMethodBody(method, body); !st) return st;
  if (auto st = t.setTimeout(s.cfg.proxyAdminTimeout); !st) return st;
  if (auto st = t.perform(); !st) {
    if (mayHaveApplied != nullptr) *mayHaveApplied = t.requestSent();
    return st;
  }
  if (curl::Transfer::successful(t.statusCode())) return {};
  return fail("caddy API error: " + t.statusText());
}

Status patchAdmin(const server& s, const std::string& url, const std::string& body,
                  bool* mayHaveApplied) {
  return writeAdmin(s, "PATCH", url, body, mayHaveApplied);
}

// The upstream list of these addresses, in order, as the admin API takes it.
std::string upstreamList(std::initializer_list<std::string_view> addresses) {
  // For "a:80" and "b:80" this gives [{"dial":"a:80"},{"dial":"b:80"}]. The order matters: under
  // the policy "first" the front entry gets the new requests.
  nlohmann::json list = nlohmann::json::array();
  for (std::string_view a : addresses) list.push_back({{"dial", std::string(a)}});
  return list.dump();
}

Status patchUpstreams(const server& s, const std::string& body, bool* mayHaveApplied) {
  // Repeated here because upstreamsURL can fail before writeAdmin gets to clear the flag.
  if (mayHaveApplied != nullptr) *mayHaveApplied = false;
  Result<std::string> url = upstreamsURL(s);
  if (!url) return fail(url.error());
  return patchAdmin(s, *url, body, mayHaveApplied);
}

}  // namespace

Status updateCaddyRouting(const server& s, std::string_view container, std::string_view port,
                          bool* mayHaveApplied) {
  // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on `"\"" + std::string(...)`.
  std::string body(1, '"');
  body.append(container).append(1, ':').append(port).append(1, '"');
  return patchAdmin(s, s.cfg.caddyDialURL, body, mayHaveApplied);
}

Result<std::string> upstreamsURL(const server& s) {
  constexpr std::string_view kDial = "/upstreams/0/dial";
  const std::string& url = s.cfg.caddyDialURL;
  if (!url.ends_with(kDial)) {
    return fail("the proxy's dial URL " + quote(url) + " does not end in " + std::string(kDial));
  }
  return url.substr(0, url.size() - std::string_view("/0/dial").size());
}

Result<std::string> handlerURL(const server& s) {
  Result<std::string> list = upstreamsURL(s);
  if (!list) return fail(list.error());
  return list->substr(0, list->size() - std::string_view("/upstreams").size());
}

Status selectFirst(const server& s, std::optional<std::string>* was) {
  constexpr std::string_view kFirst = "first";
  // Load balancing holds a few settings; anything this large is not it.
  constexpr size_t kMaxBody = 1 << 16;
  Result<std::string> handler = handlerURL(s);
  if (!handler) return fail(handler.error());
  const std::string url = *handler + "/load_balancing";
  Result<std::string> got = adminGet(s, url, kMaxBody);
  if (!got) return fail(got.error());
  nlohmann::json lb = nlohmann::json::parse(*got, nullptr, /*allow_exceptions=*/false);
  // Null is accepted because it stands for a handler without load balancing settings. Text that is
  // not JSON parses to a discarded value, which is neither null nor an object, and so fails here
  // as well.
  if (!lb.is_null() && !lb.is_object()) {
    return fail("unexpected load balancing " + quote(*got));
  }
  // Stays empty when there are no settings, no selection policy or no policy name; each of these
  // differs from "first" and leads to a write.
  std::string policy;
  if (lb.is_object()) {
    auto sp = lb.find("selection_policy");
    if (sp != lb.end() && sp->is_object()) {
      auto p = sp->find("policy");
      if (p != sp->end() && p->is_string()) policy = p->get<std::string>();
    }
  }
  // Returns without touching `was`, so a caller that passed an empty optional can tell "already
  // right" from "changed".
  if (policy == kFirst) return {};
  // POST sets a member whether it exists or not; only the policy changes, the other settings of
  // load balancing (its retries) stay.
  const nlohmann::json first = {{"policy", kFirst}};
  // With an object present, {"policy":"first"} goes to its selection_policy member alone. With
  // null there is no parent object to hold that member, so the whole
  // {"selection_policy":{"policy":"first"}} is posted one level up.
  Status st =
      lb.is_object()
          ? writeAdmin(s, "POST", url + "/selection_policy", first.dump(), nullptr)
          : writeAdmin(s, "POST", url, nlohmann::json{{"selection_policy", first}}.dump(), nullptr);
  if (!st) return st;
  if (was != nullptr) *was = policy;
  return {};
}

std::string policyChanged(const std::string& was) {
  return "The proxy's selection policy was " + quote(was.empty() ? "random" : was) +
         " instead of \"first\"";
}

Status switchUpstream(const server& s, std::string_view next, std::string_view previous,
                      bool* mayHaveApplied) {
  if (mayHaveApplied != nullptr) *mayHaveApplied = false;
  std::optional<std::string> was;
  // The policy must be in place before the list names two upstreams; in the other order, new
  // requests could still be sent to `previous`. A failure here leaves the list untouched, and the
  // flag, which speaks of the list only, stays false.
  if (Status st = selectFirst(s, &was); !st) return st;
  if (was) serviceLog(policyChanged(*was) + "; set it for the switch");
  return patchUpstreams(s, upstreamList({next, previous}), mayHaveApplied);
}

Status routeAlone(const server& s, std::string_view upstream, bool* mayHaveApplied) {
  return patchUpstreams(s, upstreamList({upstream}), mayHaveApplied);
}

std::string adminOrigin(const server& s) {
  const std::string& url = s.cfg.caddyDialURL;
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  return url.substr(0, url.find('/', start));
}

Result<std::string> adminGet(const server& s, const std::string& url, size_t maxBody) {
  std::string body;
  curl::Transfer t;
  for (int attempt = 1;; ++attempt) {
    // A cut attempt may have delivered part of a body, which must not end up in front of the next
    // one's.
    body.clear();
    if (auto st = t.open(url); !st) return fail(st.error());
    if (auto st = t.setTimeout(s.cfg.proxyAdminTimeout); !st) return fail(st.error());
    t.setBodySink([&](std::string_view chunk) {
      // Checked before appending, so the buffer never holds more than maxBody bytes; a body of
      // exactly maxBody still passes.
      if (body.size() + chunk.size() > maxBody) return false;
      body.append(chunk);
      return true;
    });
    Status st = t.perform();
    if (st) break;
    // The proxy restarts its admin listener as it loads a configuration: a read right after a
    // change may find its connection reset. Reading again is harmless.
    const CURLcode rc = t.result();
    const bool cut = rc == CURLE_RECV_ERROR || rc == CURLE_SEND_ERROR || rc == CURLE_GOT_NOTHING;
    // Only a cut connection is worth another try; a refused connection or a timeout fails at once.
    // The pauses are 50 ms and then 100 ms, and the third failure is final.
    if (!cut || attempt == 3) return fail(st.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(50 * attempt));
  }
  if (t.statusCode() != 200) return fail("caddy API error: " + t.statusText());
  return body;
}

Result<std::optional<int64_t>> upstreamRequests(const server& s, std::string_view address) {
  // The list names each upstream once; anything this large is not it.
  constexpr size_t kMaxBody = 1 << 20;
  Result<std::string> got = adminGet(s, adminOrigin(s) + "/reverse_proxy/upstreams", kMaxBody);
  if (!got) return fail(got.error());
  const std::string& body = *got;
  nlohmann::json j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  auto bad = [&] { return fail("unexpected upstream list " + quote(body)); };
  if (!j.is_array()) return bad();
  for (const nlohmann::json& u : j) {
    if (!u.is_object()) return bad();
    auto a = u.find("address");
    auto n = u.find("num_requests");
    if (a == u.end() || !a->is_string() || n == u.end() || !n->is_number_integer()) return bad();
    // Stops at the first match, so entries behind it are not checked. An unlisted address gives an
    // empty optional further down, which is a success and distinct from a count of 0.
    if (a->get<std::string>() == address) return std::optional<int64_t>(n->get<int64_t>());
  }
  return std::optional<int64_t>();
}

// Keeps a reference to the server, which must outlive the drain, but its own copy of the address.
UpstreamDrain::UpstreamDrain(const server& s, std::string address, bool keepFirst)
    : s_(s), address_(std::move(address)), keepFirst_(keepFirst) {}

// Once drained, later polls no longer ask for the count; with keepFirst they still check the
// policy, and setting it back reopens the drain. A policy that cannot be read is logged once per
// drain and does not stop the counting.
bool UpstreamDrain::poll() {
  if (keepFirst_) {
    // While the old container is listed, only the policy "first" keeps new requests off it; a
    // proxy that reloads its own configuration may pick at random again.
    std::optional<std::string> was;
    if (Status st = selectFirst(s_, &was); !st) {
      if (!policyUnread_) {
        serviceLog("Reading the proxy's selection policy failed: " + st.error().text());
      }
      policyUnread_ = true;
    } else if (was) {
      serviceLog(policyChanged(*was) + " during the drain; set it back");
      drained_ = false;
    }
  }
  if (drained_) return true;
  Result<std::optional<int64_t>> n = upstreamRequests(s_, address_);
  if (!n) {
    serviceLog("Not waiting for requests to " + address_ + ": " + n.error().text());
    // An unreadable list counts as drained, so that a broken admin API cannot hold up the caller.
    drained_ = true;
  } else {
    inFlight_ = n->value_or(0);
    drained_ = inFlight_ <= 0;
  }
  return drained_;
}

void UpstreamDrain::giveUp() const {
  serviceLog("Gave up waiting for " + std::to_string(inFlight_) + " requests to " + address_);
}

void drainUpstream(const server& s, std::string_view address) {
  const auto deadline = std::chrono::steady_clock::now() + s.cfg.drainLimit;
  UpstreamDrain drain(s, std::string(address), /*keepFirst=*/false);
  while (!drain.poll()) {
    // Gives up when the next pause would end past the deadline, instead of sleeping through it.
    // With a limit of 10 s, a pause of 3 s and instant replies, it polls at 0, 3, 6 and 9 s and
    // gives up at 9.
    if (std::chrono::steady_clock::now() + s.cfg.HealthWait > deadline) return drain.giveUp();
    std::this_thread::sleep_for(s.cfg.HealthWait);
  }
}

}  // namespace belvane
