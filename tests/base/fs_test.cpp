/*
 * Exercises the file helpers against the real file system, in a temporary directory that the
 * fixture makes for each test. Success is checked through separate system calls such as stat,
 * lstat and fcntl, and failure through the exact error text, which names the operation and the
 * path or paths. Tests that compare permission bits set the process umask for their scope first,
 * since it would otherwise change the modes they expect.
 */
#include "base/fs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "support/scoped_umask.hpp"

namespace belvane {
namespace {

using testing::ScopedUmask;

// A fresh directory per test, removed afterwards.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/belvane-fs-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string at(std::string_view rel) const { return dir_ + "/" + std::string(rel); }
  // A failed ASSERT here returns from this helper only; the calling test is marked as failed but
  // runs on.
  void touch(std::string_view rel, std::string_view content = "") const {
    auto f = File::open(at(rel), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_TRUE(f.has_value()) << f.error().text();
    ASSERT_TRUE(f->writeAll(content).has_value());
  }
  // lstat does not follow links, so a symbolic link counts as existing whatever its target.
  bool exists(std::string_view rel) const {
    struct stat st {};
    return ::lstat(at(rel).c_str(), &st) == 0;
  }
  // The mask removes the file type and leaves the permission, set-id and sticky bits.
  mode_t permOf(std::string_view rel) const {
    struct stat st {};
    EXPECT_EQ(::stat(at(rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(FsTest, OpenErrorsNameOpAndPath) {
  auto missing = File::open(at("missing"), O_RDONLY);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "open " + at("missing") + ": no such file or directory");
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);

  auto dirForWrite = File::open(dir_, O_WRONLY);
  ASSERT_FALSE(dirForWrite.has_value());
  EXPECT_EQ(dirForWrite.error().text(), "open " + dir_ + ": is a directory");
}

TEST_F(FsTest, OpenedFileIsCloseOnExecAndClosedOnce) {
  // Declared outside the block so that the number can still be probed after the File objects are
  // gone.
  int fd;
  {
    auto f = File::open(at("f"), O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(f.has_value());
    fd = f->fd();
    EXPECT_EQ(f->path(), at("f"));
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // A moved-from File gives up its descriptor and reports -1; if it kept the number, both
    // objects would close it.
    File moved = std::move(*f);
    EXPECT_EQ(f->fd(), -1);
    EXPECT_EQ(moved.fd(), fd);
    File assigned;
    assigned = std::move(moved);
    EXPECT_EQ(moved.fd(), -1);
    // F_GETFD succeeds only on an open descriptor, so neither the move construction nor the move
    // assignment has closed it.
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  }
  // Nothing may open a descriptor between the end of the block and this call, because the system
  // could hand out the same number again.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST_F(FsTest, CopyFromCopiesEverythingBeyondOneBuffer) {
  std::string content;
  // Counting numbers make the content differ from place to place, so a block that was lost,
  // repeated or swapped would show. The loop stops at 204,800 bytes or just above.
  for (int i = 0; content.size() < 200 * 1024; ++i) content += std::to_string(i) + ",";
  touch("src", content);
  auto src = File::open(at("src"), O_RDONLY);
  auto dst = File::open(at("dst"), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_TRUE(src && dst);
  ASSERT_TRUE(dst->copyFrom(*src).has_value());
  std::ifstream in(at("dst"), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), content);

  // A source opened only for writing makes the read fail. The error has to name the source and
  // "read", not the destination.
  auto wrongWay = File::open(at("src"), O_WRONLY);
  ASSERT_TRUE(wrongWay.has_value());
  auto r = dst->copyFrom(*wrongWay);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "read " + at("src") + ": bad file descriptor");
}

// A path with a NUL must fail with "invalid argument" and must never reach the system
// truncated at the NUL: "dir/a\0b" would otherwise create or change "dir/a".
TEST_F(FsTest, PathWithNulIsInvalidAndItsPrefixUntouched) {
  touch("file", "keep");
  ASSERT_EQ(::mkdir(at("emptydir").c_str(), 0755), 0);
  const std::string nulA = at("a") + std::string(1, '\0') + "b";
  struct Case {
    const char* name;
    std::function<Status()> op;
    std::string want;
  };
  // Drops the value of a successful result, so that calls returning a File and calls returning a
  // Status fit one table. A File obtained this way is closed at once.
  auto asStatus = [](auto r) -> Status {
    if (r) return {};
    return fail(r.error());
  };
  for (const auto& c : std::initializer_list<Case>{
           {"open with O_CREAT", [&] { return asStatus(File::open(nulA, O_WRONLY | O_CREAT)); },
            "open " + nulA + ": invalid argument"},
           {"mkdirAll", [&] { return mkdirAll(nulA, 0755); },
            "mkdir " + nulA + ": invalid argument"},
           {"rename onto it", [&] { return renamePath(at("file"), nulA); },
            "rename " + at("file") + " " + nulA + ": invalid argument"},
           {"rename from it", [&] { return renamePath(nulA, at("x")); },
            "rename " + nulA + " " + at("x") + ": invalid argument"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = c.op();
    ASSERT_FALSE(r.has_value());
    // The expected text is a std::string, so the comparison runs past the NUL and demands the
    // whole path in the message.
    EXPECT_EQ(r.error().text(), c.want);
    EXPECT_EQ(r.error().sysErrno(), EINVAL);
    EXPECT_FALSE(exists("a"));
    EXPECT_FALSE(exists("x"));
    EXPECT_TRUE(exists("file"));
  }

  // Prefixes that do exist: the operation must not act on them.
  const std::string nulFile = at("file") + std::string(1, '\0') + "x";
  auto st = statPath(nulFile);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "stat " + nulFile + ": invalid argument");
  auto rm = removePath(nulFile);
  ASSERT_FALSE(rm.has_value());
  EXPECT_EQ(rm.error().text(), "remove " + nulFile + ": invalid argument");
  EXPECT_TRUE(exists("file"));
  auto trunc = File::open(nulFile, O_WRONLY | O_TRUNC);
  ASSERT_FALSE(trunc.has_value());
  // Had the open reached "file" with O_TRUNC, its size would be 0 and not the 4 bytes of "keep".
  EXPECT_EQ(statPath(at("file"))->st_size, 4);
  // Here the NUL is the last byte, so a C string would read as exactly "emptydir" and the removal
  // would succeed.
  EXPECT_FALSE(removePath(at("emptydir") + std::string(1, '\0')).has_value());
  EXPECT_TRUE(exists("emptydir"));
}

TEST_F(FsTest, MkdirAllCreatesParentsWithTheMode) {
  // With no umask the permission bits must equal the requested mode exactly.
  ScopedUmask noUmask(0);
  for (mode_t mode : {mode_t{0750}, mode_t{0711}, mode_t{0600}}) {
    if (mode == 0600 && ::geteuid() != 0) continue;  // cannot enter a 0600 parent otherwise
    SCOPED_TRACE(mode);
    // GCC 12 at -O3 reports the copy of the literal into the new string as an overlap of 2^63
    // bytes, though the two never share storage.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    std::string top = "m" + std::to_string(mode);
#pragma GCC diagnostic pop
    ASSERT_TRUE(mkdirAll(at(top + "/b/c"), mode).has_value());
    // The parents made on the way get the requested mode as well, not only the last directory.
    for (std::string rel : {top, top + "/b", top + "/b/c"}) {
      EXPECT_EQ(permOf(rel), mode) << rel;
    }
  }
}

TEST_F(FsTest, MkdirAllModeIsSubjectToTheUmask) {
  // 0777 without the bits of 027 leaves 0750, for the parent and the leaf alike.
  ScopedUmask umask027(027);
  ASSERT_TRUE(mkdirAll(at("u/v"), 0777).has_value());
  EXPECT_EQ(permOf("u"), 0750u);
  EXPECT_EQ(permOf("u/v"), 0750u);
}

TEST_F(FsTest, MkdirAllLeavesExistingDirectoriesAlone) {
  ScopedUmask noUmask(0);
  ASSERT_EQ(::mkdir(at("e").c_str(), 0755), 0);
  ASSERT_TRUE(mkdirAll(at("e/f"), 0700).has_value());
  EXPECT_EQ(permOf("e"), 0755u);
  EXPECT_EQ(permOf("e/f"), 0700u);
  // The directory exists by now, so the call succeeds but its mode is ignored and 0700 stays.
  ASSERT_TRUE(mkdirAll(at("e/f"), 0755).has_value());
  EXPECT_EQ(permOf("e/f"), 0700u);
  ASSERT_TRUE(mkdirAll(dir_, 0700).has_value());
}

TEST_F(FsTest, MkdirAllAcceptsUncleanSpellings) {
  for (std::string rel : {"t1/a/", "t2//a///b", "t3/./a"}) {
    SCOPED_TRACE(rel);
    auto r = mkdirAll(at(rel), 0755);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    auto st = statPath(at(rel));
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(S_ISDIR(st->st_mode));
  }
}

TEST_F(FsTest, MkdirAllThroughAFileFails) {
  touch("file");
  auto onFile = mkdirAll(at("file"), 0755);
  ASSERT_FALSE(onFile.has_value());
  EXPECT_EQ(onFile.error().text(), "mkdir " + at("file") + ": not a directory");
  // The error names the component that is in the way, not the longer path that was asked for.
  auto under = mkdirAll(at("file/x/y"), 0755);
  ASSERT_FALSE(under.has_value());
  EXPECT_EQ(under.error().text(), "mkdir " + at("file") + ": not a directory");
}

TEST_F(FsTest, RemovePathRemovesFilesAndEmptyDirectories) {
  touch("file");
  ASSERT_EQ(::mkdir(at("empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("full").c_str(), 0755), 0);
  touch("full/x");
  // The target is relative to the link's own directory, so it leads to the non-empty "full".
  ASSERT_EQ(::symlink("full", at("link").c_str()), 0);
  struct Case {
    const char* name;
    const char* rel;
    const char* wantErr;  // nullptr: removed
  };
  // The rows run in order on one tree. The link goes first; then "full" must be refused because it
  // still holds x.
  for (const auto& c : std::initializer_list<Case>{
           {"file", "file", nullptr},
           {"empty directory", "empty", nullptr},
           {"symbolic link, not its target", "link", nullptr},
           {"missing", "missing", "no such file or directory"},
           {"non-empty directory", "full", "directory not empty"},
           {"below a file", "full/x/y", "not a directory"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = removePath(at(c.rel));
    if (c.wantErr == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
      EXPECT_FALSE(exists(c.rel));
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), "remove " + at(c.rel) + ": " + c.wantErr);
    }
  }
  // Neither removing the link nor the refused removal of "full" may have touched its content.
  EXPECT_TRUE(exists("full/x"));
}

TEST_F(FsTest, RenamePathMovesOrNamesBothPaths) {
  touch("a", "content");
  ASSERT_TRUE(renamePath(at("a"), at("b")).has_value());
  EXPECT_FALSE(exists("a"));
  EXPECT_EQ(statPath(at("b"))->st_size, 7);

  auto missing = renamePath(at("a"), at("c"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(),
            "rename " + at("a") + " " + at("c") + ": no such file or directory");
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);

  // The system's reason is the same as for a missing source, so only the two paths in the message
  // show what was tried.
  auto noDir = renamePath(at("b"), at("nodir/b"));
  ASSERT_FALSE(noDir.has_value());
  EXPECT_EQ(noDir.error().text(),
            "rename " + at("b") + " " + at("nodir/b") + ": no such file or directory");
  EXPECT_TRUE(exists("b"));
}

TEST_F(FsTest, StatPathFollowsLinksAndNamesThePath) {
  touch("f", "12345");
  ASSERT_EQ(::symlink("f", at("l").c_str()), 0);
  auto st = statPath(at("l"));
  ASSERT_TRUE(st.has_value());
  // lstat would describe the link itself here; a regular file of 5 bytes proves that the target
  // was examined.
  EXPECT_TRUE(S_ISREG(st->st_mode));
  EXPECT_EQ(st->st_size, 5);
  auto missing = statPath(at("none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "stat " + at("none") + ": no such file or directory");
}

TEST(CurrentDirectory, IsTheProcessWorkingDirectory) {
  EXPECT_EQ(currentDirectory(), std::filesystem::current_path().string());
}

}  // namespace
}  // namespace belvane
