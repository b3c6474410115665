/*
 * Serves canned HTTP replies from threads inside the test process. The constructor opens the
 * socket and starts the accept thread, which gives each connection a thread that reads one
 * request, records it, calls the handler and sends the result. One byte in the stop pipe ends all
 * of these waits: nobody reads it, so the pipe stays readable for every poll. The request list and
 * the handler have separate locks, so requests() can be called while a handler runs.
 */
#include "support/fake_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
// The sanitizer builds see a false "maybe uninitialized" inside Beast's parser.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/parser.hpp>
#pragma GCC diagnostic pop
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace belvane::testing {

namespace http = boost::beast::http;

namespace {

using namespace std::chrono_literals;

// A silent client is dropped after this long.
constexpr auto kReadLimit = 10s;

// Closes the connection on each of the many returns in serve. It cannot be copied, since two
// owners would close the descriptor twice.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Repeats after short writes. MSG_NOSIGNAL turns a vanished client into an error return, where
// SIGPIPE would end the whole test process; the rest of the reply is then dropped.
void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string wire(const FakeHTTP::Reply& r) {
  // Reply{404} without a reason is sent as "404 Not Found".
  std::string reason = r.reason.empty()
                           ? std::string(http::obsolete_reason(static_cast<http::status>(r.status)))
                           : r.reason;
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + reason + "\r\n";
  if (!r.contentType.empty()) out += "Content-Type: " + r.contentType + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n";
  out += r.body;
  return out;
}

}  // namespace

FakeHTTP::Reply FakeHTTP::Reply::bytes(std::string bytes) {
  // The closure owns the bytes, as it runs after this function has returned. Status 0 is never
  // sent, because serve looks at raw first.
  return Reply(0, "", [bytes = std::move(bytes)](int fd) {
    sendAll(fd, bytes);
    ::shutdown(fd, SHUT_WR);
  });
}

FakeHTTP::FakeHTTP(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, so bind picks a free one and getsockname reads it back.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listenFd_, 64) != 0 ||
      ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
    // A constructor that throws gets no destructor call, so the socket is closed here. The pipe is
    // made last and needs no cleanup.
    if (listenFd_ >= 0) ::close(listenFd_);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakeHTTP::~FakeHTTP() {
  char b = 0;
  (void)!::write(stopPipe_[1], &b, 1);
  // The accept thread must end first, since it adds to connections_. The descriptors are closed
  // only when no thread can still poll them.
  acceptThread_.join();
  for (std::thread& t : connections_) t.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

std::string FakeHTTP::base() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<FakeHTTP::Request> FakeHTTP::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeHTTP::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void FakeHTTP::serve(int fd) {
  Fd conn(fd);
  http::request_parser<http::string_body> parser;
  parser.body_limit(64 << 20);
  // Without eager the parser would stop after the header and leave the body unread.
  parser.eager(true);
  std::string pending;
  // One deadline covers the whole request, so a client that trickles single bytes is dropped as
  // well.
  auto deadline = std::chrono::steady_clock::now() + kReadLimit;
  while (!parser.is_done()) {
    boost::system::error_code ec;
    if (!pending.empty()) {
      size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (parser.is_done()) break;
      // need_more only means an incomplete piece, which stays in pending until more arrives. Any
      // other error closes the connection without a reply or a record.
      if (ec && ec != http::error::need_more) return;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    int n = ::poll(fds, 2, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents) return;
    char buf[16384];
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    pending.append(buf, static_cast<size_t>(r));
  }
  const auto& msg = parser.get();
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  req.contentType = std::string(msg[http::field::content_type]);
  req.body = msg.body();
  for (const auto& f : msg) {
    req.headers.push_back(std::string(f.name_string()) + ": " + std::string(f.value()));
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
  }
  Reply out;
  {
    std::lock_guard lock(handlerMu_);
    out = handler_(req);
  }
  // Runs after both locks are released, so a stalled raw reply does not hold up other connections.
  if (out.raw) {
    out.raw(fd);
    return;
  }
  sendAll(fd, wire(out));
  ::shutdown(fd, SHUT_WR);
}

}  // namespace belvane::testing
