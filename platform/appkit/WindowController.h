#pragma once
// WindowController stands in for the framework's window controller: it owns one top-level
// window, builds it the first time anyone asks for it, and then calls windowDidLoad() once, so
// subclasses fill the window in there, as with windows loaded from an interface file.
//
// Escape closes the window, as close() does, from whichever of its widgets has the keyboard;
// only a window whose closing does more than close it (the main window, whose closing quits)
// says otherwise (closesOnEscape).
//
// Once shown, the window hands the keyboard back whenever it is hidden while it has it, by any
// road (close(), its own buttons, Escape, Ctrl+W, the window manager's close button): to the
// window the user was in before it that is still shown and not minimised (UserWindowTrail), with
// a window manager or without any.
//
// Main thread only. The controller owns its window; destroy controllers before the Qt
// application goes.
#include <memory>
#include <string>

class QWidget;

namespace appkit {

class WindowController {
 public:
  // A controller whose window, once built, is titled `windowTitle`. Builds nothing yet.
  explicit WindowController(std::string windowTitle = {});
  virtual ~WindowController();
  WindowController(const WindowController&) = delete;
  WindowController& operator=(const WindowController&) = delete;

  // The window, built on the first call (makeWindow(), the title, Escape, then windowDidLoad()).
  // Null when makeWindow() gave none; it is not asked again. Owned by the controller.
  QWidget* window();
  // Whether the window has been built (false also before a failed build was attempted).
  bool isWindowLoaded() const { return window_ != nullptr; }

  // Builds the window if needed, calls windowWillShow(), shows it (restoring it when minimised)
  // and brings it to the front. Does nothing without one. The first time, a window larger than
  // the available area of its screen is made to fit it (as far as its content allows), and one
  // that sticks out of it is moved in, also where the window manager places it within
  // kFirstPlacementMilliseconds of the showing.
  void showWindow();
  static constexpr int kFirstPlacementMilliseconds = 1000;
  // Closes the window when it has been built; it stays owned here and can be shown again.
  void close();

  const std::string& windowTitle() const { return title_; }
  // Sets the title, on the window too when it has been built.
  void setWindowTitle(std::string title);

 protected:
  // Builds the window; the default is an empty main window. Called at most once.
  virtual std::unique_ptr<QWidget> makeWindow();
  // Called once, right after the window has been built; window() already returns it here.
  virtual void windowDidLoad() {}
  // Called by showWindow() each time, with the window built, just before it is shown.
  virtual void windowWillShow() {}
  // Whether Escape closes the window; asked once, as it is built. True unless overridden.
  virtual bool closesOnEscape() const { return true; }

 private:
  std::string title_;
  std::unique_ptr<QWidget> window_;
  bool loadAttempted_ = false;
  bool shownBefore_ = false;
};

}  // namespace appkit
