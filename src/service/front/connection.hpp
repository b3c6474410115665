// The session of one connection: reads requests, answers them, and closes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <optional>
#include <string>

#include "service/front/request_reader.hpp"
#include "service/front/server_state.hpp"
#include "service/http/http.hpp"

namespace belvane::front {

// Every step runs as a completion on the loop; at most one operation is pending at a time,
// except while lingering at the close, when a read and a timer race on a strand of their own.
// Waiting for a request it holds its read buffer (at least 512 bytes, up to 64 KiB kept from
// an earlier large request), the capacity of its largest batch of replies, and an empty parser.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // `sock` is open, non-blocking, and already counted in st->conns.
  Connection(std::shared_ptr<detail::ServerState> st, boost::asio::ip::tcp::socket sock)
      : st_(std::move(st)), sock_(std::move(sock)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { close(); }

  void start() { run(); }

  // Writes the replies collected so far, then goes on with the connection.
  void sendNow();

 private:
  using error_code = boost::system::error_code;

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
  // Sends out_ at the end of the loop's turn.
  void queueSend();
  // Appends a reply the handler never saw (400, 431) and closes after it.
  void reject(const std::string& reply);
  // Closes our side after a reply, reading what the peer still sends for a little while so
  // that the kernel does not answer it with a reset that destroys the reply in flight.
  void linger();
  void drain();
  void close();

  std::shared_ptr<detail::ServerState> st_;
  boost::asio::ip::tcp::socket sock_;
  boost::beast::flat_buffer buf_;
  std::optional<RequestReader> parser_;
  Request req_;
  bool keepAlive_ = false;
  Phase phase_ = Phase::header;
  std::string out_;
  bool closed_ = false;
  // Only while lingering.
  std::optional<boost::asio::strand<boost::asio::io_context::executor_type>> strand_;
  std::optional<boost::asio::steady_timer> lingerTimer_;
  size_t drained_ = 0;
};

}  // namespace belvane::front
