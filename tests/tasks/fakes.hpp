// Stand-ins for the update's peers: a loopback HTTP server (the release server and the proxy's
// admin API) that appends to the fake docker-compose's event log (support/fake_compose.hpp).
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_compose.hpp"
#include "support/fixtures.hpp"

namespace belvane::tasktest {

using belvane::testing::appendLine;
using belvane::testing::exists;
using belvane::testing::FakeCompose;
using belvane::testing::fields;
using belvane::testing::joinFields;
using belvane::testing::listDir;
using belvane::testing::readFile;
using belvane::testing::readLines;
using belvane::testing::TempDir;
using belvane::testing::writeFile;

// An HTTP/1.1 server on 127.0.0.1 with an ephemeral port. It serves one request per
// connection, one connection at a time, on its own thread; the handler runs there.
class FakeHTTP {
 public:
  struct Req {
    std::string method;
    std::string target;
    std::string contentType;
    std::string body;
  };
  // Writes the reply itself on the connection's descriptor, for replies no whole server
  // sends: stalled, cut short, reset. The connection is closed when it returns.
  using Raw = std::function<void(int fd)>;
  struct Rep {
    Rep(int s = 200, std::string b = "", Raw r = {})
        : status(s), body(std::move(b)), raw(std::move(r)) {}
    int status;
    std::string body;
    Raw raw;  // when set, status and body are not sent
  };
  using Fn = std::function<Rep(const Req&)>;

  explicit FakeHTTP(Fn fn);
  ~FakeHTTP();
  FakeHTTP(const FakeHTTP&) = delete;
  FakeHTTP& operator=(const FakeHTTP&) = delete;

  uint16_t port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void loop();

  Fn fn_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace belvane::tasktest
