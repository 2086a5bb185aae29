#include "module2.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include "message_box.h"
#include "name_file.h"
#include "name_layout.h"

namespace mirelle {

namespace {

QString& NameFileDirOverride() {
  static QString dir;
  return dir;
}

// The file layer takes UTF-8 paths on every platform (on Windows the local code page could not
// name every folder).
std::string Path(const QString& file) { return file.toStdString(); }
std::string Utf8(const QString& text) { return text.toStdString(); }
QString FromUtf8(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

QString name_file_path() {
  QString dir = NameFileDirOverride();
  if (dir.isEmpty()) {
    dir = QString::fromStdString(names::NameFileFolder(Path(QCoreApplication::applicationDirPath()),
                                                       Path(QCoreApplication::applicationName())));
  }
  return dir + QStringLiteral("/name.txt");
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

QString Module2::read_ini_whole(const QString& file, const QString& section, const QString& key) {
  if (!exists_or_tell(file)) return QString();
  return QString::fromStdString(profile::ReadWholeString(Path(file), Utf8(section), Utf8(key)));
}

int Module2::write_ini(const QString& file, const QString& section, const QString& key, const QString& value) {
  last_write_error_.clear();
  if (!exists_or_tell(file)) return 0;
  const profile::WriteResult result = profile::WriteString(Path(file), Utf8(section), Utf8(key), Utf8(value));
  if (result) return 1;
  Failed(result, section, key);
  return 0;
}

bool Module2::section_exists(const QString& file, const QString& section) {
  if (!exists_or_tell(file)) return false;
  return profile::HasSectionLine(Path(file), Utf8(section));
}

void Module2::complete_name_file(const QString& file, const QString& default_caption,
                                 const std::function<void(const QString&)>& set_caption) {
  const QString caption_section = FromUtf8(names::kPropertiesSection);
  const QString caption_key = FromUtf8(names::kCaptionKey);
  if (section_exists(file, FromUtf8(names::kFirstAddressSection))) {
    set_caption(read_ini(file, caption_section, caption_key));
    return;
  }
  // Checked again under the lock, which also covers keeping the copy and writing.
  const names::CompleteResult done = names::CompleteNameFile(Path(file), Utf8(default_caption));
  switch (done.kind) {
    case names::CompleteResult::Kind::kComplete:
      // Another console completed it meanwhile.
      set_caption(read_ini(file, caption_section, caption_key));
      return;
    case names::CompleteResult::Kind::kCreated: {
      set_caption(default_caption);
      QString text = QStringLiteral("名称文件被创建。");
      if (!done.kept_copy.empty()) {
        text += QStringLiteral("\n原来的名称文件保存在：") +
                QDir::toNativeSeparators(QString::fromStdString(done.kept_copy));
      }
      ShowMessage(box_parent_, {QMessageBox::NoIcon, QCoreApplication::applicationName(), text});
      return;
    }
    case names::CompleteResult::Kind::kFailed:
      break;
  }
  Failed(done.result, QString(), QString());
  if (done.result.status == profile::WriteStatus::kNoCopy) {
    // The file stays as it was; its caption, if it has one, still counts.
    const QString stored = read_ini(file, caption_section, caption_key);
    set_caption(stored.isEmpty() ? default_caption : stored);
    ShowMessage(box_parent_, {QMessageBox::Critical, QCoreApplication::applicationName(),
                              QStringLiteral("名称文件缺少“[%1]”一节，但无法在它旁边保留一份副本，所以没有改动它。\n")
                                      .arg(FromUtf8(names::kFirstAddressSection)) +
                                  QString::fromStdString(done.result.detail)});
    return;
  }
  // Never announced as created: the operator learns that names cannot be kept.
  set_caption(default_caption);
  ShowMessage(box_parent_, {QMessageBox::Critical, QCoreApplication::applicationName(),
                            (done.existed ? QStringLiteral("名称文件没有写入。\n") : QStringLiteral("名称文件没有创建。\n")) +
                                last_write_error_});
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
    case profile::WriteStatus::kTooLong:
      last_write_error_ = QStringLiteral("名称太长：名称文件每个名称最多存 %1 个字节（%2 个汉字），这个名称有 %3 个字节。")
                              .arg(profile::kMaxValueBytes)
                              .arg(profile::kMaxValueBytes / 2)
                              .arg(detail);
      break;
    case profile::WriteStatus::kIoError:
    case profile::WriteStatus::kNoCopy:
    case profile::WriteStatus::kMixedEncoding:
      last_write_error_ = QStringLiteral("无法写入名称文件：%1").arg(detail);
      break;
  }
}

}  // namespace mirelle
