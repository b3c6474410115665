#include "service/front/listener.hpp"

#include <fcntl.h>

#include <algorithm>
#include <boost/asio/ip/v6_only.hpp>
#include <cctype>
#include <vector>

namespace belvane::front {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

struct HostPort {
  std::string host;
  std::string port;
};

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
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(std::string(port)) > 65535)
    return bad("invalid port");
  return HostPort{std::string(host), std::string(port)};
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
    acceptor.non_blocking(true, ec);
    if (ec) return fail(prefix + "socket: " + errorText(ec));
    return Bound{ep.protocol(), acceptor.local_endpoint(ec).port()};
  }
  return fail(prefix + "socket: " + errorText(ec));
}

}  // namespace belvane::front
