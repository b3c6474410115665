#include "host/remedy.hpp"

#include <algorithm>

namespace belvane {

namespace {

// Docker's own rule for a network name, so the name can be pasted into a command unquoted.
bool plainNetworkName(std::string_view name) {
  auto word = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  return !name.empty() && word(name.front()) && std::ranges::all_of(name, [&](char c) {
    return word(c) || c == '_' || c == '.' || c == '-';
  });
}

// docker-compose 1.29: "Network NAME declared as external, but could not be found. Please ...",
// after "ERROR: " on a terminal.
std::optional<std::string> missingNetwork(std::string_view stderrText) {
  constexpr std::string_view kLead = "Network ";
  constexpr std::string_view kTail = " declared as external, but could not be found";
  size_t tail = stderrText.find(kTail);
  if (tail == std::string_view::npos) return std::nullopt;
  size_t lead = stderrText.rfind(kLead, tail);
  if (lead == std::string_view::npos) return std::nullopt;
  std::string_view name = stderrText.substr(lead + kLead.size(), tail - lead - kLead.size());
  if (!plainNetworkName(name)) return std::nullopt;
  const std::string n(name);
  return "the Docker network " + n + " is missing: create it with \"docker network create " + n +
         "\", then start the service again (\"belvanectl doctor\" checks the whole host)";
}

bool mentions(std::string_view text, std::string_view words) {
  return text.find(words) != std::string_view::npos;
}

// docker-compose 1.29's own wording; the exception it ends with on Debian 12's Python, where
// the socket is missing or refuses; the docker command's wording.
bool engineUnreachable(std::string_view stderrText) {
  return mentions(stderrText, "Couldn't connect to Docker daemon") ||
         mentions(stderrText, "Error while fetching server API version") ||
         mentions(stderrText, "Cannot connect to the Docker daemon");
}

bool socketRefusesUser(std::string_view stderrText) {
  return mentions(stderrText, "Permission denied") || mentions(stderrText, "permission denied");
}

}  // namespace

std::optional<std::string> hostRemedy(std::string_view errorText) {
  constexpr std::string_view kStderr = "\nstderr: ";
  if (!errorText.starts_with("cmd failed: ")) return std::nullopt;
  size_t at = errorText.find(kStderr);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view stderrText = errorText.substr(at + kStderr.size());
  if (auto network = missingNetwork(stderrText)) return network;
  if (engineUnreachable(stderrText) && socketRefusesUser(stderrText)) {
    return "the Docker engine's socket refuses the service (permission denied): run the service "
           "as root, with the engine's socket (/var/run/docker.sock) within its reach";
  }
  if (engineUnreachable(stderrText)) {
    return "the Docker engine is not reachable: start it with \"systemctl start docker\" "
           "(\"docker info\" shows whether it answers), then start the service again";
  }
  return std::nullopt;
}

}  // namespace belvane
