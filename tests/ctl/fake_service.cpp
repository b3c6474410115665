/*
 * Runs a small HTTP listener on its own thread so that tests can talk to a real socket. The
 * constructor opens the socket and the stop pipe, then starts the loop, which polls both and
 * handles one connection at a time. Each parsed request is recorded and passed to the handler,
 * whose string is sent back unchanged. The destructor writes to the pipe to end the loop.
 */
#include "fake_service.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace belvane::ctl::testing {
namespace {

// Owns a descriptor. A negative value is left alone, so a failed accept4 result can be wrapped
// before it is tested.
struct Fd {
  int fd;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

int listenLoopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  // The zeroed port makes bind pick a free one, which getsockname then reads back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd, 16) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

FakeService::FakeService(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = listenLoopback(&port_);
  if (pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Started last, because serve() uses both the listening socket and the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

FakeService::~FakeService() {
  char b = 0;
  (void)!write(stopPipe_[1], &b, 1);
  // Joining before the closes keeps the descriptors valid while serve() still polls them; a
  // connection in progress is finished first.
  thread_.join();
  close(listenFd_);
  close(stopPipe_[0]);
  close(stopPipe_[1]);
}

std::string FakeService::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<Request> FakeService::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeService::serve() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked before the listener, so a stop wins over a waiting connection.
    if (fds[1].revents) return;
    if (fds[0].revents & POLLIN) {
      Fd conn(accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
      if (conn.fd >= 0) answer(conn.fd);
    }
  }
}

void FakeService::answer(int fd) {
  // Reads the request head; the client sends no body. A silent peer is dropped after 2 s.
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
  Request req;
  size_t sp1 = head.find(' ');
  // If there is no space, sp1 + 1 wraps to 0 and this search fails too.
  size_t sp2 = head.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  req.method = head.substr(0, sp1);
  // For "GET /a?b=1 HTTP/1.1", sp1 is 3 and sp2 is 10, giving the 6 characters "/a?b=1".
  req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);

  std::string reply;
  {
    // Held during the handler call, so a handler that calls requests() would lock mu_ twice.
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    reply = handler_(req);
  }
  size_t off = 0;
  while (off < reply.size()) {
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE; the loop covers
    // partial sends.
    ssize_t n = send(fd, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
}

std::string httpReply(int status, std::string_view contentType, std::string_view body) {
  std::string r = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  if (!contentType.empty()) r += "Content-Type: " + std::string(contentType) + "\r\n";
  r += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  r += body;
  return r;
}

std::string jsonReply(int status, std::string_view body) {
  return httpReply(status, "application/json", body);
}

int closedPort() {
  int port = 0;
  // Nothing reserves the port after this close, so use it promptly.
  close(listenLoopback(&port));
  return port;
}

}  // namespace belvane::ctl::testing
