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

double unixNow(std::chrono::system_clock::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The process's start as Unix time: its start in clock ticks after boot, plus the boot time.
double processStartTime() {
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: fields are counted after the last ')'.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Field 3 is the state; the start time is field 22.
  for (int i = 3; i < 22 && rest >> field;) ++i;
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return 0;
  std::ifstream all("/proc/stat");
  for (std::string line; std::getline(all, line);) {
    unsigned long long btime = 0;
    if (std::sscanf(line.c_str(), "btime %llu", &btime) == 1) {
      return static_cast<double>(btime) +
             static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
  }
  return 0;
}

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
    if (std::sscanf(line.c_str(), "Threads: %ld", &n) == 1) return n;
  }
  return -1;
}

std::string number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

void family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help).append("\n");
  out.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

}  // namespace

// Both types are always listed, so that rates and alerts see a series from the first scrape.
void Metrics::renderTasks(std::string& out, const std::map<std::string, Durations>& durations,
                          const std::map<std::string, double>& running, bool lastFailed) {
  static constexpr const char* types[] = {"update", "rollback"};
  family(out, "belvane_task_duration_seconds", "histogram",
         "How long finished updates and rollbacks took.");
  for (const char* type : types) {
    auto it = durations.find(type);
    const Durations none;
    const Durations& d = it == durations.end() ? none : it->second;
    const std::string label = std::string("type=\"") + type + "\"";
    uint64_t below = 0;
    for (size_t i = 0; i <= std::size(kDurationBuckets); ++i) {
      below += i < d.counts.size() ? d.counts[i] : 0;
      const std::string le = i < std::size(kDurationBuckets) ? number(kDurationBuckets[i]) : "+Inf";
      out += "belvane_task_duration_seconds_bucket{" + label + ",le=\"" + le + "\"} " +
             std::to_string(below) + "\n";
    }
    out += "belvane_task_duration_seconds_sum{" + label + "} " + number(d.sum) + "\n";
    out += "belvane_task_duration_seconds_count{" + label + "} " + std::to_string(d.total) + "\n";
  }
  family(out, "belvane_task_running", "gauge",
         "1 while an update or rollback runs (a queued one does not count yet), else 0.");
  for (const char* type : types) {
    out += std::string("belvane_task_running{type=\"") + type + "\"} " +
           (running.count(type) ? "1" : "0") + "\n";
  }
  family(out, "belvane_task_started_timestamp_seconds", "gauge",
         "When the update or rollback running now began, as Unix time; absent when none runs.");
  for (const auto& [type, at] : running) {
    out += "belvane_task_started_timestamp_seconds{type=\"" + promLabel(type) + "\"} " +
           number(at) + "\n";
  }
  family(out, "belvane_last_task_failed", "gauge",
         "1 when the update or rollback that finished last ended in error, else 0.");
  out += std::string("belvane_last_task_failed ") + (lastFailed ? "1" : "0") + "\n";
}

std::string promLabel(std::string_view value) {
  return escapeBytes(value, kPromLabelEscapes);
}

Metrics::Metrics() : startTime_(processStartTime()) {}

void Metrics::countRequest(std::string_view route, int status) {
  std::lock_guard lock(mu_);
  ++requests_[{std::string(route), status}];
}

void Metrics::taskStarted(std::string_view type, std::chrono::system_clock::time_point start) {
  std::lock_guard lock(mu_);
  running_[std::string(type)] = unixNow(start);
}

void Metrics::taskFinished(std::string_view type, bool success, std::chrono::nanoseconds took,
                           std::chrono::system_clock::time_point end) {
  const double seconds = std::chrono::duration<double>(took).count();
  std::lock_guard lock(mu_);
  ++tasks_[{std::string(type), success ? "success" : "error"}];
  Last& l = last_[std::string(type)];
  l.seconds = seconds;
  if (success) l.successAt = unixNow(end);
  Durations& d = durations_[std::string(type)];
  d.counts.resize(std::size(kDurationBuckets) + 1);
  size_t i = 0;
  while (i < std::size(kDurationBuckets) && seconds > kDurationBuckets[i]) ++i;
  ++d.counts[i];
  d.sum += seconds;
  ++d.total;
  running_.erase(std::string(type));
  lastFailed_ = !success;
}

void Metrics::setStartupDuration(std::chrono::nanoseconds took) {
  std::lock_guard lock(mu_);
  startupSeconds_ = std::chrono::duration<double>(took).count();
}

void Metrics::routeRepaired() {
  std::lock_guard lock(mu_);
  ++routeRepairs_;
}

void Metrics::setReleaseSource(ReleaseSource source) {
  release_ = std::move(source);
}

std::string Metrics::render() const {
  decltype(requests_) requests;
  decltype(tasks_) tasks;
  decltype(last_) last;
  decltype(durations_) durations;
  decltype(running_) running;
  bool lastFailed = false;
  std::optional<double> startup;
  uint64_t repairs = 0;
  {
    std::lock_guard lock(mu_);
    repairs = routeRepairs_;
    requests = requests_;
    tasks = tasks_;
    last = last_;
    durations = durations_;
    running = running_;
    lastFailed = lastFailed_;
    startup = startupSeconds_;
  }
  std::string out;
  family(out, "belvane_http_requests_total", "counter", "Requests answered, by route and status.");
  for (const auto& [key, n] : requests) {
    out += "belvane_http_requests_total{route=\"" + promLabel(key.first) + "\",status=\"" +
           std::to_string(key.second) + "\"} " + std::to_string(n) + "\n";
  }
  family(out, "belvane_tasks_total", "counter",
         "Finished updates and rollbacks, by type and outcome.");
  for (const char* type : {"update", "rollback"}) {
    for (const char* outcome : {"success", "error"}) {
      auto it = tasks.find({type, outcome});
      out += std::string("belvane_tasks_total{type=\"") + type + "\",outcome=\"" + outcome +
             "\"} " + std::to_string(it == tasks.end() ? 0 : it->second) + "\n";
    }
  }
  family(out, "belvane_last_task_duration_seconds", "gauge",
         "How long the last finished update or rollback took.");
  for (const auto& [type, l] : last) {
    out += "belvane_last_task_duration_seconds{type=\"" + promLabel(type) + "\"} " +
           number(l.seconds) + "\n";
  }
  family(out, "belvane_last_success_timestamp_seconds", "gauge",
         "When the last successful update or rollback ended, as Unix time.");
  for (const auto& [type, l] : last) {
    if (l.successAt > 0) {
      out += "belvane_last_success_timestamp_seconds{type=\"" + promLabel(type) + "\"} " +
             number(l.successAt) + "\n";
    }
  }
  family(out, "belvane_startup_duration_seconds", "gauge",
         "How long the start-up took before the control port opened.");
  if (startup) out += "belvane_startup_duration_seconds " + number(*startup) + "\n";
  family(out, "belvane_proxy_route_repairs_total", "counter",
         "Times the proxy's route was found wrong and routed back to the active container.");
  out += "belvane_proxy_route_repairs_total " + std::to_string(repairs) + "\n";
  family(out, "belvane_release_info", "gauge", "The active application release.");
  std::optional<std::pair<std::string, std::string>> rel;
  if (release_) rel = release_();
  out += "belvane_release_info{version=\"" + promLabel(rel ? rel->first : "unknown") +
         "\",previous=\"" + promLabel(rel ? rel->second : "") + "\"} 1\n";
  renderTasks(out, durations, running, lastFailed);

  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  family(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent.");
  out += "process_cpu_seconds_total " + number(cpu) + "\n";
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) pages = resident = 0;
    std::fclose(f);
  }
  const long page = ::sysconf(_SC_PAGESIZE);
  family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out += "process_resident_memory_bytes " + std::to_string(resident * page) + "\n";
  family(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  out += "process_virtual_memory_bytes " + std::to_string(pages * page) + "\n";
  family(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  out += "process_open_fds " + std::to_string(openDescriptors()) + "\n";
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  family(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
  out += "process_max_fds " + std::to_string(lim.rlim_cur) + "\n";
  family(out, "process_threads", "gauge", "Number of threads of the process.");
  out += "process_threads " + std::to_string(threadCount()) + "\n";
  family(out, "process_start_time_seconds", "gauge",
         "Start time of the process since unix epoch in seconds.");
  out += "process_start_time_seconds " + number(startTime_) + "\n";
  return out;
}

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
