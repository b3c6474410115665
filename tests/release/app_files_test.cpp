// Where the stacks' files lie, and which of them are present.
#include "release/app_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/fixtures.hpp"

namespace belvane {
namespace {

using testing::TempDir;

// activeCompose() gives the path of "<name>.yaml" in the run directory if something is there, and
// an empty string if not. Slashes at the end of the directory are dropped, so "run//" and "proxy"
// give "run/proxy.yaml".
TEST(AppFiles, ActiveComposeFile) {
  TempDir dir;
  const std::string run = dir / "run";
  ::mkdir(run.c_str(), 0755);
  testing::writeFile(run + "/proxy.yaml", "services: {}\n");
  ::mkdir((run + "/quorbin.yaml").c_str(), 0755);
  ASSERT_EQ(::symlink((run + "/proxy.yaml").c_str(), (run + "/linked.yaml").c_str()), 0);
  // symlink() succeeds without a target. The lookup follows links, so "linked" is present while
  // this one counts as missing.
  ASSERT_EQ(::symlink((run + "/gone.yaml").c_str(), (run + "/dangling.yaml").c_str()), 0);
  struct Case {
    std::string runDir, name, want;
  };
  const std::vector<Case> cases = {
      {run, "proxy", run + "/proxy.yaml"},
      {run, "quorbin", run + "/quorbin.yaml"},  // a directory counts as present
      {run, "linked", run + "/linked.yaml"},
      {run, "dangling", ""},
      {run, "database", ""},
      {run + "//", "proxy", run + "/proxy.yaml"},
      {dir / "missing-run-dir", "proxy", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.runDir + " " + c.name);
    config cfg;
    cfg.RunDirectory = c.runDir;
    server s(cfg);
    EXPECT_EQ(activeCompose(s, c.name), c.want);
  }
}

}  // namespace
}  // namespace belvane
