// One HTTP request through libcurl with the shared client settings (see http_client.hpp).
// Internal to the compose library: downloads and proxy requests are built on it.
//
// A Transfer owns its easy handle, header list and callback state, and is used by one thread
// at a time. It does not move, because libcurl holds pointers to it.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace belvane::http {

struct EasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Receives each piece of the reply body; returning false aborts the transfer.
using BodySink = std::function<bool(std::string_view)>;

class Transfer {
 public:
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Creates the handle for `url` with the shared settings. The body is discarded unless a sink
  // is set.
  Status open(const std::string& url);

  // Extra request headers ("Name: value"; "Name:" suppresses one of libcurl's own).
  Status setHeaders(std::initializer_list<const char*> headers);
  // Sends `body` as the request body with `method` instead of GET. `body` must outlive perform.
  Status setMethodBody(const char* method, std::string_view body);
  void setBodySink(BodySink sink) { sink_ = std::move(sink); }
  // Fails the transfer when no byte of the reply arrives for `limit` (checked about once a
  // second), the wait for its head included.
  void setStallLimit(std::chrono::nanoseconds limit);
  // Fails the transfer when it has not ended `limit` after it started.
  Status setTimeout(std::chrono::nanoseconds limit);

  // Runs the request to its end. Fails with the curl error text (its description, then the
  // detail libcurl gave) when no complete reply arrived or a sink aborted.
  Status perform();

  // The status code of the reply received last (after redirects), or 0 before any.
  long statusCode() const;
  static bool successful(long code) { return code >= 200 && code <= 299; }
  // "CODE REASON" exactly as on the last status line received, without the line end.
  const std::string& statusText() const { return statusText_; }
  // Whether a request was about to be sent on a connection: after a failure, the server may
  // have received it.
  bool requestSent() const { return requestSent_; }

 private:
  // A connection libcurl opened through us, tracked to time its TLS handshake.
  struct Conn {
    curl_socket_t fd;
    std::optional<std::chrono::steady_clock::time_point> connectedAt;
    bool ready = false;  // a request has been sent on it: any handshake is over
  };

  static curl_socket_t openSocket(void* self, curlsocktype purpose, curl_sockaddr* addr);
  static int closeSocket(void* self, curl_socket_t fd);
  static int prereq(void* self, char*, char*, int, int);
  static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static size_t header(char* data, size_t size, size_t n, void* self);
  static size_t body(char* data, size_t size, size_t n, void* self);

  HeaderList headers_;
  BodySink sink_;
  std::string statusText_;
  std::vector<Conn> conns_;
  bool handshakeTimedOut_ = false;
  bool requestSent_ = false;
  std::optional<std::chrono::nanoseconds> stallLimit_;
  std::optional<std::chrono::steady_clock::time_point> lastByteAt_;  // of the reply
  bool stalled_ = false;
  char errbuf_[CURL_ERROR_SIZE] = {};
  // Last, so it is cleaned up first: cleanup closes sockets through the callbacks above.
  EasyHandle h_;
};

}  // namespace belvane::http
