#include "ctl/client.hpp"

#include <nlohmann/json.hpp>

#include "base/escape.hpp"
#include "base/quote.hpp"

namespace belvane::ctl {
namespace {

using nlohmann::json;

// The service's replies are a few hundred bytes; a longer one is not from the service.
constexpr size_t kMaxReply = 4 << 20;

std::string describe(const Reply& r) {
  std::string s = "HTTP " + std::to_string(r.status);
  if (!r.contentType.empty()) s += ", " + r.contentType;
  return s;
}

// The body appears only as an excerpt in the message. The last member stays empty, so --json does
// not pass an unexpected body on as the service's error reply.
Failure unexpected(const Reply& r, std::string_view why) {
  return Failure{Exit::serviceError,
                 "unexpected reply from the service (" + describe(r) + "): " + std::string(why) +
                     ": " + excerpt(r.body),
                 ""};
}

// A reply of a JSON route: the parsed value of a 200 reply, or the failure that the service
// reported or that its reply shows.
Outcome<json> decode(const Reply& r) {
  // With exceptions off, malformed text gives a discarded value. This is tested before the status,
  // so an HTML page sent with a 502 is reported as "not JSON".
  json value = json::parse(r.body, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return std::unexpected(unexpected(r, "not JSON"));
  // Any status but 200 is a failure, other 2xx codes and redirects included.
  if (r.status == 200) return value;
  if (value.is_object()) {
    auto it = value.find("error");
    if (it != value.end() && it->is_string()) {
      // The one place where a Failure carries the body: it is the service's own JSON error, which
      // --json prints unchanged.
      return std::unexpected(Failure{Exit::serviceError,
                                     "the service reported an error (HTTP " +
                                         std::to_string(r.status) +
                                         "): " + it->get_ref<const std::string&>(),
                                     r.body});
    }
  }
  return std::unexpected(unexpected(r, "an error status without an \"error\" text"));
}

// The text member `key` of an object, or nullptr.
const std::string* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  if (it == value.end() || !it->is_string()) return nullptr;
  // Points into `value` and is good only as long as that value lives, so callers copy the text
  // into their result.
  return &it->get_ref<const std::string&>();
}

}  // namespace

std::string excerpt(std::string_view s, size_t limit) {
  // quote's escapes for printable ASCII, tab and line ends; every other byte as two hex digits,
  // so that the excerpt stays ASCII whatever the reply held.
  auto plain = [](unsigned char c) {
    return (c >= 0x20 && c < 0x7f) || c == '\n' || c == '\r' || c == '\t';
  };
  // The limit counts bytes of the input; escapes can make the excerpt longer than that.
  std::string_view head = s.substr(0, limit);
  std::string out = "\"";
  while (!head.empty()) {
    size_t n = 0;
    while (n < head.size() && plain(static_cast<unsigned char>(head[n]))) ++n;
    // Taken one byte at a time, so a UTF-8 character of two bytes gives two \x groups.
    if (n == 0) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(head[0]), 2);
      head.remove_prefix(1);
      continue;
    }
    std::string quoted = quote(head.substr(0, n));
    // Drops the quotation marks that quote() puts around each run, as the excerpt has one pair
    // around the whole.
    out.append(quoted, 1, quoted.size() - 2);
    head.remove_prefix(n);
  }
  out += '"';
  if (s.size() > limit) out += "...";
  return out;
}

Outcome<Client> Client::open(std::string_view baseURL, ClientOptions options) {
  auto usage = [&](std::string why) {
    return std::unexpected(
        Failure{Exit::usage, "invalid --url " + excerpt(baseURL) + ": " + std::move(why), ""});
  };
  curl::UrlHandle url(curl_url());
  auto transfer = std::make_unique<curl::Transfer>();
  if (!url) {
    return std::unexpected(Failure{Exit::unreachable, "cannot set up libcurl", ""});
  }
  std::string text(baseURL);
  // The flag allows an address without a scheme: "localhost:8088" is taken as http.
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_GUESS_SCHEME)) {
    return usage(curl_url_strerror(rc));
  }
  curl::Text scheme, path, query, fragment;
  curl_url_get(url.get(), CURLUPART_SCHEME, scheme.out(), 0);
  curl_url_get(url.get(), CURLUPART_PATH, path.out(), 0);
  if (scheme.str() != "http" && scheme.str() != "https") return usage("the scheme must be http");
  // send() appends the route and its query as plain text, so a query or fragment already in the
  // base would swallow them.
  if (curl_url_get(url.get(), CURLUPART_QUERY, query.out(), 0) == CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_FRAGMENT, fragment.out(), 0) == CURLUE_OK) {
    return usage("a query or fragment has no place in it");
  }
  std::string prefix = path.str();
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  curl_url_set(url.get(), CURLUPART_PATH, "/", 0);
  curl::Text root;
  curl_url_get(url.get(), CURLUPART_URL, root.out(), 0);
  std::string base = root.str();
  if (!base.empty() && base.back() == '/') base.pop_back();
  return Client(base + prefix, options, std::move(transfer));
}

Outcome<Reply> Client::send(std::string_view method, std::string_view route,
                            const std::vector<std::pair<std::string, std::string>>& query) {
  std::string url = base_ + std::string(route);
  // Stands before the first parameter, '&' before each later one; with no parameters the URL gets
  // neither.
  char sep = '?';
  for (const auto& [key, value] : query) {
    url += sep + percentEncode(key, kQueryComponentBytes) + "=" +
           percentEncode(value, kQueryComponentBytes);
    sep = '&';
  }

  // All requests of a client go through this one transfer, so they have to run one after another.
  curl::Transfer& t = *transfer_;
  // belvanectl's own limits: its connect limit, and a redirect is the reply, not followed.
  if (!t.open(url, {options_.connectTimeout, 0}) || !t.setTimeout(options_.requestTimeout) ||
      (method == "POST" && !t.setMethodBody("POST", ""))) {
    return std::unexpected(Failure{Exit::unreachable, "cannot set up libcurl", ""});
  }
  std::string body;
  bool tooLarge = false;
  t.setBodySink([&](std::string_view chunk) {
    // Tested before the append, so the body never grows past kMaxReply, 4 << 20 = 4194304 bytes.
    // The flag lets the error below name this cause instead of a general write error.
    if (body.size() + chunk.size() > kMaxReply) {
      tooLarge = true;
      return false;
    }
    body.append(chunk);
    return true;
  });

  if (!t.perform()) {
    std::string detail = t.detail()[0] ? t.detail() : curl_easy_strerror(t.result());
    // The listed results mean that something answered, but not with a whole, usable reply:
    // serviceError. The others, such as a refused connection or a timeout, count as unreachable.
    switch (t.result()) {
      case CURLE_PARTIAL_FILE:
      case CURLE_WEIRD_SERVER_REPLY:
      case CURLE_BAD_CONTENT_ENCODING:
      case CURLE_WRITE_ERROR:
        if (tooLarge) detail = "longer than " + std::to_string(kMaxReply) + " bytes";
        return std::unexpected(Failure{
            Exit::serviceError, "broken reply from the service at " + base_ + ": " + detail, ""});
      default:
        return std::unexpected(
            Failure{Exit::unreachable, "cannot reach the service at " + base_ + ": " + detail, ""});
    }
  }
  return Reply{t.statusCode(), t.contentType(), std::move(body)};
}

Outcome<Done> healthReply(const Reply& reply) {
  // Plain text, not JSON, compared byte for byte: even a trailing newline makes it fail.
  if (reply.status != 200 || reply.body != "ok") {
    return std::unexpected(unexpected(reply, "not the health probe's \"ok\""));
  }
  return Done{reply.body};
}

Outcome<TaskAccepted> taskAcceptedReply(const Reply& reply) {
  auto value = decode(reply);
  if (!value) return std::unexpected(value.error());
  const std::string* id = member(*value, "task_id");
  // An empty ID is refused too, since the task is polled and acknowledged by it.
  if (!id || id->empty()) return std::unexpected(unexpected(reply, "no \"task_id\""));
  return TaskAccepted{reply.body, *id};
}

Outcome<ReleaseInfo> releaseReply(const Reply& reply) {
  auto value = decode(reply);
  if (!value) return std::unexpected(value.error());
  const std::string* version = member(*value, "version");
  const std::string* previous = member(*value, "previous");
  const std::string* at = member(*value, "installed_at");
  if (!version || !previous || !at) {
    return std::unexpected(unexpected(reply, "no \"version\", \"previous\" and \"installed_at\""));
  }
  const std::string* serviceVersion = member(*value, "service_version");
  const std::string* serviceRevision = member(*value, "service_revision");
  return ReleaseInfo{reply.body,
                     *version,
                     *previous,
                     *at,
                     serviceVersion ? *serviceVersion : "",
                     serviceRevision ? *serviceRevision : ""};
}

Outcome<History> historyReply(const Reply& reply) {
  auto value = decode(reply);
  if (!value) return std::unexpected(value.error());
  if (!value->is_array()) return std::unexpected(unexpected(reply, "not a list"));
  History h{reply.body, {}};
  for (const json& item : *value) {
    // Only "task_id" is required. Another member that is missing or is not text becomes an empty
    // string, while a single entry without the ID fails the whole list.
    auto text = [&](const char* key) {
      const std::string* v = member(item, key);
      return v ? *v : std::string();
    };
    if (!item.is_object() || !member(item, "task_id")) {
      return std::unexpected(unexpected(reply, "an entry without a \"task_id\""));
    }
    h.entries.push_back({text("task_id"), text("type"), text("version"), text("outcome"),
                         text("error"), text("started_at"), text("ended_at")});
  }
  return h;
}

Outcome<TaskState> taskStateReply(const Reply& reply) {
  auto value = decode(reply);
  if (!value) return std::unexpected(value.error());
  const std::string* status = member(*value, "task_status");
  const std::string* type = member(*value, "task_type");
  if (!status || !type) {
    return std::unexpected(unexpected(reply, "no \"task_status\" and \"task_type\""));
  }
  // followTask takes anything but "running" as the end and anything but "success" as a failure, so
  // an unknown word has to be stopped here.
  if (*status != "running" && *status != "success" && *status != "error") {
    return std::unexpected(unexpected(reply, "an unknown \"task_status\""));
  }
  TaskState state{reply.body, *status, *type, ""};
  // Optional: without it the error stays empty and the caller chooses its own wording.
  if (const std::string* error = member(*value, "task_error")) state.error = *error;
  return state;
}

Outcome<Done> ackReply(const Reply& reply) {
  auto value = decode(reply);
  if (!value) return std::unexpected(value.error());
  const std::string* status = member(*value, "status");
  if (!status || *status != "ok")
    return std::unexpected(unexpected(reply, "no \"status\": \"ok\""));
  return Done{reply.body};
}

Outcome<Done> accessReply(const Reply& reply) {
  auto value = decode(reply);
  if (!value) return std::unexpected(value.error());
  // Here the body is a JSON string, quotation marks included, unlike the health probe's bare text
  // and the object that ackReply expects.
  if (!value->is_string() || value->get_ref<const std::string&>() != "ok") {
    return std::unexpected(unexpected(reply, "not the JSON string \"ok\""));
  }
  return Done{reply.body};
}

namespace {

// A reply that arrived, checked by `check`; a transport failure as it was.
template <class F>
auto checked(const Outcome<Reply>& reply, F check) -> decltype(check(*reply)) {
  // The return type is that of `check`, so one transport failure fits the result of every route.
  if (!reply) return std::unexpected(reply.error());
  return check(*reply);
}

}  // namespace

Outcome<Done> Client::health() {
  return checked(send("GET", "/belvane/healthz"), healthReply);
}

Outcome<TaskAccepted> Client::update(std::string_view version) {
  // The version travels in the query; the body of the POST is empty.
  return checked(send("POST", "/belvane/quorbin/update", {{"version", std::string(version)}}),
                 taskAcceptedReply);
}

Outcome<TaskAccepted> Client::rollback() {
  return checked(send("POST", "/belvane/quorbin/rollback"), taskAcceptedReply);
}

Outcome<ReleaseInfo> Client::release() {
  return checked(send("GET", "/belvane/quorbin/release"), releaseReply);
}

Outcome<History> Client::history() {
  return checked(send("GET", "/belvane/quorbin/history"), historyReply);
}

Outcome<TaskState> Client::taskStatus(std::string_view taskID) {
  return checked(send("GET", "/belvane/task_status", {{"task_id", std::string(taskID)}}),
                 taskStateReply);
}

Outcome<Done> Client::taskAck(std::string_view taskID) {
  return checked(send("POST", "/belvane/task_ack", {{"task_id", std::string(taskID)}}), ackReply);
}

Outcome<Done> Client::setAccess(bool grant) {
  return checked(send("POST", grant ? "/belvane/grant_access" : "/belvane/remove_access"),
                 accessReply);
}

}  // namespace belvane::ctl
