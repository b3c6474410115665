// `belvanectl doctor`: whether this host has what the service needs before and while it runs.
//
// One check per prerequisite, in the order the start-up meets them: the Docker engine, the
// compose command the unit's PATH finds and its version, the compose files' external network,
// the key file's directory, the release server (its name, then an answer over HTTPS), the
// proxy's admin API. Every check only reads (a command that shows, a stat, a GET) and ends
// within `limit` (docker-compose, slow to start, within three times that). The checks run one
// after another on the calling thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace belvane::ctl {

struct DoctorSettings {
  // Where docker and docker-compose are looked up, and the PATH they run with.
  std::string commandPath;
  std::string network;       // the external network of the compose files
  std::string keyFile;       // the overlay key file: its directory must exist
  std::string runDirectory;  // holds each stack's active compose file once it has one
  std::string releaseBase;   // https://HOST/PATH, no trailing slash
  std::string proxyDialURL;  // the admin API's address of the application's upstream
  std::chrono::milliseconds limit{5000};

  // The service's own values: its built-in configuration and the PATH its unit gives it. Each
  // BELVANE_DOCTOR_* variable of the environment that is set replaces one (for tests): _PATH,
  // _NETWORK, _KEY_FILE, _RUN_DIRECTORY, _RELEASE_BASE, _PROXY_URL; _LIMIT sets `limit` in
  // whole seconds (1 to 600; another value keeps the default).
  static DoctorSettings ofService();
};

enum class Verdict { ok, fail, skip };

struct Check {
  Verdict verdict;
  // "WHAT: DETAIL" when it passes; "WHAT: WHAT IS WRONG: WHAT TO DO" when it fails.
  std::string text;
};

// Every check, in order. A check that needs one before it that failed is skipped.
std::vector<Check> examineHost(const DoctorSettings& settings);

}  // namespace belvane::ctl
