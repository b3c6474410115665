#include "ctl/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "base/build_info.hpp"
#include "service/record/app.hpp"

namespace belvane::ctl {
namespace {

using Clock = std::chrono::steady_clock;

// Declared ahead because the types form a circle: Invocation points at a Command, whose `run`
// takes a CommandRun, which refers to an Invocation.
struct Command;

// What parse() made of the arguments. `command` stays null when help or version was asked for, so
// run() deals with those two first. Once it is set, `operands` holds exactly as many words as the
// command takes, which is why the run functions read operands[0] without a check.
struct Invocation {
  std::string url = kDefaultURL;
  bool json = false;
  bool noWait = false;
  bool help = false;
  bool version = false;
  const Command* command = nullptr;
  std::vector<std::string> operands;
};

// Writes the output of one command run.
class Printer {
 public:
  // Progress needs a terminal and no --json, so that JSON output is never mixed with control
  // sequences. Colour does not look at --json, because outcome() is called for text output only.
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
    // A line end is added only where the body lacks one, so a reply that has its own gets no blank
    // line after it. The test for empty comes first, as back() needs at least one character.
    out_ << body;
    if (body.empty() || body.back() != '\n') out_ << '\n';
  }

  void line(std::string_view text) { out_ << text << '\n'; }

  // Only `headline` is coloured, green for good and red for bad; the reset before `rest` keeps the
  // colour from running on into the terminal.
  void outcome(bool good, std::string_view headline, std::string_view rest) {
    if (colour_)
      out_ << (good ? "\033[32m" : "\033[31m") << headline << "\033[0m";
    else
      out_ << headline;
    out_ << rest << '\n';
  }

  // Redraws one line in place: the carriage return goes to its start and the erase sequence clears
  // it, so a shorter text leaves no tail of a longer one. Without a newline the text could sit in
  // the buffer, hence the flush. clearProgress() has to come before other output, which would
  // otherwise land on the same line.
  void progress(std::string_view text) {
    out_ << "\r\033[K" << text << std::flush;
    drawn_ = true;
  }

  void clearProgress() {
    // Writes nothing unless a progress line was drawn, so redirected output gets no control
    // sequences.
    if (drawn_) out_ << "\r\033[K" << std::flush;
    drawn_ = false;
  }

  void message(std::string_view text) { err_ << "belvanectl: " << text << '\n'; }

  // Ends the command on a failure: the service's own JSON error reply for --json, the
  // message on standard error.
  int fail(const Failure& f) {
    // Comes first, or the message would appear behind a half-finished progress line.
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

// What a followed task is called: "updating APP to V" while it runs, "update to V" when
// it ends; the same for a rollback.
struct TaskWords {
  std::string running;
  std::string ended;
};

// Polls until the task is no longer "running", acknowledges it and prints the outcome. Returns ok
// for "success" and serviceError for a failed task. With --json it prints two replies, the
// acceptance at once and the final state at the end.
int followTask(Client& client, Printer& p, const TaskWords& words, const TaskAccepted& accepted,
               const RunSettings& settings) {
  const std::string& id = accepted.taskID;
  if (p.json())
    p.raw(accepted.raw);
  else
    p.line("task " + id + " accepted: " + words.running);

  static constexpr char kSpinner[] = {'|', '/', '-', '\\'};
  // Elapsed time counts from here, after the service accepted the task, on a clock that changes of
  // the system time do not move.
  auto start = Clock::now();
  std::optional<TaskState> final;
  for (size_t tick = 0;; ++tick) {
    auto state = client.taskStatus(id);
    // One failed poll ends the command; there is no retry. Nothing cancels the task, so the
    // message carries its ID and the command that looks it up, and the exit status is that of the
    // failed request.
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
    // Reached only while the task is running, so one that has ended by the first poll is reported
    // without a wait.
    std::this_thread::sleep_for(settings.pollInterval);
  }
  p.clearProgress();
  std::string elapsed = elapsedSince(start);

  // Comes after the final state is in hand, since an acknowledged task is forgotten by the
  // service. A failure here is only a warning: the exit status follows the task's outcome.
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
  // The first word of `ended`: "update to 1.3.0" gives "update". "rollback" has no space, so
  // find() returns npos and substr() keeps the whole word.
  std::string what = words.ended.substr(0, words.ended.find(' '));
  p.message(what + " failed: " + (final->error.empty() ? "(no error text)" : final->error));
  return static_cast<int>(Exit::serviceError);
}

// Holds references only; the objects belong to run() and outlive the command's function.
struct CommandRun {
  Client& client;
  Printer& p;
  const Invocation& inv;
  const RunSettings& settings;
};

// The common end of the commands whose success carries no data of its own.
int printDone(const CommandRun& c, const Outcome<Done>& r) {
  if (!r) return c.p.fail(r.error());
  if (c.p.json())
    c.p.raw(r->raw);
  else
    c.p.line("ok");
  return static_cast<int>(Exit::ok);
}

int runHealth(const CommandRun& c) {
  return printDone(c, c.client.health());
}

int runAck(const CommandRun& c) {
  return printDone(c, c.client.taskAck(c.inv.operands[0]));
}

int runGrantAccess(const CommandRun& c) {
  return printDone(c, c.client.setAccess(true));
}

int runRemoveAccess(const CommandRun& c) {
  return printDone(c, c.client.setAccess(false));
}

// Exits with ok even when the task it shows has failed: the exit status tells whether the lookup
// worked, not how the task went.
int runStatus(const CommandRun& c) {
  auto state = c.client.taskStatus(c.inv.operands[0]);
  if (!state) return c.p.fail(state.error());
  if (c.p.json()) {
    c.p.raw(state->raw);
  } else {
    c.p.line("task_status: " + state->status);
    c.p.line("task_type: " + state->type);
    if (state->status == "error") c.p.line("task_error: " + state->error);
  }
  return static_cast<int>(Exit::ok);
}

int runRelease(const CommandRun& c) {
  auto rel = c.client.release();
  if (!rel) return c.p.fail(rel.error());
  if (c.p.json()) {
    c.p.raw(rel->raw);
  } else {
    c.p.line("version: " + rel->version);
    c.p.line("previous: " + rel->previous);
    c.p.line("installed_at: " + rel->installedAt);
    if (!rel->serviceVersion.empty()) c.p.line("service_version: " + rel->serviceVersion);
    if (!rel->serviceRevision.empty()) c.p.line("service_revision: " + rel->serviceRevision);
  }
  return static_cast<int>(Exit::ok);
}

int runHistory(const CommandRun& c) {
  auto h = c.client.history();
  if (!h) return c.p.fail(h.error());
  if (c.p.json()) {
    c.p.raw(h->raw);
    return static_cast<int>(Exit::ok);
  }
  // Printed in the order of the reply; nothing is sorted here.
  for (const HistoryEntry& e : h->entries) {
    c.p.line(e.endedAt + "  " + e.type + "  " + e.version + "  " + e.outcome + "  " + e.taskID);
    if (!e.error.empty()) {
      // An error can span lines; each is indented under its entry.
      std::string indented = "    " + e.error;
      // Each newline becomes five characters, and the step of 5 moves past them, so the search
      // never meets the newline it has just written. The error "a\nb" comes out as two lines, each
      // behind four spaces.
      for (size_t at = 0; (at = indented.find('\n', at)) != std::string::npos; at += 5) {
        indented.replace(at, 1, "\n    ");
      }
      c.p.line(indented);
    }
  }
  return static_cast<int>(Exit::ok);
}

// An accepted update or rollback: its task ID with --no-wait, else followed to its end.
int startTask(const CommandRun& c, const Outcome<TaskAccepted>& accepted, const TaskWords& words) {
  // The request has already been made when this is called: callers pass the client's result
  // straight in, so a refused update ends here.
  if (!accepted) return c.p.fail(accepted.error());
  if (c.inv.noWait) {
    if (c.p.json())
      c.p.raw(accepted->raw);
    else
      c.p.line(accepted->taskID);
    return static_cast<int>(Exit::ok);
  }
  return followTask(c.client, c.p, words, *accepted, c.settings);
}

int runUpdate(const CommandRun& c) {
  const std::string& version = c.inv.operands[0];
  return startTask(
      c, c.client.update(version),
      {"updating " + std::string(kAppName) + " to " + version, "update to " + version});
}

int runRollback(const CommandRun& c) {
  return startTask(c, c.client.rollback(),
                   {"rolling " + std::string(kAppName) + " back", "rollback"});
}

// One line per check; exit 1 when any failed.
int runDoctor(const CommandRun& c) {
  if (c.p.json()) return c.p.fail({Exit::usage, "doctor prints lines, not JSON", ""});
  const std::vector<Check> checks =
      examineHost(c.settings.doctor ? *c.settings.doctor : DoctorSettings::ofService());
  size_t failures = 0;
  for (const Check& check : checks) {
    switch (check.verdict) {
      case Verdict::ok:
        c.p.outcome(true, "ok  ", "  " + check.text);
        break;
      case Verdict::fail:
        ++failures;
        c.p.outcome(false, "FAIL", "  " + check.text);
        break;
      case Verdict::skip:
        c.p.line("skip  " + check.text);
        break;
    }
  }
  if (failures == 0) return static_cast<int>(Exit::ok);
  c.p.message(std::to_string(failures) + " of " + std::to_string(checks.size()) + " checks failed");
  return static_cast<int>(Exit::serviceError);
}

// One row of the command table. parse() finds it by `name`, takes the number of operands from
// `operand` and checks --no-wait against `noWait`; the help, the completion and the manual page
// are built from the same fields.
struct Command {
  std::string_view name;
  // The name of its one operand; empty for a command that takes none.
  std::string_view operand = {};
  // It starts a task, which --no-wait leaves unfollowed.
  bool noWait = false;
  // Its line of the help text; a newline carries on below, in the same column.
  std::string_view help;
  // Gives `NAME OPERAND --no-wait` a help line of its own; without it the command's line
  // shows the option as [--no-wait].
  std::string_view noWaitHelp = {};
  // Has to be set in each row: left out, it would be a null pointer, and run() calls it without a
  // check.
  int (*run)(const CommandRun&);
};

// In the order of the help text.
constexpr Command kCommands[] = {
    {.name = "health", .help = "check that the service answers its health probe", .run = runHealth},
    {.name = "update",
     .operand = "VERSION",
     .noWait = true,
     .help = "update the application to release VERSION, follow the\n"
             "task to its end and acknowledge it",
     .noWaitHelp = "start the update and print its task ID",
     .run = runUpdate},
    {.name = "rollback",
     .noWait = true,
     .help = "go back to the release before the active one, followed\nlike an update",
     .run = runRollback},
    {.name = "release",
     .help = "show the active release, the one before it and when it\nwas installed",
     .run = runRelease},
    {.name = "history",
     .help = "list the finished updates and rollbacks, newest first",
     .run = runHistory},
    {.name = "status",
     .operand = "TASK_ID",
     .help = "show a task's status, type and error",
     .run = runStatus},
    {.name = "ack",
     .operand = "TASK_ID",
     .help = "acknowledge a finished task (the service forgets it)",
     .run = runAck},
    {.name = "grant-access",
     .help = "append the support key to the SSH authorized keys",
     .run = runGrantAccess},
    {.name = "remove-access",
     .help = "restore the SSH authorized keys from the host's copy",
     .run = runRemoveAccess},
    {.name = "doctor",
     .help = "check what this host needs for the service (engine, compose,\n"
             "network, key directory, release server, proxy), one line each",
     .run = runDoctor},
};

// The options parse() takes, in the order of the help text. `names` are the spellings,
// comma-separated; the text after them as in appendHelp.
struct OptionDoc {
  std::string_view names;
  std::string_view value = {};
  // Owns its text, unlike the views above, because the help of --no-wait is put together at run
  // time from the command table.
  std::string help;
};

struct ExitDoc {
  Exit code;
  std::string_view help;
};

constexpr ExitDoc kExits[] = {
    {Exit::ok, "success"},
    {Exit::serviceError,
     "the service reported an error: a refused request, a failed update, or a\n"
     "reply that is not the one expected; for doctor, a check failed"},
    {Exit::usage, "usage error"},
    {Exit::unreachable, "the service could not be reached"},
};

// "update and rollback": the commands --no-wait goes with.
std::string noWaitCommands(std::string_view conjunction) {
  std::vector<std::string_view> names;
  for (const Command& c : kCommands) {
    if (c.noWait) names.push_back(c.name);
  }
  std::string text;
  for (size_t i = 0; i < names.size(); ++i) {
    // `conjunction` brings its own spaces and stands only before the last name. Two names give
    // "update or rollback"; three names a, b and c would give "a, b or c".
    if (i > 0) text += i + 1 == names.size() ? conjunction : ", ";
    text += names[i];
  }
  return text;
}

std::vector<OptionDoc> optionDocs() {
  return {
      {.names = "--url", .value = "URL", .help = "the service's address, http://HOST:PORT"},
      {.names = "--json",
       .help = "print the service's JSON replies unchanged (update: the update\n"
               "reply, then the final task status)"},
      {.names = "--no-wait", .help = "with " + noWaitCommands(" or ") + ": do not follow the task"},
      {.names = "-h, --help", .help = "show this help"},
      {.names = "--version", .help = "show the version and the commit it was built from"},
  };
}

// The spellings of one option: "-h, --help" -> "-h", "--help".
std::vector<std::string_view> spellings(std::string_view names) {
  std::vector<std::string_view> out;
  for (std::string_view rest = names; !rest.empty();) {
    size_t comma = rest.find(", ");
    // For "-h, --help" the comma is found at 2, so "-h" is taken and the rest starts at 4. With no
    // comma left, substr() up to npos takes the whole rest, and the empty view then ends the loop.
    out.push_back(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
  }
  return out;
}

// The last member, the service's reply, stays empty: with --json a usage error prints nothing on
// standard output.
std::unexpected<Failure> usage(std::string message) {
  return std::unexpected(Failure{Exit::usage, std::move(message), ""});
}

// Options may stand before, between or after the words, and the last --url wins. The URL is stored
// unchecked; Client::open judges it.
Outcome<Invocation> parse(std::span<const std::string> args) {
  Invocation inv;
  std::vector<std::string> words;
  bool optionsEnd = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty argument and a lone "-" count as words. After "--" everything does, so an operand
    // can begin with a minus sign.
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
      // The next argument is taken as the value whatever it looks like: `--url --json` makes
      // "--json" the URL.
      if (i + 1 == args.size()) return usage("--url needs a value");
      inv.url = args[++i];
    } else if (a.starts_with("--url=")) {
      inv.url = a.substr(6);
    } else {
      return usage("unknown option " + excerpt(a));
    }
  }
  // Comes before the checks on the command, so help and version work without one or beside a wrong
  // one. An unknown option has been refused by then, even next to --help.
  if (inv.help || inv.version) return inv;
  if (words.empty()) return usage("no command given");
  const std::string& name = words.front();
  auto found = std::ranges::find(kCommands, name, &Command::name);
  if (found == std::end(kCommands)) return usage("unknown command " + excerpt(name));
  // Points into kCommands, which lives as long as the program, so the pointer stays good when the
  // Invocation is returned and copied.
  inv.command = &*found;
  inv.operands.assign(words.begin() + 1, words.end());
  // Too few and too many words are both refused: `status` alone fails with "status needs exactly
  // one TASK_ID", `health now` with "health takes no argument".
  if (inv.operands.size() != (found->operand.empty() ? 0 : 1)) {
    if (found->operand.empty()) return usage(name + " takes no argument");
    return usage(name + " needs exactly one " + std::string(found->operand));
  }
  if (inv.noWait && !found->noWait) {
    return usage("--no-wait goes with " + noWaitCommands(" and ") + " only");
  }
  return inv;
}

// One command's lines of the help text, the text in a column of its own.
void appendHelp(std::string& text, std::string_view label, std::string_view help,
                size_t textColumn = 28) {
  std::string row = "  " + std::string(label);
  // Pads to the text column, but leaves at least two spaces behind a long label. With column 28, "
  // status TASK_ID" has 16 characters and gets 12 spaces; a row of 30 characters would start its
  // text at 32 instead.
  row.resize(std::max(textColumn, row.size() + 2), ' ');
  for (size_t at = 0;;) {
    size_t end = help.find('\n', at);
    text += row;
    // On the last line `end` is npos, so the length is far too large and substr() cuts it to what
    // is left.
    text += help.substr(at, end - at);
    text += '\n';
    if (end == std::string_view::npos) break;
    at = end + 1;
    // Later lines go back to the plain column, also where a long label pushed the first line
    // further right.
    row.assign(textColumn, ' ');
  }
}

}  // namespace

std::string formatElapsed(std::chrono::milliseconds elapsed) {
  // Whole tenths, cut off and not rounded: 12399 ms are 123 tenths and print as "12.3s".
  long long tenths = elapsed.count() / 100;
  char buf[48];
  // 600 tenths make a minute. 125000 ms are 1250 tenths: 1250 / 600 gives 2 minutes, the remaining
  // 50 tenths are 5.0 seconds, and the zero-padded seconds make it "2m05.0s".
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
  std::string text = std::string(
                         "usage: belvanectl [--url URL] [--json] COMMAND [ARGUMENT]\n"
                         "\n"
                         "Controls the belvane service (default ") +
                     kDefaultURL +
                     ").\n"
                     "\n"
                     "commands:\n";
  for (const Command& c : kCommands) {
    std::string label(c.name);
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on `" " + std::string(...)`.
    if (!c.operand.empty()) label.append(" ").append(c.operand);
    // The option shows up in one of two ways. Rollback has no noWaitHelp and reads "rollback
    // [--no-wait]"; update has one and gets two entries, "update VERSION" and "update VERSION
    // --no-wait".
    if (c.noWait && c.noWaitHelp.empty()) label += " [--no-wait]";
    appendHelp(text, label, c.help);
    if (!c.noWaitHelp.empty()) appendHelp(text, label + " --no-wait", c.noWaitHelp);
  }
  text += "\noptions:\n";
  for (const OptionDoc& o : optionDocs()) {
    std::string label(o.names);
    if (!o.value.empty()) label.append(" ").append(o.value);
    // Column 14 just fits the longest label, "-h, --help": two spaces before it, ten characters,
    // two spaces behind. A longer option would push its first line of text out of the column.
    appendHelp(text, label, o.help, 14);
  }
  text += "\nexit status:\n";
  for (const ExitDoc& e : kExits) {
    appendHelp(text, std::to_string(static_cast<int>(e.code)), e.help, 5);
  }
  return text;
}

// Pastes lists from the tables into a fixed script. Names go in without escaping, inside single
// quotes or as case patterns, so a command or option name must hold no quote, blank or shell
// pattern character.
std::string bashCompletion() {
  // noWait: a case pattern, the empty word (no command yet) and each command it goes with.
  std::string commands, noWait = "''", options;
  for (const Command& c : kCommands) {
    commands.append(commands.empty() ? "" : " ").append(c.name);
    if (c.noWait) noWait.append("|").append(c.name);
  }
  // takesValue: a case pattern of the options whose value is the next word.
  std::string takesValue;
  for (const OptionDoc& o : optionDocs()) {
    for (std::string_view name : spellings(o.names)) {
      // Left out of the general list because the script adds it itself, when no command is typed
      // yet or when the command matches the noWait pattern.
      if (name != "--no-wait") options.append(options.empty() ? "" : " ").append(name);
      if (!o.value.empty()) takesValue.append(takesValue.empty() ? "" : "|").append(name);
    }
  }
  // The script's loop takes as the command the first earlier word that is neither an option nor an
  // option's value. An option with a value skips one word more, which also shows when the cursor
  // stands on that value: for `belvanectl --url ` COMP_CWORD is 2, i goes from 1 to 2 in the case
  // and to 3 in the loop, and 3 > 2 means nothing to offer.
  std::string text =
      "# bash completion for belvanectl, generated from its command table.\n"
      "_belvanectl() {\n"
      "  local cur=${COMP_WORDS[COMP_CWORD]} word command='' i\n"
      "  local commands='" +
      commands +
      "'\n"
      "  local options='" +
      options +
      "'\n"
      "  COMPREPLY=()\n"
      "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
      "    word=${COMP_WORDS[i]}\n"
      "    case $word in\n"
      "      " +
      takesValue +
      ") i=$((i + 1)) ;;\n"
      "      -*) ;;\n"
      "      *) [ -n \"$command\" ] || command=$word ;;\n"
      "    esac\n"
      "  done\n"
      "  # The value of an option: nothing to offer.\n"
      "  if [ \"$i\" -gt \"$COMP_CWORD\" ]; then return 0; fi\n"
      "  case $command in\n"
      "    " +
      noWait +
      ") options=\"$options --no-wait\" ;;\n"
      "  esac\n"
      "  if [[ $cur == -* ]]; then\n"
      "    mapfile -t COMPREPLY < <(compgen -W \"$options\" -- \"$cur\")\n"
      "  elif [ -z \"$command\" ]; then\n"
      "    mapfile -t COMPREPLY < <(compgen -W \"$commands\" -- \"$cur\")\n"
      "  fi\n"
      "}\n"
      "complete -F _belvanectl belvanectl\n";
  return text;
}

namespace {

// Text for a roff body line: backslashes kept, no line taken for a request.
std::string roff(std::string_view text) {
  std::string out;
  bool lineStart = true;
  for (char c : text) {
    // A period or an apostrophe at the start of a line begins a roff request; the zero-width \&
    // before it makes it plain text. Only the first character can stand there, as newlines inside
    // the text become spaces.
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\')
      out += "\\e";
    else if (c == '\n')
      out += ' ';
    else
      out += c;
    lineStart = false;
  }
  return out;
}

// An option or command word in bold, its minus signs as such.
std::string roffWord(std::string_view word) {
  std::string out = "\\fB";
  // A bare minus may be typeset as a hyphen, which spoils searching for an option or copying it.
  // "--json" becomes \fB\-\-json\fR.
  for (char c : word) out += c == '-' ? std::string("\\-") : std::string(1, c);
  return out + "\\fR";
}

}  // namespace

std::string manPage() {
  std::string m =
      ".TH BELVANECTL 1 \"\" \"belvane " + std::string(buildVersion()) +
      "\" \"User Commands\"\n"
      ".SH NAME\n"
      "belvanectl \\- command-line client of the belvane control service\n"
      ".SH SYNOPSIS\n"
      ".B belvanectl\n"
      "[\\fB\\-\\-url\\fR \\fIURL\\fR] [\\fB\\-\\-json\\fR] \\fICOMMAND\\fR "
      "[\\fIARGUMENT\\fR]\n"
      ".SH DESCRIPTION\n"
      "Talks to the control API of the belvane service on this host, by default at\n" +
      roff(kDefaultURL) +
      ", and prints what it answers.\n"
      "An update or a rollback is followed as a task until it ends, then acknowledged.\n"
      "On a terminal a live progress line shows meanwhile, and the outcome is coloured.\n"
      "Messages go to standard error as \\(lqbelvanectl: ...\\(rq.\n"
      ".SH COMMANDS\n";
  for (const Command& c : kCommands) {
    std::string label = roffWord(c.name);
    if (!c.operand.empty()) label.append(" \\fI").append(c.operand).append("\\fR");
    std::string withNoWait = label + " " + roffWord("--no-wait");
    if (c.noWait && c.noWaitHelp.empty()) label += " [" + roffWord("--no-wait") + "]";
    m += ".TP\n" + label + "\n" + roff(c.help) + "\n";
    if (!c.noWaitHelp.empty()) m += ".TP\n" + withNoWait + "\n" + roff(c.noWaitHelp) + "\n";
  }
  m += ".SH OPTIONS\n";
  for (const OptionDoc& o : optionDocs()) {
    std::string label;
    for (std::string_view name : spellings(o.names)) {
      label.append(label.empty() ? "" : ", ").append(roffWord(name));
    }
    if (!o.value.empty()) label.append(" \\fI").append(o.value).append("\\fR");
    m += ".TP\n" + label + "\n" + roff(o.help) + "\n";
  }
  m += ".SH EXIT STATUS\n";
  for (const ExitDoc& e : kExits) {
    m += ".TP\n.B " + std::to_string(static_cast<int>(e.code)) + "\n" + roff(e.help) + "\n";
  }
  m += ".SH ENVIRONMENT\n"
       ".TP\n.B NO_COLOR\n"
       "set: no colours on a terminal.\n"
       ".TP\n.B TERM\n"
       "\\(lqdumb\\(rq: plain lines, as when standard output is not a terminal.\n"
       ".TP\n.BR http_proxy \", \" https_proxy \", \" no_proxy\n"
       "used for a service that is not on a loopback address, and by doctor for the release\n"
       "server.\n"
       ".TP\n.BR BELVANE_DOCTOR_PATH \", \" BELVANE_DOCTOR_NETWORK \", \" BELVANE_DOCTOR_KEY_FILE "
       "\", \" BELVANE_DOCTOR_RUN_DIRECTORY \", \" BELVANE_DOCTOR_RELEASE_BASE \", \" "
       "BELVANE_DOCTOR_PROXY_URL\n"
       "what doctor checks instead of the service's own: the PATH of its unit, the network\n"
       "of the compose files, the overlay key file, the run directory, the release server's\n"
       "base URL, the proxy admin API's upstream address (for tests).\n"
       ".TP\n.B BELVANE_DOCTOR_LIMIT\n"
       "whole seconds each of doctor's checks may take, 1 to 600 (default 5; docker-compose\n"
       "gets three times as long).\n"
       ".SH EXAMPLES\n"
       ".nf\n"
       "belvanectl doctor\n"
       "belvanectl health\n"
       "belvanectl update 1.3.0\n"
       "id=$(belvanectl update 1.3.0 \\-\\-no\\-wait); belvanectl status \"$id\"\n"
       "belvanectl \\-\\-url http://10.0.0.5:8088 release\n"
       ".fi\n"
       ".SH SEE ALSO\n"
       ".BR systemctl (1),\n"
       ".BR journalctl (1);\n"
       "/usr/share/doc/belvane/docs/operating.md,\n"
       "/usr/share/doc/belvane/README.md\n";
  return m;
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
    out << "belvanectl " << buildVersion() << "\nrevision: " << buildRevision() << "\n";
    return static_cast<int>(Exit::ok);
  }
  auto client = Client::open(inv->url, settings.client);
  if (!client) return p.fail(client.error());
  return inv->command->run({*client, p, *inv, settings});
}

}  // namespace belvane::ctl
