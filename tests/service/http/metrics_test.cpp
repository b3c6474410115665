// The metrics registry: what it counts itself, how it is labelled, where the families other
// layers add go, and that Prometheus' own checker accepts the exposition.
#include "service/http/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "service/http/router.hpp"
#include "support/promtool.hpp"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testing::expectPromtoolAccepts;
using ::testing::HasSubstr;
using testing::sample;

// A family another layer would add: one counter, its value read at each scrape.
Metrics::Collector widgets(const std::atomic<int>& n) {
  // The lambda holds a reference, not a copy, so the counter must still exist whenever the
  // registry it was added to is rendered.
  return [&n](std::string& out) {
    promFamily(out, "belvane_widgets_total", "counter", "Widgets made.");
    out += "belvane_widgets_total " + std::to_string(n.load()) + "\n";
  };
}

TEST(Metrics, TheExpositionPassesPromtool) {
  Metrics m;
  std::atomic<int> made{3};
  m.add(widgets(made));
  // Set in milliseconds but exposed in seconds, so 2500ms must come out as 2.5.
  m.setStartupDuration(2500ms);
  m.countRequest("/belvane/healthz", 200);
  m.countRequest("other", 404);
  std::string text = m.render();
  expectPromtoolAccepts(text);

  // Each expected line ends in a newline, so the whole value has to match: a count of 10 would not
  // pass for 1.
  for (const char* line : {
           "belvane_http_requests_total{route=\"/belvane/healthz\",status=\"200\"} 1\n",
           "belvane_http_requests_total{route=\"other\",status=\"404\"} 1\n",
           "belvane_startup_duration_seconds 2.5\n",
           "belvane_widgets_total 3\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
  // These values differ from run to run, so only their presence is checked. The newline put in
  // front and the space after the name pin the match to a sample line; HELP and TYPE lines start
  // with "#" and cannot satisfy it.
  for (const char* family :
       {"process_resident_memory_bytes ", "process_open_fds ", "process_threads ",
        "process_start_time_seconds ", "process_cpu_seconds_total ", "process_max_fds "}) {
    EXPECT_THAT(text, HasSubstr(std::string("\n") + family)) << family;
  }
}

TEST(Metrics, AddedFamiliesComeBetweenTheRegistrysOwnAndTheProcessFigures) {
  Metrics m;
  std::atomic<int> made{0};
  m.add(widgets(made));
  m.add([](std::string& out) {
    promFamily(out, "belvane_gadgets", "gauge", "Gadgets at hand.");
    out += "belvane_gadgets{kind=\"" + promLabel("a\"b") + "\"} 1.5\n";
  });
  // One registry is rendered three times with the counter changed in between, so a value kept from
  // an earlier render would show up here.
  for (int n : {0, 2, 7}) {
    made = n;
    const std::string text = m.render();
    // Read at each scrape.
    EXPECT_EQ(sample(text, "belvane_widgets_total"), n) << text;
    std::vector<size_t> at;
    for (const char* family :
         {"# HELP belvane_http_requests_total ", "# HELP belvane_startup_duration_seconds ",
          "# HELP belvane_widgets_total ", "# HELP belvane_gadgets ",
          "# HELP process_cpu_seconds_total "}) {
      // A missing family yields npos, the largest size_t. In last place it would still leave the
      // list sorted, hence the separate check on each position.
      at.push_back(text.find(family));
      EXPECT_NE(at.back(), std::string::npos) << family << "\n" << text;
    }
    EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << text;
    EXPECT_THAT(text, HasSubstr("\nbelvane_gadgets{kind=\"a\\\"b\"} 1.5\n"));
    expectPromtoolAccepts(text);
  }
}

TEST(Metrics, ProcessFiguresAreThisProcesss) {
  Metrics m;
  std::string text = m.render();
  // Reads the number after "\nNAME ". The 2 skips the newline and the space: for process_threads,
  // 15 characters long, the number starts at at + 17. A missing sample gives -1, which fails the
  // lower bounds below.
  auto value = [&](const std::string& name) {
    size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
  };
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GE(value("process_open_fds"), 3);
  EXPECT_GE(value("process_threads"), 1);
  double start = value("process_start_time_seconds");
  double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600) << "this test process started within the hour";
}

TEST(Metrics, RequestsAreCountedByRouteAndStatus) {
  Metrics m;
  Router router;
  router.handle("/belvane/healthz", handleHealthz);
  router.handle("/belvane/metrics", metricsHandler(m));
  // Only the paths listed here become route labels; requests for other paths are counted together
  // under "other".
  Handler h = countRequests(m, {"/belvane/healthz", "/belvane/metrics"}, std::move(router));
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "/belvane/healthz", 200},
      {"GET", "/belvane/healthz", 200},
      {"GET", "/nope", 404},
      {"GET", "/belvane//healthz", 301},
      {"POST", "/belvane/metrics", 405},
      {"GET", "/belvane/metrics", 200},
  };
  // Ends up holding the reply to the last case, so the successful metrics GET must stay last for
  // the Content-Type check below.
  Response last;
  for (const Case& c : cases) {
    Request r;
    r.method = c.method;
    r.path = c.path;
    r.target = c.path;
    Response w;
    h(w, r);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
    last = w;
  }
  const std::string* type = last.header("Content-Type");
  EXPECT_EQ(type ? *type : "", "text/plain; version=0.0.4; charset=utf-8");
  // The scrape itself is counted after its reply was rendered.
  std::string text = m.render();
  // Labels go by the path as requested: the redirected "/belvane//healthz" counts under "other"
  // and leaves healthz at 2. A refused method on a listed route still counts under that route,
  // with status 405.
  for (const char* line : {
           "belvane_http_requests_total{route=\"/belvane/healthz\",status=\"200\"} 2\n",
           "belvane_http_requests_total{route=\"other\",status=\"404\"} 1\n",
           "belvane_http_requests_total{route=\"other\",status=\"301\"} 1\n",
           "belvane_http_requests_total{route=\"/belvane/metrics\",status=\"405\"} 1\n",
           "belvane_http_requests_total{route=\"/belvane/metrics\",status=\"200\"} 1\n",
       }) {
    EXPECT_THAT(text, HasSubstr(line));
  }
}

TEST(Metrics, BuildInfoIsOneGaugeSampleOfValueOneNamingTheBuild) {
  struct Case {
    std::string version, revision, series;
  };
  for (const Case& c : std::vector<Case>{
           {"0.1.0", "unknown", R"(belvane_build_info{version="0.1.0",revision="unknown"})"},
           {"0.1.0+settings.1a2b3c4d", "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b",
            R"(belvane_build_info{version="0.1.0+settings.1a2b3c4d",)"
            R"(revision="9f86d081884c7d659a2feaa0c55ad015a3bf4f1b"})"},
       }) {
    // A new registry for each case, so that the build added by the previous one cannot add a
    // second series.
    Metrics m;
    m.add(buildInfo(c.version, c.revision));
    std::string text = m.render();
    expectPromtoolAccepts(text);
    // Matches the TYPE line and the sample as neighbours, so nothing may come between them.
    EXPECT_THAT(text, HasSubstr("\n# TYPE belvane_build_info gauge\n" + c.series + " 1\n"));
    EXPECT_EQ(sample(text, c.series), 1) << text;
    size_t samples = 0;
    // Counts lines that begin with the name, which leaves out HELP and TYPE. Stepping at past each
    // match is what lets the search move on; without it the same match would be found forever.
    for (size_t at = 0; (at = text.find("\nbelvane_build_info", at)) != std::string::npos; ++at) {
      ++samples;
    }
    EXPECT_EQ(samples, 1u) << text;
  }
}

TEST(Metrics, LabelValuesAreEscaped) {
  // Quote, backslash and newline each turn into two characters, the newline into a backslash and
  // an n. The two UTF-8 bytes of a non-ASCII letter pass through unchanged, and an empty value
  // stays empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"}, {"a\"b", "a\\\"b"},       {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},  {"\xc3\xbc", "\xc3\xbc"}, {"", ""}};
  for (const auto& [in, out] : cases) EXPECT_EQ(promLabel(in), out) << in;
}

}  // namespace
}  // namespace belvane
