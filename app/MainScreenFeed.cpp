/*
 * Keeps the device description's main screen matched to Qt's primary screen. followMainScreen
 * describes it once, then watches every screen's geometry and DPI, screens added later, and
 * primary-screen changes; each of these redescribes the screen through describePrimaryScreen.
 */
#include "app/MainScreenFeed.h"

#include <QGuiApplication>
#include <QScreen>

#include "platform/foundation/DeviceInfo.h"
#include "telemetry/core/Internals/Context/Device/TLDeviceTracker.h"

namespace app {
namespace {

void describePrimaryScreen() {
  // With no primary screen, this default description is the one set.
  foundation::DeviceInfo::Screen described;
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect frame = screen->geometry();
    described = {static_cast<double>(frame.width()), static_cast<double>(frame.height()), screen->devicePixelRatio()};
  }
  foundation::DeviceInfo::setMainScreen(described);
  TLDeviceTracker::refreshDeviceNextTime();
}

// A change of any screen may be one of the primary screen; the description is cheap to remake.
void watch(QScreen* screen) {
  QObject::connect(screen, &QScreen::geometryChanged, qApp, describePrimaryScreen);
  QObject::connect(screen, &QScreen::logicalDotsPerInchChanged, qApp, describePrimaryScreen);
}

}  // namespace

void followMainScreen() {
  static bool following = false;
  auto* application = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  // The flag is set only once a GUI application exists, so an early call does not block a later
  // one.
  if (following || !application) return;
  following = true;
  describePrimaryScreen();
  for (QScreen* screen : QGuiApplication::screens()) watch(screen);
  // Screens present now were hooked just above; later ones are hooked as they arrive.
  QObject::connect(application, &QGuiApplication::screenAdded, application, watch);
  QObject::connect(application, &QGuiApplication::primaryScreenChanged, application, describePrimaryScreen);
}

}  // namespace app
