#pragma once
// MainScreenFeed keeps the main screen of the device description (foundation::DeviceInfo) in
// step with the desktop's primary screen: its size in device-independent pixels and its scale
// are set at once, and again whenever the primary screen changes or a screen's geometry or dots
// per inch do. Each change has the telemetry device description built afresh, so the logs made
// from then on describe the screen as it is.
//
// Main thread only; needs the Qt application.

namespace app {

// Starts following the primary screen; later calls do nothing. Without a Qt GUI application the
// main screen stays undescribed (all zero).
void followMainScreen();

}  // namespace app
