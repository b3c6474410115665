/*
 * Decides whether a container can take traffic by repeating one poll until it succeeds, fails for
 * good or runs out of time. A poll inspects the container, turns Docker's JSON into a
 * ContainerState and, when that state counts as up and carries an address, tries the port and then
 * sends one GET. Waiting for the port comes first, so the request goes out only once a connection
 * has been accepted. What each poll saw is gathered in one text, which becomes the reason in the
 * final error. All state lives in locals of the call.
 */
#include "host/readiness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/http_client.hpp"
#include "base/log.hpp"
#include "host/runner.hpp"

namespace belvane {

namespace {

constexpr std::string_view kDocker = "docker";
// How soon a refused connection is tried again within one poll.
constexpr auto kConnectRetry = std::chrono::milliseconds(20);

// One TCP connection to ADDRESS:PORT, closed at once; waits at most `limit`. Fails with
// "connect ADDRESS:PORT: WHY".
Status tryConnect(const std::string& address, uint16_t port, std::chrono::nanoseconds limit) {
  const std::string where = "connect " + address + ":" + std::to_string(port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  // Only a dotted IPv4 address gets through; an empty string or an IPv6 address fails here, before
  // a socket exists.
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    return fail(where + ": not an IPv4 address");
  }
  // Non-blocking, so that connect returns at once and the poll below sets the time limit; a
  // blocking connect to a silent address would wait as long as the kernel sees fit.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(where + ": " + errnoText(errno));
  // Declared right after the descriptor is known to be valid, so every return below closes it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return {};
  if (errno != EINPROGRESS) return fail(where + ": " + errnoText(errno));
  pollfd p{fd, POLLOUT, 0};
  // Rounds down to whole milliseconds but never below 1: 400 microseconds would become 0, making
  // poll return without waiting, and a negative value would make it wait without end.
  const int ms = static_cast<int>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(where + ": " + errnoText(errno));
  if (n == 0) return fail(where + ": no answer within " + std::to_string(ms) + " ms");
  // The socket also turns writable when the connection fails, so poll's answer alone proves
  // nothing; SO_ERROR holds the outcome, 0 for connected or, say, ECONNREFUSED.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return fail(where + ": " + errnoText(err));
  return {};
}

// Within one poll of a container Docker says is up: whether the application at `address`
// answers. A refused port is tried again soon until `nextPoll`: the release's own start-up time
// is what the wait should cost, not the poll interval. Appends what it saw to `last` when not.
bool answersWithinPoll(const server& s, std::string_view id, const std::string& address,
                       std::string_view path, Context::Clock::time_point nextPoll,
                       Context::Clock::time_point deadline, std::string& last) {
  for (;;) {
    // Kept at 1 ms or more, so that an attempt begun at or past the deadline still gets a positive
    // limit.
    auto left = std::max<std::chrono::nanoseconds>(deadline - Context::Clock::now(),
                                                   std::chrono::milliseconds(1));
    Status c = tryConnect(address, s.cfg.UpstreamPort,
                          std::min<std::chrono::nanoseconds>(std::chrono::seconds(1), left));
    if (c) break;
    // Gives up when the next attempt would not start before nextPoll. With nextPoll at 1000 ms, a
    // failure at 970 ms is tried again at 990 ms, while one at 985 ms ends this poll. Any connect
    // failure is handled so, not just a refusal.
    if (Context::Clock::now() + kConnectRetry >= nextPoll) {
      last += ", " + c.error().text();
      return false;
    }
    std::this_thread::sleep_for(kConnectRetry);
  }
  const auto asked = Context::Clock::now();
  // Asked once per poll: once the port accepts, a failed request or a 5xx is left to the next poll
  // instead of being repeated every 20 ms.
  Result<long> code = askServing(s, address, path);
  if (!code) {
    last += ", " + code.error().text();
    return false;
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Context::Clock::now() - asked).count();
  serviceLog("Container " + std::string(id) + " is ready: GET " + std::string(path) + " answered " +
             std::to_string(*code) + " in " + std::to_string(ms) + " ms");
  return true;
}

}  // namespace

Result<ContainerState> inspectContainer(const server& s, const Context& ctx, std::string_view id) {
  CmdResult r = runC(ctx, s.cfg.CmdTimeout, kDocker,
                     {"inspect", "--format", std::string(kInspectFormat), std::string(id)});
  if (!r.status) return fail(r.status.error());
  return parseInspected(r.output, s.cfg.EdgeNet);
}

// An "on-failure" policy depends on the exit code: 3 gives true, 0 gives false. An empty policy,
// meaning it was not read, gives false, so a stopped container then counts as final.
bool willRestart(const ContainerState& st) {
  return st.restartPolicy == "always" || st.restartPolicy == "unless-stopped" ||
         (st.restartPolicy == "on-failure" && st.exitCode != 0);
}

Result<long> askApplication(const server& s, const std::string& address, std::string_view path) {
  const std::string what = "GET " + std::string(path);
  const auto limit = std::max<std::chrono::milliseconds>(
      std::chrono::duration_cast<std::chrono::milliseconds>(s.cfg.answerTimeout),
      std::chrono::milliseconds(1));
  curl::Limits limits;
  limits.connect = limit;
  limits.maxRedirects = 0;  // a redirect is an answer
  limits.direct = true;
  curl::Transfer t;
  // The path is appended as it stands and must begin with "/"; without it, "healthz" would run
  // into the port number.
  const std::string url =
      "http://" + address + ":" + std::to_string(s.cfg.UpstreamPort) + std::string(path);
  if (Status st = t.open(url, limits); !st) return fail(what + ": " + st.error().text());
  if (Status st = t.setTimeout(limit); !st) return fail(what + ": " + st.error().text());
  // The status is all that counts: the first byte of a body ends the transfer.
  bool stopped = false;
  // Returning false aborts the transfer, which may make perform report an error; `stopped` tells
  // that deliberate end from a real one.
  t.setBodySink([&](std::string_view) {
    stopped = true;
    return false;
  });
  Status st = t.perform();
  // A 204 without a body passes because the transfer succeeded, a 200 with a body because the sink
  // stopped it. A connection that breaks after the headers but before any body byte meets neither
  // condition and fails.
  if (t.statusCode() > 0 && (st || stopped)) return t.statusCode();
  return fail(what + ": " + (st ? std::string("no status line") : st.error().text()));
}

Result<long> askServing(const server& s, const std::string& address, std::string_view path) {
  Result<long> code = askApplication(s, address, path);
  // Both bounds are inclusive: an unfollowed 302 and a 404 pass, 503 becomes an error.
  if (code && (*code < 200 || *code > 499)) {
    return fail("GET " + std::string(path) + " answered " + std::to_string(*code));
  }
  return code;
}

// A missing health check or one still "starting" is no failure. Restarting is tested by itself,
// since Docker can report a container as running while it restarts.
bool hasFailed(const ContainerState& st) {
  return !st.running || st.restarting || st.health.value_or("") == "unhealthy";
}

// Only a string "Status" is required. Other members that are absent or of another type keep their
// defaults, so a missing "Running" reads as not running. With exceptions off, malformed JSON
// yields a discarded value, which fails the object test.
Result<ContainerState> parseContainerState(std::string_view json) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  auto bad = [&] { return fail("unexpected container state " + std::string(json)); };
  if (!j.is_object()) return bad();
  auto status = j.find("Status");
  if (status == j.end() || !status->is_string()) return bad();
  ContainerState st;
  st.status = status->get<std::string>();
  if (auto v = j.find("Running"); v != j.end() && v->is_boolean()) st.running = v->get<bool>();
  if (auto v = j.find("Restarting"); v != j.end() && v->is_boolean()) {
    st.restarting = v->get<bool>();
  }
  if (auto v = j.find("ExitCode"); v != j.end() && v->is_number_integer()) {
    st.exitCode = v->get<int64_t>();
  }
  if (auto h = j.find("Health"); h != j.end() && h->is_object()) {
    if (auto hs = h->find("Status"); hs != h->end() && hs->is_string()) {
      st.health = hs->get<std::string>();
    }
  }
  return st;
}

Result<ContainerState> parseInspected(std::string_view json, std::string_view net) {
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  auto bad = [&] { return fail("unexpected container state " + std::string(json)); };
  if (!j.is_object()) return bad();
  auto state = j.find("State");
  if (state == j.end()) return bad();
  // Serialized again because parseContainerState takes text; its error is replaced by one that
  // quotes the whole inspect output, not just the state.
  Result<ContainerState> st = parseContainerState(state->dump());
  if (!st) return bad();
  // A container that has stopped has no networks object ("null").
  if (auto r = j.find("Restart"); r != j.end() && r->is_string()) {
    st->restartPolicy = r->get<std::string>();
  }
  if (auto nets = j.find("Networks"); nets != j.end() && nets->is_object()) {
    if (auto n = nets->find(net); n != nets->end() && n->is_object()) {
      if (auto ip = n->find("IPAddress"); ip != n->end() && ip->is_string()) {
        st->address = ip->get<std::string>();
      }
    }
  }
  return st;
}

std::string describeState(const ContainerState& st) {
  std::string out = st.status.empty() ? "unknown" : st.status;
  // A "created" container has not run yet, so its exit code of 0 would mislead.
  if (!st.running && !st.restarting && st.status != "created") {
    out += " with exit code " + std::to_string(st.exitCode);
  }
  if (st.health) out += ", health " + *st.health;
  return out;
}

Status waitContainerReady(const server& s, const Context& ctx, std::string_view id,
                          std::string_view path) {
  const auto start = Context::Clock::now();
  // Both limits count from the same start, so time spent on failed inspects uses them up too.
  const auto deadline = start + s.cfg.CmdTimeout;
  const auto budgetEnd = start + s.cfg.startBudget;
  std::string last = "never inspected";
  int64_t polls = 0;
  bool checked = false;  // it declares a health check, as seen at any poll
  auto notReady = [&] {
    return fail("new container " + std::string(id) + " is not ready: " + last);
  };
  for (;;) {
    ++polls;
    // Taken before the inspect, so that HealthWait separates the starts of polls, however long
    // each one takes.
    const auto pollStart = Context::Clock::now();
    Result<ContainerState> st = inspectContainer(s, ctx, id);
    if (!st) {
      last = st.error().text();
    } else {
      last = describeState(*st);
      // Stays set once seen: a later poll whose inspect fails, or shows no health, does not bring
      // the shorter startBudget back.
      checked = checked || st->health.has_value();
      if (st->health && *st->health == "unhealthy") return notReady();
      // "created" is excluded because such a container has yet to start; it is waited for, not
      // failed.
      const bool stopped = !st->running && !st->restarting && st->status != "created";
      if (stopped && !willRestart(*st)) return notReady();
      // Docker's word first; then the application, as the proxy will reach it.
      const bool up = st->health ? *st->health == "healthy" : st->running && !st->restarting;
      if (up) {
        // A container that is up but has no address on the network is not final: the reason is
        // noted and the next poll looks again.
        if (st->address.empty()) {
          last += ", not on network " + s.cfg.EdgeNet;
        } else if (answersWithinPoll(s, id, st->address, path,
                                     std::min(pollStart + s.cfg.HealthWait, deadline), deadline,
                                     last)) {
          return {};
        }
      }
    }
    // Stops early when another interval would not fit: with a CmdTimeout of 60 s and a HealthWait
    // of 2 s, a poll that ends at 58.5 s is the last.
    if (Context::Clock::now() + s.cfg.HealthWait > deadline) {
      last += " after " + std::to_string(polls) + " checks";
      return notReady();
    }
    // A health check decides for itself how long it may take to start; only CmdTimeout bounds
    // that. Without one, a container has startBudget to answer.
    if (!checked && Context::Clock::now() + s.cfg.HealthWait > budgetEnd) return notReady();
    // Returns at once when the poll itself took longer than HealthWait, so a slow poll adds no
    // further pause.
    std::this_thread::sleep_until(pollStart + s.cfg.HealthWait);
  }
}

}  // namespace belvane
