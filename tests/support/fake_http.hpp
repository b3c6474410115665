// An in-process stand-in for a peer the code under test talks HTTP to (the release server, the
// proxy's admin API and its upstreams, the control service for belvanectl):
//
//   FakeHTTP peer([](const FakeHTTP::Request& r) { return FakeHTTP::Reply{200, "ok"}; });
//   ... point the code at peer.url("/path") ...
//   EXPECT_EQ(peer.requests().size(), 1u);
//
// It listens on 127.0.0.1 with an ephemeral port and serves one request per connection, each
// connection on a thread of its own; the handler runs one request at a time, so it may keep
// state of its own without a lock of its own. Every request is recorded before it is handled.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace belvane::testing {

class FakeHTTP {
 public:
  struct Request {
    std::string method;
    std::string target;  // path and query as sent
    std::string contentType;
    std::string body;
    std::vector<std::string> headers;  // "Name: value", as sent, in order
    std::string path() const { return target.substr(0, target.find('?')); }
  };
  // Writes the reply itself on the connection's descriptor, for replies no whole server
  // sends: stalled, cut short, reset. The connection is closed when it returns.
  using Raw = std::function<void(int fd)>;
  struct Reply {
    Reply(int s = 200, std::string b = "") : status(s), body(std::move(b)) {}
    Reply(int s, std::string b, std::string type)
        : status(s), body(std::move(b)), contentType(std::move(type)) {}
    Reply(int s, std::string b, Raw r) : status(s), body(std::move(b)), raw(std::move(r)) {}
    // Exactly these bytes, whatever they are, and then the end of the connection.
    static Reply bytes(std::string bytes);

    int status;
    std::string body;
    std::string contentType;  // no Content-Type header when empty
    std::string reason;       // the status's standard reason when empty
    Raw raw;                  // when set, nothing else is sent
  };
  using Handler = std::function<Reply(const Request&)>;

  explicit FakeHTTP(Handler handler);
  ~FakeHTTP();
  FakeHTTP(const FakeHTTP&) = delete;
  FakeHTTP& operator=(const FakeHTTP&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT", and that with `path` appended.
  std::string base() const;
  std::string url(std::string_view path) const { return base() + std::string(path); }
  std::vector<Request> requests() const;

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex handlerMu_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;         // guarded by mu_
  std::vector<std::thread> connections_;  // touched by the accept thread alone until it ends
  std::thread acceptThread_;
};

}  // namespace belvane::testing
