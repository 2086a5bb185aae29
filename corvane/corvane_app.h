// The application object: shows the main dialog modally and ends the program when it ends.
#pragma once

class QWidget;

class CCorvaneApp {
 public:
  CCorvaneApp();
  CCorvaneApp(const CCorvaneApp&) = delete;
  CCorvaneApp& operator=(const CCorvaneApp&) = delete;

  // Runs the main dialog to its end. Returns false: there is no message loop of the
  // application's own to enter afterwards, so the program ends.
  bool InitInstance();

  // The dialog while it runs, null otherwise.
  QWidget* m_pMainWnd = nullptr;
};

extern CCorvaneApp theApp;

// The program's version, as its file and product version.
inline constexpr const char* kCorvaneVersion = "1.0.0.1";
