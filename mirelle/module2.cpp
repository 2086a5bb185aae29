#include "module2.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "message_box.h"

namespace mirelle {

namespace {

QString& NameFileDirOverride() {
  static QString dir;
  return dir;
}

std::string Path(const QString& file) { return QFile::encodeName(file).toStdString(); }
std::string Utf8(const QString& text) { return text.toStdString(); }

}  // namespace

QString name_file_path() {
  const QString& dir = NameFileDirOverride();
  return (dir.isEmpty() ? QCoreApplication::applicationDirPath() : dir) + QStringLiteral("/name.txt");
}

void SetNameFileDir(const QString& dir) { NameFileDirOverride() = dir; }

bool Module2::exists_or_tell(const QString& file) {
  if (QFileInfo::exists(file)) return true;
  ShowMessage(box_parent_, {QMessageBox::Critical, QStringLiteral("File Not Found"),
                            QDir::toNativeSeparators(file) + QStringLiteral(" not found.")});
  return false;
}

QString Module2::read_ini(const QString& file, const QString& section, const QString& key) {
  if (!exists_or_tell(file)) return QString();
  return QString::fromStdString(profile::ReadString(Path(file), Utf8(section), Utf8(key)));
}

int Module2::write_ini(const QString& file, const QString& section, const QString& key, const QString& value) {
  last_write_error_.clear();
  if (!exists_or_tell(file)) return 0;
  return write_all(file, {profile::Entry{Utf8(section), Utf8(key), Utf8(value)}}) ? 1 : 0;
}

bool Module2::section_exists(const QString& file, const QString& section) {
  if (!exists_or_tell(file)) return false;
  return profile::HasSectionLine(Path(file), Utf8(section));
}

bool Module2::write_all(const QString& file, const std::vector<profile::Entry>& entries) {
  last_write_error_.clear();
  const profile::WriteResult result = profile::WriteStrings(Path(file), entries);
  if (result) return true;
  // Name the entry that was refused.
  for (const profile::Entry& e : entries) {
    if (result.status != profile::WriteStatus::kIoError && !profile::CheckEntry(e)) {
      Failed(result, QString::fromStdString(e.section), QString::fromStdString(e.key));
      return false;
    }
  }
  Failed(result, QString(), QString());
  return false;
}

void Module2::Failed(const profile::WriteResult& result, const QString& section, const QString& key) {
  const QString detail = QString::fromStdString(result.detail);
  switch (result.status) {
    case profile::WriteStatus::kOk:
      last_write_error_.clear();
      break;
    case profile::WriteStatus::kBadSection:
      last_write_error_ = QStringLiteral("“%1”不能用作名称文件的节名：节名不能为空，不能含有“]”或换行符。").arg(section);
      break;
    case profile::WriteStatus::kBadKey:
      last_write_error_ =
          QStringLiteral("“%1”不能用作名称文件的键名：键名不能为空，不能含有“=”或换行符，也不能以“[”开头。").arg(key);
      break;
    case profile::WriteStatus::kBadValue:
      last_write_error_ = QStringLiteral("文字不能含有换行符。");
      break;
    case profile::WriteStatus::kNotGbk:
      last_write_error_ = QStringLiteral("“%1”无法以 GBK 编码存入名称文件。").arg(detail);
      break;
    case profile::WriteStatus::kIoError:
      last_write_error_ = QStringLiteral("无法写入名称文件：%1").arg(detail);
      break;
  }
}

}  // namespace mirelle
