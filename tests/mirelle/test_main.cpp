// The console's tests need a QApplication; offscreen unless the environment says otherwise.
// The name file goes into a directory of the process's own and no box is ever shown.
#include <gtest/gtest.h>

#include <QApplication>

#include "console_test_env.h"
#include "test_env.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  testsupport::TempDir names;
  mirelle::testing::ProcessNameDir() = QString::fromStdString(names.str());
  mirelle::SetNameFileDir(mirelle::testing::ProcessNameDir());
  mirelle::SetMessageHook(mirelle::testing::BoxRecorder::DefaultHook());
  return RUN_ALL_TESTS();
}
