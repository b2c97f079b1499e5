#pragma once
// What the application tests share: the offscreen Qt application (QtTestSupport.h), the hostfile
// model, a pump that runs Qt's loop and the main queue until a condition holds, and menu titles as
// the user reads them.
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtGlobal>

#include <functional>

#include "hostfiles/ChangeTracker.h"
#include "hostfiles/HostfilesModel.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/platform/appkit/QtTestSupport.h"

namespace test {

// Runs Qt's events and the main queue until `condition` holds or `seconds` pass; returns it.
inline bool pumpUntil(const std::function<bool()>& condition, double seconds = 5.0) {
  QElapsedTimer clock;
  clock.start();
  while (!condition()) {
    if (clock.elapsed() > seconds * 1000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    foundation::RunLoop::main().processPending();
  }
  return true;
}

// A menu's or item's title as the user reads it: its text without the "&" that marks the
// mnemonic ("&&" stands for one "&").
inline QString titleOf(const QAction* action) {
  const QString text = action->text();
  QString title;
  for (qsizetype i = 0; i < text.size(); ++i) {
    if (text[i] == QLatin1Char('&') && i + 1 < text.size()) ++i;
    title += text[i];
  }
  return title;
}

// Registers the application's hostfile model as the main bundle's model and starts the change
// tracker afresh. Call before any set-up.
inline void registerHostGroupModel() {
  HostfilesModel::registerModel();
  ChangeTracker::resetSharedInstanceForTesting();
}

}  // namespace test
