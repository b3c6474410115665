// The HTTP front under load: clients that connect for one request and leave, keep-alive and
// pipelined clients on every kind of route, bodies, a route that breaks the rule and blocks,
// idle and trickling peers alongside. Every reply must be right, every answered request
// logged once, and the server must be back to its own threads when the clients have gone. And
// blocked handlers beyond the cap on loop threads: they wait, and are answered in the end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/front/loop.hpp"
#include "service/http/http.hpp"
#include "service/http/router.hpp"
#include "support/http_test.hpp"
#include "support/log_capture.hpp"

namespace belvane {
namespace {

using namespace std::chrono_literals;
using testing::RawClient;
using testing::request;

int threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

Handler loadHandler() {
  Router router;
  router.handle("/belvane/healthz", handleHealthz);
  router.handle("/belvane/task_status",
                wrapGET([](Response&, const Request& r) -> Result<JSONValue> {
                  return JSONObject{{"task_id", r.query("task_id").value_or("")}};
                }));
  router.handle("/belvane/task_ack", wrapPOST([](Response&, const Request&) -> Result<JSONValue> {
                  return JSONValue{};
                }));
  // Waits as no handler should: the others must be served meanwhile.
  router.handle("/belvane/slow", [](Response& w, const Request&) {
    std::this_thread::sleep_for(30ms);
    w.body = "slow";
  });
  return logMiddleware(std::move(router));
}

// One exchange on a connection: what is sent, and the replies expected, as (status, body).
struct Exchange {
  std::string bytes;
  std::vector<std::pair<int, std::string>> replies;
  bool serverCloses = false;
};

std::string idBody(const std::string& id) {
  return "{\"task_id\":\"" + id + "\"}\n";
}

// The mix each client goes through, varied by the client and round numbers. Each entry is one
// connection.
std::vector<Exchange> mix(int client, int round) {
  const std::string id = std::to_string(client) + "-" + std::to_string(round);
  const std::string chunked = "4\r\nbody\r\n0\r\n\r\n";
  return {
      // Connect, ask, be closed.
      {request("GET", "/belvane/healthz", "Connection: close\r\n"), {{200, "ok"}}, true},
      {"GET /belvane/task_status?task_id=" + id + " HTTP/1.0\r\n\r\n", {{200, idBody(id)}}, true},
      // Keep-alive across routes, with bodies, then the client leaves.
      {request("GET", "/belvane/task_status?task_id=" + id) +
           request("POST", "/belvane/task_ack", "Content-Length: 3\r\n", "abc") +
           request("GET", "/belvane/nope") + request("GET", "//belvane//healthz") +
           request("POST", "/belvane/task_ack", "Transfer-Encoding: chunked\r\n", chunked),
       {{200, idBody(id)},
        {200, "{\"status\":\"ok\"}\n"},
        {404, "404 page not found\n"},
        {301, "<a href=\"/belvane/healthz\">Moved Permanently</a>.\n\n"},
        {200, "{\"status\":\"ok\"}\n"}}},
      {request("GET", "/belvane/slow"), {{200, "slow"}}},
      {request("PUT", "/belvane/task_status"), {{405, "GET only\n"}}},
  };
}

TEST(FrontLoad, ChurnAndMixedRoutesWithIdleAndTricklingPeers) {
  constexpr int kClients = 8;
  constexpr int kRounds = 25;
  const auto deadline = std::chrono::steady_clock::now() + 60s;

  testing::LogCapture log;
  testing::TestServer server(loadHandler());
  ASSERT_NE(server.port(), 0);
  ASSERT_TRUE(testing::roundTrip(server.port(), request("GET", "/belvane/healthz")));
  const int baseline = threadCount();

  std::mutex mu;
  std::vector<std::string> errors;  // guarded by mu
  auto report = [&](std::string what) {
    std::lock_guard lock(mu);
    if (errors.size() < 20) errors.push_back(std::move(what));
  };
  std::atomic<int> answered{0};
  std::atomic<bool> done{false};

  // Idle connections, and peers sending a request a byte at a time, for the whole run.
  std::vector<RawClient> idle;
  for (int i = 0; i < 200; ++i) {
    auto c = RawClient::connect(server.port());
    ASSERT_TRUE(c) << c.error().text();
    idle.push_back(std::move(*c));
  }
  std::vector<std::thread> tricklers;
  for (int t = 0; t < 2; ++t) {
    tricklers.emplace_back([&] {
      while (!done.load() && std::chrono::steady_clock::now() < deadline) {
        auto c = RawClient::connect(server.port());
        if (!c) return report("trickler: " + c.error().text());
        const std::string bytes = request("GET", "/belvane/healthz");
        for (char ch : bytes) {
          if (done.load()) return;
          if (!c->send(std::string_view(&ch, 1))) return report("trickler: send failed");
          std::this_thread::sleep_for(5ms);
        }
        auto reply = c->read();
        if (!reply || reply->body != "ok") return report("trickler: no reply");
        answered.fetch_add(1);
      }
    });
  }

  std::vector<std::thread> clients;
  for (int client = 0; client < kClients; ++client) {
    clients.emplace_back([&, client] {
      for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < deadline; ++round) {
        for (const Exchange& x : mix(client, round)) {
          auto c = RawClient::connect(server.port());
          if (!c) return report("connect: " + c.error().text());
          if (!c->send(x.bytes)) return report("send failed");
          for (const auto& [status, body] : x.replies) {
            auto reply = c->read();
            if (!reply) return report(x.bytes.substr(0, 40) + ": " + reply.error().text());
            if (reply->status != status || reply->body != body) {
              return report(x.bytes.substr(0, 40) + ": got " + std::to_string(reply->status) + " " +
                            reply->body);
            }
            answered.fetch_add(1);
          }
          if (x.serverCloses && !c->closedByPeer()) return report("not closed: " + x.bytes);
        }
      }
    });
  }
  for (auto& t : clients) t.join();
  done.store(true);
  for (auto& t : tricklers) t.join();

  // The idle ones were never held up, and are still served.
  for (auto& c : idle) {
    ASSERT_TRUE(c.send(request("GET", "/belvane/healthz")));
    auto reply = c.read();
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->body, "ok");
    answered.fetch_add(1);
  }
  idle.clear();

  EXPECT_THAT(errors, ::testing::IsEmpty());
  EXPECT_GE(answered.load(), kClients * kRounds * 9);
  // One log line per answered request (and the first round trip), none lost or torn.
  auto lines = log.messages();
  EXPECT_EQ(lines.size(), static_cast<size_t>(answered.load()) + 1);
  for (const auto& line : lines) {
    ASSERT_THAT(line, ::testing::MatchesRegex("[A-Z]+ /[a-z_/]* [0-9.]+(ns|µs|ms|s)")) << line;
  }

  // Threads that took over from the blocking route end once it has returned (waited for, not
  // timed: under a sanitizer on a loaded machine their ends took more than 5 s). At most as
  // many as before the load: a thread of the first round trip may still have been ending then.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (threadCount() > baseline && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_LE(threadCount(), baseline);
}

TEST(FrontLoad, HandlersBeyondTheCapOnLoopThreadsWaitForOneToReturn) {
  // More clients than loop threads may exist, each on a handler that blocks until released.
  constexpr int kClients = static_cast<int>(front::kMaxLoopThreads) + 8;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool released = false;
  const int before = threadCount();
  testing::TestServer server([&](Response& w, const Request&) {
    std::unique_lock lock(mu);
    ++running;
    cv.notify_all();
    cv.wait_for(lock, 20s, [&] { return released; });
    w.body = released ? "released" : "timed out";
  });
  ASSERT_NE(server.port(), 0);

  std::vector<RawClient> clients;
  for (int i = 0; i < kClients; ++i) {
    auto c = RawClient::connect(server.port());
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_TRUE(c->send(request("GET", "/")));
    clients.push_back(std::move(*c));
  }
  {
    std::unique_lock lock(mu);
    // Generous: 64 threads start slowly on a loaded machine under a sanitizer.
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return running == front::kMaxLoopThreads; }))
        << running << " handlers running";
  }
  // Many ticks of the watch later, still no thread beyond the cap and no handler beyond it.
  const int atCap = threadCount();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(threadCount(), atCap) << "no loop thread added past the cap";
  // serve()'s own thread runs the watch; a sanitizer's runtime may start one thread of its own
  // meanwhile.
  EXPECT_GE(atCap, before + 1 + static_cast<int>(front::kMaxLoopThreads));
  EXPECT_LE(atCap, before + 2 + static_cast<int>(front::kMaxLoopThreads));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(running, static_cast<int>(front::kMaxLoopThreads));
    released = true;
  }
  cv.notify_all();
  // Those that waited are answered once threads come free.
  for (auto& c : clients) {
    auto reply = c.read(false, 15s);
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(reply->body, "released");
  }
  std::lock_guard lock(mu);
  EXPECT_EQ(running, kClients);
}

}  // namespace
}  // namespace belvane
