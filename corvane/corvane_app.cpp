#include "corvane_app.h"

#include "corvane_dlg.h"

CCorvaneApp theApp;

// No application name: Qt takes the program's own name.
CCorvaneApp::CCorvaneApp() = default;

bool CCorvaneApp::InitInstance() {
  CCorvaneDlg dlg;
  m_pMainWnd = &dlg;
  dlg.exec();
  m_pMainWnd = nullptr;
  return false;
}
