// The HTTP client of both programs: the service's downloads and proxy requests, and
// belvanectl's calls of the control API.
//
// Every request is configured the same way: http and https only, the standard proxy variables
// honoured except for loopback hosts, 10 s for a TLS handshake, close-on-exec sockets, the
// system's CA store, HTTP/1.1 so that every reply has a status line with its reason phrase.
// The connect limit and redirects are each program's own (Limits); after that only the limit
// the caller sets applies (a stall limit for downloads, a whole-request limit otherwise).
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

namespace belvane {

// Initialises libcurl for the process. Call once from main before any thread starts; later
// calls do nothing.
void initHTTPClient();

// Test seam: makes every later request trust the CA certificates in the PEM file at `path`
// instead of the system's store; an empty path restores the system's store. The programs
// themselves never call it. Safe to call from any thread; requests already running keep their
// setting.
void setCABundleForTests(std::string path);

namespace curl {

struct EasyDeleter {
  void operator()(CURL* h) const noexcept { curl_easy_cleanup(h); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

struct UrlDeleter {
  void operator()(CURLU* u) const noexcept { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// A text that libcurl allocated (curl_url_get, curl_easy_escape).
class Text {
 public:
  Text() = default;
  explicit Text(char* p) : p_(p) {}
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  ~Text() { curl_free(p_); }
  // Where libcurl stores a new text, e.g. curl_url_get(u, part, t.out(), 0).
  char** out() {
    curl_free(p_);
    p_ = nullptr;
    return &p_;
  }
  std::string str() const { return p_ ? std::string(p_) : std::string(); }

 private:
  char* p_ = nullptr;
};

// The host of `url` when it names the loopback interface ("localhost" in any case,
// 127.0.0.0/8, ::1, or 127.0.0.0/8 mapped to IPv6), without brackets; else empty. Requests to
// such a host never go through a proxy.
std::string loopbackHost(const std::string& url);

// The settings in which the programs differ; the defaults are the service's.
struct Limits {
  // For connecting, the TLS handshake included.
  std::chrono::milliseconds connect = std::chrono::seconds(30);
  // Redirects followed; with 0 a redirect is the reply.
  long maxRedirects = 10;
  // Never through a proxy, whatever the environment names: for peers on a network of the host.
  bool direct = false;
};

// Receives each piece of the reply body; returning false aborts the transfer.
using BodySink = std::function<bool(std::string_view)>;

// One HTTP request at a time through libcurl. A Transfer owns its easy handle, header list and
// callback state, and is used by one thread at a time. Opening it again for the next request
// keeps the connections of the last one for reuse. It does not move, because libcurl holds
// pointers to it.
class Transfer {
 public:
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Sets the handle up for `url` with the shared settings and `limits`, forgetting every
  // setting of the request before. The body is discarded unless a sink is set.
  Status open(const std::string& url, const Limits& limits = {});

  // Extra request headers ("Name: value"; "Name:" suppresses one of libcurl's own).
  Status setHeaders(std::initializer_list<const char*> headers);
  // Sends `body` as the request body with `method` instead of GET. `body` must outlive perform.
  Status setMethodBody(const char* method, std::string_view body);
  void setBodySink(BodySink sink) { req_.sink = std::move(sink); }
  // Fails the transfer when no byte of the reply arrives for `limit` (checked about once a
  // second), the wait for its head included.
  void setStallLimit(std::chrono::nanoseconds limit);
  // Fails the transfer when it has not ended `limit` after it started.
  Status setTimeout(std::chrono::nanoseconds limit);

  // Runs the request to its end. Fails with the curl error text (its description, then the
  // detail libcurl gave) when no complete reply arrived or a sink aborted.
  Status perform();

  // libcurl's code for the last perform, and the detail it gave (empty when none).
  CURLcode result() const { return req_.result; }
  const char* detail() const { return req_.errbuf; }

  // The status code of the reply received last (after redirects), or 0 before any.
  long statusCode() const;
  static bool successful(long code) { return code >= 200 && code <= 299; }
  // "CODE REASON" exactly as on the last status line received, without the line end.
  const std::string& statusText() const { return req_.statusText; }
  // The reply's Content-Type, empty when it had none.
  std::string contentType() const;
  // Whether a request was about to be sent on a connection: after a failure, the server may
  // have received it.
  bool requestSent() const { return req_.requestSent; }

 private:
  // A connection libcurl opened through us, tracked to time its TLS handshake.
  struct Conn {
    curl_socket_t fd;
    std::optional<std::chrono::steady_clock::time_point> connectedAt;
    bool ready = false;  // a request has been sent on it: any handshake is over
  };

  // What one request sets and leaves; open starts afresh.
  struct Request {
    HeaderList headers;
    BodySink sink;
    std::string statusText;
    bool handshakeTimedOut = false;
    bool requestSent = false;
    std::optional<std::chrono::nanoseconds> stallLimit;
    std::optional<std::chrono::steady_clock::time_point> lastByteAt;  // of the reply
    bool stalled = false;
    CURLcode result = CURLE_OK;
    char errbuf[CURL_ERROR_SIZE] = {};
  };

  static curl_socket_t openSocket(void* self, curlsocktype purpose, curl_sockaddr* addr);
  static int closeSocket(void* self, curl_socket_t fd);
  static int prereq(void* self, char*, char*, int, int);
  static int progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static size_t header(char* data, size_t size, size_t n, void* self);
  static size_t body(char* data, size_t size, size_t n, void* self);

  Request req_;
  // Kept across requests, like the connections libcurl keeps open.
  std::vector<Conn> conns_;
  // Last, so it is cleaned up first: cleanup closes sockets through the callbacks above.
  EasyHandle h_;
};

}  // namespace curl

}  // namespace belvane
