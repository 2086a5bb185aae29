// What the console's tests need around the window: the name file in a directory of the test's
// own, and the message boxes recorded instead of shown (a modal box would stop the test).
#pragma once

#include <QString>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "message_box.h"
#include "module2.h"
#include "test_env.h"

namespace mirelle::testing {

// The directory every test process keeps its name file in unless a test chooses its own
// (test_main.cpp), so that no test writes beside the test program.
inline QString& ProcessNameDir() {
  static QString dir;
  return dir;
}

// A fresh directory for the name file while the object lives.
class NameDir {
 public:
  NameDir() { SetNameFileDir(QString::fromStdString(dir_.str())); }
  ~NameDir() { SetNameFileDir(ProcessNameDir()); }
  NameDir(const NameDir&) = delete;
  NameDir& operator=(const NameDir&) = delete;

  std::filesystem::path file() const { return dir_.path() / "name.txt"; }
  QString qfile() const { return QString::fromStdString(file().string()); }
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  testsupport::TempDir dir_;
};

struct RecordedBox {
  ConsoleMessage message;
  std::string note;  // what on_box returned when the box came
};

// Records every box while the object lives instead of showing it.
class BoxRecorder {
 public:
  BoxRecorder() {
    SetMessageHook([this](QWidget* parent, const ConsoleMessage& m) {
      boxes.push_back({m, on_box ? on_box(parent) : std::string()});
    });
  }
  ~BoxRecorder() { SetMessageHook(DefaultHook()); }
  BoxRecorder(const BoxRecorder&) = delete;
  BoxRecorder& operator=(const BoxRecorder&) = delete;

  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const RecordedBox& b : boxes) out.push_back(b.message.text.toStdString());
    return out;
  }

  // Outside any recorder, boxes are dropped: a test that cares records them.
  static MessageHook DefaultHook() {
    return [](QWidget*, const ConsoleMessage&) {};
  }

  std::vector<RecordedBox> boxes;
  // Notes the state when a box comes; parent is the window the box is shown over.
  std::function<std::string(QWidget* parent)> on_box;
};

}  // namespace mirelle::testing
