#include "base/http_client.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "base/duration.hpp"
#include "base/fs.hpp"

namespace belvane {

namespace {

std::once_flag gInitOnce;

std::mutex gCAMu;
std::string gCABundle;  // guarded by gCAMu; empty: the system's store

std::string caBundle() {
  std::lock_guard lock(gCAMu);
  return gCABundle;
}

// The TLS handshake limit. A connection counts as connected once getpeername succeeds on it
// (checked from the progress callback, which libcurl calls at least once a second while
// waiting) and as past its handshake once libcurl is about to send a request on it (the
// pre-request callback). Staying between the two for longer than this aborts the transfer.
constexpr auto kTLSHandshakeLimit = std::chrono::seconds(10);
constexpr long kBufferSize = 128 * 1024;

Error curlError(CURLcode rc, const char* errbuf) {
  std::string text = curl_easy_strerror(rc);
  std::string detail = errbuf;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  if (!detail.empty() && detail != text) text += ": " + detail;
  return Error(std::move(text));
}

}  // namespace

void initHTTPClient() {
  std::call_once(gInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void setCABundleForTests(std::string path) {
  std::lock_guard lock(gCAMu);
  gCABundle = std::move(path);
}

namespace curl {

std::string loopbackHost(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "";
  Text raw;
  if (curl_url_get(u.get(), CURLUPART_HOST, raw.out(), 0) != CURLUE_OK) return "";
  std::string host = raw.str();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (strcasecmp(host.c_str(), "localhost") == 0) return host;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127 ? host : "";
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    // ::ffff:127.x.y.z reaches 127.x.y.z.
    bool mapped = IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
    return IN6_IS_ADDR_LOOPBACK(&v6) || mapped ? host : "";
  }
  return "";
}

Status Transfer::open(const std::string& url, const Limits& limits) {
  initHTTPClient();
  if (!noNul(url)) {
    return fail(std::string(curl_easy_strerror(CURLE_URL_MALFORMAT)) +
                ": the URL holds a NUL byte");
  }
  if (h_) {
    curl_easy_reset(h_.get());  // keeps the open connections
  } else {
    h_.reset(curl_easy_init());
    if (!h_) return fail(curlError(CURLE_FAILED_INIT, ""));
  }
  req_ = Request{};
  CURL* h = h_.get();

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(h, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, req_.errbuf);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, limits.maxRedirects > 0 ? 1L : 0L);
  set(CURLOPT_MAXREDIRS, limits.maxRedirects);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  // HTTP/2 has no reason phrase, and the status errors report the one the server sent.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_BUFFERSIZE, kBufferSize);
  set(CURLOPT_HEADERFUNCTION, &Transfer::header);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Transfer::body);
  set(CURLOPT_WRITEDATA, this);
  // Our own sockets are close-on-exec (a command started by another thread must not hold a
  // connection open) and let the progress callback time the TLS handshake, for which libcurl
  // has no limit of its own: CURLOPT_CONNECTTIMEOUT covers connect and handshake together.
  set(CURLOPT_OPENSOCKETFUNCTION, &Transfer::openSocket);
  set(CURLOPT_OPENSOCKETDATA, this);
  set(CURLOPT_CLOSESOCKETFUNCTION, &Transfer::closeSocket);
  set(CURLOPT_CLOSESOCKETDATA, this);
  set(CURLOPT_PREREQFUNCTION, &Transfer::prereq);
  set(CURLOPT_PREREQDATA, this);
  set(CURLOPT_XFERINFOFUNCTION, &Transfer::progress);
  set(CURLOPT_XFERINFODATA, this);
  set(CURLOPT_NOPROGRESS, 0L);
  // libcurl exempts no address from the proxy variables by itself.
  if (limits.direct) {
    set(CURLOPT_NOPROXY, "*");
  } else if (std::string host = loopbackHost(url); !host.empty()) {
    set(CURLOPT_NOPROXY, host.c_str());
  }
  if (std::string ca = caBundle(); !ca.empty()) {
    set(CURLOPT_CAINFO, ca.c_str());
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  if (rc != CURLE_OK) return fail(curlError(rc, ""));
  return {};
}

Status Transfer::setHeaders(std::initializer_list<const char*> headers) {
  HeaderList list;
  for (const char* line : headers) {
    curl_slist* next = curl_slist_append(list.get(), line);
    if (next == nullptr) return fail(curlError(CURLE_OUT_OF_MEMORY, ""));
    (void)list.release();
    list.reset(next);
  }
  if (CURLcode rc = curl_easy_setopt(h_.get(), CURLOPT_HTTPHEADER, list.get()); rc != CURLE_OK) {
    return fail(curlError(rc, ""));
  }
  req_.headers = std::move(list);
  return {};
}

Status Transfer::setMethodBody(const char* method, std::string_view body) {
  CURL* h = h_.get();
  CURLcode rc =
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
  if (rc != CURLE_OK) return fail(curlError(rc, ""));
  return {};
}

void Transfer::setStallLimit(std::chrono::nanoseconds limit) {
  // Timed here rather than by libcurl's low-speed limit, which averages over its last five
  // seconds: a burst before a stall would hide the stall for that long.
  req_.stallLimit = limit;
}

Status Transfer::setTimeout(std::chrono::nanoseconds limit) {
  long ms = std::max<long>(1, std::chrono::ceil<std::chrono::milliseconds>(limit).count());
  if (CURLcode rc = curl_easy_setopt(h_.get(), CURLOPT_TIMEOUT_MS, ms); rc != CURLE_OK) {
    return fail(curlError(rc, ""));
  }
  return {};
}

Status Transfer::perform() {
  req_.errbuf[0] = '\0';
  CURLcode rc = req_.result = curl_easy_perform(h_.get());
  if (rc == CURLE_OK) return {};
  if (req_.stalled) {
    return fail(std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                ": nothing received for " + formatDuration(*req_.stallLimit));
  }
  if (req_.handshakeTimedOut) {
    return fail(std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                ": TLS handshake not finished within 10 seconds of connecting");
  }
  return fail(curlError(rc, req_.errbuf));
}

long Transfer::statusCode() const {
  long code = 0;
  curl_easy_getinfo(h_.get(), CURLINFO_RESPONSE_CODE, &code);
  return code;
}

std::string Transfer::contentType() const {
  char* type = nullptr;
  if (curl_easy_getinfo(h_.get(), CURLINFO_CONTENT_TYPE, &type) != CURLE_OK || !type) return "";
  return type;
}

curl_socket_t Transfer::openSocket(void* self, curlsocktype, curl_sockaddr* addr) {
  int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  try {
    static_cast<Transfer*>(self)->conns_.push_back(Conn{fd, std::nullopt, false});
  } catch (...) {  // nothing may unwind through libcurl
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int Transfer::closeSocket(void* self, curl_socket_t fd) {
  auto& conns = static_cast<Transfer*>(self)->conns_;
  std::erase_if(conns, [fd](const Conn& c) { return c.fd == fd; });
  return ::close(fd);
}

int Transfer::prereq(void* self, char*, char*, int, int) {
  static_cast<Transfer*>(self)->req_.requestSent = true;
  for (Conn& c : static_cast<Transfer*>(self)->conns_) {
    if (c.connectedAt) c.ready = true;
  }
  return CURL_PREREQFUNC_OK;
}

int Transfer::progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(self);
  auto now = std::chrono::steady_clock::now();
  Request& req = t->req_;
  if (req.stallLimit) {
    if (!req.lastByteAt) {
      req.lastByteAt = now;
    } else if (now - *req.lastByteAt > *req.stallLimit) {
      req.stalled = true;
      return 1;
    }
  }
  for (Conn& c : t->conns_) {
    if (c.ready) continue;
    if (!c.connectedAt) {
      // getpeername succeeds once the non-blocking connect has completed.
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(c.fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) c.connectedAt = now;
      continue;
    }
    if (now - *c.connectedAt > kTLSHandshakeLimit) {
      req.handshakeTimedOut = true;
      return 1;
    }
  }
  return 0;
}

size_t Transfer::header(char* data, size_t size, size_t n, void* self) {
  static_cast<Transfer*>(self)->req_.lastByteAt = std::chrono::steady_clock::now();
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
    try {
      static_cast<Transfer*>(self)->req_.statusText = std::string(rest);
    } catch (...) {
      return 0;
    }
  }
  return size * n;
}

size_t Transfer::body(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  t->req_.lastByteAt = std::chrono::steady_clock::now();
  size_t len = size * n;
  if (len == 0 || !t->req_.sink) return len;
  try {
    return t->req_.sink(std::string_view(data, len)) ? len : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace curl

}  // namespace belvane
