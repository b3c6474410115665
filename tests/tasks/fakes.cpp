/*
 * Serves scripted HTTP replies from a background thread. For each connection the loop reads one
 * request, passes it to the handler and sends the reply or lets the handler's raw function write
 * it.
 */
#include "fakes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace belvane::tasktest {

namespace http = boost::beast::http;
using boost::asio::ip::tcp;

FakeHTTP::FakeHTTP(Fn fn)
    : fn_(std::move(fn)),
      acceptor_(io_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
  port_ = acceptor_.local_endpoint().port();
  thread_ = std::thread([this] { loop(); });
}

FakeHTTP::~FakeHTTP() {
  // Set before the wake-up connection, so the loop sees it as soon as accept returns.
  stop_ = true;
  // Wake the blocking accept with a connection of our own.
  boost::system::error_code ec;
  boost::asio::io_context io;
  tcp::socket wake(io);
  wake.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port_), ec);
  // Waits for a handler that is still running, so what the handler captured must outlive this
  // object.
  thread_.join();
}

void FakeHTTP::loop() {
  for (;;) {
    tcp::socket sock(io_);
    boost::system::error_code ec;
    acceptor_.accept(sock, ec);
    if (stop_) return;
    if (ec) continue;
    boost::beast::flat_buffer buf;
    http::request<http::string_body> req;
    http::read(sock, buf, req, ec);
    // An incomplete or malformed request is dropped without reaching the handler.
    if (ec) continue;
    Req in{std::string(req.method_string()), std::string(req.target()),
           std::string(req[http::field::content_type]), req.body()};
    Rep out = fn_(in);
    if (out.raw) {
      out.raw(sock.native_handle());
      // Leaving the iteration destroys sock, which closes the connection.
      continue;
    }
    http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
    res.set(http::field::connection, "close");
    res.body() = out.body;
    // Sets the Content-Length from the body, so it must follow the assignment.
    res.prepare_payload();
    http::write(sock, res, ec);
    sock.shutdown(tcp::socket::shutdown_send, ec);
  }
}

}  // namespace belvane::tasktest
