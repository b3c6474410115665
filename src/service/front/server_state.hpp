// What a server shares with its listener, its loop threads and its connections.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "service/front/loop.hpp"
#include "service/http/http.hpp"

namespace belvane::detail {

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
  front::Loops loops;

  std::mutex mu;
  std::condition_variable idle;  // conns became empty
  bool stopped = false;
  bool serving = false;
  std::unordered_set<int> conns;  // descriptors of open connections
};

}  // namespace belvane::detail
