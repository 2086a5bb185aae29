// Replays every input kept in fuzz/corpus/<target>/ through its target, one test per target,
// so that an input that once broke a promise fails the plain build's tests too. Each input
// that fails is named with what broke; the replay goes on with the others.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fuzz_check.h"

namespace fuzz {

namespace {

struct Broken : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::map<std::string, Body>& Targets() {
  static std::map<std::string, Body> targets;
  return targets;
}

std::vector<std::filesystem::path> Inputs(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

void Replay(const std::string& name, Body body) {
  const std::filesystem::path dir = std::filesystem::path(RELAY_FUZZ_CORPUS) / name;
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir << " is missing: every target keeps a corpus";
  const std::vector<std::filesystem::path> files = Inputs(dir);
  ASSERT_FALSE(files.empty()) << dir << " is empty: every target keeps a corpus";
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
      body(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    } catch (const Broken& e) {
      ADD_FAILURE() << name << " input " << file.filename().string() << " (" << Show(bytes) << "):\n  " << e.what();
    }
  }
}

}  // namespace

void Fail(const char* file, int line, const std::string& what) {
  throw Broken(std::string(file) + ":" + std::to_string(line) + ": promise broken: " + what);
}

bool Register(const char* name, Body body) {
  Targets().emplace(name, body);
  return true;
}

}  // namespace fuzz

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (const auto& [name, body] : fuzz::Targets()) {
    ::testing::RegisterTest("FuzzCorpus", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                            [name = name, body = body]() -> ::testing::Test* {
                              struct One : ::testing::Test {
                                One(std::string n, fuzz::Body b) : name(std::move(n)), body(b) {}
                                void TestBody() override { fuzz::Replay(name, body); }
                                std::string name;
                                fuzz::Body body;
                              };
                              return new One(name, body);
                            });
  }
  return RUN_ALL_TESTS();
}
