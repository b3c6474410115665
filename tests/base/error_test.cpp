/*
 * Checks the chain that Error values form: wrap puts a prefix before the text of an error and
 * keeps that error as the cause. Details attached by type and errno values from Error::sys stay
 * reachable from the outermost error, however many wraps lie between. The last test fixes the text
 * that Error::sys builds from operation, path and error number.
 */
#include "base/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace belvane {
namespace {

TEST(Error, WrapShowsPrefixAndCauseAndKeepsTheCause) {
  Error inner("connection refused");
  Error e = Error::wrap("fetch release: ", inner);
  EXPECT_EQ(e.text(), "fetch release: connection refused");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->text(), "connection refused");
  EXPECT_EQ(e.cause()->cause(), nullptr);

  // The cause is the error one level down, not the innermost one, so its text still carries the
  // first prefix.
  Error outer = Error::wrap("update: ", e);
  EXPECT_EQ(outer.text(), "update: fetch release: connection refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), e.text());
}

// A detail of a layer's own type, as the HTTP layer attaches its status.
struct Tag {
  int n;
};

TEST(Error, ADetailIsFoundAnywhereInTheChainByItsType) {
  Error direct = Error::withDetail("tagged", Tag{7});
  EXPECT_EQ(direct.text(), "tagged");
  ASSERT_NE(direct.find<Tag>(), nullptr);
  EXPECT_EQ(direct.find<Tag>()->n, 7);
  // The lookup goes by the type of the detail itself; the int inside Tag does not count.
  EXPECT_EQ(direct.find<int>(), nullptr);

  Error deep = Error::wrap("a: ", Error::wrap("b: ", direct));
  EXPECT_EQ(deep.text(), "a: b: tagged");
  ASSERT_NE(deep.find<Tag>(), nullptr);
  EXPECT_EQ(deep.find<Tag>()->n, 7);

  // The first one found wins.
  Error shadowed = Error::wrap("x: ", Error::withDetail("inner", Tag{9}));
  EXPECT_EQ(Error::wrap("y: ", shadowed).find<Tag>()->n, 9);

  EXPECT_EQ(Error("plain").find<Tag>(), nullptr);
  EXPECT_EQ(Error::wrap("a: ", Error("plain")).find<Tag>(), nullptr);
}

TEST(Error, SysErrnoIsFoundThroughWraps) {
  Error sys = Error::sys("open", "/x", ENOENT);
  EXPECT_EQ(sys.sysErrno(), ENOENT);
  EXPECT_EQ(Error::wrap("load: ", Error::wrap("read: ", sys)).sysErrno(), ENOENT);
  // Zero stands for "no errno anywhere in the chain", with or without a wrap around the plain
  // error.
  EXPECT_EQ(Error("plain").sysErrno(), 0);
  EXPECT_EQ(Error::wrap("a: ", Error("plain")).sysErrno(), 0);
}

TEST(Error, SysTextIsOpPathAndLowerCaseDescription) {
  struct Case {
    const char* name;
    int errnum;
    const char* want;
  };
  // The system's descriptions begin with a capital, as in "Remote I/O error". Only that first
  // letter is lowered, so "I/O" stays as it is, and a first word that is an acronym, "RFS", is
  // left whole.
  for (const auto& c : std::initializer_list<Case>{
           {"ENOENT", ENOENT, "open /x: no such file or directory"},
           {"EACCES", EACCES, "open /x: permission denied"},
           {"EISDIR", EISDIR, "open /x: is a directory"},
           {"EXDEV", EXDEV, "open /x: invalid cross-device link"},
           {"ENOTEMPTY", ENOTEMPTY, "open /x: directory not empty"},
           {"EIO keeps the capital after the slash", EIO, "open /x: input/output error"},
           {"EREMOTEIO", EREMOTEIO, "open /x: remote I/O error"},
           {"a leading acronym keeps its capitals", EDOTDOT, "open /x: RFS specific error"},
       }) {
    SCOPED_TRACE(c.name);
    Error e = Error::sys("open", "/x", c.errnum);
    EXPECT_EQ(e.text(), c.want);
    EXPECT_EQ(e.sysErrno(), c.errnum);
  }
}

}  // namespace
}  // namespace belvane
