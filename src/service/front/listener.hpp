// The listening socket: "HOST:PORT" split, resolved, bound and listened on; and the accept
// chain that turns its pending connections into sessions.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace belvane {

namespace detail {
struct ServerState;
}

namespace front {

struct Bound {
  boost::asio::ip::tcp protocol;
  uint16_t port = 0;
};

// Opens `acceptor` on "HOST:PORT", binds and listens, non-blocking and close-on-exec. An empty
// host means every interface, IPv6 and IPv4 alike (IPv4 alone without IPv6); a name is
// resolved, its IPv4 addresses tried first; port 0 picks a free port. Errors read
// "listen tcp ADDR: bind: address already in use" and the like.
Result<Bound> listenOn(boost::asio::ip::tcp::acceptor& acceptor, std::string_view addr);

// `ec` as the errno texts read ("address already in use"), lower-case for other categories.
std::string errorText(const boost::system::error_code& ec);

// The accept chain: waits for the listening socket, takes every pending connection and starts
// its session, and backs off when the system refuses one. Ends once the server is stopped.
void acceptConnections(const std::shared_ptr<detail::ServerState>& st);

}  // namespace front
}  // namespace belvane
