// Fixtures of the host, proxy and release tests: descriptor and child checks, helper servers
// run as child processes, the admin API's stand-in, certificates. The general ones (temporary
// trees, files, scripts, environment overrides, the service log capture) are in fixtures.hpp.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "service/record/config.hpp"
#include "support/fake_http.hpp"
#include "support/fixtures.hpp"
#include "support/log_capture.hpp"

namespace belvane::testing {

// Open descriptors of this process.
int openFdCount();
// True when this process has a child that waitpid could still collect.
bool hasUnreapedChild();

// A helper server run as a child process, killed and reaped on destruction. With
// `printsPort`, construction waits for the port on the first line of its standard output.
class ServerProcess {
 public:
  explicit ServerProcess(const std::vector<std::string>& argv, bool printsPort = true);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The proxy's admin API, and a recording HTTP proxy, for a FakeHTTP: a PATCH of
// /status/CODE[/REASON] is answered with that status (REASON percent-decoded, else the standard
// one) and a short JSON body; a GET of a path ending in /load_balancing gets load balancing
// that selects "first"; anything else, a CONNECT or an absolute-URL GET sent to it as a proxy
// included, gets 502.
FakeHTTP::Reply adminStandIn(const FakeHTTP::Request& r);

// A CA and a server certificate for 127.0.0.1 and localhost, made with openssl.
struct TestCerts {
  std::string ca, cert, key;
};
TestCerts makeCerts(const TempDir& dir);

// Path of a script in tests/release/servers.
std::string serverScript(std::string_view name);

// A plain libcurl GET, for checking what a server holds: (status, body).
std::pair<long, std::string> httpGet(const std::string& url);
// The same with another method, and a JSON body when `body` is not empty.
std::pair<long, std::string> httpRequest(const std::string& method, const std::string& url,
                                         const std::string& body = "");

// The peak resident set size of this process in KiB, and a reset of that peak.
long peakRssKiB();
void resetPeakRss();

}  // namespace belvane::testing
