// Per-user sealing: what one key seals only that key opens, damage is
// detected, and the key file is private to the user.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "app/core/local_protection.h"
#include "app/core/paths.h"
#include "tests/support/test_server.h"

namespace app {
namespace {

namespace fs = std::filesystem;
using app::testing::map_env;
using app::testing::TempDir;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(LocalProtection, KeyOfAnotherUserCannotOpen) {
  TempDir dir;
  // Two users' key files in their own folders.
  std::string alice = load_or_create_key_file(dir.path() / "alice" / ".config" / "velmark" / "local_protection.key");
  std::string bob = load_or_create_key_file(dir.path() / "bob" / ".config" / "velmark" / "local_protection.key");
  ASSERT_EQ(alice.size(), LOCAL_PROTECTION_KEY_SIZE);
  ASSERT_NE(alice, bob);

  std::string plain = "{\"phone\":\"13800000000\",\"password\":\"密码\"}";
  std::string sealed = seal_with_key(alice, plain);
  EXPECT_EQ(sealed.substr(0, 4), "VMK1");
  EXPECT_EQ(sealed.find("13800000000"), std::string::npos);
  EXPECT_EQ(sealed.size(), 4 + 12 + plain.size() + 16);
  EXPECT_EQ(open_with_key(alice, sealed), plain);
  EXPECT_THROW(open_with_key(bob, sealed), std::runtime_error);
  // Two seals of the same text differ (fresh nonce).
  EXPECT_NE(seal_with_key(alice, plain), sealed);
}

TEST(LocalProtection, DamagedOrForeignDataIsRefused) {
  std::string key(LOCAL_PROTECTION_KEY_SIZE, 'k');
  std::string sealed = seal_with_key(key, "secret");
  std::string flipped_body = sealed;
  flipped_body[20] ^= 1;
  std::string flipped_tag = sealed;
  flipped_tag.back() ^= 1;
  for (const std::string& bad : {flipped_body, flipped_tag, sealed.substr(0, 10), std::string("plain text, never sealed"),
                                 std::string("VMK2") + sealed.substr(4), std::string()})
    EXPECT_THROW(open_with_key(key, bad), std::runtime_error) << bad.size();
  EXPECT_EQ(open_with_key(key, seal_with_key(key, "")), "");
}

TEST(LocalProtection, KeyFileIsPrivateAndStable) {
  TempDir dir;
  fs::path path = dir.path() / "cfg" / "velmark" / "local_protection.key";
  std::string first = load_or_create_key_file(path);
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(mode_of(path.parent_path()), 0700u);
  EXPECT_EQ(load_or_create_key_file(path), first);

  // A file others could read is narrowed to the owner.
  ::chmod(path.c_str(), 0644);
  EXPECT_EQ(load_or_create_key_file(path), first);
  EXPECT_EQ(mode_of(path), 0600u);

  // A damaged key file is an error, never silently replaced (that would
  // lose everything sealed under it).
  atomic_write_file(path, "not a key\n", 0600);
  EXPECT_THROW(load_or_create_key_file(path), std::runtime_error);
  // A link in its place is refused.
  fs::path link = dir.path() / "cfg" / "velmark" / "link.key";
  fs::create_symlink(path, link);
  EXPECT_THROW(load_or_create_key_file(link), std::runtime_error);
}

TEST(LocalProtection, KeyLocation) {
  EXPECT_EQ(default_local_key_path(map_env({{"PROJECT_SETTLEMENT_LOCAL_KEY_PATH", " /k/a/../key "}})),
            fs::path("/k/key"));
  EXPECT_EQ(default_local_key_path(map_env({{"XDG_CONFIG_HOME", "/home/u/cfg"}})),
            fs::path("/home/u/cfg/velmark/local_protection.key"));
  EXPECT_EQ(default_local_key_path(map_env({{"XDG_CONFIG_HOME", " "}})),
            expand_user("~") / ".config" / "velmark" / "local_protection.key");
}

TEST(LocalProtection, ProtectUsesTheUsersKeyFile) {
  TempDir dir;
  fs::path key_path = dir.path() / "user" / "local_protection.key";
  ::setenv("PROJECT_SETTLEMENT_LOCAL_KEY_PATH", key_path.c_str(), 1);
  std::string sealed = protect_local_bytes("remembered");
  EXPECT_EQ(unprotect_local_bytes(sealed), "remembered");
  EXPECT_EQ(open_with_key(load_or_create_key_file(key_path), sealed), "remembered");
  EXPECT_THROW(unprotect_local_bytes(seal_with_key(std::string(32, 'x'), "foreign")), std::runtime_error);
  ::unsetenv("PROJECT_SETTLEMENT_LOCAL_KEY_PATH");
}

}  // namespace
}  // namespace app
