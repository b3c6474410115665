// The request path end to end: the input is what a client sends on one connection to the
// in-process HTTP front (over loopback), served by the control API's real route table with
// every path of its configuration inside a fresh directory. The release server is a loopback
// stand-in that records what it was asked and has nothing to give, so an update ends at its
// download and never reaches a container.
//
// Checked on every input: the reply bytes are a sequence of well-formed HTTP/1.1 replies, one
// per request the handler saw (plus the front's own refusals), each framed by its
// Content-Length; every request has one whole log line "METHOD PATH ELAPSED"; every release
// URL asked for has one version segment; nothing appears outside the fresh directory.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "access/access.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "check.hpp"
#include "service/front/http_server.hpp"
#include "service/http/metrics.hpp"
#include "service/record/config.hpp"
#include "service/record/server.hpp"
#include "service/root/api.hpp"
#include "tasks/task.hpp"
#include "tasks/task_metrics.hpp"
#include "tasks/update.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view kReleasePath = "/dist/releases/zomrik/corvale";
constexpr auto kConnectionLimit = std::chrono::seconds(20);

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// The release server and the proxy's admin API in one: answers every request 404 and keeps
// the targets asked for.
class Peer {
 public:
  Peer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    port_ = acceptor_.local_endpoint().port();
    std::thread([this] { loop(); }).detach();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> take() {
    std::lock_guard lock(mu_);
    return std::exchange(targets_, {});
  }

 private:
  void loop() {
    for (;;) {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      acceptor_.accept(sock, ec);
      if (ec) continue;
      boost::beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(sock, buf, req, ec);
      if (ec) continue;
      {
        std::lock_guard lock(mu_);
        targets_.emplace_back(req.target());
      }
      http::response<http::string_body> res{http::status::not_found, 11};
      res.set(http::field::connection, "close");
      res.body() = "no such release\n";
      res.prepare_payload();
      http::write(sock, res, ec);
      sock.shutdown(tcp::socket::shutdown_both, ec);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<std::string> targets_;
};

struct Call {
  std::string method;
  std::string path;
};

// The service of one input: its own directory, tables and route table.
struct Exec {
  explicit Exec(belvane::config c)
      : s(std::move(c)),
        tasks([this](std::span<uint8_t> out) -> belvane::Status {
          // Predictable IDs, so that a seed can name the task it started.
          std::memset(out.data(), ++idCounter, out.size());
          return {};
        }),
        updates(s, tasks, &taskMetrics),
        access(s),
        api(belvane::controlAPI(tasks, updates, access, metrics)) {
    metrics.add([this](std::string& out) { taskMetrics.collect(out); });
  }

  belvane::server s;
  belvane::Metrics metrics;
  belvane::TaskMetrics taskMetrics;
  uint8_t idCounter = 0;  // under tasks.mu, as NewTask is called
  belvane::taskTable tasks;
  belvane::updater updates;
  belvane::accessRoutes access;
  belvane::Handler api;
  std::mutex callsMu;
  std::vector<Call> calls;
};

struct Harness {
  fs::path root;  // holds the log file and one input's directory at a time
  fs::path work;  // the input's directory
  std::set<std::string> cwdBefore;
  int logFd = -1;
  Peer* peer = nullptr;
  uint16_t port = 0;
  std::atomic<Exec*> current{nullptr};
};

Harness& harness() {
  static Harness* h = [] {
    auto* h = new Harness;
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/belvane-fuzz-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    h->root = tmpl;
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(harness().root, ec);
    });
    h->work = h->root / "run";
    h->cwdBefore = entries(fs::current_path());
    // Nothing the service might start can be found.
    fs::create_directory(h->root / "bin");
    ::setenv("PATH", (h->root / "bin").c_str(), 1);
    h->logFd =
        ::open((h->root / "service.log").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (h->logFd < 0) std::abort();
    belvane::setServiceLogFd(h->logFd);
    belvane::initHTTPClient();
    h->peer = new Peer;

    auto listener = belvane::HTTPServer::listen("127.0.0.1:0");
    if (!listener) std::abort();
    h->port = listener->port();
    auto* server = new belvane::HTTPServer(std::move(*listener));
    std::thread([server, h] {
      (void)server->serve([h](belvane::Response& w, const belvane::Request& r) {
        Exec* e = h->current.load();
        FUZZ_CHECK(e != nullptr, r.target);
        size_t index;
        {
          std::lock_guard lock(e->callsMu);
          index = e->calls.size();
          e->calls.push_back({r.method, r.path});
        }
        e->api(w, r);
        // Tells the reply checker which request a reply answers.
        w.setHeader("X-Fuzz-Call", std::to_string(index));
      });
    }).detach();
    return h;
  }();
  return *h;
}

belvane::config configFor(const fs::path& dir, const std::string& peer) {
  belvane::config c = belvane::defaultConfig();
  c.HTTPListen = "127.0.0.1:0";
  c.RunDirectory = (dir / "run").string();
  c.DownloadDirectory = (dir / "dl").string();
  c.historyPath = (dir / "history.jsonl").string();
  c.metadataKeysPath = (dir / "metadata" / "authorized_keys").string();
  c.overlayKeysPath = (dir / "ssh" / "authorized_keys").string();
  c.releaseBase = peer + std::string(kReleasePath);
  c.caddyDialURL = peer + "/config/apps/http/servers/srv0/routes/1/handle/0/upstreams/0/dial";
  c.HealthURL = peer + "/healthz";
  c.HealthWait = std::chrono::milliseconds(1);
  c.HealthRetries = 1;
  c.CmdTimeout = std::chrono::seconds(2);
  c.drainLimit = std::chrono::milliseconds(10);
  c.SupportKey =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFuzzFuzzFuzzFuzzFuzzFuzzFuzzFuzzFuzzFuzzFuzz support\n";
  return c;
}

// Sends `input` on one connection, then half-closes it, and returns all the server wrote
// until it closed its side.
std::string exchange(uint16_t port, std::string_view input) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(fd >= 0, "socket");
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // libFuzzer's timeout alarm interrupts blocking calls; nothing here blocks outside poll.
  ::fcntl(fd, F_SETFL, O_NONBLOCK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    FUZZ_CHECK(errno == EINPROGRESS || errno == EINTR,
               std::string("connect: ") + std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    int n;
    while ((n = ::poll(&p, 1, 5000)) < 0 && errno == EINTR) {
    }
    FUZZ_CHECK(n == 1, "connect: no answer in 5 s");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    FUZZ_CHECK(err == 0, std::string("connect: ") + std::strerror(err));
  }
  std::string out;
  size_t sent = 0;
  bool halfClosed = false;
  const auto deadline = std::chrono::steady_clock::now() + kConnectionLimit;
  for (;;) {
    if (sent == input.size() && !halfClosed) {
      ::shutdown(fd, SHUT_WR);
      halfClosed = true;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (halfClosed ? 0 : POLLOUT)), 0};
    int n = ::poll(&p, 1, 100);
    FUZZ_CHECK(std::chrono::steady_clock::now() < deadline, "the connection never ended");
    if (n <= 0) continue;
    if (p.revents & POLLOUT) {
      ssize_t w = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (w > 0) {
        sent += static_cast<size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        // The server closed early (after refusing the request); the rest is not read.
        sent = input.size();
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[65536];
      ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r > 0) {
        out.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  ::close(fd);
  return out;
}

bool tokenChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Checks that `wire` is a sequence of HTTP/1.1 replies and that each handler call has its
// reply, in order.
void checkReplies(std::string_view wire, const std::vector<Call>& calls) {
  const std::string all(wire);
  size_t answered = 0;
  bool closed = false;
  while (!wire.empty()) {
    FUZZ_CHECK(!closed, all);  // nothing after a reply that said "Connection: close"
    size_t end = wire.find("\r\n\r\n");
    FUZZ_CHECK(end != std::string_view::npos, all);
    std::string_view head = wire.substr(0, end + 2);
    wire.remove_prefix(end + 4);

    size_t eol = head.find("\r\n");
    std::string_view status = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    FUZZ_CHECK(status.size() >= 13 && status.starts_with("HTTP/1.1 ") && status[12] == ' ', all);
    int code = 0;
    for (size_t i = 9; i < 12; ++i) {
      FUZZ_CHECK(std::isdigit(static_cast<unsigned char>(status[i])), all);
      code = code * 10 + (status[i] - '0');
    }
    FUZZ_CHECK(code >= 100, all);
    for (unsigned char c : status.substr(13)) FUZZ_CHECK(c >= 0x20 && c != 0x7f, all);

    std::vector<std::string> lengths;
    std::string connection, tag, encoding;
    while (!head.empty()) {
      eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head.remove_prefix(eol + 2);
      size_t colon = line.find(':');
      FUZZ_CHECK(colon != std::string_view::npos && colon > 0, all);
      std::string name(line.substr(0, colon));
      for (unsigned char c : name) FUZZ_CHECK(tokenChar(c), all);
      std::string_view value = line.substr(colon + 1);
      for (unsigned char c : value) FUZZ_CHECK((c >= 0x20 && c != 0x7f) || c == '\t', all);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name == "content-length") lengths.emplace_back(value);
      if (name == "connection") connection = value;
      if (name == "transfer-encoding") encoding = value;
      if (name == "x-fuzz-call") tag = value;
    }
    FUZZ_CHECK(encoding.empty(), all);  // the front frames every reply by its length
    if (code < 200) {
      FUZZ_CHECK(code == 100 && lengths.empty() && tag.empty(), all);
      continue;
    }
    bool head_ = false;
    if (!tag.empty()) {
      FUZZ_CHECK(tag == std::to_string(answered) && answered < calls.size(), all);
      head_ = calls[answered].method == "HEAD";
      ++answered;
    }
    std::string conn;
    for (char c : connection)
      conn.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    if (conn.find("close") != std::string::npos) closed = true;
    const bool bodyless = code == 204 || code == 304;
    FUZZ_CHECK(lengths.size() <= 1, all);
    if (bodyless) FUZZ_CHECK(lengths.empty(), all);
    if (!bodyless && !head_ && lengths.empty()) {
      // Without a length only the end of the connection can end the body.
      FUZZ_CHECK(closed, all);
      wire = {};
      continue;
    }
    size_t length = 0;
    if (!lengths.empty()) {
      FUZZ_CHECK(!lengths[0].empty() && lengths[0].size() < 10, all);
      for (char c : lengths[0]) FUZZ_CHECK(c >= '0' && c <= '9', all);
      length = std::stoul(lengths[0]);
    }
    if (!bodyless && !head_) {
      FUZZ_CHECK(wire.size() >= length, all);
      wire.remove_prefix(length);
    }
  }
  FUZZ_CHECK(answered == calls.size(), all);
}

bool digits(std::string_view s, size_t from, size_t n) {
  for (size_t i = from; i < from + n; ++i)
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// "[belvane] YYYY/MM/DD HH:MM:SS.uuuuuu "
bool logPrefix(std::string_view line) {
  static constexpr std::string_view kTag = "[belvane] ";
  if (!line.starts_with(kTag)) return false;
  std::string_view t = line.substr(kTag.size());
  return t.size() >= 27 && digits(t, 0, 4) && t[4] == '/' && digits(t, 5, 2) && t[7] == '/' &&
         digits(t, 8, 2) && t[10] == ' ' && digits(t, 11, 2) && t[13] == ':' && digits(t, 14, 2) &&
         t[16] == ':' && digits(t, 17, 2) && t[19] == '.' && digits(t, 20, 6) && t[26] == ' ';
}

// An elapsed time as the request log writes it: digits, an optional fraction, units.
bool durationText(std::string_view d) {
  if (d.empty() || d.find(' ') != std::string_view::npos) return false;
  if (!std::isdigit(static_cast<unsigned char>(d.front()))) return false;
  return d.ends_with("ns") || d.ends_with("\xc2\xb5s") || d.ends_with("ms") || d.ends_with("s");
}

// The path as the log line shows it: control bytes as %XX, so that they cannot end the line.
std::string loggedPath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void checkLog(const std::string& log, const std::vector<Call>& calls) {
  FUZZ_CHECK(log.empty() || log.back() == '\n', log);
  std::vector<std::string_view> lines;
  for (size_t i = 0; i < log.size();) {
    size_t j = log.find('\n', i);
    lines.push_back(std::string_view(log).substr(i, j - i));
    i = j + 1;
  }
  for (std::string_view line : lines) FUZZ_CHECK(logPrefix(line), log);
  size_t next = 0;
  for (const Call& c : calls) {
    const std::string expected = c.method + " " + loggedPath(c.path) + " ";
    bool found = false;
    for (; next < lines.size() && !found; ++next) {
      std::string_view msg = lines[next].substr(37);
      found = msg.starts_with(expected) && durationText(msg.substr(expected.size()));
    }
    FUZZ_CHECK(found, expected + "\n" + log);
  }
}

std::string readLog(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = harness();
  std::string_view input(reinterpret_cast<const char*>(data), size);

  fs::create_directories(h.work / "run");
  fs::create_directories(h.work / "dl");
  fs::create_directories(h.work / "metadata");
  {
    int fd = ::open((h.work / "metadata" / "authorized_keys").c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    static constexpr std::string_view kKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIMeta host\n";
    FUZZ_CHECK(fd >= 0 && ::write(fd, kKey.data(), kKey.size()) == ssize_t(kKey.size()), "");
    ::close(fd);
  }

  std::vector<Call> calls;
  std::string wire;
  {
    auto e = std::make_unique<Exec>(configFor(h.work, h.peer->base()));
    h.current.store(e.get());
    wire = exchange(h.port, input);
    h.current.store(nullptr);
    {
      std::lock_guard lock(e->callsMu);
      calls = e->calls;
    }
    // Waits for the update workers.
  }

  checkReplies(wire, calls);
  checkLog(readLog(h.logFd), calls);
  for (const std::string& target : h.peer->take()) {
    if (!target.starts_with(kReleasePath)) continue;
    std::string_view rest = std::string_view(target).substr(kReleasePath.size());
    FUZZ_CHECK(rest.starts_with("/") && rest.ends_with("/quorbin.yaml"), target);
    rest = rest.substr(1, rest.size() - 1 - std::string_view("/quorbin.yaml").size());
    FUZZ_CHECK(!rest.empty() && rest.find('/') == std::string_view::npos, target);
  }

  // Every file of the service lies inside the input's directory.
  FUZZ_CHECK(entries(h.root) == (std::set<std::string>{"bin", "run", "service.log"}), "root");
  FUZZ_CHECK(entries(h.root / "bin").empty(), "bin");
  FUZZ_CHECK(entries(fs::current_path()) == h.cwdBefore, "working directory");
  std::error_code ec;
  fs::remove_all(h.work, ec);
  FUZZ_CHECK(!ec, ec.message());
  FUZZ_CHECK(::ftruncate(h.logFd, 0) == 0, "truncate");
  return 0;
}
