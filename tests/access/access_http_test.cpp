// The access routes as a client sees them: behind wrapPOST on the router, over a real socket.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <latch>
#include <thread>
#include <vector>

#include "access/access.hpp"
#include "access/keys.hpp"
#include "base/json.hpp"
#include "key_fixture.hpp"
#include "service/root/api.hpp"
#include "support/http_test.hpp"
#include "support/log_capture.hpp"

namespace belvane::testing {
namespace {

class AccessOverHTTPTest : public KeyFilesTest {
 protected:
  // Starts serving the two routes, behind the request log when `logged` (as the service
  // does); cfg is fixed from here on.
  void serve(bool logged = false) {
    routes_ = std::make_unique<accessRoutes>(srv());
    tasks_ = std::make_unique<taskTable>();
    updates_ = std::make_unique<updater>(srv(), *tasks_);
    Router router = routeTable(*tasks_, *updates_, *routes_, metrics_);
    http_ = std::make_unique<TestServer>(logged ? logMiddleware(std::move(router))
                                                : Handler(std::move(router)));
    ASSERT_NE(http_->port(), 0);
  }
  void TearDown() override { http_.reset(); }

  uint16_t port() const { return http_->port(); }

  Result<Reply> send(std::string_view method, std::string_view target, std::string_view body = "") {
    std::string headers;
    if (!body.empty()) headers = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return roundTrip(port(), request(method, target, headers, body));
  }

  // Grants and removals by turns, each connected first and then waiting on `start`, so that
  // the requests themselves arrive together; every reply, in the order sent.
  std::vector<Result<Reply>> grantsAndRemovalsAtOnce(int calls, std::latch& start,
                                                     std::chrono::milliseconds limit = 30s) {
    std::vector<Result<Reply>> replies(calls, fail("not sent"));
    std::vector<std::thread> threads;
    for (int i = 0; i < calls; ++i) {
      threads.emplace_back([&, i] {
        auto client = RawClient::connect(port());
        start.arrive_and_wait();
        if (!client) return void(replies[i] = fail(client.error()));
        const char* path = i % 2 == 0 ? "/belvane/grant_access" : "/belvane/remove_access";
        if (auto st = client->send(request("POST", path)); !st)
          return void(replies[i] = fail(st.error()));
        replies[i] = client->read(false, limit);
      });
    }
    for (auto& t : threads) t.join();
    return replies;
  }

  static void expectOK(const Result<Reply>& reply) {
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "\"ok\"\n");
    ASSERT_NE(reply->header("Content-Type"), nullptr);
    EXPECT_EQ(*reply->header("Content-Type"), "application/json");
  }
  static void expectError(const Result<Reply>& reply, const std::string& msg) {
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, jsonObject({{"error", msg}}) + "\n");
  }

 private:
  Metrics metrics_;
  std::unique_ptr<accessRoutes> routes_;
  std::unique_ptr<taskTable> tasks_;
  std::unique_ptr<updater> updates_;
  std::unique_ptr<TestServer> http_;  // destroyed first
};

TEST_F(AccessOverHTTPTest, GrantThenRemoveReplyOK) {
  writeFile(metadata(), kMetadata);
  serve();

  // Query and body mean nothing to either route.
  expectOK(send("POST", "/belvane/grant_access?key=other", "ssh-rsa AAAA injected\n"));
  expectOK(send("POST", "/belvane/grant_access"));
  EXPECT_EQ(readFile(overlay()), kSupportKey + kSupportKey);
  EXPECT_EQ(statOf(overlay()).st_uid, keyOwnerUID);

  expectOK(send("POST", "/belvane/remove_access?all=1", "x"));
  EXPECT_EQ(readFile(overlay()), kMetadata);
}

TEST_F(AccessOverHTTPTest, OtherMethodsAreRefusedWithoutTouchingTheFile) {
  writeFile(overlay(), kMetadata);
  serve();
  for (const char* path : {"/belvane/grant_access", "/belvane/remove_access"}) {
    for (const char* method : {"GET", "PUT", "post"}) {
      SCOPED_TRACE(std::string(method) + " " + path);
      auto reply = send(method, path);
      ASSERT_TRUE(reply) << reply.error().text();
      EXPECT_EQ(reply->status, 405);
      EXPECT_EQ(reply->body, "POST only\n");
    }
  }
  EXPECT_EQ(readFile(overlay()), kMetadata);
}

TEST_F(AccessOverHTTPTest, FailuresReplyWithTheErrorAndServingGoesOn) {
  cfg.overlayKeysPath = dir + "/gone/authorized_keys";
  writeFile(metadata(), kMetadata);
  serve();
  const std::string missing = "open " + overlay() + ": no such file or directory";

  expectError(send("POST", "/belvane/grant_access"),
              "failed to open overlayed ssh file " + missing);
  expectError(send("POST", "/belvane/remove_access"),
              "failed to create overlayed ssh file " + missing);

  // The directory appears: the same service now succeeds.
  std::filesystem::create_directory(dir + "/gone");
  expectOK(send("POST", "/belvane/grant_access"));
  EXPECT_EQ(readFile(overlay()), kSupportKey);
}

TEST_F(AccessOverHTTPTest, GrantWithoutAKeyIsAServerError) {
  cfg.SupportKey.clear();
  serve();
  expectError(send("POST", "/belvane/grant_access"), "support key is not configured");
  EXPECT_FALSE(exists(overlay()));
  expectOK(send("POST", "/belvane/remove_access"));
}

TEST_F(AccessOverHTTPTest, SimultaneousRequestsLeaveASerialOutcome) {
  writeFile(metadata(), kMetadata);
  writeFile(overlay(), kMetadata);
  serve();
  constexpr int kCalls = 100;
  std::latch start(kCalls);
  std::vector<Result<Reply>> replies = grantsAndRemovalsAtOnce(kCalls, start);
  for (const auto& r : replies) expectOK(r);

  // The metadata copy followed by whole key lines, as some serial order would leave it.
  std::string got = readFile(overlay());
  ASSERT_EQ(got.compare(0, kMetadata.size(), kMetadata), 0) << got;
  std::string rest = got.substr(kMetadata.size());
  std::string keys;
  while (keys.size() < rest.size()) keys += kSupportKey;
  EXPECT_EQ(rest, keys) << got;
  EXPECT_LE(rest.size() / kSupportKey.size(), size_t{kCalls / 2});
}

// Whether `text` is what some serial order leaves, or what a removal shows between its
// truncation and its copy: nothing, or the metadata copy followed by whole key lines.
bool wholeKeyLines(const std::string& text) {
  if (text.empty()) return true;
  if (text.compare(0, kMetadata.size(), kMetadata) != 0) return false;
  for (size_t at = kMetadata.size(); at < text.size(); at += kSupportKey.size()) {
    if (text.compare(at, kSupportKey.size(), kSupportKey) != 0) return false;
  }
  return true;
}

TEST_F(AccessOverHTTPTest, TwoHundredRequestsAtOnceEndAsTheOrderTheyWereApplied) {
  writeFile(metadata(), kMetadata);
  writeFile(overlay(), kMetadata);
  LogCapture log;
  serve(/*logged=*/true);
  constexpr int kCalls = 200;
  std::latch start(kCalls + 1);
  std::atomic<bool> storming{true};
  // A reader beside the storm, as the SSH daemon would be: one read of the whole file each time.
  std::vector<std::string> torn;
  size_t looks = 0;
  std::thread reader([&] {
    start.arrive_and_wait();
    std::vector<char> buf(1 << 20);
    while (storming.load() && torn.size() < 5) {
      int fd = ::open(overlay().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      ssize_t n = ::read(fd, buf.data(), buf.size());
      ::close(fd);
      if (n < 0) continue;
      ++looks;
      std::string text(buf.data(), static_cast<size_t>(n));
      if (!wholeKeyLines(text)) torn.push_back(text);
    }
  });
  std::vector<Result<Reply>> replies = grantsAndRemovalsAtOnce(kCalls, start, 30s);
  storming = false;
  reader.join();
  for (const auto& r : replies) expectOK(r);
  EXPECT_GT(looks, 0u);
  EXPECT_EQ(torn, std::vector<std::string>{}) << "a reader saw a partial line";

  // Each handler holds the key lock while it runs and logs, stamped to the microsecond, as it
  // returns: the stamps give the order applied. (Not the order of the lines: a handler that
  // blocks hands the loop to another thread, whose lines may be written first.) That order
  // leaves the metadata copy and one key per grant after the last removal.
  std::vector<std::pair<std::string, std::string>> stamped;  // (stamp, message)
  const std::string prefix = "[belvane] ";
  constexpr size_t kStamp = 26;  // YYYY/MM/DD HH:MM:SS.uuuuuu
  for (const std::string& line : log.lines()) {
    ASSERT_TRUE(line.starts_with(prefix) && line.size() > prefix.size() + kStamp) << line;
    stamped.emplace_back(line.substr(prefix.size(), kStamp),
                         line.substr(prefix.size() + kStamp + 1));
  }
  std::stable_sort(stamped.begin(), stamped.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t grants = 0, removals = 0, sinceRemoval = 0;
  for (const auto& [stamp, m] : stamped) {
    if (m.starts_with("POST /belvane/grant_access ")) {
      ++grants;
      ++sinceRemoval;
    } else if (m.starts_with("POST /belvane/remove_access ")) {
      ++removals;
      sinceRemoval = 0;
    }
  }
  EXPECT_EQ(grants, size_t{kCalls / 2});
  EXPECT_EQ(removals, size_t{kCalls / 2});
  std::string want = kMetadata;
  for (size_t k = 0; k < sinceRemoval; ++k) want += kSupportKey;
  EXPECT_EQ(readFile(overlay()), want) << sinceRemoval << " grants after the last removal";
  std::printf("%d replies; %zu reads beside the storm; %zu grants after the last removal\n", kCalls,
              looks, sinceRemoval);
  EXPECT_EQ(statOf(overlay()).st_uid, keyOwnerUID);
}

}  // namespace
}  // namespace belvane::testing
