// The control API as `belvanectl` sees it: one HTTP connection to the service and the typed
// replies of its routes.
//
// Every call sends one request and checks that the reply has the shape the route promises.
// A failure is a value that says how the command should end: the service could not be
// reached, the service refused the request (its "error" text), or it answered something
// that is not the expected reply. A Client is used from one thread at a time.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_client.hpp"

namespace belvane::ctl {

// The exit status of `belvanectl`, one per way a command ends.
enum class Exit : int {
  ok = 0,
  serviceError = 1,  // the service replied with an error, or with something unexpected
  usage = 2,
  unreachable = 3,
};

struct Failure {
  Exit exit;
  std::string message;
  // The service's own JSON error reply, byte for byte, when it sent one.
  std::string serviceReply;
};

template <class T>
using Outcome = std::expected<T, Failure>;

// One raw HTTP reply.
struct Reply {
  long status = 0;
  std::string contentType;
  std::string body;
};

// A reply of a route that answers with a JSON object: the raw body for --json and the
// members the caller needs.
struct TaskAccepted {
  std::string raw;
  std::string taskID;
};

struct TaskState {
  std::string raw;
  std::string status;  // "running", "success" or "error"
  std::string type;
  std::string error;  // set when status is "error"
};

// GET "/belvane/quorbin/release".
struct ReleaseInfo {
  std::string raw;
  std::string version;
  std::string previous;
  std::string installedAt;
  // The service's own build; empty from a service that does not say.
  std::string serviceVersion;
  std::string serviceRevision;
};

// GET "/belvane/quorbin/history": finished updates and rollbacks, newest first.
struct HistoryEntry {
  std::string taskID, type, version, outcome, error, startedAt, endedAt;
};
struct History {
  std::string raw;
  std::vector<HistoryEntry> entries;
};

// A route that answers "ok" in some form ({"status":"ok"} or the JSON string "ok").
struct Done {
  std::string raw;
};

struct ClientOptions {
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds requestTimeout{30000};
};

class Client {
 public:
  // Checks the base URL: "http://HOST:PORT" with an optional path prefix, or "HOST:PORT"
  // for http. A URL that cannot be used fails with Exit::usage.
  static Outcome<Client> open(std::string_view baseURL, ClientOptions options = {});

  Client(Client&&) noexcept = default;
  Client& operator=(Client&&) noexcept = default;

  const std::string& baseURL() const { return base_; }

  // GET "/belvane/healthz": the probe's 2-byte body "ok".
  Outcome<Done> health();
  // POST "/belvane/quorbin/update?version=V".
  Outcome<TaskAccepted> update(std::string_view version);
  // POST "/belvane/quorbin/rollback".
  Outcome<TaskAccepted> rollback();
  // GET "/belvane/quorbin/release".
  Outcome<ReleaseInfo> release();
  // GET "/belvane/quorbin/history".
  Outcome<History> history();
  // GET "/belvane/task_status?task_id=ID".
  Outcome<TaskState> taskStatus(std::string_view taskID);
  // POST "/belvane/task_ack?task_id=ID".
  Outcome<Done> taskAck(std::string_view taskID);
  // POST "/belvane/grant_access" or "/belvane/remove_access".
  Outcome<Done> setAccess(bool grant);

  // One request to a route of the service, query values percent-encoded. Transport
  // failures come back as Exit::unreachable, a reply cut short as Exit::serviceError.
  Outcome<Reply> send(std::string_view method, std::string_view route,
                      const std::vector<std::pair<std::string, std::string>>& query = {});

 private:
  Client(std::string base, ClientOptions options, std::unique_ptr<curl::Transfer> transfer)
      : base_(std::move(base)), options_(options), transfer_(std::move(transfer)) {}

  std::string base_;  // scheme, authority and path prefix, without a trailing slash
  ClientOptions options_;
  // Kept for connection reuse between polls; on the heap, as libcurl points into it.
  std::unique_ptr<curl::Transfer> transfer_;
};

// The checks of each route's reply, apart from the transport: what the calls above return for
// a reply that arrived. health(), taskAck() and setAccess() use the "Done" ones.
Outcome<Done> healthReply(const Reply& reply);
Outcome<TaskAccepted> taskAcceptedReply(const Reply& reply);  // update() and rollback()
Outcome<ReleaseInfo> releaseReply(const Reply& reply);
Outcome<History> historyReply(const Reply& reply);
Outcome<TaskState> taskStateReply(const Reply& reply);
Outcome<Done> ackReply(const Reply& reply);
Outcome<Done> accessReply(const Reply& reply);

// Text for a message: at most `limit` bytes of `s` in double quotes, control characters and
// non-ASCII bytes escaped, "..." after the quote when cut.
std::string excerpt(std::string_view s, size_t limit = 200);

}  // namespace belvane::ctl
