/*
 * Checks the two path screens and the component matcher under them, using plain strings with no
 * files behind them. The first two tests walk tables of paths and expected answers; the last calls
 * hasPathComponent directly, so a failure there points at the matcher rather than at the lists.
 */
#include "engine/tools/permissions/sensitive_paths.h"

#include <gtest/gtest.h>

namespace engine::tools {
namespace {

TEST(SensitivePaths, BuiltInList) {
  struct Case {
    std::string_view path;
    bool sensitive;
  };
  // Near misses stand beside the hits: ".env.example" and ".envrc" must not count as ".env", nor
  // ".github" as ".git". "/home/u/.gnupg/" matches although its last component is empty, because a
  // Folder entry is sought along the whole path.
  const Case cases[] = {
      {".env", true},
      {"project/.env", true},
      {"project/.env.example", false},
      {".envrc", false},
      {"repo/.git/config", true},
      {"repo/.git", true},
      {".git/hooks/pre-commit", true},
      {"repo/.github/workflows/x.yml", false},
      {"/home/u/.ssh/known_hosts", true},
      {"/home/u/.SSH/config", true},
      {"C:\\Users\\u\\.ssh\\known_hosts", true},
      {"home/u/.docker/config.json", true},
      {".docker/config.json", true},
      {"home\\u\\.docker\\config.json", true},
      {"home/u/.docker/other.json", false},
      {"config.json", false},
      {"/home/u/.kube/config", true},
      {"src/.vscode-extension/a.ts", false},
      {"src/.vscode/settings.json", true},
      {"/home/u/.bashrc", true},
      {"/home/u/.zprofile", true},
      {"/home/u/.aws/credentials", true},
      {"/home/u/.gnupg/", true},
      {"/home/u/.pypirc", true},
      {".gitignore", true},
      {"a/.idea", true},
      {"/w/.quarniks/kg/daemon.json", true},
      {"/home/u/.quarniks", true},
      {"/w/.quarniksrc", false},
      {"", false},
      {"dir/", false},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed path tells which row
    // failed.
    EXPECT_EQ(isSensitivePath(c.path), c.sensitive) << c.path;
  }
}

TEST(SensitivePaths, SecretStores) {
  struct Case {
    std::string_view path;
    bool secret;
  };
  // The ".env", ".git" and ".bashrc" rows are on the write list only, so they fail if
  // isSecretStorePath uses the wrong table. ".config/gcloudx" checks the end boundary of a name
  // that spans two components.
  const Case cases[] = {
      {"/home/u/.ssh/id_rsa", true},
      {"~/.ssh/id_ed25519", true},
      {"/home/u/.SSH", true},
      {"/home/u/.gnupg/private-keys-v1.d/x.key", true},
      {"/home/u/.aws/credentials", true},
      {"/home/u/.config/gcloud/application_default_credentials.json", true},
      {"/home/u/.config/gcloud", true},
      {"/home/u/.config/gcloudx/a", false},
      {"/home/u/.config/other/a", false},
      {"/home/u/.netrc", true},
      {"/home/u/.netrc.bak", false},
      {"/home/u/.docker/config.json", true},
      {"/home/u/.docker/other.json", false},
      {"/home/u/.local/share/keyrings/login.keyring", true},
      {"/home/u/.local/share/kwalletd/kdewallet.kwl", true},
      {"/home/u/.gnome2/keyrings/x", true},
      {"/home/u/.local/share/other", false},
      {"/home/u/.quarniks/kg/daemon.json", true},
      {"/w/.quarniks/duvadavaz/sessions/x/tool-observations.jsonl", true},
      // Written without asking only once asked, but read freely.
      {"/w/.env", false},
      {"/w/.git/config", false},
      {"/home/u/.bashrc", false},
      {"/w/src/main.c", false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isSecretStorePath(c.path), c.secret) << c.path;
  }
}

TEST(SensitivePaths, WholeComponents) {
  EXPECT_TRUE(hasPathComponent(".git", ".git"));
  EXPECT_TRUE(hasPathComponent("a/.git/b", ".git"));
  EXPECT_TRUE(hasPathComponent("a\\.GIT", ".git"));
  // "x.git" has no separator before the name and ".gitx" has none after it, so this line and the
  // next test one boundary each.
  EXPECT_FALSE(hasPathComponent("a/x.git/b", ".git"));
  EXPECT_FALSE(hasPathComponent("a/.gitx", ".git"));
  EXPECT_FALSE(hasPathComponent("", ".git"));
}

}  // namespace
}  // namespace engine::tools
