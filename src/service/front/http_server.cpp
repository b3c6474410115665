#include "service/front/http_server.hpp"

#include <sys/socket.h>

#include "service/front/listener.hpp"
#include "service/front/loop.hpp"
#include "service/front/server_state.hpp"

namespace belvane {

using boost::system::error_code;
using State = detail::ServerState;

Result<HTTPServer> HTTPServer::listen(std::string_view addr) {
  auto st = std::make_shared<State>();
  auto bound = front::listenOn(st->acceptor, addr);
  if (!bound) return fail(bound.error());
  st->listenFd = st->acceptor.native_handle();
  st->protocol = bound->protocol;
  st->port = bound->port;
  return HTTPServer(std::move(st));
}

HTTPServer::~HTTPServer() {
  if (st_) shutdown();
}

uint16_t HTTPServer::port() const {
  return st_->port;
}

Status HTTPServer::serve(Handler h) {
  std::shared_ptr<State> st = st_;
  {
    std::lock_guard lock(st->mu);
    if (st->stopped || st->serving) return fail("http: server closed");
    st->serving = true;
    st->handler = std::make_shared<const Handler>(std::move(h));
  }
  // No loop thread runs yet, so the chain may be started from here.
  front::acceptConnections(st);
  if (!front::startLoops(*st)) {
    {
      std::lock_guard lock(st->mu);
      st->stopped = true;
    }
    // Ends the accept chain here, so that it lets go of the state.
    error_code ec;
    st->acceptor.cancel(ec);
    st->ioc.run(ec);
    return fail("http: cannot start the event loop");
  }
  front::watchLoops(*st);
  return fail("http: server closed");
}

void HTTPServer::shutdown() {
  std::lock_guard lock(st_->mu);
  if (st_->stopped) return;
  st_->stopped = true;
  // Wakes the accept chain; the descriptor itself closes with the state.
  ::shutdown(st_->listenFd, SHUT_RDWR);
  for (int fd : st_->conns) ::shutdown(fd, SHUT_RDWR);
}

bool HTTPServer::waitConnectionsClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(st_->mu);
  return st_->idle.wait_for(lock, timeout, [&] { return st_->conns.empty(); });
}

}  // namespace belvane
