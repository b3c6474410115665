/*
 * Runs server programs as child processes, speaks HTTP to servers through libcurl, and measures
 * the test process itself through /proc and waitid. A ServerProcess holds its child from the spawn
 * until the destructor kills and reaps it. The certificates are written into the caller's TempDir
 * and last only as long as it does.
 */
#include "support/servers.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace belvane::testing {

int openFdCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n - 1;  // the iterator's own descriptor
}

// WNOWAIT leaves an exited child waitable, so this check does not take the exit status from
// whoever reaps it. With WNOHANG the call succeeds at once even when the children are all still
// running.
bool hasUnreapedChild() {
  siginfo_t info{};
  if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) < 0) return false;  // no children
  return true;  // a child that is running or waiting to be reaped
}

ServerProcess::ServerProcess(const std::vector<std::string>& argv, bool printsPort) {
  int p[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy that dup2 makes on standard
  // output does not carry the flag and stays open.
  if (::pipe2(p, O_CLOEXEC) < 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
  // setpriv makes the server die with this process, even when a test crashes.
  std::vector<std::string> full = {"setpriv", "--pdeathsig", "KILL", "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (const auto& a : full) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawnp returns the error number instead of setting errno. setpriv execs the server in
  // its own place, so pid_ is the server's own process id and the destructor's signal reaches it
  // directly.
  int rc = posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv[0]);
  }
  if (!printsPort) {
    ::close(p[0]);
    return;
  }
  std::string line;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Each poll waits at most 200 ms, so the 20 s deadline is checked again even when the server
  // stays silent. The parent has closed its write end, so a server that exits early ends the loop
  // through a read of 0.
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
    pollfd pfd{p[0], POLLIN, 0};
    if (::poll(&pfd, 1, 200) <= 0) continue;
    char c[256];
    ssize_t n = ::read(p[0], c, sizeof c);
    if (n <= 0) break;
    line.append(c, static_cast<size_t>(n));
  }
  ::close(p[0]);
  // atoi takes the leading number, so "8123\n" gives 8123; empty or non-numeric output gives 0 and
  // is refused.
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) throw std::runtime_error(argv[0] + " printed no port: " + line);
}

ServerProcess::~ServerProcess() {
  // The guard matters: kill with pid -1 would signal every process it may reach, and 0 the test's
  // own process group.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

// The request itself says what to answer: PATCH /status/404/Not%20Here gets status 404, the reason
// "Not Here" and, being 300 or above, the error body. A GET ending in /load_balancing gets a fixed
// policy, and other requests get 502. The part after /status/ must start with a number, or stoi
// throws.
FakeHTTP::Reply adminStandIn(const FakeHTTP::Request& r) {
  constexpr std::string_view kStatus = "/status/";
  if (r.method == "GET" && r.target.ends_with("/load_balancing")) {
    return FakeHTTP::Reply(200, R"({"selection_policy":{"policy":"first"}})", "application/json");
  }
  if (r.method != "PATCH" || !r.target.starts_with(kStatus)) {
    FakeHTTP::Reply refused(502);
    refused.reason = "No Upstream Here";
    return refused;
  }
  std::string rest = r.target.substr(kStatus.size());
  size_t slash = rest.find('/');
  FakeHTTP::Reply out(std::stoi(rest.substr(0, slash)));
  if (out.status >= 300) out.body = "{\"error\":\"rejected by the test server\"}\n";
  if (slash == std::string::npos) return out;
  for (size_t i = slash + 1; i < rest.size(); ++i) {
    // Decodes %XX: "%20" becomes character 32, a space. A '%' without two characters after it is
    // copied as it is.
    if (rest[i] == '%' && i + 2 < rest.size()) {
      out.reason.push_back(static_cast<char>(std::stoi(rest.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.reason.push_back(rest[i]);
    }
  }
  return out;
}

TestCerts makeCerts(const TempDir& dir) {
  TestCerts c{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  writeFile(dir / "ext.cnf",
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n");
  std::string d = dir.path();
  std::string cmd =
      "set -e; cd '" + d +
      "'; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout ca.key -out ca.pem -days 2 -subj /CN=belvane-test-ca; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key "
      "-out server.csr -subj /CN=127.0.0.1; "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile ext.cnf";
  // The parentheses make the redirection cover the whole command sequence; set -e turns the first
  // failure into the exit status tested below.
  std::string quiet = "(" + cmd + ") >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("openssl failed");
  return c;
}

std::string serverScript(std::string_view name) {
  return std::string(BELVANE_SERVER_SCRIPTS_DIR) + "/" + std::string(name);
}

std::pair<long, std::string> httpGet(const std::string& url) {
  return httpRequest("GET", url);
}

// Returns code 0 when the transfer fails, with whatever part of the body had arrived. An HTTP
// error status is not a failure here and comes back as its own code.
std::pair<long, std::string> httpRequest(const std::string& method, const std::string& url,
                                         const std::string& sent) {
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_slist* headers = nullptr;
  if (!sent.empty()) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    // libcurl keeps only the pointer, so sent must stay alive until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, sent.c_str());
  }
  // Ignores proxies set in the environment, so requests go straight to the server.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* out) {
        static_cast<std::string*>(out)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  long code = 0;
  if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(h);
  curl_slist_free_all(headers);
  return {code, body};
}

long peakRssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    // For "VmHWM:   5120 kB", atol starts after the six-character label, skips the blanks and
    // yields 5120.
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// Sets the kernel's peak back to the current resident size, so a later peakRssKiB covers only what
// happened since.
void resetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace belvane::testing
