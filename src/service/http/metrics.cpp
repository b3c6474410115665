/*
 * Collects the service's monitoring figures and writes them as one Prometheus text page. The
 * handler from countRequests() feeds the request counters as replies are finished, and
 * metricsHandler() calls render() at each scrape. render() copies the counters under the lock,
 * lets the collectors append their families, then reads the process figures afresh from /proc and
 * the system calls. The process's start time is the exception, read once when the registry is
 * built. Collectors must be in place before scrapes begin, since their list has no lock.
 */
#include "service/http/metrics.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "base/escape.hpp"

namespace belvane {

namespace {

// The process's start as Unix time: its start in clock ticks after boot, plus the boot time.
double processStartTime() {
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: fields are counted after the last ')'.
  size_t close = stat.rfind(')');
  // An unreadable file leaves `stat` empty and ends here too; 0 stands for an unknown start time.
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  // `rest` begins at field 3, so the loop consumes the 19 fields 3 to 21 and leaves the stream
  // before field 22. If the text ends early, reading the ticks fails as well and gives 0.
  std::string field;
  // Field 3 is the state; the start time is field 22.
  for (int i = 3; i < 22 && rest >> field;) ++i;
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return 0;
  std::ifstream all("/proc/stat");
  // With btime 1000, 250 ticks and 100 ticks a second the result is 1000 + 2.5 = 1002.5.
  for (std::string line; std::getline(all, line);) {
    unsigned long long btime = 0;
    if (std::sscanf(line.c_str(), "btime %llu", &btime) == 1) {
      return static_cast<double>(btime) +
             static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return 0;
}

// Counts the entries whose names do not begin with a dot, which leaves out "." and "..". With
// descriptors 0, 1 and 2 open it sees four entries, as opendir() adds its own, and returns 3. -1
// means the directory could not be opened.
long openDescriptors() {
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  return n - 1;  // the directory's own descriptor
}

long threadCount() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    long n = 0;
    // The blank in the format matches any run of white space, the tab after the colon included.
    if (std::sscanf(line.c_str(), "Threads: %ld", &n) == 1) return n;
  }
  return -1;
}

}  // namespace

// The texts go out unescaped, so `help` must hold no line break: it would cut the HELP line in
// two.
void promFamily(std::string& out, std::string_view name, std::string_view type,
                std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

std::string promNumber(double v) {
  char buf[64];
  // 17 significant digits identify a double: 0.1 is written as 0.10000000000000001. The longest
  // such text, with sign and exponent, stays well below 64 bytes.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

std::string promLabel(std::string_view value) {
  return escapeBytes(value, kPromLabelEscapes);
}

Metrics::Metrics() : startTime_(processStartTime()) {}

void Metrics::countRequest(std::string_view route, int status) {
  std::lock_guard lock(mu_);
  ++requests_[{std::string(route), status}];
}

void Metrics::setStartupDuration(std::chrono::nanoseconds took) {
  std::lock_guard lock(mu_);
  startupSeconds_ = std::chrono::duration<double>(took).count();
}

// Takes no lock because render() walks the list without one.
void Metrics::add(Collector collect) {
  collectors_.push_back(std::move(collect));
}

std::string Metrics::render() const {
  decltype(requests_) requests;
  std::optional<double> startup;
  {
    // The lock covers just the copying. The collectors and the /proc reads below run without it,
    // so a slow one holds up no countRequest(), and a collector may itself call into the registry
    // without a deadlock.
    std::lock_guard lock(mu_);
    requests = requests_;
    startup = startupSeconds_;
  }
  std::string out;
  promFamily(out, "belvane_http_requests_total", "counter",
             "Requests answered, by route and status.");
  for (const auto& [key, n] : requests) {
    out += "belvane_http_requests_total{route=\"" + promLabel(key.first) + "\",status=\"" +
           std::to_string(key.second) + "\"} " + std::to_string(n) + "\n";
  }
  promFamily(out, "belvane_startup_duration_seconds", "gauge",
             "How long the start-up took before the control port opened.");
  // Until setStartupDuration() is called the family shows its HELP and TYPE lines but no sample.
  if (startup) out += "belvane_startup_duration_seconds " + promNumber(*startup) + "\n";
  for (const Collector& collect : collectors_) collect(out);

  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  // Seconds and microseconds are summed apart; 0.7 s user and 0.6 s system give 1300000 us, which
  // the division turns into 1.3.
  double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  promFamily(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent.");
  out += "process_cpu_seconds_total " + promNumber(cpu) + "\n";
  // The first two numbers of statm are the total and the resident size in pages, hence the
  // multiplication by the page size below. Both stay 0 when the file cannot be read in full.
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) pages = resident = 0;
    std::fclose(f);
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  promFamily(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out += "process_resident_memory_bytes " + std::to_string(resident * page) + "\n";
  promFamily(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  out += "process_virtual_memory_bytes " + std::to_string(pages * page) + "\n";
  promFamily(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  out += "process_open_fds " + std::to_string(openDescriptors()) + "\n";
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  promFamily(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
  out += "process_max_fds " + std::to_string(lim.rlim_cur) + "\n";
  promFamily(out, "process_threads", "gauge", "Number of threads of the process.");
  out += "process_threads " + std::to_string(threadCount()) + "\n";
  promFamily(out, "process_start_time_seconds", "gauge",
             "Start time of the process since unix epoch in seconds.");
  out += "process_start_time_seconds " + promNumber(startTime_) + "\n";
  return out;
}

Metrics::Collector buildInfo(std::string version, std::string revision) {
  std::string family;
  promFamily(family, "belvane_build_info", "gauge",
             "The running service's build: its version and the commit it was built from.");
  family += "belvane_build_info{version=\"" + promLabel(version) + "\",revision=\"" +
            promLabel(revision) + "\"} 1\n";
  return [family = std::move(family)](std::string& out) { out += family; };
}

// Counts after `next` returns, when the status is known; a handler that throws is not counted. `m`
// is held by reference and must outlive the returned handler.
Handler countRequests(Metrics& m, std::set<std::string> routes, Handler next) {
  return [&m, routes = std::move(routes), next = std::move(next)](Response& w, const Request& r) {
    next(w, r);
    m.countRequest(routes.count(r.path) ? std::string_view(r.path) : "other", w.status);
  };
}

Handler metricsHandler(const Metrics& m) {
  return [&m](Response& w, const Request& r) {
    if (r.method != "GET") {
      writeTextError(w, 405, "GET only");
      return;
    }
    w.status = 200;
    w.setHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.body = m.render();
  };
}

}  // namespace belvane
