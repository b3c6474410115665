// The loop threads: who runs the event loop, and the hand-off when a handler blocks.
//
// One loop thread runs the loop. A handler that is found running at two looks of the watch in a
// row (a tick, 10 ms, apart) has its thread replaced: the watch starts a fresh loop thread, and
// the replaced one ends as soon as its handler returns. The watch runs on serve()'s thread and
// sleeps while no handler runs.
//
// At most kMaxLoopThreads loop threads exist at once. With that many, the watch replaces no
// thread: the connections beyond wait until a handler returns and its thread goes on serving.
// Without a cap, handlers that block for long add a thread every tick: 300 clients on a handler
// that sleeps 5 s made 169 loop threads within 4 s, at 12-18 KiB resident each. Handlers that
// return sooner hardly come near the cap (200 clients on a 500 ms handler: 30 threads at
// most), and one that writes and fdatasyncs a shared file behind a mutex is never replaced at
// all (200 clients: one loop thread, some 560 writes/s). The cap is 64, the first power of two
// above the 40 blocked handlers the front's tests hold at once: about 1 MiB of threads at most.
//
// The states of one loop thread, kept in one word with the number of its handler calls, so
// that the watch replaces only the very call it saw running:
//   serving   -> inHandler   the thread calls a handler                       (the thread)
//   inHandler -> serving     the handler returns before it was replaced       (the thread)
//   inHandler -> replaced    the same call was running at the last look too   (the watch)
//   replaced  -> (ends)      the handler returns; the thread ends its turn    (the thread)
#pragma once

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "service/http/http.hpp"

namespace belvane {

namespace detail {
struct ServerState;
}

namespace front {

class Connection;

inline constexpr size_t kMaxLoopThreads = 64;

// A loop thread's state and the number of its handler calls, in one atomic word.
class CallState {
 public:
  enum class State : uint64_t { serving = 0, inHandler = 1, replaced = 2 };

  // What the watch saw at one look.
  struct Look {
    uint64_t word = 0;
    State state() const { return static_cast<State>(word & kStateBits); }
    bool operator==(const Look&) const = default;
  };

  // serving -> inHandler, as a new call.
  void enter() {
    uint64_t calls = word_.load() >> kCountShift;
    word_.store((calls + 1) << kCountShift | static_cast<uint64_t>(State::inHandler));
  }
  // inHandler or replaced -> serving; true when the call had been replaced.
  bool leave() {
    uint64_t call = word_.load() & ~kStateBits;  // the watch changes only the state bits
    return static_cast<State>(word_.exchange(call) & kStateBits) == State::replaced;
  }
  Look look() const { return {word_.load()}; }
  // inHandler -> replaced, only while the call `seen` is still running; then `seen` reads
  // replaced too.
  bool replace(Look& seen) {
    if (seen.state() != State::inHandler) return false;
    uint64_t expected = seen.word;
    uint64_t desired = (expected & ~kStateBits) | static_cast<uint64_t>(State::replaced);
    if (!word_.compare_exchange_strong(expected, desired)) return false;
    seen.word = desired;
    return true;
  }

 private:
  static constexpr uint64_t kStateBits = 3;
  static constexpr int kCountShift = 2;
  std::atomic<uint64_t> word_{0};
};

struct LoopThread {
  std::thread thread;
  CallState call;
  // This thread only: it was replaced and its call has returned.
  bool retire = false;
  // This thread only: held while replies wait for the end of the turn, so that the loop does
  // not count as out of work meanwhile.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  CallState::Look seen;  // at the watch's last look; guarded by Loops::mu
  bool exited = false;   // guarded by Loops::mu
};

// The loop threads of one server and the watch over them.
struct Loops {
  std::mutex mu;
  std::list<LoopThread> threads;  // guarded by mu
  // The watch's wake-ups: a handler started while it slept, a thread ended.
  std::condition_variable wake;
  bool woken = false;               // guarded by mu
  std::atomic<bool> asleep{false};  // the watch sleeps until a handler starts
};

// Starts the first loop thread; false (with a diagnostic) when it cannot start.
bool startLoops(detail::ServerState& st);

// The watch, on serve()'s thread: replaces a thread whose handler blocks, collects the threads
// that ended. Returns when every loop thread has ended.
void watchLoops(detail::ServerState& st);

// Runs the handler, letting the watch see how long it takes.
void callHandler(detail::ServerState& st, Response& w, const Request& r);

// Has `c` send its replies at the end of this loop thread's turn, after the turn's log lines;
// false off a loop thread, where it sends at once.
bool sendAtEndOfTurn(detail::ServerState& st, std::shared_ptr<Connection> c);

}  // namespace front
}  // namespace belvane
