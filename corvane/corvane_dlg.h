// Corvane's main dialog: sixteen channel buttons, all on and all off, the port selector with
// its open button and the target-address selector with address read and write buttons.
// The controller (CCorvaneCore) does the work; the dialog lays out the controls, hands their
// events to it and shows what it asks for.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QIcon>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "corvane_core.h"
#include "corvane_link.h"
#include "corvane_view.h"
#include "res/resource.h"

class QPushButton;

namespace ui {
class ColourButton;
}

// A drop-down list with an edit field in which only the list's selection counts: typed text
// never selects an entry, and the field shows the selected entry again when it loses the
// focus and on Enter or Escape.
class CSelectorComboBox : public QComboBox {
  Q_OBJECT

 public:
  explicit CSelectorComboBox(QWidget* parent = nullptr);
  // Drops typed text: the field shows the selected entry (empty without a selection).
  void ShowSelection();

 protected:
  void focusOutEvent(QFocusEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  // True when the key was a revert key and was taken.
  bool RevertKey(QKeyEvent* event);
};

// The port selector: each entry's tooltip names the device that COM number opens, looked
// up when the list opens or the pointer rests on the field, so a changed port map shows.
class CPortComboBox : public CSelectorComboBox {
  Q_OBJECT

 public:
  explicit CPortComboBox(QWidget* parent = nullptr);
  void showPopup() override;
  // The tooltip text of entry index (port index + 1), as the port map says now.
  static QString DescribeEntry(int index);

 protected:
  bool event(QEvent* event) override;
};

class CCorvaneDlg : public QDialog, public corvane::CCorvaneView {
  Q_OBJECT

 public:
  enum { IDD = IDD_CORVANE_DIALOG };

  explicit CCorvaneDlg(QWidget* parent = nullptr);
  ~CCorvaneDlg() override;

  // The window-menu commands (offered in the context menu): IDM_ABOUTBOX opens the about
  // box, the rest go to the default handling.
  void OnSysCommand(unsigned nID, std::intptr_t lParam);

  // The control with this id, or null.
  QWidget* Item(int id) const;
  ui::ColourButton* ChannelButton(int n) const { return m_btnChannel[static_cast<std::size_t>(n - 1)]; }
  ui::ColourButton* AllOnButton() const { return m_btnAllOn; }
  ui::ColourButton* AllOffButton() const { return m_btnAllOff; }
  QComboBox* PortSelector() const { return m_pPortSel; }
  QComboBox* AddressSelector() const { return m_pAddressSel; }
  QPushButton* PortButton() const { return m_pPortButton; }
  corvane::CCorvaneCore& Core() { return *m_pCore; }
  corvane::CCorvaneLink& Link() { return *m_pLink; }
  const QIcon& Icon() const { return m_hIcon; }

  // corvane::CCorvaneView
  void SetButtonFlat(int button, bool flat, bool repaint) override;
  void SetButtonTooltip(int button, const std::string& text, bool activate) override;
  void SetButtonColor(int button, int slot, corvane::Rgb colour, bool repaint) override;
  std::uint8_t ButtonState(int button) const override;
  void SetButtonState(int button, std::uint8_t state) override;
  int AddressSelection() const override;
  void SelectAddress(int index) override;
  int PortSelection() const override;
  void SelectPort(int index) override;
  void SetPortButtonText(const std::string& text) override;
  void SetPortButtonTooltip(const std::string& text) override;
  void EnablePortSelector(bool enable) override;
  void ShowErrorBox(const std::string& caption, const std::string& text) override;

 protected:
  void contextMenuEvent(QContextMenuEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void CreateControls();
  void OnInitDialog();
  void ShowWindowMenu(const QPoint& globalPos);
  QPoint KeyboardMenuPos() const;
  ui::ColourButton* Button(int button) const;

  QIcon m_hIcon;
  std::array<ui::ColourButton*, corvane::kChannelButtons> m_btnChannel{};
  ui::ColourButton* m_btnAllOn = nullptr;
  ui::ColourButton* m_btnAllOff = nullptr;
  QPushButton* m_pPortButton = nullptr;
  CPortComboBox* m_pPortSel = nullptr;
  CSelectorComboBox* m_pAddressSel = nullptr;

  std::unique_ptr<corvane::CCorvaneCore> m_pCore;
  std::unique_ptr<corvane::CCorvaneLink> m_pLink;  // after the core: it stops first
};
