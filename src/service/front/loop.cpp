#include "service/front/loop.hpp"

#include <exception>
#include <string>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "service/front/connection.hpp"
#include "service/front/server_state.hpp"

namespace belvane::front {

using boost::system::error_code;
using State = CallState::State;

namespace {

// How long a handler may hold a loop thread before another thread takes over the loop.
constexpr auto kWatchTick = std::chrono::milliseconds(10);
// Completions run in one turn of the loop, before the replies of the turn go out.
constexpr int kTurnLength = 64;

thread_local LoopThread* tLoop = nullptr;
// Connections whose replies go out at the end of this thread's turn.
thread_local std::vector<std::shared_ptr<Connection>> tPending;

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

// A loop thread: runs completions until the loop has no more work, or until it has been
// replaced while its handler blocked and that handler has returned.
void runLoop(detail::ServerState& st, LoopThread& self) {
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
  Loops& loops = st.loops;
  std::lock_guard lock(loops.mu);
  self.exited = true;
  loops.woken = true;
  loops.wake.notify_one();
}

// Starts a loop thread; requires st.loops.mu held. False (with a diagnostic) when none can
// start.
bool startLoop(detail::ServerState& st) {
  LoopThread& t = st.loops.threads.emplace_back();
  try {
    t.thread = std::thread([&st, &t] { runLoop(st, t); });
  } catch (const std::system_error& e) {
    st.loops.threads.pop_back();
    diagnosticLog(std::string("http: cannot start a loop thread: ") + e.what());
    return false;
  }
  return true;
}

}  // namespace

bool startLoops(detail::ServerState& st) {
  std::lock_guard lock(st.loops.mu);
  return startLoop(st);
}

void watchLoops(detail::ServerState& st) {
  Loops& loops = st.loops;
  std::unique_lock lock(loops.mu);
  for (;;) {
    std::erase_if(loops.threads, [](LoopThread& t) {
      if (t.exited) t.thread.join();
      return t.exited;
    });
    bool active = false;
    size_t serving = 0;
    for (LoopThread& t : loops.threads) {
      CallState::Look now = t.call.look();
      if (now != t.seen) {
        active = true;
      } else if (loops.threads.size() < kMaxLoopThreads) {
        // Fails if the call has just ended: then the thread goes on serving.
        t.call.replace(now);
      }
      if (now.state() != State::serving) active = true;
      if (now.state() != State::replaced) ++serving;
      t.seen = now;
    }
    if (serving == 0 && !st.ioc.stopped()) {
      // Retried on the next tick if no thread can be had now.
      if (!startLoop(st)) active = true;
    }
    if (loops.threads.empty()) return;
    loops.woken = false;
    if (active) {
      loops.wake.wait_for(lock, kWatchTick, [&] { return loops.woken; });
      continue;
    }
    // Nothing ran for a tick: sleep until a handler starts (or a thread ends). A handler that
    // started after the look above either sees `asleep` or shows in the second look.
    loops.asleep.store(true);
    bool started = false;
    for (const LoopThread& t : loops.threads) started = started || t.call.look() != t.seen;
    if (!started) loops.wake.wait(lock, [&] { return loops.woken; });
    loops.asleep.store(false);
  }
}

void callHandler(detail::ServerState& st, Response& w, const Request& r) {
  struct Call {
    LoopThread* t;
    ~Call() {
      if (t != nullptr && t->call.leave()) t->retire = true;
    }
  } call{tLoop};
  if (call.t != nullptr) {
    call.t->call.enter();
    Loops& loops = st.loops;
    if (loops.asleep.load() && loops.asleep.exchange(false)) {
      std::lock_guard lock(loops.mu);
      loops.woken = true;
      loops.wake.notify_one();
    }
  }
  (*st.handler)(w, r);
}

bool sendAtEndOfTurn(detail::ServerState& st, std::shared_ptr<Connection> c) {
  LoopThread* loop = tLoop;
  if (loop == nullptr) return false;
  if (tPending.empty()) loop->work.emplace(st.ioc.get_executor());
  tPending.push_back(std::move(c));
  return true;
}

}  // namespace belvane::front
