// The three routines around the name file: read a value, write a value, look for a section.
// Each first looks whether the file is there and, when it is not, shows the missing-file box
// ("<path> not found.", title "File Not Found", stop icon) and does nothing else.
#pragma once

#include <QString>

#include <functional>

#include "profile_file.h"

class QWidget;

namespace mirelle {

// The name file, worked out afresh at every use: name.txt in the program's folder, or in the
// user's configuration folder when the program may not write beside itself (name_file.h).
QString name_file_path();
// Puts the name file into another directory (tests and benchmarks); an empty text restores it.
void SetNameFileDir(const QString& dir);

class Module2 {
 public:
  // Boxes are shown over box_parent.
  explicit Module2(QWidget* box_parent = nullptr) : box_parent_(box_parent) {}

  // The value (at most 254 bytes of it in the file), the empty text when the key is absent or
  // empty, and the empty text after the missing-file box.
  QString read_ini(const QString& file, const QString& section, const QString& key);
  // The same, however long the value is: for the rename dialog, whose OK would otherwise store
  // a cut value without a word.
  QString read_ini_whole(const QString& file, const QString& section, const QString& key);
  // Nonzero when the value was stored; 0 after the missing-file box, and 0 when the text was
  // refused or the file could not be written (last_write_error tells why).
  int write_ini(const QString& file, const QString& section, const QString& key, const QString& value);
  // Whether the file has the section, as reading finds sections; false after the missing-file box.
  bool section_exists(const QString& file, const QString& section);

  // The start: the caption from the file when it is complete; otherwise the file is completed
  // with the default names (an existing file kept beside it first) and the box says so, naming
  // the kept copy. set_caption gets the window caption before any box is shown.
  void complete_name_file(const QString& file, const QString& default_caption,
                          const std::function<void(const QString&)>& set_caption);

  // For the operator: why the last write stored nothing; empty after a success and after the
  // missing-file box, which has already said it.
  QString last_write_error() const { return last_write_error_; }

 private:
  bool exists_or_tell(const QString& file);
  void Failed(const profile::WriteResult& result, const QString& section, const QString& key);

  QWidget* box_parent_;
  QString last_write_error_;
};

}  // namespace mirelle
