// Stand-ins for the update's peers: a loopback HTTP server (the release server and the proxy's
// admin API), a fake `docker-compose` on PATH, and one event log that all of them append to,
// so a test reads the order in which the steps really happened.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.hpp"

namespace belvane::tasktest {

using belvane::testing::readFile;
using belvane::testing::TempDir;
using belvane::testing::writeFile;

// Appends whole lines to a file with one write each (O_APPEND), as the fake compose does.
void appendLine(const std::string& path, const std::string& line);
std::vector<std::string> readLines(const std::string& path);
bool exists(const std::string& path);
// Entry names of a directory, sorted; empty when it cannot be read.
std::vector<std::string> listDir(const std::string& path);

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

// The fake `docker-compose`: a shell script in a bin directory that the process puts first on
// PATH once. Every call appends "compose<US>ARG<US>ARG...<US>=<US>FIRST LINE OF -f FILE" to
// the event log (US = \x1f); "ps" adds "<US>=><US>OUTPUT". Control files in ctl():
//   fail-SUB    the call with subcommand SUB prints the content to stderr and exits 1;
//   fail-once-SUB  the same for the next such call only;
//   block-SUB   the call creates blocked-SUB and waits until block-SUB is removed (30 s cap);
//   ps-out      "ps" prints this instead of "c" + the file's cksum + "feedbeef".
//   hang-SUB    the call hangs: it starts a grandchild that holds its output streams for 45 s
//               and waits for it, after appending "PID PGID GRANDCHILD" to hung-SUB;
//   hang-once-SUB  the same for the next such call only.
// A fake `docker` beside it logs "docker<US>ARG..." and answers "inspect" with the lines of
// ctl()/states one call after another (the last one repeated), or a running container's state
// without that file; fail-inspect makes it fail with that content on stderr, and hang-inspect
// and hang-once-inspect make it hang as above.
class FakeCompose {
 public:
  // Installs the script and PATH; call before any thread starts (a global test environment).
  static void install();
  static std::string ctl();
  static std::string events() { return ctl() + "/events"; }
  // Empties ctl() for the next test.
  static void reset();
};

// The fields of one event-log line.
std::vector<std::string> fields(const std::string& line);

}  // namespace belvane::tasktest
