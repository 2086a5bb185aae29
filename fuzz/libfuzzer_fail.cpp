// The libFuzzer side: a broken promise is a crash, so that libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#include "fuzz_check.h"

namespace fuzz {

void Fail(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "%s:%d: promise broken: %s\n", file, line, what.c_str());
  std::fflush(stderr);
  std::abort();
}

bool Register(const char*, Body) { return true; }

}  // namespace fuzz
