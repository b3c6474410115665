// A throw-away pair of key files for the access tests: metadata and overlay paths under a
// fresh temporary directory, plus small file helpers. Tests run as root, so owners can be
// set and checked.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "service/record/config.hpp"
#include "service/record/server.hpp"
#include "support/fixtures.hpp"
#include "support/scoped_umask.hpp"

namespace belvane::testing {

// A 103-byte ed25519 line, shaped like the deployed support key.
inline const std::string kSupportKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGq3dZ8vW1xK0pR7sT2uY4mN6bV9cE5fH8jL3oQ1wA2z "
    "support@belvane.local\n";
// Shorter than the key on purpose: a copy that overwrote an appended key instead of replacing
// the file would leave the key's tail behind, which no serial order explains.
inline const std::string kMetadata = "ssh-ed25519 AAAAhost host@meta\n";

inline struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Runs `fn` on a thread that has lost CAP_CHOWN, so changing a file's owner fails with EPERM.
// Capabilities are per thread, so the rest of the test process keeps them.
inline void withoutChownRight(const std::function<void()>& fn) {
  std::thread t([&] {
    __user_cap_header_struct hdr{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    ASSERT_EQ(::syscall(SYS_capget, &hdr, data), 0);
    data[CAP_CHOWN / 32].effective &= ~(1u << (CAP_CHOWN % 32));
    ASSERT_EQ(::syscall(SYS_capset, &hdr, data), 0);
    fn();
  });
  t.join();
}

class KeyFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directory(dir + "/meta");
    std::filesystem::create_directory(dir + "/ssh");
    cfg.metadataKeysPath = dir + "/meta/authorized_keys";
    cfg.overlayKeysPath = dir + "/ssh/authorized_keys";
    cfg.SupportKey = kSupportKey;
  }
  // The server is built on first use, so a test can still change cfg before it.
  server& srv() {
    if (!srv_) srv_ = std::make_unique<server>(cfg);
    return *srv_;
  }

  // Entries the failure tables point the two paths at: a good metadata file, a directory in
  // its place, and a regular file where a directory is expected.
  void makeBadLayout() {
    writeFile(dir + "/meta/authorized_keys", kMetadata);
    std::filesystem::create_directories(dir + "/dirmeta/authorized_keys");
    writeFile(dir + "/plain", "x");
  }
  // Points the paths at DIR/metaRel and DIR/overlayRel.
  void usePaths(const std::string& metaRel, const std::string& overlayRel) {
    cfg.metadataKeysPath = dir + "/" + metaRel;
    cfg.overlayKeysPath = dir + "/" + overlayRel;
  }
  // `tmpl` with {M} and {O} replaced by the metadata and overlay paths.
  std::string expand(std::string tmpl) const {
    for (auto [mark, path] :
         {std::pair{"{M}", &cfg.metadataKeysPath}, std::pair{"{O}", &cfg.overlayKeysPath}}) {
      for (size_t at; (at = tmpl.find(mark)) != std::string::npos;) tmpl.replace(at, 3, *path);
    }
    return tmpl;
  }

  const std::string& metadata() const { return cfg.metadataKeysPath; }
  const std::string& overlay() const { return cfg.overlayKeysPath; }

  TempDir tmp;
  const std::string dir = tmp.path();
  config cfg;

 private:
  std::unique_ptr<server> srv_;
};

}  // namespace belvane::testing
