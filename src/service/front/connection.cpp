/*
 * Drives one connection as a state machine. run() loops over feed(), acceptHeader() and answer()
 * on the buffered bytes until it must wait, then starts a read or a send whose completion enters
 * run() again. Replies gather in out_ in request order, and phase_ says whether the next step
 * parses, lingers or closes. Completion handlers hold a shared pointer to the connection, so it
 * outlives the operation it waits for.
 */
#include "service/front/connection.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <exception>

#include "base/log.hpp"
#include "service/front/framing.hpp"
#include "service/http/url.hpp"

namespace belvane::front {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Requests answered from what is already buffered before the connection lets others go first.
constexpr int kRequestsPerTurn = 16;
// A large earlier request need not keep its buffer while the connection waits for the next.
constexpr size_t kKeptBuffer = 64 * 1024;
// Whichever limit is reached first ends the linger, so a peer that keeps sending cannot hold the
// descriptor open.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kLingerBytes = 256 * 1024;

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
  // An IPv4 peer on a dual-stack socket is printed as plain IPv4, taken from the last 4 of the 16
  // address bytes.
  if (IN6_IS_ADDR_V4MAPPED(&sa6->sin6_addr)) {
    ::inet_ntop(AF_INET, &sa6->sin6_addr.s6_addr[12], host, sizeof host);
    return std::string(host) + ":" + std::to_string(port);
  }
  ::inet_ntop(AF_INET6, &sa6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

}  // namespace

// Consumes only what the parser took. Bytes past the end of the current phase stay in buf_ for the
// body or for the next pipelined request.
Connection::error_code Connection::feed() {
  auto done = [&] {
    return phase_ == Phase::header ? parser_->is_header_done() : parser_->is_done();
  };
  while (!done()) {
    if (buf_.size() == 0) return http::error::need_more;
    error_code ec;
    size_t used = parser_->put(buf_.data(), ec);
    buf_.consume(used);
    if (ec) return ec;
    // Without this check a partial line the parser cannot use yet would be offered to it again
    // forever.
    if (used == 0 && !done()) return http::error::need_more;
  }
  return {};
}

void Connection::run() {
  // The count starts afresh with each call: 40 small pipelined requests, all buffered, are
  // answered as 16, 16 and 8, with a send after each batch.
  for (int answered = 0;;) {
    // Replies to earlier requests still go out before the connection ends. The send comes back
    // here with out_ empty, and only then does it linger or close.
    if (phase_ == Phase::linger || phase_ == Phase::drop) {
      if (!out_.empty()) return queueSend();
      return phase_ == Phase::linger ? linger() : close();
    }
    if (!parser_) {
      if (buf_.size() == 0 && buf_.capacity() > kKeptBuffer) buf_.shrink_to_fit();
      parser_.emplace();
    }
    error_code ec = feed();
    // Collected replies are sent before waiting for input, as the client may hold back its next
    // bytes until it has them. After the send, feed() asks for more again and the read starts.
    if (ec == http::error::need_more) return out_.empty() ? readSome() : queueSend();
    if (ec == http::error::header_limit && phase_ == Phase::header) {
      reject(headerTooLargeReply());
      continue;
    }
    if (ec) {
      if (isParseError(ec))
        reject(badRequestReply());
      else
        phase_ = Phase::drop;
      continue;
    }
    // Going round again lets feed() work on the body; for a request without one it returns at once
    // and the request is answered.
    if (phase_ == Phase::header) {
      if (!acceptHeader()) continue;
      phase_ = Phase::body;
      if (!parser_->is_done() && parser_->version >= 11 && parser_->expectContinue)
        out_.append(kContinueReply);
      continue;
    }
    // The whole request is in.
    if (!answer()) {
      // A failed answer() has added nothing to out_, so the peer gets the earlier replies and then
      // the close.
      phase_ = Phase::drop;
      continue;
    }
    // Not before answer(), which still reads the version from the parser.
    parser_.reset();
    // keepAlive_ now holds the decision of frameReply(), which the handler's own "Connection:
    // close" can turn to false.
    phase_ = keepAlive_ ? Phase::header : Phase::linger;
    // Let other connections have their turn before answering more of this one's pipeline.
    if (++answered == kRequestsPerTurn) return queueSend();
  }
}

// Each refusal returns straight after reject(), because that destroys the parser `p` refers to.
// HTTP/1.1 requires exactly one Host header; a 1.0 request may come without.
bool Connection::acceptHeader() {
  RequestReader& p = *parser_;
  if (p.version >= 11 && p.hosts != 1) {  // the parser takes only 1.0 and 1.1
    reject(badRequestReply());
    return false;
  }
  req_ = Request{};
  req_.method = std::move(p.method);
  req_.target = std::move(p.target);
  auto target = parseTarget(req_.method, req_.target);
  if (!target) {
    reject(badRequestReply());
    return false;
  }
  req_.path = std::move(target->path);
  req_.rawQuery = std::move(target->rawQuery);
  keepAlive_ = p.keep_alive();
  return true;
}

// The reply reaches out_ only after the handler has returned, so an exception cannot leave half a
// reply there.
bool Connection::answer() {
  const Request& r = req_;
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
  FramedReply reply = frameReply(std::move(w), {.head = r.method == "HEAD",
                                                .version = parser_->version,
                                                .keepAlive = keepAlive_,
                                                .date = currentHttpDate()});
  keepAlive_ = reply.keepAlive;
  out_.append(reply.bytes);
  return true;
}

void Connection::readSome() {
  // As Beast's own reads size them: what is free, at least 512 bytes, at most 64 KiB.
  size_t size = std::min<size_t>(std::max<size_t>(512, buf_.capacity() - buf_.size()), 65536);
  // With 4096 bytes of capacity and 1000 buffered this asks for 3096. The prepared space must stay
  // untouched until onRead() commits it.
  sock_.async_read_some(
      buf_.prepare(size),
      [self = shared_from_this()](const error_code& ec, size_t n) { self->onRead(ec, n); });
}

void Connection::onRead(const error_code& ec, size_t n) {
  buf_.commit(n);
  // End of input before a whole request, or a failed read: nothing to answer.
  if (ec) return close();
  run();
}

void Connection::queueSend() {
  if (!sendAtEndOfTurn(*st_, shared_from_this())) sendNow();
}

// Tries a direct write first and goes asynchronous only for the rest: if 600 of 1000 bytes are
// taken, async_write sends the last 400. out_ must not change until that completes, which holds
// because run() resumes only from its handler.
void Connection::sendNow() {
  error_code ec;
  size_t n = sock_.write_some(asio::buffer(out_), ec);
  if (!ec && n == out_.size()) {
    out_.clear();
    return run();
  }
  if (ec && ec != asio::error::would_block) return close();
  // would_block means that nothing was written, so the whole of out_ is still to go.
  if (ec) n = 0;
  asio::async_write(sock_, asio::buffer(out_.data() + n, out_.size() - n),
                    [self = shared_from_this()](const error_code& ec, size_t) {
                      if (ec) return self->close();
                      self->out_.clear();
                      self->run();
                    });
}

void Connection::reject(const std::string& reply) {
  out_.append(reply);
  parser_.reset();
  phase_ = Phase::linger;
}

// Shutting down the sending side tells the peer that the reply is complete while reading goes on.
// From here two operations are pending, so both handlers run on the strand and never at the same
// time.
void Connection::linger() {
  error_code ec;
  sock_.shutdown(tcp::socket::shutdown_send, ec);
  strand_.emplace(asio::make_strand(st_->ioc));
  lingerTimer_.emplace(*strand_, kLingerTime);
  lingerTimer_->async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec != asio::error::operation_aborted) self->close();
  });
  // Requests pipelined behind the last reply are discarded unanswered.
  buf_.clear();
  drain();
}

// Nothing is committed to buf_, so each read overwrites the same 4096 bytes. Full reads reach the
// byte limit after 64 rounds.
void Connection::drain() {
  sock_.async_read_some(
      buf_.prepare(4096),
      asio::bind_executor(*strand_, [self = shared_from_this()](const error_code& ec, size_t n) {
        self->drained_ += n;
        if (ec || self->drained_ >= kLingerBytes) return self->close();
        self->drain();
      }));
}

// Can be reached more than once, from the timer, a read and the destructor; closed_ makes the
// later calls do nothing.
void Connection::close() {
  if (closed_) return;
  closed_ = true;
  if (lingerTimer_) lingerTimer_->cancel();
  // Closed before it is forgotten: whoever waits for the connections to close may count on the
  // descriptor being free.
  std::lock_guard lock(st_->mu);
  // The entry is keyed by the descriptor, which can no longer be asked for once the socket is
  // closed.
  st_->conns.erase(sock_.native_handle());
  boost::system::error_code ec;
  sock_.close(ec);
  if (st_->conns.empty()) st_->idle.notify_all();
}

}  // namespace belvane::front
