// Which folder the network lines' lock files go to: one that every program on the machine
// sees, also relayd under its unit with a /tmp of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "net_line.h"
#include "test_env.h"

namespace relay {
namespace {

TEST(LockFolder, SharedFolderWhenThereElseTmpAndTheVariableFirst) {
  testsupport::TempDir scratch;
  const std::string shared = (scratch.path() / "relayboard").string();
  const std::string file = (scratch.path() / "a-file").string();
  const std::string chosen = (scratch.path() / "chosen").string();
  std::filesystem::create_directory(shared);
  std::ofstream(file) << "not a folder\n";

  struct Case {
    const char* what;
    std::string variable;  // RELAYBOARD_LOCK_DIR; empty: as if unset
    std::string shared;
    std::string expected;
  };
  const Case cases[] = {
      {"the shared folder exists", "", shared, shared},
      {"no shared folder (no package)", "", (scratch.path() / "missing").string(), "/tmp"},
      {"the shared name is a file", "", file, "/tmp"},
      {"the variable wins over the shared folder", chosen, shared, chosen},
      {"the variable wins without a shared folder", chosen, (scratch.path() / "missing").string(), chosen},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv env("RELAYBOARD_LOCK_DIR", c.variable);
    EXPECT_EQ(LockDirectory(c.shared.c_str()), c.expected) << c.what;
  }
}

TEST(LockFolder, DefaultIsUnderRunNotTmp) {
  // A unit with PrivateTmp sees another /tmp than the desktop: the default must lie elsewhere.
  const std::string folder = kSharedLockDirectory;
  EXPECT_EQ(folder.rfind("/run/", 0), 0u) << folder;
  testsupport::ScopedEnv env("RELAYBOARD_LOCK_DIR", "");
  std::error_code ec;
  const std::string expected = std::filesystem::is_directory(folder, ec) ? folder : "/tmp";
  EXPECT_EQ(LockDirectory(), expected);
}

}  // namespace
}  // namespace relay
