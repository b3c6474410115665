#include "service/front/http_server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "base/duration.hpp"
#include "base/log.hpp"
#include "service/front/connection.hpp"
#include "service/front/listener.hpp"
#include "service/front/server_state.hpp"

namespace belvane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using front::Connection;
using State = detail::ServerState;
using LoopThread = detail::LoopThread;

namespace {

constexpr auto kMaxAcceptDelay = std::chrono::seconds(1);
// How long a handler may hold a loop thread before another thread takes over the loop.
constexpr auto kHandOffAfter = std::chrono::milliseconds(10);
// Completions run in one turn of the loop, before the replies of the turn go out.
constexpr int kTurnLength = 64;

thread_local LoopThread* tLoop = nullptr;
// Connections whose replies go out at the end of this thread's turn.
thread_local std::vector<std::shared_ptr<Connection>> tPending;

void setSocketOptions(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Keep-alive probes let the connections of vanished peers end; they are no idle limit.
  int idle = 15;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

// Ends a turn of the loop: writes the log lines of the requests answered in it, then their
// replies. One write for many log lines saves a system call per request. (A handler that
// blocks holds back the replies of its own turn until it returns; the loop itself goes on.)
void endTurn() {
  flushServiceLog();
  std::vector<std::shared_ptr<Connection>> connections;
  connections.swap(tPending);
  for (const auto& c : connections) c->sendNow();
  // Released only now: a send may have started the next read.
  if (tLoop != nullptr && tPending.empty()) tLoop->work.reset();
}

// The accept chain: waits for the listening socket, takes every pending connection, and
// backs off when the system refuses one.
void acceptNext(const std::shared_ptr<State>& st);

void acceptReady(const std::shared_ptr<State>& st) {
  for (;;) {
    // Not the acceptor's own accept: that takes no flags, and a child process started by
    // another loop thread before the descriptor is marked would inherit the connection.
    int fd = ::accept4(st->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      {
        std::lock_guard lock(st->mu);
        if (st->stopped) return;
      }
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED) continue;
      st->backOff = st->backOff.count() == 0
                        ? std::chrono::milliseconds(5)
                        : std::min<std::chrono::milliseconds>(st->backOff * 2, kMaxAcceptDelay);
      diagnosticLog("http: accept error: accept4: " + errnoText(err) + "; retrying in " +
                    formatDuration(st->backOff));
      st->acceptDelay.expires_after(st->backOff);
      st->acceptDelay.async_wait([st](const error_code&) { acceptNext(st); });
      return;
    }
    st->backOff = std::chrono::milliseconds(0);
    setSocketOptions(fd);
    {
      std::lock_guard lock(st->mu);
      if (st->stopped) {
        ::close(fd);
        return;
      }
      st->conns.insert(fd);
    }
    error_code ec;
    tcp::socket sock(st->ioc);
    sock.assign(st->protocol, fd, ec);
    if (!ec) sock.non_blocking(true, ec);
    if (ec) {
      diagnosticLog("http: cannot serve a connection: " + front::errorText(ec));
      std::lock_guard lock(st->mu);
      st->conns.erase(fd);
      if (!sock.is_open()) ::close(fd);
      continue;
    }
    std::make_shared<Connection>(st, std::move(sock))->start();
  }
  acceptNext(st);
}

void acceptNext(const std::shared_ptr<State>& st) {
  {
    std::lock_guard lock(st->mu);
    if (st->stopped) return;
  }
  st->acceptor.async_wait(tcp::acceptor::wait_read, [st](const error_code&) { acceptReady(st); });
}

// A loop thread: runs completions until the loop has no more work, or until it has been
// replaced while its handler blocked and that handler has returned.
void runLoop(State& st, LoopThread& self) {
  tLoop = &self;
  holdServiceLog(true);
  auto turn = [&] {
    try {
      error_code ec;
      // Blocks only with no reply waiting.
      if (tPending.empty() && st.ioc.run_one(ec) == 0) return false;
      for (int i = 0; i < kTurnLength && !self.retire && st.ioc.poll_one(ec) > 0; ++i) {
      }
      endTurn();
    } catch (const std::exception& e) {
      // The connection it came from has been let go with the completion that threw.
      diagnosticLog("http: connection failed: " + std::string(e.what()));
    } catch (...) {
      diagnosticLog("http: connection failed");
    }
    return true;
  };
  while (!self.retire && turn()) {
  }
  while (!tPending.empty()) endTurn();
  holdServiceLog(false);
  tLoop = nullptr;
  std::lock_guard lock(st.mu);
  self.exited = true;
  st.monitorWake = true;
  st.monitor.notify_one();
}

// Starts a loop thread; requires st.mu held. False (with a diagnostic) when none can start.
bool startLoop(State& st) {
  LoopThread& t = st.loops.emplace_back();
  try {
    t.thread = std::thread([&st, &t] { runLoop(st, t); });
  } catch (const std::system_error& e) {
    st.loops.pop_back();
    diagnosticLog(std::string("http: cannot start a loop thread: ") + e.what());
    return false;
  }
  return true;
}

// The monitor, on serve()'s thread: hands the loop over to a fresh thread when a handler has
// held its thread for a whole tick, and collects the threads that ended. Sleeps while no
// handler runs. Returns when every loop thread has ended.
void monitorLoops(State& st) {
  std::unique_lock lock(st.mu);
  for (;;) {
    bool active = false;
    size_t serving = 0;
    for (auto it = st.loops.begin(); it != st.loops.end();) {
      if (it->exited) {
        it->thread.join();
        it = st.loops.erase(it);
        continue;
      }
      uint64_t calls = it->calls.load();
      if (calls != it->seen) {
        active = true;
      } else if ((calls & 1) != 0 && (calls & LoopThread::kHandedOff) == 0) {
        // Fails if the call has just ended: then the thread goes on serving.
        if (it->calls.compare_exchange_strong(calls, calls | LoopThread::kHandedOff))
          calls |= LoopThread::kHandedOff;
      }
      if ((calls & 1) != 0) active = true;
      if ((calls & LoopThread::kHandedOff) == 0) ++serving;
      it->seen = calls;
      ++it;
    }
    if (serving == 0 && !st.ioc.stopped()) {
      // Retried on the next tick if no thread can be had now.
      if (!startLoop(st)) active = true;
    }
    if (st.loops.empty()) return;
    st.monitorWake = false;
    if (active) {
      st.monitor.wait_for(lock, kHandOffAfter, [&] { return st.monitorWake; });
      continue;
    }
    // Nothing ran for a tick: sleep until a handler starts (or a thread ends). A handler that
    // started after the look above either sees the flag or shows in the second look.
    st.monitorParked.store(true);
    bool started = false;
    for (const LoopThread& t : st.loops) started = started || t.calls.load() != t.seen;
    if (!started) st.monitor.wait(lock, [&] { return st.monitorWake; });
    st.monitorParked.store(false);
  }
}

}  // namespace

namespace detail {

void callHandler(ServerState& st, Response& w, const Request& r) {
  struct Call {
    LoopThread* t;
    ~Call() {
      if (t != nullptr && (t->calls.fetch_add(1) & LoopThread::kHandedOff) != 0) t->retire = true;
    }
  } call{tLoop};
  if (call.t != nullptr) {
    call.t->calls.fetch_add(1);
    if (st.monitorParked.load() && st.monitorParked.exchange(false)) {
      std::lock_guard lock(st.mu);
      st.monitorWake = true;
      st.monitor.notify_one();
    }
  }
  (*st.handler)(w, r);
}

bool sendAtEndOfTurn(ServerState& st, std::shared_ptr<Connection> c) {
  LoopThread* loop = tLoop;
  if (loop == nullptr) return false;
  if (tPending.empty()) loop->work.emplace(st.ioc.get_executor());
  tPending.push_back(std::move(c));
  return true;
}

}  // namespace detail

Result<HTTPServer> HTTPServer::listen(std::string_view addr) {
  auto st = std::make_shared<State>();
  auto bound = front::listenOn(st->acceptor, addr);
  if (!bound) return fail(bound.error());
  st->listenFd = st->acceptor.native_handle();
  st->protocol = bound->protocol;
  st->port = bound->port;
  return HTTPServer(std::move(st));
}

HTTPServer::~HTTPServer() {
  if (st_) shutdown();
}

uint16_t HTTPServer::port() const {
  return st_->port;
}

Status HTTPServer::serve(Handler h) {
  std::shared_ptr<State> st = st_;
  {
    std::lock_guard lock(st->mu);
    if (st->stopped || st->serving) return fail("http: server closed");
    st->serving = true;
    st->handler = std::make_shared<const Handler>(std::move(h));
  }
  // No loop thread runs yet, so the chain may be started from here.
  acceptNext(st);
  bool started;
  {
    std::lock_guard lock(st->mu);
    started = startLoop(*st);
    if (!started) st->stopped = true;
  }
  if (!started) {
    // Ends the accept chain here, so that it lets go of the state.
    error_code ec;
    st->acceptor.cancel(ec);
    st->ioc.run(ec);
    return fail("http: cannot start the event loop");
  }
  monitorLoops(*st);
  return fail("http: server closed");
}

void HTTPServer::shutdown() {
  std::lock_guard lock(st_->mu);
  if (st_->stopped) return;
  st_->stopped = true;
  // Wakes the accept chain; the descriptor itself closes with the state.
  ::shutdown(st_->listenFd, SHUT_RDWR);
  for (int fd : st_->conns) ::shutdown(fd, SHUT_RDWR);
}

bool HTTPServer::waitConnectionsClosed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(st_->mu);
  return st_->idle.wait_for(lock, timeout, [&] { return st_->conns.empty(); });
}

}  // namespace belvane
