// A scripted stand-in for the control service: an HTTP listener on 127.0.0.1 with an
// ephemeral port that answers each request with the raw reply bytes its handler returns,
// then closes the connection. Every request is recorded.
//
// The handler runs on the listener's thread, one request at a time, under the same lock as
// `requests()`, so a handler may keep state of its own without further locking.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace belvane::ctl::testing {

struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::string path() const { return target.substr(0, target.find('?')); }
};

class FakeService {
 public:
  using Handler = std::function<std::string(const Request&)>;

  explicit FakeService(Handler handler);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:PORT"
  std::string url() const;
  std::vector<Request> requests() const;

 private:
  void serve();
  void answer(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

// A whole HTTP/1.1 reply with Content-Length and "Connection: close".
std::string httpReply(int status, std::string_view contentType, std::string_view body);
// A reply of the service's JSON routes.
std::string jsonReply(int status, std::string_view body);

// A port on 127.0.0.1 that nothing listens on.
int closedPort();

}  // namespace belvane::ctl::testing
