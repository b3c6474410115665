#include "ctl/cli.hpp"

#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#ifndef BELVANE_VERSION
#define BELVANE_VERSION "unknown"
#endif

namespace belvane::ctl {
namespace {

using Clock = std::chrono::steady_clock;

struct Invocation {
  std::string url = kDefaultURL;
  bool json = false;
  bool noWait = false;
  bool help = false;
  bool version = false;
  std::string command;
  std::vector<std::string> operands;
};

struct CommandShape {
  const char* name;
  size_t operands;
  const char* operandName;
};

constexpr CommandShape kCommands[] = {
    {"health", 0, ""},     {"update", 1, "VERSION"}, {"rollback", 0, ""},
    {"release", 0, ""},    {"history", 0, ""},       {"status", 1, "TASK_ID"},
    {"ack", 1, "TASK_ID"}, {"grant-access", 0, ""},  {"remove-access", 0, ""},
};

std::unexpected<Failure> usage(std::string message) {
  return std::unexpected(Failure{Exit::usage, std::move(message), ""});
}

Outcome<Invocation> parse(std::span<const std::string> args) {
  Invocation inv;
  std::vector<std::string> words;
  bool optionsEnd = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsEnd || a.empty() || a[0] != '-' || a == "-") {
      words.push_back(a);
    } else if (a == "--") {
      optionsEnd = true;
    } else if (a == "--json") {
      inv.json = true;
    } else if (a == "--no-wait") {
      inv.noWait = true;
    } else if (a == "-h" || a == "--help") {
      inv.help = true;
    } else if (a == "--version") {
      inv.version = true;
    } else if (a == "--url") {
      if (i + 1 == args.size()) return usage("--url needs a value");
      inv.url = args[++i];
    } else if (a.starts_with("--url=")) {
      inv.url = a.substr(6);
    } else {
      return usage("unknown option " + excerpt(a));
    }
  }
  if (inv.help || inv.version) return inv;
  if (words.empty()) return usage("no command given");
  inv.command = words.front();
  inv.operands.assign(words.begin() + 1, words.end());
  const CommandShape* shape = nullptr;
  for (const auto& c : kCommands) {
    if (inv.command == c.name) shape = &c;
  }
  if (!shape) return usage("unknown command " + excerpt(inv.command));
  if (inv.operands.size() != shape->operands) {
    if (shape->operands == 0) return usage(inv.command + " takes no argument");
    return usage(inv.command + " needs exactly one " + shape->operandName);
  }
  if (inv.noWait && inv.command != "update" && inv.command != "rollback") {
    return usage("--no-wait goes with update and rollback only");
  }
  return inv;
}

// Writes the output of one command run.
class Printer {
 public:
  Printer(std::ostream& out, std::ostream& err, const Invocation& inv, const RunSettings& s)
      : out_(out),
        err_(err),
        json_(inv.json),
        live_(s.interactive && !inv.json),
        colour_(s.interactive && s.colour) {}

  bool json() const { return json_; }
  bool live() const { return live_; }

  // A reply of the service, unchanged, as one line.
  void raw(std::string_view body) {
    out_ << body;
    if (body.empty() || body.back() != '\n') out_ << '\n';
  }

  void line(std::string_view text) { out_ << text << '\n'; }

  void outcome(bool good, std::string_view headline, std::string_view rest) {
    if (colour_)
      out_ << (good ? "\033[32m" : "\033[31m") << headline << "\033[0m";
    else
      out_ << headline;
    out_ << rest << '\n';
  }

  void progress(std::string_view text) {
    out_ << "\r\033[K" << text << std::flush;
    drawn_ = true;
  }

  void clearProgress() {
    if (drawn_) out_ << "\r\033[K" << std::flush;
    drawn_ = false;
  }

  void message(std::string_view text) { err_ << "belvanectl: " << text << '\n'; }

  // Ends the command on a failure: the service's own JSON error reply for --json, the
  // message on standard error.
  int fail(const Failure& f) {
    clearProgress();
    if (json_ && !f.serviceReply.empty()) raw(f.serviceReply);
    message(f.message);
    if (f.exit == Exit::usage) err_ << "Try 'belvanectl --help'.\n";
    return static_cast<int>(f.exit);
  }

 private:
  std::ostream& out_;
  std::ostream& err_;
  bool json_;
  bool live_;
  bool colour_;
  bool drawn_ = false;
};

std::string elapsedSince(Clock::time_point start) {
  return formatElapsed(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
}

// What a followed task is called: "updating quorbin to V" while it runs, "update to V" when
// it ends; the same for a rollback.
struct TaskWords {
  std::string running;
  std::string ended;
};

int followTask(Client& client, Printer& p, const TaskWords& words, const TaskAccepted& accepted,
               const RunSettings& settings) {
  const std::string& id = accepted.taskID;
  if (p.json())
    p.raw(accepted.raw);
  else
    p.line("task " + id + " accepted: " + words.running);

  static constexpr char kSpinner[] = {'|', '/', '-', '\\'};
  auto start = Clock::now();
  std::optional<TaskState> final;
  for (size_t tick = 0;; ++tick) {
    auto state = client.taskStatus(id);
    if (!state) {
      Failure f = state.error();
      f.message = "lost track of task " + id + " (it may still be running; see " +
                  "'belvanectl status " + id + "'): " + f.message;
      return p.fail(f);
    }
    if (state->status != "running") {
      final = std::move(*state);
      break;
    }
    if (p.live()) {
      p.progress(std::string(1, kSpinner[tick % 4]) + " " + words.running + ": running, " +
                 elapsedSince(start));
    }
    std::this_thread::sleep_for(settings.pollInterval);
  }
  p.clearProgress();
  std::string elapsed = elapsedSince(start);

  if (auto ack = client.taskAck(id); !ack) {
    p.message("warning: could not acknowledge task " + id + ": " + ack.error().message);
  }
  bool good = final->status == "success";
  if (p.json()) {
    p.raw(final->raw);
  } else {
    p.outcome(good, words.ended + (good ? " succeeded" : " failed"), " after " + elapsed);
  }
  if (good) return static_cast<int>(Exit::ok);
  std::string what = words.ended.substr(0, words.ended.find(' '));
  p.message(what + " failed: " + (final->error.empty() ? "(no error text)" : final->error));
  return static_cast<int>(Exit::serviceError);
}

int dispatch(Client& client, Printer& p, const Invocation& inv, const RunSettings& settings) {
  const std::string& cmd = inv.command;
  auto done = [&](const Outcome<Done>& r, std::string_view text) {
    if (!r) return p.fail(r.error());
    if (p.json())
      p.raw(r->raw);
    else
      p.line(text);
    return static_cast<int>(Exit::ok);
  };

  if (cmd == "health") return done(client.health(), "ok");
  if (cmd == "ack") return done(client.taskAck(inv.operands[0]), "ok");
  if (cmd == "grant-access") return done(client.setAccess(true), "ok");
  if (cmd == "remove-access") return done(client.setAccess(false), "ok");
  if (cmd == "status") {
    auto state = client.taskStatus(inv.operands[0]);
    if (!state) return p.fail(state.error());
    if (p.json()) {
      p.raw(state->raw);
    } else {
      p.line("task_status: " + state->status);
      p.line("task_type: " + state->type);
      if (state->status == "error") p.line("task_error: " + state->error);
    }
    return static_cast<int>(Exit::ok);
  }
  if (cmd == "release") {
    auto rel = client.release();
    if (!rel) return p.fail(rel.error());
    if (p.json()) {
      p.raw(rel->raw);
    } else {
      p.line("version: " + rel->version);
      p.line("previous: " + rel->previous);
      p.line("installed_at: " + rel->installedAt);
    }
    return static_cast<int>(Exit::ok);
  }
  if (cmd == "history") {
    auto h = client.history();
    if (!h) return p.fail(h.error());
    if (p.json()) {
      p.raw(h->raw);
      return static_cast<int>(Exit::ok);
    }
    for (const HistoryEntry& e : h->entries) {
      p.line(e.endedAt + "  " + e.type + "  " + e.version + "  " + e.outcome + "  " + e.taskID);
      if (!e.error.empty()) {
        // An error can span lines; each is indented under its entry.
        std::string indented = "    " + e.error;
        for (size_t at = 0; (at = indented.find('\n', at)) != std::string::npos; at += 5) {
          indented.replace(at, 1, "\n    ");
        }
        p.line(indented);
      }
    }
    return static_cast<int>(Exit::ok);
  }
  // update and rollback
  const bool rollback = cmd == "rollback";
  const std::string version = rollback ? "" : inv.operands[0];
  auto accepted = rollback ? client.rollback() : client.update(version);
  if (!accepted) return p.fail(accepted.error());
  if (inv.noWait) {
    if (p.json())
      p.raw(accepted->raw);
    else
      p.line(accepted->taskID);
    return static_cast<int>(Exit::ok);
  }
  TaskWords words = rollback ? TaskWords{"rolling quorbin back", "rollback"}
                             : TaskWords{"updating quorbin to " + version, "update to " + version};
  return followTask(client, p, words, *accepted, settings);
}

}  // namespace

std::string formatElapsed(std::chrono::milliseconds elapsed) {
  long long tenths = elapsed.count() / 100;
  char buf[48];
  if (tenths < 600) {
    std::snprintf(buf, sizeof buf, "%lld.%llds", tenths / 10, tenths % 10);
  } else {
    long long secondsTenths = tenths % 600;
    std::snprintf(buf, sizeof buf, "%lldm%02lld.%llds", tenths / 600, secondsTenths / 10,
                  secondsTenths % 10);
  }
  return buf;
}

std::string usageText() {
  return std::string(
             "usage: belvanectl [--url URL] [--json] COMMAND [ARGUMENT]\n"
             "\n"
             "Controls the belvane service (default ") +
         kDefaultURL +
         ").\n"
         "\n"
         "commands:\n"
         "  health                    check that the service answers its health probe\n"
         "  update VERSION            update the application to release VERSION, follow the\n"
         "                            task to its end and acknowledge it\n"
         "  update VERSION --no-wait  start the update and print its task ID\n"
         "  rollback [--no-wait]      go back to the release before the active one, followed\n"
         "                            like an update\n"
         "  release                   show the active release, the one before it and when it\n"
         "                            was installed\n"
         "  history                   list the finished updates and rollbacks, newest first\n"
         "  status TASK_ID            show a task's status, type and error\n"
         "  ack TASK_ID               acknowledge a finished task (the service forgets it)\n"
         "  grant-access              append the support key to the SSH authorized keys\n"
         "  remove-access             restore the SSH authorized keys from the host's copy\n"
         "\n"
         "options:\n"
         "  --url URL   the service's address, http://HOST:PORT\n"
         "  --json      print the service's JSON replies unchanged (update: the update\n"
         "              reply, then the final task status)\n"
         "  --no-wait   with update or rollback: do not follow the task\n"
         "  -h, --help  show this help\n"
         "  --version   show the version\n"
         "\n"
         "exit status:\n"
         "  0  success\n"
         "  1  the service reported an error: a refused request, a failed update, or a\n"
         "     reply that is not the one expected\n"
         "  2  usage error\n"
         "  3  the service could not be reached\n";
}

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err,
        const RunSettings& settings) {
  auto inv = parse(args);
  Invocation fallback;
  Printer p(out, err, inv ? *inv : fallback, settings);
  if (!inv) return p.fail(inv.error());
  if (inv->help) {
    out << usageText();
    return static_cast<int>(Exit::ok);
  }
  if (inv->version) {
    out << "belvanectl " BELVANE_VERSION "\n";
    return static_cast<int>(Exit::ok);
  }
  auto client = Client::open(inv->url, settings.client);
  if (!client) return p.fail(client.error());
  return dispatch(*client, p, *inv, settings);
}

}  // namespace belvane::ctl
