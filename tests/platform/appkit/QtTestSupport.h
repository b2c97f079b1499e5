#pragma once
// The Qt application of a test process, on the offscreen platform so tests need no display.
// Made once and kept for the process's life: Qt allows only one, and tests share it. A test
// process that made its own first (a child on an X display) keeps that one.
#include <QApplication>
#include <QtGlobal>

#include <cerrno>

namespace test {

inline QApplication& qtApplication() {
  static QApplication* app = [] {
    if (auto* made = qobject_cast<QApplication*>(QCoreApplication::instance())) return made;
    // Offscreen, with the screens a test may have asked for ("offscreen:configfile=...").
    if (!qgetenv("QT_QPA_PLATFORM").startsWith("offscreen")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Named after the test executable, which every test program shares this helper with.
    static int argc = 1;
    static char* argv[] = {program_invocation_short_name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

}  // namespace test
