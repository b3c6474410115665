// The `belvanectl` command line: arguments, the commands and what they print.
//
// `run` is the whole program apart from libcurl's process set-up, so tests drive it in the
// same process. It writes results to `out` and messages to `err` and returns the exit status
// (see Exit in client.hpp).
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "ctl/client.hpp"
#include "ctl/doctor.hpp"

namespace belvane::ctl {

inline constexpr const char* kDefaultURL = "http://127.0.0.1:8088";

struct RunSettings {
  // Standard output is a terminal: a live progress line while an update runs.
  bool interactive = false;
  // Colours on the outcome lines (only with `interactive`).
  bool colour = false;
  std::chrono::milliseconds pollInterval{250};
  ClientOptions client;
  // What doctor checks; none: the service's own (DoctorSettings::ofService).
  std::optional<DoctorSettings> doctor;
};

// Runs one command; `args` excludes the program name.
int run(std::span<const std::string> args, std::ostream& out, std::ostream& err,
        const RunSettings& settings);

// The --help text, exit statuses included.
std::string usageText();

// A bash completion script for belvanectl (the commands of the table, the options, --no-wait
// where it goes), and its manual page in roff: both built from the same table as the help.
std::string bashCompletion();
std::string manPage();

// "12.3s", "2m05.0s": the elapsed time on progress and outcome lines.
std::string formatElapsed(std::chrono::milliseconds elapsed);

}  // namespace belvane::ctl
