#include "service/front/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/duration.hpp"
#include "base/log.hpp"
#include "service/http/url.hpp"

namespace belvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr size_t kHeaderLimit = 1 << 20;
constexpr auto kMaxAcceptDelay = std::chrono::seconds(1);

std::string errorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return errnoText(ec.value());
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted at most once a second per thread.
const std::string& httpDate() {
  thread_local time_t cachedSecond = -1;
  thread_local std::string cached;
  time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    tm t{};
    gmtime_r(&now, &t);
    char buf[40];
    snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[t.tm_wday], t.tm_mday,
             kMonths[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec);
    cached = buf;
    cachedSecond = now;
  }
  return cached;
}

bool bodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item.size() == token.size() && ::strncasecmp(item.data(), token.data(), item.size()) == 0)
      return true;
  }
  return false;
}

// Header values must not break the framing: line breaks become blanks.
std::string headerValue(std::string_view v) {
  std::string out(v);
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return out;
}

void setSocketOptions(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Keep-alive probes let the connections of vanished peers end; they are no idle limit.
  int idle = 15;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "unknown peer";
  char host[INET6_ADDRSTRLEN] = "";
  uint16_t port = 0;
  if (ss.ss_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &sa->sin_addr, host, sizeof host);
    port = ntohs(sa->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  const auto* sa6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  port = ntohs(sa6->sin6_port);
  if (IN6_IS_ADDR_V4MAPPED(&sa6->sin6_addr)) {
    ::inet_ntop(AF_INET, &sa6->sin6_addr.s6_addr[12], host, sizeof host);
    return std::string(host) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, &sa6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

}  // namespace

namespace detail {

// One thread running the loop. `calls` counts handler entries and exits (odd while a handler
// runs); the monitor reads it to tell a handler that blocks from a busy loop, and sets
// kHandedOff in it when it has started another thread to take over.
struct LoopThread {
  static constexpr uint64_t kHandedOff = uint64_t{1} << 63;
  std::thread thread;
  std::atomic<uint64_t> calls{0};
  bool retire = false;  // this thread only: it was handed off and its call has returned
  // this thread only: held while replies wait for the end of the turn, so that the loop
  // does not count as out of work meanwhile
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  uint64_t seen = 0;    // calls at the monitor's last look; guarded by mu
  bool exited = false;  // guarded by mu
};

struct ServerState {
  // Several threads run the loop only while a handler blocks one of them.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptDelay{ioc};
  std::chrono::milliseconds backOff{0};  // touched only by the accept chain
  int listenFd = -1;
  uint16_t port = 0;
  tcp protocol = tcp::v4();
  std::shared_ptr<const Handler> handler;  // set before the first connection, then read-only

  // The monitor sleeps while no handler runs; the first handler to start wakes it.
  std::atomic<bool> monitorParked{false};

  std::mutex mu;
  std::condition_variable idle;     // conns became empty
  std::condition_variable monitor;  // something for the monitor: a wake-up, an exit, stop
  bool stopped = false;
  bool serving = false;
  bool monitorWake = false;
  std::unordered_set<int> conns;  // descriptors of open connections
  std::list<LoopThread> loops;
};

}  // namespace detail

namespace {

using State = detail::ServerState;
using LoopThread = detail::LoopThread;

// How long a handler may hold a loop thread before another thread takes over the loop.
constexpr auto kHandOffAfter = std::chrono::milliseconds(10);
// Requests answered from what is already buffered before the connection lets others go first.
constexpr int kRequestsPerTurn = 16;
// Completions run in one turn of the loop, before the replies of the turn go out.
constexpr int kTurnLength = 64;
// A large earlier request need not keep its buffer while the connection waits for the next.
constexpr size_t kKeptBuffer = 64 * 1024;
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 * 1024;

thread_local LoopThread* tLoop = nullptr;

// Parses one request, keeping only what routing and framing need: no header is stored (so a
// field may be as long as the header limit allows), and the body is dropped as it arrives.
class RequestReader : public http::basic_parser<true> {
 public:
  RequestReader() {
    header_limit(kHeaderLimit);
    // Not boost::none: this Beast compares a length against an empty limit as exceeding it.
    body_limit(std::numeric_limits<std::uint64_t>::max());
  }

  std::string method;
  std::string target;
  unsigned version = 0;
  int hosts = 0;
  bool expectContinue = false;

 private:
  void on_request_impl(http::verb, beast::string_view methodText, beast::string_view targetText,
                       int v, error_code&) override {
    method.assign(methodText.data(), methodText.size());
    target.assign(targetText.data(), targetText.size());
    version = static_cast<unsigned>(v);
  }
  void on_response_impl(int, beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field name, beast::string_view, beast::string_view value,
                     error_code&) override {
    if (name == http::field::host) ++hosts;
    if (name == http::field::expect && beast::iequals(value, "100-continue")) expectContinue = true;
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

bool isParseError(const error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_method).category();
  return ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message && ec != http::error::need_more;
}

// Appends the wire form of `res` to `out`: the header, and the body unless `headerOnly`.
void serialize(http::response<http::string_body>& res, bool headerOnly, std::string& out) {
  http::response_serializer<http::string_body> sr(res);
  sr.split(headerOnly);
  error_code ec;
  while (!ec && !(headerOnly ? sr.is_header_done() : sr.is_done())) {
    sr.next(ec, [&](error_code&, const auto& buffers) {
      size_t n = 0;
      for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
           ++it) {
        asio::const_buffer b(*it);
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
}

// Runs the handler, telling the monitor how long it takes.
void callHandler(State& st, Response& w, const Request& r) {
  struct Call {
    LoopThread* t;
    ~Call() {
      if (t != nullptr && (t->calls.fetch_add(1) & LoopThread::kHandedOff) != 0) t->retire = true;
    }
  } call{tLoop};
  if (call.t != nullptr) {
    call.t->calls.fetch_add(1);
    if (st.monitorParked.load() && st.monitorParked.exchange(false)) {
      std::lock_guard lock(st.mu);
      st.monitorWake = true;
      st.monitor.notify_one();
    }
  }
  (*st.handler)(w, r);
}

// One connection: reads requests, answers them, and closes. Every step runs as a completion on
// the loop; at most one operation is pending at a time, except while lingering at the close,
// when a read and a timer race on a strand of their own.
class Session : public std::enable_shared_from_this<Session> {
 public:
  friend void endTurn();

  Session(std::shared_ptr<State> st, tcp::socket sock)
      : st_(std::move(st)), sock_(std::move(sock)) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() { close(); }

  void start() { run(); }

 private:
  // header, body: reading a request; linger: closing after a reply; drop: closing at once.
  enum class Phase { header, body, linger, drop };

  // Goes on with the current phase on what is buffered, until it must wait for the network.
  // Replies collect in out_ and go out at the end of the loop's turn.
  void run();
  // Parses what is buffered; need_more when the phase needs more bytes.
  error_code feed();
  // Checks the parsed header; false when the request was refused.
  bool acceptHeader();
  // Calls the handler and appends the reply to out_; false when the connection must end.
  bool answer();
  void readSome();
  void onRead(const error_code& ec, size_t n);
  // Sends out_ at the end of the loop's turn, after the turn's log lines.
  void queueSend();
  // Writes out_, then goes on with run().
  void sendNow();
  // Appends a reply the handler never saw (400, 431) and closes after it.
  void reject(http::status status, std::string_view text);
  // Closes our side after a reply, reading what the peer still sends for a little while so
  // that the kernel does not answer it with a reset that destroys the reply in flight.
  void linger();
  void drain();
  void close();

  std::shared_ptr<State> st_;
  tcp::socket sock_;
  beast::flat_buffer buf_;
  std::optional<RequestReader> parser_;
  Request req_;
  bool keepAlive_ = false;
  Phase phase_ = Phase::header;
  std::string out_;
  bool closed_ = false;
  // Only while lingering.
  std::optional<asio::strand<asio::io_context::executor_type>> strand_;
  std::optional<asio::steady_timer> lingerTimer_;
  size_t drained_ = 0;
};

error_code Session::feed() {
  auto done = [&] {
    return phase_ == Phase::header ? parser_->is_header_done() : parser_->is_done();
  };
  while (!done()) {
    if (buf_.size() == 0) return http::error::need_more;
    error_code ec;
    size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec) return ec;
    if (used == 0 && !done()) return http::error::need_more;
  }
  return {};
}

void Session::run() {
  for (int answered = 0;;) {
    if (phase_ == Phase::linger || phase_ == Phase::drop) {
      if (!out_.empty()) return queueSend();
      return phase_ == Phase::linger ? linger() : close();
    }
    if (!parser_) {
      if (buf_.size() == 0 && buf_.capacity() > kKeptBuffer) buf_.shrink_to_fit();
      parser_.emplace();
    }
    error_code ec = feed();
    if (ec == http::error::need_more) return out_.empty() ? readSome() : queueSend();
    if (ec == http::error::header_limit && phase_ == Phase::header) {
      reject(http::status::request_header_fields_too_large, "Request Header Fields Too Large");
      continue;
    }
    if (ec) {
      if (isParseError(ec))
        reject(http::status::bad_request, "Bad Request");
      else
        phase_ = Phase::drop;
      continue;
    }
    if (phase_ == Phase::header) {
      if (!acceptHeader()) continue;
      phase_ = Phase::body;
      if (!parser_->is_done() && parser_->version >= 11 && parser_->expectContinue)
        out_.append("HTTP/1.1 100 Continue\r\n\r\n");
      continue;
    }
    // The whole request is in.
    if (!answer()) {
      phase_ = Phase::drop;
      continue;
    }
    parser_.reset();
    phase_ = keepAlive_ ? Phase::header : Phase::linger;
    // Let other connections have their turn before answering more of this one's pipeline.
    if (++answered == kRequestsPerTurn) return queueSend();
  }
}

bool Session::acceptHeader() {
  RequestReader& p = *parser_;
  if (p.version >= 11 && p.hosts != 1) {  // the parser takes only 1.0 and 1.1
    reject(http::status::bad_request, "Bad Request");
    return false;
  }
  req_ = Request{};
  req_.method = std::move(p.method);
  req_.target = std::move(p.target);
  auto target = parseTarget(req_.method, req_.target);
  if (!target) {
    reject(http::status::bad_request, "Bad Request");
    return false;
  }
  req_.path = std::move(target->path);
  req_.rawQuery = std::move(target->rawQuery);
  keepAlive_ = p.keep_alive();
  return true;
}

bool Session::answer() {
  const Request& r = req_;
  const unsigned version = parser_->version;
  Response w;
  if (r.method == "OPTIONS" && r.target == "*") {
    w.setHeader("Content-Length", "0");
  } else {
    try {
      callHandler(*st_, w, r);
    } catch (const std::exception& e) {
      diagnosticLog("http: exception serving " + peerText(sock_.native_handle()) + ": " + e.what());
      return false;
    } catch (...) {
      diagnosticLog("http: exception serving " + peerText(sock_.native_handle()));
      return false;
    }
  }

  // A status the wire cannot carry as a final reply is a handler fault.
  if (w.status < 200 || w.status > 999) w.status = 500;
  const bool head = r.method == "HEAD";
  const bool withBody = bodyAllowed(w.status);
  const std::string* connection = w.header("Connection");
  const bool handlerCloses = connection != nullptr && hasToken(*connection, "close");
  if (handlerCloses) keepAlive_ = false;

  http::response<http::string_body> res;
  res.version(11);
  res.result(static_cast<unsigned>(w.status));
  if (res.reason() == "<unknown-status>") res.reason("status code " + std::to_string(w.status));
  std::stable_sort(w.headers.begin(), w.headers.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [name, value] : w.headers) res.insert(name, headerValue(value));
  if (w.header("Date") == nullptr) res.set(http::field::date, httpDate());
  if (withBody && w.header("Content-Length") == nullptr && (!head || !w.body.empty()))
    res.set(http::field::content_length, std::to_string(w.body.size()));
  if (withBody && w.header("Content-Type") == nullptr && !w.body.empty())
    res.set(http::field::content_type, "text/plain; charset=utf-8");
  if (!keepAlive_ && version >= 11 && !handlerCloses) res.set(http::field::connection, "close");
  if (keepAlive_ && version == 10 && connection == nullptr)
    res.set(http::field::connection, "keep-alive");
  if (withBody) res.body() = std::move(w.body);

  serialize(res, head || !withBody, out_);
  return true;
}

void Session::readSome() {
  // As Beast's own reads size them: what is free, at least 512 bytes, at most 64 KiB.
  size_t size = std::min<size_t>(std::max<size_t>(512, buf_.capacity() - buf_.size()), 65536);
  sock_.async_read_some(
      buf_.prepare(size),
      [self = shared_from_this()](const error_code& ec, size_t n) { self->onRead(ec, n); });
}

void Session::onRead(const error_code& ec, size_t n) {
  buf_.commit(n);
  // End of input before a whole request, or a failed read: nothing to answer.
  if (ec) return close();
  run();
}

// Connections whose replies go out at the end of this thread's turn.
thread_local std::vector<std::shared_ptr<Session>> tPending;

// Ends a turn of the loop: writes the log lines of the requests answered in it, then their
// replies. One write for many log lines saves a system call per request. (A handler that
// blocks holds back the replies of its own turn until it returns; the loop itself goes on.)
void endTurn() {
  flushServiceLog();
  std::vector<std::shared_ptr<Session>> sessions;
  sessions.swap(tPending);
  for (const auto& s : sessions) s->sendNow();
  // Released only now: a send may have started the next read.
  if (tLoop != nullptr && tPending.empty()) tLoop->work.reset();
}

void Session::queueSend() {
  LoopThread* loop = tLoop;
  if (loop == nullptr) return sendNow();
  if (tPending.empty()) loop->work.emplace(st_->ioc.get_executor());
  tPending.push_back(shared_from_this());
}

void Session::sendNow() {
  error_code ec;
  size_t n = sock_.write_some(asio::buffer(out_), ec);
  if (!ec && n == out_.size()) {
    out_.clear();
    return run();
  }
  if (ec && ec != asio::error::would_block) return close();
  if (ec) n = 0;
  asio::async_write(sock_, asio::buffer(out_.data() + n, out_.size() - n),
                    [self = shared_from_this()](const error_code& ec, size_t) {
                      if (ec) return self->close();
                      self->out_.clear();
                      self->run();
                    });
}

void Session::reject(http::status status, std::string_view text) {
  http::response<http::string_body> res(status, 11);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(text);
  serialize(res, false, out_);
  parser_.reset();
  phase_ = Phase::linger;
}

void Session::linger() {
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  strand_.emplace(asio::make_strand(st_->ioc));
  lingerTimer_.emplace(*strand_, kLingerTime);
  lingerTimer_->async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec != asio::error::operation_aborted) self->close();
  });
  buf_.clear();
  drain();
}

void Session::drain() {
  sock_.async_read_some(
      buf_.prepare(4096),
      asio::bind_executor(*strand_, [self = shared_from_this()](const error_code& ec, size_t n) {
        self->drained_ += n;
        if (ec || self->drained_ >= kLingerBytes) return self->close();
        self->drain();
      }));
}

void Session::close() {
  if (closed_) return;
  closed_ = true;
  if (lingerTimer_) lingerTimer_->cancel();
  // Closed before it is forgotten: whoever waits for the connections to close may count on the
  // descriptor being free.
  std::lock_guard lock(st_->mu);
  st_->conns.erase(sock_.native_handle());
  error_code ec;
  sock_.close(ec);
  if (st_->conns.empty()) st_->idle.notify_all();
}

// The accept chain: waits for the listening socket, takes every pending connection, and
// backs off when the system refuses one.
void acceptNext(const std::shared_ptr<State>& st);

void acceptReady(const std::shared_ptr<State>& st) {
  for (;;) {
    int fd = ::accept4(st->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      {
        std::lock_guard lock(st->mu);
        if (st->stopped) return;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED) continue;
      st->backOff = st->backOff.count() == 0
                        ? std::chrono::milliseconds(5)
                        : std::min<std::chrono::milliseconds>(st->backOff * 2, kMaxAcceptDelay);
      diagnosticLog("http: accept error: accept4: " + errnoText(err) + "; retrying in " +
                    formatDuration(st->backOff));
      st->acceptDelay.expires_after(st->backOff);
      st->acceptDelay.async_wait([st](const error_code&) { acceptNext(st); });
      return;
    }
    st->backOff = std::chrono::milliseconds(0);
    setSocketOptions(fd);
    {
      std::lock_guard lock(st->mu);
      if (st->stopped) {
        ::close(fd);
        return;
      }
      st->conns.insert(fd);
    }
    error_code ec;
    tcp::socket sock(st->ioc);
    sock.assign(st->protocol, fd, ec);
    if (!ec) sock.non_blocking(true, ec);
    if (ec) {
      diagnosticLog("http: cannot serve a connection: " + errorText(ec));
      std::lock_guard lock(st->mu);
      st->conns.erase(fd);
      if (!sock.is_open()) ::close(fd);
      continue;
    }
    std::make_shared<Session>(st, std::move(sock))->start();
  }
  acceptNext(st);
}

void acceptNext(const std::shared_ptr<State>& st) {
  {
    std::lock_guard lock(st->mu);
    if (st->stopped) return;
  }
  st->acceptor.async_wait(tcp::acceptor::wait_read, [st](const error_code&) { acceptReady(st); });
}

// A loop thread: runs completions until the loop has no more work, or until it has been
// replaced while its handler blocked and that handler has returned.
void runLoop(State& st, LoopThread& self) {
  tLoop = &self;
  holdServiceLog(true);
  auto turn = [&] {
    try {
      error_code ec;
      // Blocks only with no reply waiting.
      if (tPending.empty() && st.ioc.run_one(ec) == 0) return false;
      for (int i = 0; i < kTurnLength && !self.retire && st.ioc.poll_one(ec) > 0; ++i) {
      }
      endTurn();
    } catch (const std::exception& e) {
      // The connection it came from has been let go with the completion that threw.
      diagnosticLog("http: connection failed: " + std::string(e.what()));
    } catch (...) {
      diagnosticLog("http: connection failed");
    }
    return true;
  };
  while (!self.retire && turn()) {
  }
  while (!tPending.empty()) endTurn();
  holdServiceLog(false);
  tLoop = nullptr;
  std::lock_guard lock(st.mu);
  self.exited = true;
  st.monitorWake = true;
  st.monitor.notify_one();
}

// Starts a loop thread; requires st.mu held. False (with a diagnostic) when none can start.
bool startLoop(State& st) {
  LoopThread& t = st.loops.emplace_back();
  try {
    t.thread = std::thread([&st, &t] { runLoop(st, t); });
  } catch (const std::system_error& e) {
    st.loops.pop_back();
    diagnosticLog(std::string("http: cannot start a loop thread: ") + e.what());
    return false;
  }
  return true;
}

// The monitor, on serve()'s thread: hands the loop over to a fresh thread when a handler has
// held its thread for a whole tick, and collects the threads that ended. Sleeps while no
// handler runs. Returns when every loop thread has ended.
void monitorLoops(State& st) {
  std::unique_lock lock(st.mu);
  for (;;) {
    bool active = false;
    size_t serving = 0;
    for (auto it = st.loops.begin(); it != st.loops.end();) {
      if (it->exited) {
        it->thread.join();
        it = st.loops.erase(it);
        continue;
      }
      uint64_t calls = it->calls.load();
      if (calls != it->seen) {
        active = true;
      } else if ((calls & 1) != 0 && (calls & LoopThread::kHandedOff) == 0) {
        // Fails if the call has just ended: then the thread goes on serving.
        if (it->calls.compare_exchange_strong(calls, calls | LoopThread::kHandedOff))
          calls |= LoopThread::kHandedOff;
      }
      if ((calls & 1) != 0) active = true;
      if ((calls & LoopThread::kHandedOff) == 0) ++serving;
      it->seen = calls;
      ++it;
    }
    if (serving == 0 && !st.ioc.stopped()) {
      // Retried on the next tick if no thread can be had now.
      if (!startLoop(st)) active = true;
    }
    if (st.loops.empty()) return;
    st.monitorWake = false;
    if (active) {
      st.monitor.wait_for(lock, kHandOffAfter, [&] { return st.monitorWake; });
      continue;
    }
    // Nothing ran for a tick: sleep until a handler starts (or a thread ends). A handler that
    // started after the look above either sees the flag or shows in the second look.
    st.monitorParked.store(true);
    bool started = false;
    for (const LoopThread& t : st.loops) started = started || t.calls.load() != t.seen;
    if (!started) st.monitor.wait(lock, [&] { return st.monitorWake; });
    st.monitorParked.store(false);
  }
}

struct Listen {
  std::string host;
  std::string port;
};

Result<Listen> splitHostPort(std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return fail("listen tcp " + std::string(addr) + ": address " + std::string(addr) + ": " +
                std::string(why));
  };
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host = addr.substr(0, colon);
  std::string_view port = addr.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 2 || host.back() != ']') return bad("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return bad("too many colons in address");
  }
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(std::string(port)) > 65535)
    return bad("invalid port");
  return Listen{std::string(host), std::string(port)};
}

}  // namespace

Result<HTTPServer> HTTPServer::listen(std::string_view addr) {
  auto parts = splitHostPort(addr);
  if (!parts) return fail(parts.error());
  const std::string prefix = "listen tcp " + std::string(addr) + ": ";
  auto st = std::make_shared<State>();
  auto port = static_cast<uint16_t>(std::stoul(parts->port));

  std::vector<tcp::endpoint> candidates;
  if (parts->host.empty()) {
    candidates.emplace_back(tcp::v6(), port);
    candidates.emplace_back(tcp::v4(), port);
  } else {
    error_code ec;
    auto ip = asio::ip::make_address(parts->host, ec);
    if (!ec) {
      candidates.emplace_back(ip, port);
    } else {
      tcp::resolver resolver(st->ioc);
      auto results = resolver.resolve(parts->host, parts->port,
                                      tcp::resolver::passive | tcp::resolver::numeric_service, ec);
      if (ec) return fail(prefix + "lookup " + parts->host + ": " + errorText(ec));
      for (const auto& e : results) {
        if (e.endpoint().address().is_v4()) candidates.push_back(e.endpoint());
      }
      for (const auto& e : results) {
        if (e.endpoint().address().is_v6()) candidates.push_back(e.endpoint());
      }
      if (candidates.empty()) return fail(prefix + "lookup " + parts->host + ": no such host");
    }
  }

  error_code ec;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const auto& ep = candidates[i];
    st->acceptor.open(ep.protocol(), ec);
    if (ec) {
      // Without IPv6 the wildcard falls back to IPv4 alone.
      if (parts->host.empty() && i == 0) continue;
      return fail(prefix + "socket: " + errorText(ec));
    }
    ::fcntl(st->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
    if (ep.protocol() == tcp::v6() && parts->host.empty())
      st->acceptor.set_option(asio::ip::v6_only(false), ec);
    st->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    st->acceptor.bind(ep, ec);
    if (ec) return fail(prefix + "bind: " + errorText(ec));
    st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(prefix + "listen: " + errorText(ec));
    st->acceptor.non_blocking(true, ec);
    if (ec) return fail(prefix + "socket: " + errorText(ec));
    st->listenFd = st->acceptor.native_handle();
    st->protocol = ep.protocol();
    st->port = st->acceptor.local_endpoint(ec).port();
    return HTTPServer(std::move(st));
  }
  return fail(prefix + "socket: " + errorText(ec));
}

HTTPServer::~HTTPServer() {
  if (st_) shutdown();
}

uint16_t HTTPServer::port() const {
  return st_->port;
}

Status HTTPServer::serve(Handler h) {
  std::shared_ptr<State> st = st_;
  {
    std::lock_guard lock(st->mu);
    if (st->stopped || st->serving) return fail("http: server closed");
    st->serving = true;
    st->handler = std::make_shared<const Handler>(std::move(h));
  }
  // No loop thread runs yet, so the chain may be started from here.
  acceptNext(st);
  bool started;
  {
    std::lock_guard lock(st->mu);
    started = startLoop(*st);
    if (!started) st->stopped = true;
  }
  if (!started) {
    // Ends the accept chain here, so that it lets go of the state.
    error_code ec;
    st->acceptor.cancel(ec);
    st->ioc.run(ec);
    return fail("http: cannot start the event loop");
  }
  monitorLoops(*st);
  return fail("http: server closed");
}

void HTTPServer::shutdown() {
  std::lock_guard lock(st_->mu);
  if (st_->stopped) return;
  st_->stopped = true;
  // Wakes the accept chain; the descriptor itself closes with the state.
  ::shutdown(st_->listenFd, SHUT_RDWR);
  for (int fd : st_->conns) ::shutdown(fd, SHUT_RDWR);
}

bool HTTPServer::waitConnectionsClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(st_->mu);
  return st_->idle.wait_for(lock, timeout, [&] { return st_->conns.empty(); });
}

}  // namespace belvane
