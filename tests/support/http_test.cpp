/*
 * Exercises HTTP over real loopback sockets, with a server on its own thread and a client that
 * works on raw bytes. A request goes out exactly as written; the reply is gathered in pending_ and
 * fed to Beast's parser until it is complete. Bytes past the end of a reply stay in pending_, so
 * one connection can carry several replies read in turn. Socket failures, timeouts and framing
 * errors come back as failed results, while the server's own trouble is reported to gtest.
 */
#include "support/http_test.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
// The sanitizer builds see a false "maybe uninitialized" inside Beast's response parser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#pragma GCC diagnostic pop
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <limits>

namespace belvane::testing {

namespace http = boost::beast::http;

namespace {

bool sameName(std::string_view a, std::string_view b) {
  // The sizes are compared first because a string_view need not end in a null byte; strncasecmp
  // then stays within both.
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

TestServer::TestServer(Handler h) {
  auto srv = HTTPServer::listen("127.0.0.1:0");
  if (!srv) {
    ADD_FAILURE() << "listen: " << srv.error().text();
    return;
  }
  server_.emplace(std::move(*srv));
  port_ = server_->port();
  // The thread reaches server_ through this, so the object must stay where it is until the
  // destructor has joined.
  thread_ = std::thread([this, h = std::move(h)]() mutable { (void)server_->serve(std::move(h)); });
}

TestServer::~TestServer() {
  // After a failed listen no thread was started, so there is nothing to join.
  if (!server_) return;
  server_->shutdown();
  thread_.join();
  if (!server_->waitConnectionsClosed(5s)) ADD_FAILURE() << "connections still open";
}

const std::string* Reply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (sameName(n, name)) return &v;
  }
  return nullptr;
}

size_t Reply::headerCount(std::string_view name) const {
  size_t n = 0;
  for (const auto& h : headers) n += sameName(h.first, name) ? 1 : 0;
  return n;
}

std::vector<std::pair<std::string, std::string>> Reply::headersWithoutDate() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : headers) {
    if (!sameName(h.first, "Date")) out.push_back(h);
  }
  return out;
}

Result<RawClient> RawClient::connect(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(Error::sys("socket", "127.0.0.1", errno));
  // From here on c owns the descriptor, and a failed connect closes it on return.
  RawClient c(fd);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0)
    return fail(Error::sys("connect", "127.0.0.1:" + std::to_string(port), errno));
  return c;
}

// The source is left with -1, so only one object closes the descriptor.
RawClient::RawClient(RawClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

RawClient& RawClient::operator=(RawClient&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

Status RawClient::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a connection the peer has closed gives an error here instead of a SIGPIPE
    // that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::sys("send", "connection", errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

void RawClient::shutdownWrite() {
  ::shutdown(fd_, SHUT_WR);
}

// Appends what arrives before `deadline` to pending_; 0 means the peer closed.
Result<size_t> RawClient::fill(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The remainder is cut to whole milliseconds, so 0.4 ms left counts as timed out.
    if (left.count() <= 0) return fail("timed out waiting for the server");
    pollfd pfd{fd_, POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::sys("poll", "connection", errno));
    // Goes round once more, so that the deadline check above reports the timeout.
    if (n == 0) continue;
    char buf[16384];
    ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    // A reset counts as a close: a peer that closes with unread input may send one.
    if (r < 0 && errno == ECONNRESET) return 0;
    if (r < 0) return fail(Error::sys("recv", "connection", errno));
    pending_.append(buf, static_cast<size_t>(r));
    return static_cast<size_t>(r);
  }
}

// Alternates between parsing what is pending and waiting for more. The deadline is set once for
// the whole reply, so a peer that trickles bytes cannot extend it.
Result<Reply> RawClient::read(bool toHead, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  http::response_parser<http::string_body> p;
  p.header_limit(4 << 20);
  p.body_limit(std::numeric_limits<std::uint64_t>::max());
  // Lets one put go on from the header into the body instead of stopping between them.
  p.eager(true);
  if (toHead) p.skip(true);
  std::string consumed;
  bool eof = false;
  while (!p.is_done()) {
    boost::system::error_code ec;
    size_t used = 0;
    if (!pending_.empty()) used = p.put(boost::asio::buffer(pending_), ec);
    // Keeps the raw bytes the parser took, from which the head is cut below; whatever it did not
    // take remains for the next read.
    consumed.append(pending_, 0, used);
    pending_.erase(0, used);
    if (p.is_done()) break;
    // need_more only asks for further input; other errors mean malformed framing.
    if (ec && ec != http::error::need_more) return fail("bad reply: " + ec.message());
    if (eof) {
      // A body with neither a length nor chunks ends legitimately at the close; put_eof accepts
      // that and fails a reply that was cut short.
      p.put_eof(ec);
      if (ec) return fail("connection closed before the reply ended: " + ec.message());
      break;
    }
    auto got = fill(deadline);
    if (!got) return fail(got.error());
    if (*got == 0) eof = true;
  }
  const auto& res = p.get();
  Reply out;
  out.status = static_cast<int>(res.result_int());
  out.version = static_cast<int>(res.version());
  out.reason = std::string(res.reason());
  for (const auto& f : res) {
    out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  out.body = res.body();
  size_t end = consumed.find("\r\n\r\n");
  // The 4 keeps the blank line: a match at offset 30 gives a head of 34 bytes.
  out.head = end == std::string::npos ? consumed : consumed.substr(0, end + 4);
  return out;
}

// Bytes that were already pending do not count against the peer, but any that arrive during the
// wait make the result false once it closes. A timeout or socket error is false too.
bool RawClient::closedByPeer(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t before = pending_.size();
  for (;;) {
    auto got = fill(deadline);
    if (!got) return false;
    if (*got == 0) return pending_.size() == before;
  }
}

Result<Reply> roundTrip(uint16_t port, std::string_view request, bool toHead) {
  auto c = RawClient::connect(port);
  if (!c) return fail(c.error());
  if (auto s = c->send(request); !s) return fail(s.error());
  return c->read(toHead);
}

// Adds no Content-Length, so a caller that passes a body must frame it through extraHeaders.
std::string request(std::string_view method, std::string_view target, std::string_view extraHeaders,
                    std::string_view body) {
  std::string r;
  r.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: test\r\n");
  r.append(extraHeaders).append("\r\n").append(body);
  return r;
}

}  // namespace belvane::testing
