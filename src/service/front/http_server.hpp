// The HTTP/1.1 listener of the control API: plain TCP, every connection served from one event
// loop (epoll), keep-alive, no read, write or idle time limits. Three parts: the listener
// (binding and the accept chain, listener.hpp), the session of each connection
// (connection.hpp), and the loop threads with their hand-off (loop.hpp).
//
// For each connection the loop reads a request (header up to 1 MiB, else 431), reads and
// discards its body, calls the handler and writes the reply, until the peer or the request asks
// to close. The server itself answers what never reaches the handler: a malformed request (400,
// then close) and the server-wide "OPTIONS *" (200, empty). A HEAD reply carries the headers of
// the GET reply and no body. A reply whose handler set no Content-Type but wrote a body is
// labelled "text/plain; charset=utf-8".
//
// Handlers run on the loop thread, so a handler must not wait on the network or a child
// process. A handler that still blocks for more than a few milliseconds has its loop thread
// replaced by a fresh one, so other connections go on being served; the blocked thread ends
// when its handler returns. At most 64 loop threads exist at once; beyond that, connections
// wait for a blocked handler to return. Quiet connections are never closed. An idle connection
// costs a socket (some 4 KB of kernel memory) and about 1.7 KB of heap after small requests: its
// session, a 512-byte read buffer and the pending read. The buffers keep the room earlier
// requests needed: the read buffer up to 64 KiB, the reply buffer that of its largest batch
// of replies.
//
// Diagnostics (failed accepts, a handler that throws) go to standard error. A failed accept is
// retried after a back-off; a throwing handler closes its connection only. Every method of
// HTTPServer may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.hpp"
#include "service/http/http.hpp"

namespace belvane {

namespace detail {
struct ServerState;
}

class HTTPServer {
 public:
  // Binds and listens on "HOST:PORT". An empty host means every interface, IPv6 and IPv4
  // alike; port 0 picks a free port. Errors read "listen tcp ADDR: bind: address already in
  // use" and the like.
  static Result<HTTPServer> listen(std::string_view addr);

  HTTPServer(HTTPServer&&) noexcept = default;
  HTTPServer& operator=(HTTPServer&&) noexcept = default;
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;
  // Shuts the server down (see shutdown).
  ~HTTPServer();

  // The bound port.
  uint16_t port() const;

  // Accepts connections and serves them with `h` until shutdown(); blocks. Returns only with
  // an error, "http: server closed" after shutdown() once the loop has let go of every
  // connection. Call it once.
  Status serve(Handler h);

  // Stops accepting, makes serve() return, and ends every open connection: idle ones at once,
  // busy ones as soon as their handler returns.
  void shutdown();

  // Waits until no connection holds the handler any more; false if `timeout` passed first.
  // Lets a test tear down what its handler refers to.
  bool waitConnectionsClosed(std::chrono::milliseconds timeout);

 private:
  explicit HTTPServer(std::shared_ptr<detail::ServerState> st) : st_(std::move(st)) {}
  // Shared with the connections, which may outlive this object.
  std::shared_ptr<detail::ServerState> st_;
};

}  // namespace belvane
