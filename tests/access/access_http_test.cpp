// The access routes as a client sees them: behind wrapPOST on the router, over a real socket.
#include <latch>
#include <thread>
#include <vector>

#include "access/access.hpp"
#include "access/keys.hpp"
#include "base/json.hpp"
#include "key_fixture.hpp"
#include "service/router.hpp"
#include "support/http_test.hpp"

namespace belvane::testing {
namespace {

class AccessOverHTTPTest : public KeyFilesTest {
 protected:
  // Starts serving the two routes; cfg is fixed from here on.
  void serve() {
    routes_ = std::make_unique<accessRoutes>(srv());
    Router router;
    router.handle("/belvane/grant_access", wrapPOST(routes_->grantHandler()));
    router.handle("/belvane/remove_access", wrapPOST(routes_->removeHandler()));
    http_ = std::make_unique<TestServer>(router);
    ASSERT_NE(http_->port(), 0);
  }
  void TearDown() override {
    http_.reset();
    KeyFilesTest::TearDown();
  }

  uint16_t port() const { return http_->port(); }

  Result<Reply> send(std::string_view method, std::string_view target, std::string_view body = "") {
    std::string headers;
    if (!body.empty()) headers = "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return roundTrip(port(), request(method, target, headers, body));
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
  std::unique_ptr<accessRoutes> routes_;
  std::unique_ptr<TestServer> http_;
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
  std::vector<Result<Reply>> replies(kCalls, fail("not sent"));
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      // Connected first, so the requests themselves arrive together.
      auto client = RawClient::connect(port());
      start.arrive_and_wait();
      if (!client) return void(replies[i] = fail(client.error()));
      const char* path = i % 2 == 0 ? "/belvane/grant_access" : "/belvane/remove_access";
      if (auto st = client->send(request("POST", path)); !st)
        return void(replies[i] = fail(st.error()));
      replies[i] = client->read();
    });
  }
  for (auto& t : threads) t.join();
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

}  // namespace
}  // namespace belvane::testing
