// What a server shares with its loop threads and its connections.
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "service/http/http.hpp"

namespace belvane {

namespace front {
class Connection;
}

namespace detail {

// One thread running the loop. `calls` counts handler entries and exits (odd while a handler
// runs); the monitor reads it to tell a handler that blocks from a busy loop, and sets
// kHandedOff in it when it has started another thread to take over.
struct LoopThread {
  static constexpr uint64_t kHandedOff = uint64_t{1} << 63;
  std::thread thread;
  std::atomic<uint64_t> calls{0};
  bool retire = false;  // this thread only: it was handed off and its call has returned
  // this thread only: held while replies wait for the end of the turn, so that the loop
  // does not count as out of work meanwhile
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  uint64_t seen = 0;    // calls at the monitor's last look; guarded by mu
  bool exited = false;  // guarded by mu
};

struct ServerState {
  // Several threads run the loop only while a handler blocks one of them.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  boost::asio::steady_timer acceptDelay{ioc};
  std::chrono::milliseconds backOff{0};  // touched only by the accept chain
  int listenFd = -1;
  uint16_t port = 0;
  boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v4();
  std::shared_ptr<const Handler> handler;  // set before the first connection, then read-only

  // The monitor sleeps while no handler runs; the first handler to start wakes it.
  std::atomic<bool> monitorParked{false};

  std::mutex mu;
  std::condition_variable idle;     // conns became empty
  std::condition_variable monitor;  // something for the monitor: a wake-up, an exit, stop
  bool stopped = false;
  bool serving = false;
  bool monitorWake = false;
  std::unordered_set<int> conns;  // descriptors of open connections
  std::list<LoopThread> loops;
};

// What the loop threads do for a connection (http_server.cpp).

// Runs the handler, telling the monitor how long it takes.
void callHandler(ServerState& st, Response& w, const Request& r);

// Has `c` send its replies at the end of this loop thread's turn, after the turn's log lines;
// false off a loop thread, where it sends at once.
bool sendAtEndOfTurn(ServerState& st, std::shared_ptr<front::Connection> c);

}  // namespace detail
}  // namespace belvane
