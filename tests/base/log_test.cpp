#include "base/log.hpp"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace belvane {
namespace {

// Captures what is written to a descriptor through a pipe drained by a thread, so that
// writers never block however much they write.
class Capture {
 public:
  Capture() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    read_ = fds[0];
    write_ = fds[1];
    reader_ = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(read_, buf, sizeof buf)) > 0) data_.append(buf, static_cast<size_t>(n));
    });
  }
  ~Capture() { finish(); }
  int fd() const { return write_; }
  // Closes the write end and returns everything written.
  const std::string& finish() {
    if (write_ >= 0) {
      ::close(write_);
      write_ = -1;
      reader_.join();
      ::close(read_);
    }
    return data_;
  }

 private:
  int read_ = -1, write_ = -1;
  std::thread reader_;
  std::string data_;
};

// Points the service log at a capture for the scope.
struct ServiceLogTo {
  explicit ServiceLogTo(int fd) : old(setServiceLogFd(fd)) {}
  ~ServiceLogTo() { setServiceLogFd(old); }
  int old;
};

// A time zone far from UTC for the scope, so a UTC stamp cannot pass for a local one.
struct FarTimeZone {
  FarTimeZone() {
    if (const char* tz = std::getenv("TZ")) old = tz, had = true;
    ::setenv("TZ", "BLV-13", 1);
    ::tzset();
  }
  ~FarTimeZone() {
    if (had)
      ::setenv("TZ", old.c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }
  std::string old;
  bool had = false;
};

// time(2) reads the kernel's coarse clock, which can lag a tick behind the clock the log
// stamps with; the bounds are read from the same clock as the stamp.
time_t preciseNow() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  return tv.tv_sec;
}

std::string localSeconds(time_t t) {
  tm local{};
  localtime_r(&t, &local);
  char buf[32];
  return std::string(buf, strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local));
}

// True when `s` has the shape of `pattern`, where 'd' stands for any decimal digit.
bool hasShape(std::string_view s, std::string_view pattern) {
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool ok = pattern[i] == 'd' ? s[i] >= '0' && s[i] <= '9' : s[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

constexpr std::string_view kServicePrefix = "[belvane] dddd/dd/dd dd:dd:dd.dddddd ";
constexpr size_t kServicePrefixLen = kServicePrefix.size();

TEST(ServiceLog, LineIsPrefixLocalStampMessageAndOneNewline) {
  FarTimeZone tz;
  struct Case {
    const char* name;
    std::string msg;
    std::string wantRest;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"newline added", "listening on 127.0.0.1:80", "listening on 127.0.0.1:80\n"},
           {"newline not doubled", "exec: docker ps\n", "exec: docker ps\n"},
           {"empty message", "", "\n"},
           {"inner newline kept", "cmd failed\nstderr: x", "cmd failed\nstderr: x\n"},
           {"only the last newline is reused", "x\n\n", "x\n\n"},
       }) {
    SCOPED_TRACE(c.name);
    Capture cap;
    time_t before = preciseNow();
    {
      ServiceLogTo to(cap.fd());
      serviceLog(c.msg);
    }
    time_t after = preciseNow();
    const std::string& out = cap.finish();
    ASSERT_GE(out.size(), kServicePrefixLen);
    std::string prefix = out.substr(0, kServicePrefixLen);
    EXPECT_TRUE(hasShape(prefix, kServicePrefix)) << prefix;
    std::string stamp = prefix.substr(10, 19);
    EXPECT_GE(stamp, localSeconds(before));
    EXPECT_LE(stamp, localSeconds(after));
    EXPECT_EQ(out.substr(kServicePrefixLen), c.wantRest);
  }
}

TEST(ServiceLog, ConcurrentCallsProduceWholeLines) {
  constexpr int kThreads = 8, kLines = 400;
  const std::string pad(150, 'p');
  // One text for the writers and for the check, so that the two cannot drift apart.
  const auto lineOf = [&pad](int t, int i) {
    return "t" + std::to_string(t) + " n" + std::to_string(i) + " " + pad;
  };
  Capture cap;
  {
    ServiceLogTo to(cap.fd());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &lineOf] {
        for (int i = 0; i < kLines; ++i) serviceLog(lineOf(t, i));
      });
    }
    for (auto& th : threads) th.join();
  }
  const std::string& out = cap.finish();
  std::set<std::string> want, seen;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kLines; ++i) want.insert(lineOf(t, i));
  size_t start = 0, count = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    ASSERT_NE(nl, std::string::npos) << "unterminated last line";
    std::string_view l(out.data() + start, nl - start);
    ASSERT_GE(l.size(), kServicePrefixLen) << "torn line: " << l;
    ASSERT_TRUE(hasShape(l.substr(0, kServicePrefixLen), kServicePrefix)) << "torn line: " << l;
    std::string body(l.substr(kServicePrefixLen));
    ASSERT_TRUE(want.contains(body)) << "torn line: " << l;
    EXPECT_TRUE(seen.insert(body).second) << "duplicate " << body;
    ++count;
    start = nl + 1;
  }
  EXPECT_EQ(count, static_cast<size_t>(kThreads * kLines));
  EXPECT_EQ(seen, want);
}

TEST(ServiceLog, HeldLinesWaitForTheFlushAndComeOutWholeAndInOrder) {
  char path[] = "/tmp/belvane-held-log.XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  auto written = [fd] {
    struct stat st {};
    ::fstat(fd, &st);
    return static_cast<size_t>(st.st_size);
  };
  auto contents = [fd, &written] {
    std::string out(written(), '\0');
    EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  };
  // Equal lengths, so that whole lines show as multiples of one line.
  auto message = [](int i) { return "held " + std::to_string(1000 + i) + std::string(100, 'h'); };
  const size_t lineLen = kServicePrefixLen + message(0).size() + 1;
  {
    ServiceLogTo to(fd);
    holdServiceLog(true);
    for (int i = 0; i < 3; ++i) serviceLog(message(i));
    EXPECT_EQ(written(), 0u) << "held lines went out before the flush";
    flushServiceLog();
    EXPECT_EQ(written(), 3 * lineLen);
    // More than a pipe takes at once: they go out early, in whole lines, one write at a time.
    size_t last = written();
    for (int i = 3; i < 100; ++i) {
      serviceLog(message(i));
      size_t now = written();
      EXPECT_EQ(now % lineLen, 0u) << "torn line after " << i;
      EXPECT_LE(now - last, static_cast<size_t>(PIPE_BUF));
      last = now;
    }
    EXPECT_LT(written(), 100 * lineLen);
    holdServiceLog(false);  // flushes the rest
    EXPECT_EQ(written(), 100 * lineLen);
    serviceLog(message(100));  // no longer held
    EXPECT_EQ(written(), 101 * lineLen);
  }
  const std::string out = contents();
  ::close(fd);
  for (int i = 0; i <= 100; ++i) {
    std::string_view line(out.data() + static_cast<size_t>(i) * lineLen, lineLen);
    EXPECT_TRUE(hasShape(line.substr(0, kServicePrefixLen), kServicePrefix)) << line;
    EXPECT_EQ(line.substr(kServicePrefixLen), message(i) + "\n");
  }
}

std::vector<std::string> gTapped;
void recordTap(std::string_view message) {
  gTapped.emplace_back(message);
}

// The tap sees each service log message as given, also while lines are held, but not the
// diagnostic lines, and nothing once it is cleared.
TEST(ServiceLog, TapSeesEachMessageWhileSet) {
  Capture cap;
  ServiceLogTo to(cap.fd());
  gTapped.clear();
  serviceLog("before the tap");
  setServiceLogTap(recordTap);
  serviceLog("first");
  holdServiceLog(true);
  serviceLog("held\n");
  holdServiceLog(false);
  diagnosticLog("not a service line");
  setServiceLogTap(nullptr);
  serviceLog("after the tap");
  EXPECT_EQ(gTapped, (std::vector<std::string>{"first", "held\n"}));
  EXPECT_NE(cap.finish().find("after the tap\n"), std::string::npos);
}

// Redirects standard error into a capture for the scope.
struct StderrTo {
  explicit StderrTo(int fd) : saved(::dup(STDERR_FILENO)) { ::dup2(fd, STDERR_FILENO); }
  ~StderrTo() {
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
  }
  int saved;
};

TEST(DiagnosticLog, LineIsStampToTheSecondWithoutPrefix) {
  for (std::string msg : {"accept: too many open files", "handler aborted\n"}) {
    SCOPED_TRACE(msg);
    Capture cap;
    {
      StderrTo to(cap.fd());
      diagnosticLog(msg);
    }
    std::string want = msg.back() == '\n' ? msg : msg + "\n";
    const std::string& out = cap.finish();
    ASSERT_GE(out.size(), 20u);
    EXPECT_TRUE(hasShape(out.substr(0, 20), "dddd/dd/dd dd:dd:dd ")) << out;
    EXPECT_EQ(out.substr(20), want);
  }
}

TEST(FatalDeathTest, WritesTheLineAndExitsWithOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      fatal("bind: address already in use"), ::testing::ExitedWithCode(1),
      "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} bind: address already in use\n$");
}

}  // namespace
}  // namespace belvane
