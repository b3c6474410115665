#include "release/release.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>

#include "base/escape.hpp"
#include "base/fs.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "base/quote.hpp"
#include "release/app_files.hpp"

namespace belvane {

std::string latestURL(const server& s, std::string_view stack) {
  return s.cfg.releaseBase + "/latest/" + std::string(stack) + ".yaml";
}

std::string versionURL(const server& s, std::string_view version) {
  return s.cfg.releaseBase + "/" + percentEncode(version, kReleaseSegmentBytes) + "/" +
         std::string(kAppName) + ".yaml";
}

Status downloadComposeFile(const std::string& url, const std::string& destination,
                           std::chrono::nanoseconds stallLimit) {
  serviceLog("Downloading compose file from " + quote(url) + " into " + quote(destination));
  Result<File> file = File::open(destination, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!file) {
    serviceLog("Downloading " + quote(url) + " into " + quote(destination) + " failed with " +
               quote(file.error().text()));
    return fail(file.error());
  }

  curl::Transfer t;
  if (auto st = t.open(url); !st) return st;
  // Only a stall is bounded: a large file on a slow link may take as long as it needs.
  t.setStallLimit(stallLimit);
  bool refused = false;
  std::optional<Error> writeErr;
  // Only the body of a successful reply is stored; libcurl never hands over the bodies of the
  // redirects it follows.
  t.setBodySink([&](std::string_view chunk) {
    if (!curl::Transfer::successful(t.statusCode())) {
      refused = true;
      return false;
    }
    if (auto w = file->writeAll(chunk); !w) {
      writeErr = w.error();
      return false;
    }
    return true;
  });
  Status st = t.perform();
  if (refused || (st && !curl::Transfer::successful(t.statusCode()))) {
    return fail("unexpected status " + t.statusText());
  }
  if (writeErr) return fail(*writeErr);
  if (!st) return st;
  // The file may become an active one by a rename: its bytes must be on the disk first.
  return file->sync();
}

Status installCompose(const server& s, std::string_view name, std::string_view version) {
  std::string source = downloadFile(s, name, version);
  std::string target = activeFile(s, name);
  serviceLog("Installing compose file for " + quote(name) + " with version " + quote(version) +
             " to " + quote(target));
  if (!statPath(source)) return fail(std::string(name) + " compose file not found: " + source);
  Result<File> in = File::open(source, O_RDONLY);
  if (!in) return fail(in.error());
  // Anything under the name, a dangling link included, is written through, as it always was.
  struct stat seen {};
  const bool existed = ::lstat(target.c_str(), &seen) == 0;
  // A new active file appears whole or not at all: written beside its name, then renamed. One
  // that exists (an empty one after a power cut) is copied over in place.
  const std::string written = existed ? target : target + ".new";
  Result<File> out = File::open(written, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (!out) return fail(out.error());
  Status st = out->copyFrom(*in);
  if (st) st = out->sync();
  if (st && !existed) st = renamePath(written, target);
  if (st) st = syncParentDirectory(target);
  // A part-written new file would pass for an active one at the next start; only a file that
  // was there before is left, as the record that it was being replaced.
  if (!st && !existed) {
    (void)removePath(written);
    (void)removePath(target);
  }
  return st;
}

}  // namespace belvane
