// Test support for over-the-socket tests of the HTTP front and its handlers.
//
//   TestServer srv(handler);                   // 127.0.0.1, ephemeral port, own thread
//   auto reply = roundTrip(srv.port(), request("GET", "/belvane/healthz"));
//   ASSERT_TRUE(reply) << reply.error().text();
//   EXPECT_EQ(reply->status, 200);
//
// The log of those requests: support/log_capture.hpp.
//
// Replies are parsed strictly (framing checked), with every wait bounded by a timeout.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "service/front/http_server.hpp"
#include "service/http/http.hpp"

namespace belvane::testing {

using namespace std::chrono_literals;

// An HTTPServer on 127.0.0.1 with an ephemeral port, serving `h` on a background thread.
// The destructor shuts it down and waits (up to 5 s) until no connection holds `h`.
// A failure to listen is reported as a test failure and leaves port() at 0.
class TestServer {
 public:
  explicit TestServer(Handler h);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  uint16_t port() const { return port_; }

 private:
  std::optional<HTTPServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

// One parsed reply.
struct Reply {
  int status = 0;
  int version = 0;  // 10 or 11
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;
  std::string head;  // the raw status line and header lines, with the final blank line

  // The first header of that name (case-insensitive), or nullptr.
  const std::string* header(std::string_view name) const;
  // How many headers of that name it carries.
  size_t headerCount(std::string_view name) const;
  // The headers without "Date", whose value changes every second.
  std::vector<std::pair<std::string, std::string>> headersWithoutDate() const;
};

// A client that sends exact bytes on one TCP connection and reads replies off it.
class RawClient {
 public:
  // Connects to 127.0.0.1:port.
  static Result<RawClient> connect(uint16_t port);

  RawClient(RawClient&& other) noexcept;
  RawClient& operator=(RawClient&& other) noexcept;
  ~RawClient();

  // Sends all of `bytes`.
  Status send(std::string_view bytes);
  // Ends the sending direction (the server sees end of input after what was sent).
  void shutdownWrite();

  // Reads one whole reply, keeping bytes that follow it for the next call. `toHead`: the reply
  // to a HEAD request, which has no body whatever its headers say. Fails on a timeout, on a
  // framing error, and when the connection ends before the reply does.
  Result<Reply> read(bool toHead = false, std::chrono::milliseconds timeout = 5s);

  // True when the server closes the connection within `timeout` without sending more bytes.
  bool closedByPeer(std::chrono::milliseconds timeout = 2s);

 private:
  explicit RawClient(int fd) : fd_(fd) {}
  Result<size_t> fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  std::string pending_;
};

// Sends `request` on a new connection and reads one reply.
Result<Reply> roundTrip(uint16_t port, std::string_view request, bool toHead = false);

// "METHOD TARGET HTTP/1.1\r\nHost: test\r\n" + extraHeaders + "\r\n" + body. Extra headers are
// whole lines ending in "\r\n".
std::string request(std::string_view method, std::string_view target,
                    std::string_view extraHeaders = "", std::string_view body = "");

}  // namespace belvane::testing
