#include "host/compose.hpp"

#include <fcntl.h>

#include <cctype>
#include <regex>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "host/runner.hpp"

namespace belvane {

namespace {

constexpr std::string_view kCompose = "docker-compose";
constexpr std::string_view kDocker = "docker";
constexpr size_t kShortIDLength = 12;

std::string_view trimBlanks(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

CmdResult psQuiet(const server& s, const Context& ctx, std::string_view file,
                  std::string_view service) {
  return runC(ctx, s.cfg.CmdTimeout, kCompose,
              {"-f", std::string(file), "ps", "-q", std::string(service)});
}

// The short IDs of the lines `ps -q` printed.
std::vector<std::string> shortIDs(std::string_view output) {
  std::vector<std::string> ids;
  size_t at = 0;
  while (at < output.size()) {
    size_t nl = output.find('\n', at);
    if (nl == std::string::npos) nl = output.size();
    std::string_view line = output.substr(at, nl - at);
    if (line.size() >= kShortIDLength) ids.emplace_back(line.substr(0, kShortIDLength));
    at = nl + 1;
  }
  return ids;
}

}  // namespace

Status composeUp(const server& s, const Context& ctx, std::string_view file) {
  serviceLog("Starting compose file  " + quote(file));
  CmdResult r = runC(ctx, s.cfg.CmdTimeout, kCompose,
                     {"-f", std::string(file), "up", "-d", "--force-recreate", "--remove-orphans"});
  return r.status;
}

Status composeUpBeside(const server& s, const Context& ctx, std::string_view file,
                       std::string_view service) {
  serviceLog("Starting a second " + std::string(service) + " container from " + quote(file));
  CmdResult r = runC(ctx, s.cfg.CmdTimeout, kCompose,
                     {"-f", std::string(file), "up", "-d", "--no-recreate", "--scale",
                      std::string(service) + "=2", std::string(service)});
  return r.status;
}

Status removeContainer(const server& s, const Context& ctx, std::string_view id) {
  CmdResult r = runC(ctx, s.cfg.CmdTimeout, kDocker, {"rm", "-f", std::string(id)});
  return r.status;
}

Result<std::string> declaredProject(std::string_view file) {
  // A release file is small; one that is not cannot name a project the wrapper would read.
  constexpr size_t kMaxFile = 1 << 20;
  Result<File> f = File::open(file, O_RDONLY);
  if (!f) return fail(f.error());
  Result<std::string> text = f->readAll(kMaxFile);
  if (!text) return fail(text.error());
  // Read as the compose wrapper reads it: the first such line, the name bare or quoted, a
  // comment after it. Anything else names no project the wrapper would run.
  static const std::regex kLine(
      R"re(^x-project-name:[ \t\r\f\v]*(["']?)([A-Za-z0-9][A-Za-z0-9._-]*)\1[ \t\r\f\v]*(#.*)?$)re");
  size_t at = 0;
  while (at < text->size()) {
    size_t nl = text->find('\n', at);
    if (nl == std::string::npos) nl = text->size();
    std::string line = text->substr(at, nl - at);
    at = nl + 1;
    if (!line.starts_with("x-project-name:")) continue;
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) return std::string();
    // As docker-compose names the project it is given: lower case, only [-_a-z0-9] kept.
    std::string project;
    for (char c : m[2].str()) {
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') project += c;
    }
    return project;
  }
  return std::string();
}

Result<std::optional<std::string>> declaredHealthPath(std::string_view file) {
  constexpr size_t kMaxFile = 1 << 20;
  constexpr size_t kMaxPath = 1024;
  constexpr std::string_view kField = "x-health-path:";
  Result<File> f = File::open(file, O_RDONLY);
  if (!f) return fail(f.error());
  Result<std::string> text = f->readAll(kMaxFile);
  if (!text) return fail(text.error());
  // As YAML reads a line: a comment starts at a '#' after a blank.
  static const std::regex kValue(R"re(^[ \t]*(["']?)([^ \t"']*)\1([ \t]+#.*)?[ \t]*$)re");
  size_t at = 0;
  while (at < text->size()) {
    size_t nl = text->find('\n', at);
    if (nl == std::string::npos) nl = text->size();
    std::string_view line = std::string_view(*text).substr(at, nl - at);
    at = nl + 1;
    if (!line.starts_with(kField)) continue;
    std::string raw(line.substr(kField.size()));
    if (raw.ends_with('\r')) raw.pop_back();
    auto invalid = [&](std::string_view why) {
      return fail("invalid x-health-path " + quote(trimBlanks(raw)) + ": " + std::string(why));
    };
    std::smatch m;
    if (!std::regex_match(raw, m, kValue)) {
      return invalid("not one path, bare or quoted");
    }
    const std::string path = m[2].str();
    if (!path.starts_with('/')) return invalid("a path starts with \"/\"");
    if (path.size() > kMaxPath) return invalid("longer than 1024 bytes");
    for (unsigned char c : path) {
      if (c <= 0x20 || c >= 0x7f) {
        return invalid("a path holds printable ASCII only; escape other bytes with %");
      }
    }
    if (path.find('#') != std::string::npos) {
      return invalid("a path holds no \"#\": a fragment is never sent");
    }
    return std::optional<std::string>(path);
  }
  return std::optional<std::string>();
}

std::string defaultHealthPath(const server& s) {
  const std::string& url = s.cfg.HealthURL;
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? std::string("/") : url.substr(slash);
}

Result<std::string> healthPath(const server& s, std::string_view file) {
  Result<std::optional<std::string>> declared = declaredHealthPath(file);
  if (!declared) return fail(declared.error());
  if (*declared) return **declared;
  return defaultHealthPath(s);
}

Status composeDown(const server& s, const Context& ctx, std::string_view file) {
  CmdResult r = runC(ctx, s.cfg.CmdTimeout, kCompose, {"-f", std::string(file), "down"});
  return r.status;
}

Result<std::string> getContainerID(const server& s, const Context& ctx, std::string_view file,
                                   std::string_view service) {
  CmdResult r = psQuiet(s, ctx, file, service);
  if (!r.status) return fail(r.status.error());
  if (r.output.size() >= kShortIDLength) return r.output.substr(0, kShortIDLength);
  return fail("unexpected container id " + r.output);
}

Result<std::string> findContainerID(const server& s, const Context& ctx, std::string_view file,
                                    std::string_view service) {
  CmdResult r = psQuiet(s, ctx, file, service);
  if (!r.status) return fail(r.status.error());
  if (r.output.size() >= kShortIDLength) return r.output.substr(0, kShortIDLength);
  return std::string();
}

Result<std::vector<std::string>> projectContainers(const server& s, const Context& ctx,
                                                   std::string_view file) {
  CmdResult r = runC(ctx, s.cfg.CmdTimeout, kCompose, {"-f", std::string(file), "ps", "-q"});
  if (!r.status) return fail(r.status.error());
  return shortIDs(r.output);
}

Result<std::vector<std::string>> serviceContainers(const server& s, const Context& ctx,
                                                   std::string_view file,
                                                   std::string_view service) {
  CmdResult r = psQuiet(s, ctx, file, service);
  if (!r.status) return fail(r.status.error());
  return shortIDs(r.output);
}

Result<std::optional<std::string>> containerProject(const server& s, const Context& ctx,
                                                    std::string_view id) {
  CmdResult r = runC(ctx, s.cfg.CmdTimeout, kDocker,
                     {"inspect", "--format",
                      "{{index .Config.Labels \"com.docker.compose.project\"}}", std::string(id)});
  if (!r.status) {
    // Docker 20.10 says "No such object", later ones "No such container".
    const std::string& text = r.status.error().text();
    if (text.find("No such object") != std::string::npos ||
        text.find("No such container") != std::string::npos) {
      return std::optional<std::string>();
    }
    return fail(r.status.error());
  }
  std::string project = r.output;
  while (!project.empty() && (project.back() == '\n' || project.back() == '\r')) project.pop_back();
  return std::optional<std::string>(std::move(project));
}

}  // namespace belvane
