// Completing a name file found on disk, whatever it holds (no file at all for an empty input).
// Promises:
// - a file with the first address section is complete: nothing is written, nothing is kept;
// - any other file is kept beside it byte for byte, and afterwards the file is complete, holds
//   the caption and the default names, and keeps every value that is not one of the defaults;
// - completing a complete file again changes nothing.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "fuzz_check.h"
#include "gbk.h"
#include "name_file.h"
#include "name_layout.h"
#include "profile_file.h"

namespace {

using namespace mirelle;
namespace fs = std::filesystem;

constexpr std::string_view kCaption = "16路串口控制继电器板V7.3";

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Names compare as reading compares them: blanks around ignored, ASCII letters in either case.
std::string NameKey(std::string_view name) {
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool IsDefault(const std::string& raw_section, const std::string& raw_key) {
  const std::string section = NameKey(raw_section);
  const std::string key = NameKey(raw_key);
  if (section == names::kPropertiesSection) return key == names::kCaptionKey;
  for (int a = 0; a < names::kAddresses; ++a) {
    if (section != names::AddressSection(std::to_string(a))) continue;
    for (int n = 1; n <= names::kChannels; ++n) {
      if (key == names::ChannelKey(n)) return true;
    }
  }
  return false;
}

// Section and key names as they may stand in the file, as UTF-8 both ways the file may be read.
std::vector<std::pair<std::string, std::string>> Probes(std::string_view content) {
  std::vector<std::pair<std::string, std::string>> probes;
  std::string section;
  while (!content.empty() && probes.size() < 32) {
    const std::size_t lf = content.find('\n');
    std::string_view line = content.substr(0, lf);
    content.remove_prefix(lf == std::string_view::npos ? content.size() : lf + 1);
    const std::size_t open = line.find('[');
    const std::size_t close = line.rfind(']');
    const std::size_t eq = line.find('=');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
      section = std::string(line.substr(open + 1, close - open - 1));
    } else if (eq != std::string_view::npos) {
      const std::string key(line.substr(0, eq));
      probes.emplace_back(profile::GbkToUtf8(section), profile::GbkToUtf8(key));
      if (profile::IsUtf8(section) && profile::IsUtf8(key)) probes.emplace_back(section, key);
    }
  }
  return probes;
}

}  // namespace

FUZZ_TARGET(name_file) {
  const std::string dir = fuzz::ScratchDir() + "/names";
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directory(dir);
  const std::string path = dir + "/name.txt";
  const std::string before(reinterpret_cast<const char*>(data), size);
  const bool existed = size > 0;
  if (existed) fuzz::PutFile(path, before);
  const bool complete = profile::ContentHasSection(before, names::kFirstAddressSection);
  FUZZ_CHECK(complete == profile::HasSectionLine(path, names::kFirstAddressSection), "the two section checks differ");

  // Values that are not defaults, as they read before.
  std::vector<std::pair<std::pair<std::string, std::string>, std::string>> kept_values;
  for (auto& probe : Probes(before)) {
    if (IsDefault(probe.first, probe.second)) continue;
    std::string value = profile::ReadWholeString(path, probe.first, probe.second);
    kept_values.emplace_back(std::move(probe), std::move(value));
  }

  const names::CompleteResult r = names::CompleteNameFile(path, kCaption);
  FUZZ_CHECK(r.existed == existed, "existed " + std::to_string(r.existed));
  if (complete) {
    FUZZ_CHECK(r.kind == names::CompleteResult::Kind::kComplete, "a complete file was not taken as complete");
    FUZZ_CHECK(fuzz::FileBytes(path) == before, "a complete file was written");
    FUZZ_CHECK(FilesIn(dir).size() == 1, "a copy of a complete file was kept");
    return;
  }
  FUZZ_CHECK(r.kind == names::CompleteResult::Kind::kCreated, "an incomplete file was not completed: " + r.result.detail);
  if (existed) {
    FUZZ_CHECK(!r.kept_copy.empty() && fuzz::FileBytes(r.kept_copy) == before, "the old file was not kept as it was");
  } else {
    FUZZ_CHECK(r.kept_copy.empty(), "a copy of no file: " + r.kept_copy);
  }
  const std::string after = fuzz::FileBytes(path);
  FUZZ_CHECK(profile::ContentHasSection(after, names::kFirstAddressSection), "the completed file is not complete");
  FUZZ_CHECK(profile::ReadString(path, std::string(names::kPropertiesSection), std::string(names::kCaptionKey)) ==
                 kCaption,
             "the caption does not read back");
  // A few default names, spread by the input over the table, and its corners.
  std::vector<std::pair<int, int>> samples = {{0, 1}, {0, 16}, {255, 1}, {255, 16}};
  for (std::size_t i = 0; i + 1 < size && samples.size() < 8; i += 2) samples.emplace_back(data[i], 1 + data[i + 1] % 16);
  for (const auto& [a, n] : samples) {
    const std::string name = profile::ReadString(path, names::AddressSection(std::to_string(a)), names::ChannelKey(n));
    FUZZ_CHECK(name == names::DefaultChannelName(n), "address " + std::to_string(a) + " channel " + std::to_string(n) +
                                                          " reads as " + fuzz::Show(name));
  }
  for (const auto& [probe, value] : kept_values) {
    const std::string now = profile::ReadWholeString(path, probe.first, probe.second);
    FUZZ_CHECK(now == value, "[" + fuzz::Show(probe.first) + "] " + fuzz::Show(probe.second) + " read " +
                                 fuzz::Show(value) + " before and " + fuzz::Show(now) + " after");
  }

  const names::CompleteResult again = names::CompleteNameFile(path, kCaption);
  FUZZ_CHECK(again.kind == names::CompleteResult::Kind::kComplete, "a completed file is not complete");
  FUZZ_CHECK(fuzz::FileBytes(path) == after, "completing a complete file changed it");
}
