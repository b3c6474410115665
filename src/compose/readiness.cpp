/*
 * Turns the JSON that `docker inspect` prints into a ContainerState and dials the address found in
 * it to learn whether the container can take traffic. waitContainerReady drives the rest: each
 * round calls inspectContainer, whose output passes through parseInspected and
 * parseContainerState, and a state that looks good leads on to tryConnect. The reason the latest
 * round fell short is kept as text and becomes the end of the final error.
 */
#include "compose/readiness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>

#include "compose/runner.hpp"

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
  // Only a dotted IPv4 address passes; a host name or an IPv6 address fails here, before a socket
  // is made.
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    return fail(where + ": not an IPv4 address");
  }
  // Non-blocking, so that connect returns at once and the poll below sets the limit; a blocking
  // connect would wait as long as the kernel likes.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(where + ": " + errnoText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) return {};
  if (errno != EINPROGRESS) return fail(where + ": " + errnoText(errno));
  pollfd p{fd, POLLOUT, 0};
  // poll counts whole milliseconds and 0 would mean no wait at all, so 0.4 ms is raised to 1,
  // while 1.5 ms is cut to 1.
  const int ms = static_cast<int>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(where + ": " + errnoText(errno));
  if (n == 0) return fail(where + ": no answer within " + std::to_string(ms) + " ms");
  int err = 0;
  socklen_t len = sizeof err;
  // A writable socket only means that the attempt has ended; a refused one wakes poll as well.
  // SO_ERROR tells which of the two it was.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  if (err != 0) return fail(where + ": " + errnoText(err));
  return {};
}

}  // namespace

Result<ContainerState> inspectContainer(const server& s, const Context& ctx, std::string_view id) {
  CmdResult r = runC(ctx, s.cfg.CmdTimeout, kDocker,
                     {"inspect", "--format", std::string(kInspectFormat), std::string(id)});
  if (!r.status) return fail(r.status.error());
  return parseInspected(r.output, s.cfg.EdgeNet);
}

bool hasFailed(const ContainerState& st) {
  // Without a health check the "" stands in and cannot match; "starting" is no failure either.
  return !st.running || st.restarting || st.health.value_or("") == "unhealthy";
}

Result<ContainerState> parseContainerState(std::string_view json) {
  // With exceptions off, malformed text gives a discarded value, which is not an object, so the
  // test below catches it too.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  auto bad = [&] { return fail("unexpected container state " + std::string(json)); };
  if (!j.is_object()) return bad();
  auto status = j.find("Status");
  if (status == j.end() || !status->is_string()) return bad();
  ContainerState st;
  st.status = status->get<std::string>();
  // Only "Status" is required. A missing or mistyped field keeps its default, so a container
  // without "Running" counts as not running.
  if (auto v = j.find("Running"); v != j.end() && v->is_boolean()) st.running = v->get<bool>();
  if (auto v = j.find("Restarting"); v != j.end() && v->is_boolean()) {
    st.restarting = v->get<bool>();
  }
  if (auto v = j.find("ExitCode"); v != j.end() && v->is_number_integer()) {
    st.exitCode = v->get<int64_t>();
  }
  // A null or absent "Health" leaves `health` empty, which waitContainerReady takes to mean that
  // no check is declared.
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
  Result<ContainerState> st = parseContainerState(state->dump());
  // The inner error would quote the "State" part alone; bad() quotes the whole output.
  if (!st) return bad();
  // A container that has stopped has no networks object ("null").
  if (auto nets = j.find("Networks"); nets != j.end() && nets->is_object()) {
    // Being on other networks only is not an error here: `address` stays empty and
    // waitContainerReady reports it.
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
  // The exit code is told only for a container that has ended: "exited" with 3 gives "exited with
  // exit code 3", while "created" stands alone because nothing has run yet.
  if (!st.running && !st.restarting && st.status != "created") {
    out += " with exit code " + std::to_string(st.exitCode);
  }
  if (st.health) out += ", health " + *st.health;
  return out;
}

Status waitContainerReady(const server& s, const Context& ctx, std::string_view id) {
  const auto deadline = Context::Clock::now() + s.cfg.CmdTimeout;
  std::string last = "never inspected";
  int64_t polls = 0;
  // Captures `last` by reference, so the error carries the text as it stands at the moment of the
  // call.
  auto notReady = [&] {
    return fail("new container " + std::string(id) + " is not ready: " + last);
  };
  for (;;) {
    ++polls;
    const auto pollStart = Context::Clock::now();
    Result<ContainerState> st = inspectContainer(s, ctx, id);
    bool checked = false;  // it declares a health check
    if (!st) {
      last = st.error().text();
    } else {
      last = describeState(*st);
      checked = st->health.has_value();
      if (checked && *st->health == "unhealthy") return notReady();
      // Docker's word first; then the port, as the proxy will dial it.
      const bool up = checked ? *st->health == "healthy" : st->running && !st->restarting;
      if (up) {
        if (st->address.empty()) {
          last += ", not on network " + s.cfg.EdgeNet;
        } else {
          // Until the next poll is due, a refused port is tried again soon: the release's
          // own start-up time is what the wait should cost, not the poll interval.
          const auto nextPoll = std::min(pollStart + s.cfg.HealthWait, deadline);
          for (;;) {
            // The floor of 1 ms still allows one short attempt when the inspect used up the time.
            // With 5 s left an attempt gets 1 s, with 300 ms left it gets 300 ms.
            auto left = std::max<std::chrono::nanoseconds>(deadline - Context::Clock::now(),
                                                           std::chrono::milliseconds(1));
            Status c =
                tryConnect(st->address, s.cfg.UpstreamPort,
                           std::min<std::chrono::nanoseconds>(std::chrono::seconds(1), left));
            if (c) return {};
            // Stops when the next try would fall on or after the next poll. With HealthWait at 1
            // s, tries end about 980 ms after the poll began, and a new inspect then picks up a
            // changed state or address.
            if (Context::Clock::now() + kConnectRetry >= nextPoll) {
              last += ", " + c.error().text();
              break;
            }
            std::this_thread::sleep_for(kConnectRetry);
          }
        }
      }
    }
    // A health check decides for itself how long it may take to start; only CmdTimeout bounds
    // that. Without one, a container gets HealthRetries polls to be ready.
    if (!checked && polls >= s.cfg.HealthRetries) return notReady();
    // Fails now rather than sleep past the deadline: with 1.5 s left and HealthWait at 2 s, no
    // further poll could start in time.
    if (Context::Clock::now() + s.cfg.HealthWait > deadline) {
      last += " after " + std::to_string(polls) + " checks";
      return notReady();
    }
    // Counted from the start of the poll, so a slow inspect does not stretch the interval; a time
    // already past returns at once.
    std::this_thread::sleep_until(pollStart + s.cfg.HealthWait);
  }
}

}  // namespace belvane
