// What every fuzz target is built on. A target is written once, with FUZZ_TARGET, and built in
// two ways: as a libFuzzer program (RELAY_FUZZ_LIBFUZZER, clang), where a broken promise aborts
// so that libFuzzer keeps the input, and into the corpus replay test of the plain build, where
// it fails the test for that input and the replay goes on with the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz {

using Body = void (*)(const std::uint8_t* data, std::size_t size);

// A promise of the code under test did not hold: says which and stops this input.
[[noreturn]] void Fail(const char* file, int line, const std::string& what);

// The replay test finds the targets here (the libFuzzer build has one target per program).
bool Register(const char* name, Body body);

// Bytes shown in a failure message: printable ASCII as it is, the rest as \xNN, at most 200.
std::string Show(std::string_view bytes);

// A folder of this process's own for targets that work on files, removed at exit.
const std::string& ScratchDir();
// A file's bytes, written and read whole; reading a missing file gives nothing.
void PutFile(const std::string& path, std::string_view bytes);
std::string FileBytes(const std::string& path);

// Reads fuzz input from the front, field by field; nothing left gives empty fields and zeros.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  std::uint8_t Byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Up to the next NUL (which is dropped), or the rest.
  std::string_view Field() {
    const std::size_t nul = rest_.find('\0');
    const std::string_view field = rest_.substr(0, nul);
    rest_.remove_prefix(nul == std::string_view::npos ? rest_.size() : nul + 1);
    return field;
  }
  std::string_view Rest() {
    const std::string_view all = rest_;
    rest_ = {};
    return all;
  }

 private:
  std::string_view rest_;
};

}  // namespace fuzz

#define FUZZ_CHECK(cond, detail)                                                           \
  do {                                                                                     \
    if (!(cond)) ::fuzz::Fail(__FILE__, __LINE__, std::string(#cond) + ": " + (detail)); \
  } while (0)

#if defined(RELAY_FUZZ_LIBFUZZER)
#define FUZZ_TARGET(name)                                                                 \
  static void FuzzOne(const std::uint8_t* data, std::size_t size);                        \
  extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {     \
    FuzzOne(data, size);                                                                  \
    return 0;                                                                             \
  }                                                                                       \
  static void FuzzOne(const std::uint8_t* data, std::size_t size)
#else
#define FUZZ_TARGET(name)                                                                 \
  static void FuzzOne(const std::uint8_t* data, std::size_t size);                        \
  [[maybe_unused]] static const bool fuzz_registered_##name = ::fuzz::Register(#name, FuzzOne); \
  static void FuzzOne(const std::uint8_t* data, std::size_t size)
#endif
