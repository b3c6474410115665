/*
 * Serves HTTP/1.x with one detached thread per connection and blocking system calls. listen()
 * opens the socket, serve() accepts and hands each descriptor to a Conn, and Conn::main alternates
 * between serving requests and a cheap wait while the peer is quiet. The shared state holds the
 * set of open descriptors and the stop flag under one mutex. shutdown() only wakes the threads
 * through their sockets; each one then closes its own descriptor and leaves the set, which
 * waitConnectionsClosed() waits for.
 */
#include "service/http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/duration.hpp"
#include "base/log.hpp"
#include "service/url.hpp"

namespace belvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// 1 MiB; a longer header ends in a 431 reply from Conn::serve().
constexpr size_t kHeaderLimit = 1 << 20;
// Small stacks keep thousands of idle connections cheap; handlers do not recurse deeply.
constexpr size_t kConnectionStack = 256 * 1024;
// Upper bound for the doubling pause in serve()'s accept loop.
constexpr auto kMaxAcceptDelay = std::chrono::seconds(1);

// System errors go through errnoText(); other categories use their own message, its first letter
// lowered because the text follows a prefix such as "lookup host: ".
std::string errorText(const error_code& ec) {
  if (ec.category() == boost::system::system_category()) return errnoText(ec.value());
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted at most once a second per thread.
const std::string& httpDate() {
  // -1 differs from the current time, so a thread's first call formats the text. The cache being
  // per thread, the returned reference needs no lock, but its text changes at a later call.
  thread_local time_t cachedSecond = -1;
  thread_local std::string cached;
  time_t now = ::time(nullptr);
  if (now != cachedSecond) {
    // Fixed English names, since HTTP dates must not follow the process's locale. tm_wday counts
    // from Sunday and tm_mon from 0, which sets the order of both tables.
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

// 204 and 304 replies carry no body by definition; for them serve() also adds no Content-Length
// and writes the header alone.
bool bodyAllowed(int status) {
  return status >= 200 && status != 204 && status != 304;
}

// Looks for a whole item of a comma-separated list, ignoring case and surrounding blanks:
// "keep-alive, Close" contains "close", "closed" does not.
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
  // `idle` below serves twice: the first probe goes out after 15 quiet seconds and further ones
  // follow 15 s apart.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Keep-alive probes let the threads of vanished peers end; they are no idle limit.
  int idle = 15;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  // Wakes a reading thread after a quiet second so it can shed its stack (see SocketStream).
  timeval quiet{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
}

// Closes our side after a reply, reading what the peer still sends for a little while so that
// the kernel does not answer it with a reset that destroys the reply in flight.
void lingeringClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  // Half a second and 256 KiB bound the draining together, so a peer that keeps sending cannot
  // hold the thread. The descriptor itself stays open here; Conn::finish() closes it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char buf[4096];
  size_t drained = 0;
  while (drained < 256 * 1024) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a full millisecond left is rounded down to 0 and ends the wait.
    if (left.count() <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Without MSG_DONTWAIT a readiness that turns out empty would block for the socket's receive
    // timeout of one second, past the deadline.
    ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (r <= 0) break;
    drained += static_cast<size_t>(r);
  }
}

std::string peerText(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The peer may be gone by the time its address is wanted for a diagnostic.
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
  // On a socket that takes both families an IPv4 client appears as ::ffff:a.b.c.d. Its four
  // address bytes are the last of the sixteen, from index 12, and are printed as plain
  // "a.b.c.d:port".
  if (IN6_IS_ADDR_V4MAPPED(&sa6->sin6_addr)) {
    ::inet_ntop(AF_INET, &sa6->sin6_addr.s6_addr[12], host, sizeof host);
    return std::string(host) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, &sa6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

}  // namespace

namespace detail {

// Shared by the server object, a running serve() and the connections, so it lives until the last
// of them lets go; the listening socket closes with it. `mu` guards `stopped` as well as `conns`,
// and `idle` is signalled when a finishing connection empties the set.
struct ServerState {
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};

  std::mutex mu;
  std::condition_variable idle;
  bool stopped = false;
  std::unordered_set<int> conns;  // descriptors of open connections, guarded by mu
};

}  // namespace detail

namespace {

using State = detail::ServerState;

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
  // Counted rather than stored: serve() demands exactly one Host field from an HTTP/1.1 request,
  // so both none and two are refused.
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
  // Returning the full size tells the parser that the bytes were consumed, which is what drops the
  // body.
  size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
    return body.size();
  }
  void on_finish_impl(error_code&) override {}
};

// The parser's errors share one category. Two members of it only say that the input ended, before
// a request or in the middle of one, and get no reply. header_limit counts as a parse error here,
// so serve() must test for it first to answer 431.
bool isParseError(const error_code& ec) {
  static const auto& category = http::make_error_code(http::error::bad_method).category();
  return ec.category() == category && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

// The connection's socket as a Beast stream: blocking reads and writes on the descriptor. The
// descriptor has a receive timeout; a read that hits it while `stopWhenIdle` is set reports
// timed_out, so that the thread can leave its deep frames while the peer is quiet. Any other
// read just keeps waiting: the timeout never ends a connection.
class SocketStream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;
  ~SocketStream() { close(); }

  int fd() const { return fd_; }
  void close() {
    // Setting -1 makes a second call harmless: finish() closes explicitly and the destructor calls
    // this again.
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // Set by serve() before it waits for a new request with nothing buffered, and cleared by the
  // first bytes read. From then on a slow request is waited for, however many receive timeouts
  // pass.
  bool stopWhenIdle = false;

  template <class Buffers>
  size_t read_some(const Buffers& buffers, error_code& ec) {
    iovec iov[kMaxIov];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = gather(buffers, iov);
    ec = {};
    // With no room to fill, recvmsg() would return 0, which would be taken for the end of the
    // stream.
    if (msg.msg_iovlen == 0) return 0;
    for (;;) {
      ssize_t n = ::recvmsg(fd_, &msg, 0);
      if (n > 0) {
        stopWhenIdle = false;
        return static_cast<size_t>(n);
      }
      // 0 bytes means that the peer has finished sending, or that shutdown() closed the
      // connection's reading side.
      if (n == 0) {
        ec = asio::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!stopWhenIdle) continue;
        ec = make_error_code(boost::system::errc::timed_out);
        return 0;
      }
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

  template <class Buffers>
  size_t write_some(const Buffers& buffers, error_code& ec) {
    iovec iov[kMaxIov];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = gather(buffers, iov);
    ec = {};
    if (msg.msg_iovlen == 0) return 0;
    for (;;) {
      // MSG_NOSIGNAL turns a write to a vanished peer into an EPIPE error; a SIGPIPE would by
      // default end the process.
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& buffers) {
    error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  // A longer buffer sequence is moved in part. That is allowed for a stream's read_some and
  // write_some, whose callers repeat until done.
  static constexpr size_t kMaxIov = 16;

  template <class Buffers>
  static size_t gather(const Buffers& buffers, iovec* iov) {
    size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers);
         it != asio::buffer_sequence_end(buffers) && n < kMaxIov; ++it) {
      asio::const_buffer b(*it);
      // Empty buffers are skipped so that they use up none of the 16 slots, and so that a result
      // of 0 means there is nothing to transfer.
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(b.data());
      iov[n].iov_len = b.size();
      ++n;
    }
    return n;
  }

  int fd_;
};

// Gives the kernel back the pages of this thread's stack below the caller's frame, which only
// dead frames of earlier requests occupy. Must stay a small leaf-like frame of its own.
[[gnu::noinline]] void releaseStackBelowHere(char* stackLow) {
  // The mask below rounds down to a page boundary, so the page in use stays. With 4096-byte pages,
  // a frame at 0x5800 gives an end of 0x5000; one at 0x5100 falls within the margin and gives
  // 0x4000, which keeps one more page.
  static const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  volatile char here = 0;
  // A margin for this frame and the system call's own return address.
  uintptr_t end = (reinterpret_cast<uintptr_t>(&here) - 512) & ~(page - 1);
  auto low = reinterpret_cast<uintptr_t>(stackLow);
  if (end > low) ::madvise(stackLow, end - low, MADV_DONTNEED);
}

// The lowest address of the calling thread's stack, or nullptr if unknown.
char* stackLowest() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
  void* addr = nullptr;
  size_t size = 0;
  int rc = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  return rc == 0 ? static_cast<char*>(addr) : nullptr;
}

// One connection and its thread. Owns the socket; holds the server state alive so that the
// descriptor set it is registered in outlives it.
class Conn {
 public:
  Conn(std::shared_ptr<State> st, std::shared_ptr<const Handler> h, int fd)
      : st_(std::move(st)), handler_(std::move(h)), sock_(fd) {}
  static void* main(void* self);

 private:
  enum class Outcome { idle, close };
  // Serves requests until the connection ends or goes quiet with nothing buffered.
  Outcome serve();
  // Reads and drops the request body; false when the connection must end.
  bool discardBody(RequestReader& p);
  // Writes a reply the handler never saw (400, 431) and closes.
  void reject(http::status status, std::string_view text);
  bool write(http::response<http::string_body>& res, bool headerOnly);
  void finish();

  std::shared_ptr<State> st_;
  std::shared_ptr<const Handler> handler_;
  SocketStream sock_;
  // Bytes received beyond the current request stay here for the next one, so pipelined requests
  // are not lost between rounds of serve().
  beast::flat_buffer buf_;
};

void* Conn::main(void* self) {
  // Takes over the object that HTTPServer::serve() allocated; the thread is detached, so nobody
  // else could free it.
  std::unique_ptr<Conn> c(static_cast<Conn*>(self));
  char* stackLow = nullptr;
  for (;;) {
    // Stays `close` when serve() throws, so a failed connection is ended and not waited on.
    Outcome outcome = Outcome::close;
    try {
      outcome = c->serve();
    } catch (const std::exception& e) {
      diagnosticLog("http: connection failed: " + std::string(e.what()));
    } catch (...) {
      diagnosticLog("http: connection failed");
    }
    if (outcome == Outcome::close) break;
    // Quiet: wait at the shallowest frame with the rest of the stack handed back, so that an
    // idle connection costs about one page.
    if (stackLow == nullptr) stackLow = stackLowest();
    if (stackLow != nullptr) releaseStackBelowHere(stackLow);
    // Waits without a limit: data, a hang-up or HTTPServer::shutdown() ends the poll. What
    // happened is not examined here, as the read in the next serve() finds out.
    pollfd pfd{c->sock_.fd(), POLLIN, 0};
    while (::poll(&pfd, 1, -1) < 0 && errno == EINTR) {
    }
  }
  c->finish();
  return nullptr;
}

void Conn::finish() {
  // The handler is released before the descriptor leaves the set, so a caller that sees the set
  // empty need not expect this connection to still hold it.
  handler_.reset();
  std::lock_guard lock(st_->mu);
  // Erasing comes before closing, both under the lock. Once closed, the number can be handed out
  // by the next accept; closing first could make this erase remove the new connection's entry, or
  // let shutdown() hit the wrong socket.
  st_->conns.erase(sock_.fd());
  sock_.close();
  if (st_->conns.empty()) st_->idle.notify_all();
}

// False means the reply did not go out whole; the callers then end the connection, since the peer
// can no longer tell where a next reply would start.
bool Conn::write(http::response<http::string_body>& res, bool headerOnly) {
  error_code ec;
  http::response_serializer<http::string_body> sr(res);
  if (headerOnly)
    http::write_header(sock_, sr, ec);
  else
    http::write(sock_, sr, ec);
  return !ec;
}

void Conn::reject(http::status status, std::string_view text) {
  // No Content-Length is set: the body, such as "400 Bad Request", ends where the connection does.
  // Callers must therefore end the connection after this.
  http::response<http::string_body> res(status, 11);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set(http::field::connection, "close");
  res.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(text);
  if (write(res, false)) lingeringClose(sock_.fd());
}

bool Conn::discardBody(RequestReader& p) {
  // A request without a body is complete after its header; it gets no interim reply even if it
  // asked for one.
  if (p.is_done()) return true;
  // A client that sent "Expect: 100-continue" may hold its body back until this line arrives, so
  // it must go out before the read below. HTTP/1.0 clients do not know interim replies.
  if (p.version >= 11 && p.expectContinue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    error_code ec;
    asio::write(sock_, asio::buffer(kContinue.data(), kContinue.size()), ec);
    if (ec) return false;
  }
  error_code ec;
  // Reads to the end of the body and leaves anything after it in buf_. The idle timeout cannot
  // strike here, as the flag is off once bytes of the request have been seen.
  http::read(sock_, buf_, p, ec);
  if (!ec) return true;
  if (isParseError(ec)) reject(http::status::bad_request, "Bad Request");
  return false;
}

Conn::Outcome Conn::serve() {
  for (;;) {
    // A fresh parser for each request, as a Beast parser takes a single message.
    RequestReader p;
    error_code ec;
    // Leftover bytes may be the start of a pipelined request. The thread then must not go idle,
    // since poll() would not report bytes that have already been read.
    sock_.stopWhenIdle = buf_.size() == 0;
    http::read_header(sock_, buf_, p, ec);
    if (ec) {
      if (ec == boost::system::errc::timed_out && buf_.size() == 0) {
        // Nothing of a next request yet; a large earlier one need not keep its buffer.
        buf_.shrink_to_fit();
        return Outcome::idle;
      }
      if (ec == http::error::header_limit)
        reject(http::status::request_header_fields_too_large, "Request Header Fields Too Large");
      else if (isParseError(ec))
        reject(http::status::bad_request, "Bad Request");
      return Outcome::close;
    }
    const unsigned version = p.version;  // the parser takes only 1.0 and 1.1
    // HTTP/1.1 requires the Host field; a 1.0 request may leave it out.
    if (version >= 11 && p.hosts != 1) {
      reject(http::status::bad_request, "Bad Request");
      return Outcome::close;
    }

    Request r;
    r.method = std::move(p.method);
    r.target = std::move(p.target);
    auto target = parseTarget(r.method, r.target);
    if (!target) {
      reject(http::status::bad_request, "Bad Request");
      return Outcome::close;
    }
    r.path = std::move(target->path);
    r.rawQuery = std::move(target->rawQuery);
    // By default 1.1 connections persist and 1.0 connections close, unless the Connection field
    // says otherwise.
    bool keepAlive = p.keep_alive();

    // The body is taken off the connection before the handler runs, so that the next request
    // starts at the front of buf_. A malformed or broken body thus never reaches the handler.
    if (!discardBody(p)) return Outcome::close;

    Response w;
    // This request concerns the server as a whole and is answered here with an empty 200, without
    // calling the handler.
    if (r.method == "OPTIONS" && r.target == "*") {
      w.setHeader("Content-Length", "0");
    } else {
      try {
        (*handler_)(w, r);
      } catch (const std::exception& e) {
        // No reply is sent after an exception: the peer sees the connection close, and the log
        // names it.
        diagnosticLog("http: exception serving " + peerText(sock_.fd()) + ": " + e.what());
        return Outcome::close;
      } catch (...) {
        diagnosticLog("http: exception serving " + peerText(sock_.fd()));
        return Outcome::close;
      }
    }

    // A status the wire cannot carry as a final reply is a handler fault.
    if (w.status < 200 || w.status > 999) w.status = 500;
    const bool head = r.method == "HEAD";
    const bool withBody = bodyAllowed(w.status);
    const std::string* connection = w.header("Connection");
    // Worked out before the sort below moves the header entries about; after it `connection`
    // serves only to tell whether the handler set the field.
    const bool handlerCloses = connection != nullptr && hasToken(*connection, "close");
    if (handlerCloses) keepAlive = false;

    http::response<http::string_body> res;
    // Replies are labelled HTTP/1.1 even to a 1.0 client; the Connection fields below allow for
    // the difference.
    res.version(11);
    res.result(static_cast<unsigned>(w.status));
    // Beast has no phrase for a code it does not know; 299, for instance, gets "status code 299".
    if (res.reason() == "<unknown-status>") res.reason("status code " + std::to_string(w.status));
    // A stable sort keeps fields of the same name in the handler's order, and insert() below,
    // unlike set(), keeps them all.
    std::stable_sort(w.headers.begin(), w.headers.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [name, value] : w.headers) res.insert(name, headerValue(value));
    if (w.header("Date") == nullptr) res.set(http::field::date, httpDate());
    // A HEAD reply with an empty body gets no length, because the handler may have left the body
    // out and 0 would misstate what GET returns. An empty GET reply does get "Content-Length: 0";
    // without it the client would wait for the connection to close.
    if (withBody && w.header("Content-Length") == nullptr && (!head || !w.body.empty()))
      res.set(http::field::content_length, std::to_string(w.body.size()));
    if (withBody && w.header("Content-Type") == nullptr && !w.body.empty())
      res.set(http::field::content_type, "text/plain; charset=utf-8");
    // Each side is told only what differs from its version's default: 1.1 expects the connection
    // to stay open, 1.0 expects it to close. A handler's own "close" is already among the fields.
    if (!keepAlive && version >= 11 && !handlerCloses) res.set(http::field::connection, "close");
    if (keepAlive && version == 10 && connection == nullptr)
      res.set(http::field::connection, "keep-alive");
    // Moves the text away, so this has to follow the lines above that look at its size.
    if (withBody) res.body() = std::move(w.body);

    if (!write(res, head || !withBody)) return Outcome::close;
    if (!keepAlive) {
      lingeringClose(sock_.fd());
      return Outcome::close;
    }
  }
}

// `host` is without brackets and may be empty, meaning all addresses; `port` is one to five
// digits, at most 65535.
struct Listen {
  std::string host;
  std::string port;
};

Result<Listen> splitHostPort(std::string_view addr) {
  auto bad = [&](std::string_view why) {
    return fail("listen tcp " + std::string(addr) + ": address " + std::string(addr) + ": " +
                std::string(why));
  };
  // The last colon separates the port, so "[::1]:80" splits into "[::1]" and "80". An unbracketed
  // "::1:80" leaves "::1" as the host and is refused for its colons.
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
  // Length and digits are checked before the conversion, so std::stoul can neither throw nor
  // overflow. "0" passes, and the system then picks a free port.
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
    // The IPv6 wildcard goes first because, with v6_only switched off below, one socket then takes
    // IPv4 clients as well.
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
      // IPv4 addresses go ahead of IPv6 ones. As the loop below leaves with the first candidate
      // outside the wildcard case, an IPv6 address is used only when the name has no IPv4 address.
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
    // Has to be set before bind(), which fixes the families the socket serves.
    if (ep.protocol() == tcp::v6() && parts->host.empty())
      st->acceptor.set_option(asio::ip::v6_only(false), ec);
    // Lets a restarted service bind its port while connections of the previous run linger in
    // TIME_WAIT.
    st->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    st->acceptor.bind(ep, ec);
    if (ec) return fail(prefix + "bind: " + errorText(ec));
    st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(prefix + "listen: " + errorText(ec));
    return HTTPServer(std::move(st));
  }
  return fail(prefix + "socket: " + errorText(ec));
}

HTTPServer::~HTTPServer() {
  // A server that was moved from holds no state. This does not wait for the connection threads;
  // their own shares keep the state alive until they end.
  if (st_) shutdown();
}

// Asks the socket, so a server told to listen on port 0 reports the port it was given; 0 is
// returned if the query fails.
uint16_t HTTPServer::port() const {
  error_code ec;
  return st_->acceptor.local_endpoint(ec).port();
}

Status HTTPServer::serve(Handler h) {
  // Its own share, so that the state outlasts the server object should that be destroyed while the
  // loop still runs.
  std::shared_ptr<State> st = st_;
  auto handler = std::make_shared<const Handler>(std::move(h));
  const int listenFd = st->acceptor.native_handle();
  std::chrono::milliseconds delay{0};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConnectionStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  struct AttrGuard {
    pthread_attr_t* a;
    ~AttrGuard() { pthread_attr_destroy(a); }
  } attrGuard{&attr};

  // Pauses 5 ms, then 10, 20 and so on up to 640 ms and from there 1 s while accepting keeps
  // failing, for example for lack of descriptors; without the pause the loop would spin. A
  // successful accept resets it.
  auto backOff = [&](const std::string& what) {
    delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                               : std::min<std::chrono::milliseconds>(delay * 2, kMaxAcceptDelay);
    diagnosticLog("http: " + what + "; retrying in " + formatDuration(delay));
    std::this_thread::sleep_for(delay);
  };

  for (;;) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Saved first, since taking the lock may change errno.
      int err = errno;
      {
        std::lock_guard lock(st->mu);
        // shutdown() makes accept4() fail, so the flag is checked before the error is treated as
        // one to retry.
        if (st->stopped) return fail("http: server closed");
      }
      // These concern a single call or a client that gave up, so the next accept is tried without
      // a pause.
      if (err == EINTR || err == ECONNABORTED) continue;
      backOff("accept error: accept4: " + errnoText(err));
      continue;
    }
    delay = std::chrono::milliseconds(0);
    setSocketOptions(fd);
    {
      std::lock_guard lock(st->mu);
      // shutdown() may have run after this connection was accepted, and then did not see it in the
      // set. Testing the flag and inserting under one lock leaves two cases: shutdown() finds the
      // descriptor, or it is closed here.
      if (st->stopped) {
        ::close(fd);
        return fail("http: server closed");
      }
      st->conns.insert(fd);
    }
    // The descriptor is in the set before the thread starts, so Conn::finish() finds it however
    // soon it runs. If the thread starts, Conn::main owns the object; otherwise it is deleted
    // below.
    auto* c = new Conn(st, handler, fd);
    pthread_t tid;
    if (int err = pthread_create(&tid, &attr, &Conn::main, c); err != 0) {
      {
        std::lock_guard lock(st->mu);
        // Removed before the delete closes it, for the same reason as in Conn::finish(): a closed
        // number may be reused.
        st->conns.erase(fd);
      }
      delete c;  // closes the socket
      backOff("cannot start a connection thread: " + errnoText(err));
    }
  }
}

// Ends accepting and cuts the open connections; a second call does nothing. Running handlers are
// not interrupted: their threads notice at the next read or write. The lock is held throughout so
// that no descriptor in the set is closed and reused while the loop runs.
void HTTPServer::shutdown() {
  std::lock_guard lock(st_->mu);
  if (st_->stopped) return;
  st_->stopped = true;
  // Wakes a blocked accept; the descriptor itself closes with the state.
  ::shutdown(st_->acceptor.native_handle(), SHUT_RDWR);
  for (int fd : st_->conns) ::shutdown(fd, SHUT_RDWR);
}

// True as soon as no connection is registered, at once if there are none; false when the time runs
// out, with the remaining threads still running. It stops nothing itself, so shutdown() should
// come first.
bool HTTPServer::waitConnectionsClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(st_->mu);
  return st_->idle.wait_for(lock, timeout, [&] { return st_->conns.empty(); });
}

}  // namespace belvane
