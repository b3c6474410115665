/*
 * Turns an address string into a listening socket, then runs the chain of waits that feeds it into
 * sessions. listenOn splits the address, gathers candidate endpoints and opens the acceptor.
 * acceptConnections arms a readiness wait; acceptReady then drains the queue, records each
 * descriptor in conns, starts a Connection on it and arms the next wait, or a timer after a
 * failure. One wait or timer is pending at a time, so backOff needs no lock, while stopped and
 * conns are used under mu.
 */
#include "service/front/listener.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <cctype>
#include <vector>

#include "base/duration.hpp"
#include "base/log.hpp"
#include "service/front/connection.hpp"
#include "service/front/server_state.hpp"

namespace belvane::front {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using State = detail::ServerState;

namespace {

constexpr auto kMaxAcceptDelay = std::chrono::seconds(1);

struct HostPort {
  std::string host;
  std::string port;
};

// The host comes back without its brackets: "[::1]:8080" gives "::1" and "8080", ":8080" an empty
// host. An IPv6 address needs the brackets, since in "::1:80" the last group cannot be told from a
// port.
Result<HostPort> splitHostPort(std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return fail("listen tcp " + std::string(addr) + ": address " + std::string(addr) + ": " +
                std::string(why));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  }
  // The order matters: stoul sees only one to five digits, so it cannot throw, and what passes
  // fits the uint16_t that listenOn makes of it.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(std::string(port)) > 65535)
    return bad("invalid port");
  return HostPort{std::string(host), std::string(port)};
}

void setSocketOptions(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Keep-alive probes let the connections of vanished peers end; they are no idle limit.
  int idle = 15;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

void acceptReady(const std::shared_ptr<State>& st) {
  for (;;) {
    // Not the acceptor's own accept: that takes no flags, and a child process started by
    // another loop thread before the descriptor is marked would inherit the connection.
    int fd = ::accept4(st->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Saved first, as taking the lock may change errno.
      int err = errno;
      {
        std::lock_guard lock(st->mu);
        // shutdown() sets stopped before it shuts the listening socket down, so a failure it
        // caused ends the chain here, with no log line and no retry.
        if (st->stopped) return;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED) continue;
      // Doubles from 5 ms: 5, 10, 20 and so on to 640, then 1000, where it stays. The wait is on a
      // timer, not on the socket: when descriptors run out, the refused connection stays queued,
      // the socket stays readable and the loop would spin.
      st->backOff = st->backOff.count() == 0
                        ? std::chrono::milliseconds(5)
                        : std::min<std::chrono::milliseconds>(st->backOff * 2, kMaxAcceptDelay);
      diagnosticLog("http: accept error: accept4: " + errnoText(err) + "; retrying in " +
                    formatDuration(st->backOff));
      st->acceptDelay.expires_after(st->backOff);
      st->acceptDelay.async_wait([st](const error_code&) { acceptConnections(st); });
      return;
    }
    st->backOff = std::chrono::milliseconds(0);
    setSocketOptions(fd);
    {
      // Check and insert share one lock: either shutdown() finds the descriptor in conns, or this
      // finds stopped set. With two locks a connection could slip between them and never be shut
      // down.
      std::lock_guard lock(st->mu);
      if (st->stopped) {
        ::close(fd);
        return;
      }
      st->conns.insert(fd);
    }
    error_code ec;
    tcp::socket sock(st->ioc);
    sock.assign(st->protocol, fd, ec);
    if (!ec) sock.non_blocking(true, ec);
    if (ec) {
      diagnosticLog("http: cannot serve a connection: " + errorText(ec));
      std::lock_guard lock(st->mu);
      // Erased while the descriptor is still open, so that shutdown() cannot hit a reused number.
      // After a failed assign the descriptor is closed here; otherwise the destructor of sock
      // closes it.
      st->conns.erase(fd);
      if (!sock.is_open()) ::close(fd);
      continue;
    }
    std::make_shared<Connection>(st, std::move(sock))->start();
  }
  acceptConnections(st);
}

}  // namespace

std::string errorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return errnoText(ec.value());
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Result<Bound> listenOn(tcp::acceptor& acceptor, std::string_view addr) {
  auto parts = splitHostPort(addr);
  if (!parts) return fail(parts.error());
  const std::string prefix = "listen tcp " + std::string(addr) + ": ";
  auto port = static_cast<uint16_t>(std::stoul(parts->port));

  std::vector<tcp::endpoint> candidates;
  // One IPv6 socket is meant to serve both families; the IPv4 entry is used only if that socket
  // cannot be opened.
  if (parts->host.empty()) {
    candidates.emplace_back(tcp::v6(), port);
    candidates.emplace_back(tcp::v4(), port);
  } else {
    error_code ec;
    auto ip = asio::ip::make_address(parts->host, ec);
    if (!ec) {
      candidates.emplace_back(ip, port);
    } else {
      tcp::resolver resolver(acceptor.get_executor());
      auto results = resolver.resolve(parts->host, parts->port,
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec) return fail(prefix + "lookup " + parts->host + ": " + errorText(ec));
      for (const auto& e : results) {
        if (e.endpoint().address().is_v4()) candidates.push_back(e.endpoint());
      }
      for (const auto& e : results) {
        if (e.endpoint().address().is_v6()) candidates.push_back(e.endpoint());
      }
      if (candidates.empty()) return fail(prefix + "lookup " + parts->host + ": no such host");
    }
  }

  error_code ec;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    acceptor.open(ep.protocol(), ec);
    if (ec) {
      // Without IPv6 the wildcard falls back to IPv4 alone.
      if (parts->host.empty() && i == 0) continue;
      return fail(prefix + "socket: " + errorText(ec));
    }
    ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    if (ep.protocol() == tcp::v6() && parts->host.empty())
      acceptor.set_option(asio::ip::v6_only(false), ec);
    acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    acceptor.bind(ep, ec);
    if (ec) return fail(prefix + "bind: " + errorText(ec));
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(prefix + "listen: " + errorText(ec));
    // acceptReady relies on this: accept4 has to return EAGAIN on an empty queue, or it would
    // block the loop thread.
    acceptor.non_blocking(true, ec);
    if (ec) return fail(prefix + "socket: " + errorText(ec));
    return Bound{ep.protocol(), acceptor.local_endpoint(ec).port()};
  }
  return fail(prefix + "socket: " + errorText(ec));
}

void acceptConnections(const std::shared_ptr<State>& st) {
  {
    std::lock_guard lock(st->mu);
    if (st->stopped) return;
  }
  // The error is ignored because accept4 and the stopped flag decide what follows, even when the
  // wait was cancelled.
  st->acceptor.async_wait(tcp::acceptor::wait_read, [st](const error_code&) { acceptReady(st); });
}

}  // namespace belvane::front
