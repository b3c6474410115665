// The release version as it reaches the disk and the network: every version the update route
// accepts names one file directly inside the download directory and one path segment of the
// release URL, which decodes back to the version.
#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/path.hpp"
#include "check.hpp"
#include "release/release.hpp"
#include "service/record/server.hpp"
#include "tasks/update.hpp"

namespace {

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string urlPath(const std::string& url) {
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "<bad url>";
  char* path = nullptr;
  if (curl_url_get(u.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK) return "<no path>";
  std::string out = path;
  curl_free(path);
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes %XX escapes (upper-case digits, as the release URL writes them); a broken escape
// stays as it is, so that the comparison with the version fails.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(s[i + 1]) << 4 | hexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

const belvane::server& service() {
  static const belvane::server s([] {
    belvane::config c;
    c.DownloadDirectory = "/srv/belvane/dl";
    c.releaseBase = "https://releases.example.invalid/dist/releases/zomrik/corvale";
    return c;
  }());
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string version(reinterpret_cast<const char*>(data), size);
  if (!belvane::validVersion(version)) return 0;
  const belvane::server& s = service();

  std::string file = belvane::downloadFile(s, "quorbin", version);
  const std::string dir = s.cfg.DownloadDirectory + "/";
  FUZZ_CHECK(file.starts_with(dir), file);
  std::string name = file.substr(dir.size());
  FUZZ_CHECK(name == "quorbin-" + version + ".yaml", file);
  FUZZ_CHECK(name.find('/') == std::string::npos, file);
  FUZZ_CHECK(belvane::cleanPath(file) == file, file);

  std::string url = belvane::versionURL(s, version);
  const std::string base = s.cfg.releaseBase + "/";
  FUZZ_CHECK(url.starts_with(base), url);
  std::string_view rest = std::string_view(url).substr(base.size());
  FUZZ_CHECK(rest.ends_with("/quorbin.yaml"), url);
  std::string_view segment = rest.substr(0, rest.size() - std::string_view("/quorbin.yaml").size());
  FUZZ_CHECK(!segment.empty(), url);
  FUZZ_CHECK(segment.find_first_of("/?#\\") == std::string_view::npos, url);
  FUZZ_CHECK(segment != "." && segment != "..", url);
  for (unsigned char c : segment) FUZZ_CHECK(c > 0x20 && c < 0x7f, url);
  FUZZ_CHECK(percentDecode(segment) == version, url);
  // As the downloader's URL parser reads it: the base path and one segment before the file.
  FUZZ_CHECK(
      urlPath(url) == urlPath(s.cfg.releaseBase) + "/" + std::string(segment) + "/quorbin.yaml",
      url);
  return 0;
}
