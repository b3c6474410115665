#include "service/root/notify.hpp"

#include <systemd/sd-daemon.h>

#include <string>

namespace belvane {
namespace {

// A status is one line of the protocol: a newline would start another assignment.
std::string oneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line;
}

}  // namespace

void notifyStatus(std::string_view text) {
  // Keeps NOTIFY_SOCKET set: later messages need it, and only the main process is heard.
  (void)sd_notify(0, ("STATUS=" + oneLine(text)).c_str());
}

void notifyReady(std::string_view status) {
  (void)sd_notify(0, ("READY=1\nSTATUS=" + oneLine(status)).c_str());
}

}  // namespace belvane
