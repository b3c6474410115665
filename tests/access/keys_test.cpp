/*
 * Checks how bootstrapSSH brings the overlay in line with the metadata file. When metadata exists,
 * its content replaces the overlay's and the file goes to the key owner; when it is missing, the
 * overlay is left as it is, where the removal route would delete it. Tests that use srv() set
 * their paths before the first call to it, and the failure table builds a server per row.
 */
#include "access/keys.hpp"

#include "key_fixture.hpp"

namespace belvane::testing {
namespace {

using BootstrapSSHTest = KeyFilesTest;

TEST_F(BootstrapSSHTest, WithoutMetadataAGrantedKeyStays) {
  writeFile(overlay(), kSupportKey, 0600);
  // An owner that the code has no reason to set makes any stray ownership change visible.
  ASSERT_EQ(::chown(overlay().c_str(), 1234, 4321), 0);

  ASSERT_TRUE(bootstrapSSH(srv()));

  EXPECT_EQ(readFile(overlay()), kSupportKey);
  struct stat st = statOf(overlay());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 4321u);
}

TEST_F(BootstrapSSHTest, WithoutMetadataNoOverlayIsCreated) {
  // A missing parent counts as a missing file too.
  cfg.metadataKeysPath = dir + "/nowhere/authorized_keys";
  ASSERT_TRUE(bootstrapSSH(srv()));
  EXPECT_FALSE(exists(overlay()));
}

// The old overlay is 31 + 2 * 103 = 237 bytes and the metadata 31, so a copy that did not truncate
// would leave old key bytes behind. The inode and mode stay, while the owner changes from root to
// the key owner.
TEST_F(BootstrapSSHTest, MetadataReplacesEarlierGrantsInPlace) {
  writeFile(metadata(), kMetadata);
  writeFile(overlay(), kMetadata + kSupportKey + kSupportKey, 0640);
  ino_t inode = statOf(overlay()).st_ino;

  ASSERT_TRUE(bootstrapSSH(srv()));

  EXPECT_EQ(readFile(overlay()), kMetadata);
  struct stat st = statOf(overlay());
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, keyOwnerUID);
  EXPECT_EQ(st.st_gid, keyOwnerGID);
  EXPECT_EQ(readFile(metadata()), kMetadata);
}

TEST_F(BootstrapSSHTest, NewOverlayIsAnOwnedCopy) {
  ScopedUmask um(027);
  // Larger than one copy buffer, and not a multiple of it.
  std::string big;
  // The counter makes every line different, so a block that was dropped, repeated or misplaced by
  // the copy shows up in the comparison.
  for (int i = 0; big.size() < 200 * 1024; ++i)
    big += "ssh-ed25519 AAAA" + std::to_string(i) + " k\n";
  writeFile(metadata(), big);

  ASSERT_TRUE(bootstrapSSH(srv()));

  EXPECT_EQ(readFile(overlay()), big);
  struct stat st = statOf(overlay());
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // 0666 under the umask
  EXPECT_EQ(st.st_uid, keyOwnerUID);
  EXPECT_EQ(st.st_gid, keyOwnerGID);
}

// These errors come back bare, with no cause beneath them, while the access routes put the failed
// step in front. Only missing metadata is tolerated: a directory in its place or a regular file as
// its parent is a failure.
TEST_F(BootstrapSSHTest, FailuresReturnTheFileSystemErrorUnchanged) {
  struct Case {
    const char* metadata;
    const char* overlay;
    const char* want;
  };
  const Case cases[] = {
      {"dirmeta/authorized_keys", "ssh/authorized_keys", "read {M}: is a directory"},
      {"plain/authorized_keys", "ssh/authorized_keys", "open {M}: not a directory"},
      {"meta/authorized_keys", "gone/authorized_keys", "open {O}: no such file or directory"},
      {"meta/authorized_keys", "ssh", "open {O}: is a directory"},
  };
  makeBadLayout();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.metadata) + " -> " + c.overlay);
    usePaths(c.metadata, c.overlay);
    server s(cfg);
    auto st = bootstrapSSH(s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), expand(c.want));
    EXPECT_EQ(st.error().cause(), nullptr);
  }
  EXPECT_EQ(readFile(dir + "/meta/authorized_keys"), kMetadata);
}

TEST_F(BootstrapSSHTest, ChownFailureIsWrapped) {
  writeFile(metadata(), kMetadata);
  Status st;
  // The status is assigned on the thread that lost the right and read after that thread has been
  // joined.
  withoutChownRight([&] { st = bootstrapSSH(srv()); });

  ASSERT_FALSE(st);
  std::string chownErr = "chown " + overlay() + ": operation not permitted";
  EXPECT_EQ(st.error().text(), "failed to chown ssh authorized_keys file " + chownErr);
  ASSERT_NE(st.error().cause(), nullptr);
  EXPECT_EQ(st.error().cause()->text(), chownErr);
  // The error number stays reachable through the wrapping error.
  EXPECT_EQ(st.error().sysErrno(), EPERM);
  // The copy itself was done before the owner change failed.
  EXPECT_EQ(readFile(overlay()), kMetadata);
}

}  // namespace
}  // namespace belvane::testing
