// The listener: addresses, dual-stack wildcard, shutdown, and accept failures.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "service/front/http_server.hpp"
#include "support/http_test.hpp"
#include "support/log_capture.hpp"

namespace belvane {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using testing::RawClient;
using testing::request;
using testing::StderrCapture;

// Serves `srv` on a thread; the destructor shuts it down and collects serve()'s result.
class Serving {
 public:
  Serving(HTTPServer& srv, Handler h) : srv_(srv) {
    result_ = std::async(std::launch::async, [&srv, h = std::move(h)] { return srv.serve(h); });
  }
  ~Serving() { stop(); }
  Status stop() {
    if (!result_.valid()) return last_;
    srv_.shutdown();
    last_ = result_.get();
    return last_;
  }

 private:
  HTTPServer& srv_;
  std::future<Status> result_;
  Status last_;
};

// A GET of "/" over IPv6 or IPv4 loopback; the reply body, or the failure.
std::string getOver(int family, uint16_t port) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "no socket";
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(port);
    sa->sin6_addr = in6addr_loopback;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(port);
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sa;
  }
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    out = "connect failed";
  } else {
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
    }
    size_t body = out.find("\r\n\r\n");
    out = body == std::string::npos ? "bad reply: " + out : out.substr(body + 4);
  }
  ::close(fd);
  return out;
}

bool haveIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

void hello(Response& w, const Request&) {
  w.body = "hello";
}

TEST(Listen, AnEmptyHostServesIPv6AndIPv4) {
  if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  auto srv = HTTPServer::listen(":0");
  ASSERT_TRUE(srv) << srv.error().text();
  ASSERT_NE(srv->port(), 0);
  Serving serving(*srv, hello);
  EXPECT_EQ(getOver(AF_INET6, srv->port()), "hello");
  EXPECT_EQ(getOver(AF_INET, srv->port()), "hello");
}

TEST(Listen, ASpecificAddressServesOnlyThatFamily) {
  auto srv = HTTPServer::listen("127.0.0.1:0");
  ASSERT_TRUE(srv) << srv.error().text();
  Serving serving(*srv, hello);
  EXPECT_EQ(getOver(AF_INET, srv->port()), "hello");
  if (haveIPv6Loopback()) {
    EXPECT_EQ(getOver(AF_INET6, srv->port()), "connect failed");
  }
}

TEST(Listen, BadAddressesAndATakenPortFail) {
  auto first = HTTPServer::listen("127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().text();
  const std::string taken = "127.0.0.1:" + std::to_string(first->port());
  const std::pair<std::string, std::string> cases[] = {
      {taken, "listen tcp " + taken + ": bind: address already in use"},
      {"8088", "listen tcp 8088: address 8088: missing port in address"},
      {"127.0.0.1:65536", "listen tcp 127.0.0.1:65536: address 127.0.0.1:65536: invalid port"},
      {"127.0.0.1:", "listen tcp 127.0.0.1:: address 127.0.0.1:: invalid port"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: address 127.0.0.1:http: invalid port"},
      {"::1:0", "listen tcp ::1:0: address ::1:0: too many colons in address"},
      {"[::1:0", "listen tcp [::1:0: address [::1:0: missing ']' in address"},
  };
  for (const auto& [addr, text] : cases) {
    auto srv = HTTPServer::listen(addr);
    ASSERT_FALSE(srv) << addr;
    EXPECT_EQ(srv.error().text(), text);
  }
}

TEST(Serve, ShutdownEndsServeAndOpenConnections) {
  auto srv = HTTPServer::listen("127.0.0.1:0");
  ASSERT_TRUE(srv) << srv.error().text();
  Serving serving(*srv, hello);
  auto idle = RawClient::connect(srv->port());
  ASSERT_TRUE(idle);
  ASSERT_TRUE(idle->send(request("GET", "/")));
  ASSERT_TRUE(idle->read());  // now idle between requests

  Status result = serving.stop();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "http: server closed");
  EXPECT_TRUE(idle->closedByPeer());
  EXPECT_TRUE(srv->waitConnectionsClosed(std::chrono::seconds(5)));
  EXPECT_FALSE(RawClient::connect(srv->port()));
}

// The lowest free descriptor number: with the limit there, no descriptor can be made.
int lowestFreeFd() {
  int fd = ::dup(0);
  ::close(fd);
  return fd;
}

TEST(Serve, AFailedAcceptIsRetriedAndLogged) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes open and close descriptors of their own at any time, so the
  // process cannot be held exactly at its descriptor limit; the plain build runs this.
  GTEST_SKIP() << "needs exact control of the descriptor table";
#endif
  auto srv = HTTPServer::listen("127.0.0.1:0");
  ASSERT_TRUE(srv) << srv.error().text();
  Serving serving(*srv, hello);
  // One full round trip first: the accept loop is then running, and the sanitizer runtimes,
  // which open files of their own on first use, have done so before descriptors run out.
  ASSERT_EQ(getOver(AF_INET, srv->port()), "hello");
  // The loop closes the connection's socket after replying, possibly after we have closed
  // ours; wait for that, or the next accept would reuse its descriptor instead of failing.
  ASSERT_TRUE(srv->waitConnectionsClosed(std::chrono::seconds(5)));
  StderrCapture err;

  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowestFreeFd());
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(srv->port());
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connected = ::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  // Let the server hit the limit at least twice (5 ms, then 10 ms of back-off).
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (err.text().find("retrying in 10ms") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);

  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string reply;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(client, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  ::close(client);
  EXPECT_THAT(reply, HasSubstr("\r\n\r\nhello"));
  EXPECT_THAT(err.text(), HasSubstr(" http: accept error: accept4: too many open files; "
                                    "retrying in 5ms\n"));
  EXPECT_THAT(err.text(), HasSubstr("retrying in 10ms\n"));
}

}  // namespace
}  // namespace belvane
