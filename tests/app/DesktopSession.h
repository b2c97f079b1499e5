#pragma once
// DesktopSession runs the real application as a user's desktop does: an Xvfb server of its own,
// a window manager on it (openbox, metacity or xfwm4; or, for a session without one, none), and
// the executable in a child process with its own HOME, XDG folders and hosts file. Keys go
// through the X server (XTest, by xdotool, with no target window) to wherever the window manager,
// or without one the application itself, has put the focus, as a keyboard's do; the windows and
// the focus are read back from the server. Header-only, for the tests of keys and focus.
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/PropertyListSerialization.h"
#include "platform/foundation/SystemPaths.h"
#include "tests/app/ChildProgram.h"
#include "tests/support/TempDir.h"

namespace test {

class DesktopSession {
 public:
  // The longest any awaited condition may take on a busy machine: a server or the window manager
  // starting, the application launching, a window mapping or taking the focus, a row stored.
  static constexpr double kConditionSeconds = 30;
  // How often a condition is looked at again.
  static constexpr double kPollSeconds = 0.02;
  // How long an xdotool run may take beyond the typing it was given.
  static constexpr double kToolSeconds = 30;
  // How long a read of the store waits for another program's lock on it.
  static constexpr int kStoreBusyMilliseconds = 5000;

  using Environment = std::map<std::string, std::optional<std::string>>;
  // The window managers a desktop may run; each treats focus and modal dialogs in its own way.
  enum class WindowManager { Openbox, Metacity, Xfwm4, None };

  DesktopSession() {
    writeFile(hosts(), "127.0.0.1 localhost\n");
    ::mkdir(dir_.file("runtime").c_str(), 0700);
    ::mkdir(home().c_str(), 0700);
  }
  ~DesktopSession() {
    application_.reset();
    if (connection_) xcb_disconnect(connection_);
    windowManager_.reset();
    windowManagerBus_.reset();
  }
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // The application the desktop tests start: the build's own, or the executable that
  // QM_TEST_APPLICATION names (another build's, held so to the same cases).
  static std::string applicationExecutable() {
    const char* given = std::getenv("QM_TEST_APPLICATION");
    if (given && *given) return given;
    return foundation::SystemPaths::executableDirectory() + "/../app/quillmere";
  }

  // The desktop's X display (":N") once it is started, for a program of the test's own to use.
  std::string displayName() const { return display_ ? display_->name() : std::string(); }
  std::string folder() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string home() const { return dir_.file("home"); }
  std::string hosts() const { return dir_.file("hosts"); }
  std::string storePath() const { return home() + "/data/Quillmere/Quillmere2"; }
  std::string defaultsPath(const std::string& identifier) const { return home() + "/config/" + identifier + ".plist"; }
  // The first version's folder, holding `files` small hostfiles named "Imported 00000" and on,
  // which sort above any other title; whether all of them were written.
  bool writeFirstVersionFiles(int files) const {
    const std::string folder = home() + "/data/Quillmere/HostFiles";
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    for (int i = 0; i < files; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "Imported %05d", i);
      std::ofstream out(folder + "/" + name);
      out << "10.0." << i / 250 << "." << i % 250 << " host" << i << ".example\n";
      if (!out.flush()) return false;
    }
    return true;
  }

  // The settings of a user who answered the import's question at an earlier start, so that it is
  // asked only from the File menu; whether they were written.
  bool writeAnsweredImportSettings() const {
    foundation::Dictionary answered;
    answered.set("askedToImportV1", true);
    const auto bytes =
        foundation::PropertyListSerialization::dataWithPropertyList(answered, foundation::PropertyListFormat::Binary);
    std::error_code error;
    std::filesystem::create_directories(home() + "/config", error);
    return bytes && writeFile(defaultsPath(foundation::kApplicationBundleIdentifier),
                              std::string(bytes->begin(), bytes->end()));
  }

  // Runs `query` on the application's store, read-only, waiting a while for a writer's lock, and
  // hands each row it gives to `row`; nothing when the store cannot be read.
  void readStore(const char* query, const std::function<void(sqlite3_stmt*)>& row) const {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(storePath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_busy_timeout(db, kStoreBusyMilliseconds);
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) row(statement);
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
  }

  // Starts the X server and, unless told to run without one, the window manager `manager`, and
  // waits until the window manager manages the screen. False, with *why set, when either cannot
  // run here.
  bool startDesktop(std::string* why, WindowManager manager = WindowManager::Openbox) {
    withWindowManager_ = manager != WindowManager::None;
    const std::vector<std::string> command = windowManagerCommand(manager);
    std::vector<std::string> tools = {"xdotool"};
    if (withWindowManager_) tools.push_back(command.front());
    if (manager == WindowManager::Xfwm4) tools.push_back("dbus-daemon");
    for (const std::string& tool : tools) {
      if (findInPath(tool).empty()) {
        *why = tool + " is not installed (scripts/setup installs it)";
        return false;
      }
    }
    display_ = XDisplay::start(why);
    if (!display_) return false;
    connection_ = xcb_connect(display_->name().c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) {
      *why = "cannot connect to " + display_->name();
      return false;
    }
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    if (!withWindowManager_) return true;
    Environment environment = baseEnvironment();
    // No accessibility bus is started for the window manager.
    environment["NO_AT_BRIDGE"] = std::string("1");
    // Settings kept in memory: nothing of the window manager's is written outside the sandbox.
    environment["GSETTINGS_BACKEND"] = std::string("memory");
    if (manager == WindowManager::Xfwm4) {
      // xfwm4 reads its settings through a settings daemon on a session bus, and will not start
      // without one: a bus of its own, which the application never sees.
      const std::string socket = dir_.file("window-manager-bus");
      const std::string bus = "unix:path=" + socket;
      windowManagerBus_ = std::make_unique<ChildProgram>(
          std::vector<std::string>{findInPath("dbus-daemon"), "--session", "--nofork", "--nopidfile", "--address=" + bus},
          environment);
      const bool listening = waitUntil([&] { return ::access(socket.c_str(), F_OK) == 0 || !windowManagerBus_->running(); });
      if (!listening || !windowManagerBus_->running()) {
        *why = "the session bus for xfwm4 did not start";
        return false;
      }
      environment["DBUS_SESSION_BUS_ADDRESS"] = bus;
    }
    std::vector<std::string> argv = command;
    argv.front() = findInPath(argv.front());
    windowManager_ = std::make_unique<ChildProgram>(argv, environment);
    if (!waitUntil([&] { return windowManagerRuns(); })) {
      *why = command.front() + " did not take the screen";
      return false;
    }
    return true;
  }

  // Starts `executable` with the sandbox's environment changed by `changes`, and waits until its
  // main window is mapped and has the focus, or a question it put as it opened (a dialog of the
  // application) has. False when it does not get there.
  bool launch(const std::string& executable, const Environment& changes = {}) {
    Environment environment = baseEnvironment();
    environment["QT_QPA_PLATFORM"] = std::string("xcb");
    environment["QM_HOSTS_PATH"] = hosts();
    environment["QM_LOG_PATH"] = file("quillmere.log");
    environment["QM_FLUSH_COMMAND"] = std::string("true");
    environment["TELEMETRY_DISABLE"] = std::string("All");
    for (const auto& [name, value] : changes) environment[name] = value;
    // Through a shell that replaces itself with the executable, its standard error to a file.
    application_ = std::make_unique<ChildProgram>(
        std::vector<std::string>{"/bin/sh", "-c", "exec \"$0\" 2>>\"$1\"", executable, file("stderr.log")}, environment);
    if (!application_->started()) return false;
    mainWindow_ = 0;
    return waitUntil([&] {
      const xcb_window_t active = activeWindow();
      if (!active || pidOf(active) != application_->pid() || !isViewable(active)) return !application_->running();
      if (!isDialog(active)) {
        mainWindow_ = active;
      } else {
        for (const xcb_window_t window : shownWindows())
          if (!isDialog(window)) mainWindow_ = window;
      }
      return mainWindow_ != 0 || !application_->running();
    }) && mainWindow_ != 0;
  }

  // Takes the application's shown window that is no dialog, if there is one, as its main window
  // from then on: closed and shown again, the main window is a new window of the X server. For a
  // session where the main window is the application's only window that is no dialog. Whether
  // one is shown.
  // `other`, a window that is no dialog (Preferences), is never taken.
  bool takeTheMainWindow(xcb_window_t other = 0) {
    for (const xcb_window_t window : shownWindows()) {
      if (isDialog(window) || window == other) continue;
      mainWindow_ = window;
      return true;
    }
    return false;
  }

  ChildProgram& application() { return *application_; }
  // What the application has written to its standard error (its log) so far.
  std::string applicationLog() const { return readFile(file("stderr.log")); }
  xcb_window_t mainWindow() const { return mainWindow_; }

  // Polls `condition` until it holds or `seconds` have passed; whether it held.
  static bool waitUntil(const std::function<bool()>& condition, double seconds = kConditionSeconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      sleepFor(kPollSeconds);
    }
    return true;
  }

  // --- the user's keys, through the X server -------------------------------------------------

  // Types `text` one key every `delayMilliseconds` to the focused window; "\n" is Return and "\t"
  // Tab (xdotool would type a line feed and a tab character, which no field takes as a key).
  bool type(const std::string& text, int delayMilliseconds) {
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t special = std::min(text.find_first_of("\n\t", start), text.size());
      if (special > start) {
        const std::string run = text.substr(start, special - start);
        if (!xdotool({"type", "--delay", std::to_string(delayMilliseconds), run},
                     0.001 * delayMilliseconds * static_cast<double>(run.size())))
          return false;
      }
      if (special < text.size() &&
          !xdotool({"key", "--delay", std::to_string(delayMilliseconds), text[special] == '\n' ? "Return" : "Tab"}))
        return false;
      start = special + 1;
    }
    return true;
  }
  // The user's pause between keys, part of what they do: the screen is watched meanwhile.
  void pause(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end) {
      observe();
      sleepFor(kPollSeconds);
    }
  }
  // Presses a key combination in xdotool's words ("ctrl+n", "Return", "alt+f").
  bool key(const std::string& combination) { return xdotool({"key", combination}); }
  // Picks a menu item by keys as a user does: opens the menu with `menuKey` ("alt+f"), sees it
  // open, presses the item's `itemKey` and sees the menu close before typing on. Keys sent while
  // a menu is open go to the menu, whichever key the application has got to, so a key typed on
  // before it closes would be lost with it instead of reaching the field or editor the item opens.
  bool chooseFromMenu(const std::string& menuKey, const std::string& itemKey) {
    const auto menuOpen = [&] {
      observe();
      return !shownMenus().empty();
    };
    return key(menuKey) && waitUntil(menuOpen) && key(itemKey) && waitUntil([&] { return !menuOpen(); });
  }
  // The user turns to `window` through the window manager (as a click on it, or a task bar, does);
  // without one, as a click on it gives it the focus.
  bool activate(xcb_window_t window) {
    return xdotool({withWindowManager_ ? "windowactivate" : "windowfocus", std::to_string(window)});
  }

  // --- the user's pointer -------------------------------------------------------------------

  // Moves the pointer to the screen's last corner and tells whether it lies over none of the
  // application's windows there. Without a window manager, keys go to the window under the
  // pointer while the focus is on the root window: a test of where the keyboard is keeps the
  // pointer off every window.
  bool movePointerOffWindows() {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    if (!xdotool({"mousemove", std::to_string(screen->width_in_pixels - 1), std::to_string(screen->height_in_pixels - 1)}))
      return false;
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(connection_, xcb_query_pointer(connection_, root_), nullptr);
    const xcb_window_t under = reply ? reply->child : static_cast<xcb_window_t>(XCB_NONE);
    std::free(reply);
    const auto shown = shownWindows();
    return under == XCB_NONE || std::find(shown.begin(), shown.end(), under) == shown.end();
  }
  // Clicks the first button at `x`, `y` inside `window`, counted from its top left corner, or
  // from its right or bottom edge for a negative number.
  bool clickIn(xcb_window_t window, int x, int y) {
    const auto size = sizeOf(window);
    if (!size) return false;
    return xdotool({"mousemove", "--window", std::to_string(window), std::to_string(x < 0 ? size->first + x : x),
                    std::to_string(y < 0 ? size->second + y : y), "click", "1"});
  }
  // The user clicks in `window` with the first button, the pointer moved there: at `across` of
  // its width from the left and `down` of its height from the top (0.5 and 0.5 for its middle).
  bool click(xcb_window_t window, double across, double down) {
    const auto size = sizeOf(window);
    return size && clickIn(window, static_cast<int>(across * size->first), static_cast<int>(down * size->second));
  }
  // Asks the window manager to close `window`, as its close button on the window's frame does.
  void closeThroughTheWindowManager(xcb_window_t window) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom("_NET_CLOSE_WINDOW");
    message.data.data32[1] = 2;  // from a pager or a button of the window manager's: the user's
    xcb_send_event(connection_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(connection_);
  }

  // The user clicks the close button on the frame the window manager put around `window`: at the
  // right end of its title bar, a square as high as the title bar (the frame's top), where
  // openbox, metacity and xfwm4 put it by default. False without a frame.
  bool clickTheFramesCloseButton(xcb_window_t window) {
    const std::string extents = property(window, atom("_NET_FRAME_EXTENTS"), XCB_ATOM_CARDINAL);
    if (extents.size() < 4 * sizeof(std::uint32_t)) return false;
    std::uint32_t sides[4] = {};  // left, right, top, bottom
    std::memcpy(sides, extents.data(), sizeof sides);
    const xcb_window_t frame = topLevelOf(window);
    const auto size = sizeOf(frame);
    if (frame == window || !size || sides[2] == 0) return false;
    const int titleBar = static_cast<int>(sides[2]);
    return xdotool({"mousemove", "--window", std::to_string(frame),
                    std::to_string(size->first - static_cast<int>(sides[1]) - titleBar / 2), std::to_string(titleBar / 2),
                    "click", "1"});
  }
  // The user minimises `window` (as its frame's button, or a task bar, does): the window manager
  // is asked to.
  bool minimize(xcb_window_t window) { return xdotool({"windowminimize", std::to_string(window)}); }

  // The width and height of `window` in pixels; nothing when the server does not say.
  std::optional<std::pair<int, int>> sizeOf(xcb_window_t window) {
    xcb_get_geometry_reply_t* reply = xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
    if (!reply) return std::nullopt;
    const std::pair<int, int> size{reply->width, reply->height};
    std::free(reply);
    return size;
  }

  // --- what the server shows ----

  // What was seen while the user typed and paused (since the last forget()): every dialog shown,
  // and those that had the focus.
  struct Seen {
    std::vector<xcb_window_t> dialogs;
    std::vector<xcb_window_t> focusedDialogs;
  };
  const Seen& seen() const { return seen_; }
  void forget() { seen_ = {}; }
  // Notes the dialogs shown now, and whether one has the focus.
  void observe() {
    const xcb_window_t active = activeWindow();
    for (const xcb_window_t dialog : shownDialogs()) {
      if (std::find(seen_.dialogs.begin(), seen_.dialogs.end(), dialog) == seen_.dialogs.end())
        seen_.dialogs.push_back(dialog);
      if (dialog == active &&
          std::find(seen_.focusedDialogs.begin(), seen_.focusedDialogs.end(), dialog) == seen_.focusedDialogs.end())
        seen_.focusedDialogs.push_back(dialog);
    }
  }

  // The window that has the keyboard: the one the window manager made active, or, without one,
  // the top-level window that holds the X server's focus; 0 for none (the focus on the root).
  xcb_window_t activeWindow() {
    if (withWindowManager_) {
      const auto value = property(root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
      return value.size() >= sizeof(xcb_window_t) ? *reinterpret_cast<const xcb_window_t*>(value.data()) : 0;
    }
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    xcb_window_t window = reply ? reply->focus : static_cast<xcb_window_t>(XCB_NONE);
    std::free(reply);
    // None, PointerRoot and the root itself are no window of anyone's.
    if (window == XCB_NONE || window == XCB_INPUT_FOCUS_POINTER_ROOT || window == root_) return 0;
    return topLevelOf(window);
  }
  // The application's windows that the window manager manages and that are mapped; without a
  // window manager, its mapped top-level windows that are ordinary windows or dialogs.
  std::vector<xcb_window_t> shownWindows() {
    std::vector<xcb_window_t> shown;
    for (const xcb_window_t window : withWindowManager_ ? managedWindows() : topLevelWindows()) {
      if (!application_ || pidOf(window) != application_->pid() || !isViewable(window)) continue;
      if (withWindowManager_ || hasWindowType(window, "_NET_WM_WINDOW_TYPE_NORMAL") ||
          hasWindowType(window, "_NET_WM_WINDOW_TYPE_DIALOG"))
        shown.push_back(window);
    }
    return shown;
  }
  // The alerts and questions shown: the application's dialog windows that are mapped.
  std::vector<xcb_window_t> shownDialogs() {
    std::vector<xcb_window_t> dialogs;
    for (const xcb_window_t window : shownWindows())
      if (isDialog(window)) dialogs.push_back(window);
    return dialogs;
  }
  // The shown windows that are neither the main window nor a dialog (the newsletter, feedback).
  std::vector<xcb_window_t> shownOtherWindows() {
    std::vector<xcb_window_t> others;
    for (const xcb_window_t window : shownWindows())
      if (window != mainWindow_ && !isDialog(window)) others.push_back(window);
    return others;
  }
  bool isViewable(xcb_window_t window) {
    xcb_get_window_attributes_reply_t* reply =
        xcb_get_window_attributes_reply(connection_, xcb_get_window_attributes(connection_, window), nullptr);
    const bool viewable = reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(reply);
    return viewable;
  }
  // Whether the X server's input focus, where every key goes, is in `window` or inside it,
  // whatever the window manager's active-window property says.
  bool hasInputFocus(xcb_window_t window) {
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr);
    xcb_window_t focus = reply ? reply->focus : static_cast<xcb_window_t>(XCB_NONE);
    std::free(reply);
    while (focus != XCB_NONE && focus != XCB_INPUT_FOCUS_POINTER_ROOT && focus != root_) {
      if (focus == window) return true;
      xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, focus), nullptr);
      focus = tree ? tree->parent : static_cast<xcb_window_t>(XCB_NONE);
      std::free(tree);
    }
    return false;
  }
  bool isDialog(xcb_window_t window) { return hasWindowType(window, "_NET_WM_WINDOW_TYPE_DIALOG"); }
  // The time of the last key or click the application took for `window` (_NET_WM_USER_TIME, on
  // the window it names for it, if any), as it said so to the window manager; 0 for none yet.
  std::uint32_t userTime(xcb_window_t window) {
    const std::string named = property(window, atom("_NET_WM_USER_TIME_WINDOW"), XCB_ATOM_WINDOW);
    if (named.size() >= sizeof(xcb_window_t)) std::memcpy(&window, named.data(), sizeof(xcb_window_t));
    const std::string time = property(window, atom("_NET_WM_USER_TIME"), XCB_ATOM_CARDINAL);
    std::uint32_t value = 0;
    if (time.size() >= sizeof value) std::memcpy(&value, time.data(), sizeof value);
    return value;
  }
  // The dialog that has the keyboard now: active, and holding the X server's input focus, which a
  // window manager gives a moment after it names the window it makes active (a key sent in
  // between is lost); 0 for none.
  xcb_window_t dialogWithTheKeyboard() {
    const xcb_window_t active = activeWindow();
    return active && isDialog(active) && hasInputFocus(active) ? active : 0;
  }
  // Whether `window` says it holds the window it belongs to (a modal dialog).
  bool isModal(xcb_window_t window) { return hasAtom(window, "_NET_WM_STATE", "_NET_WM_STATE_MODAL"); }
  // The application's menus that are open: menus are never managed by the window manager, so
  // they are looked for among all the windows on the screen.
  std::vector<xcb_window_t> shownMenus() {
    std::vector<xcb_window_t> menus;
    for (const xcb_window_t window : topLevelWindows()) {
      if (application_ && isViewable(window) && pidOf(window) == application_->pid() &&
          (hasWindowType(window, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU") || hasWindowType(window, "_NET_WM_WINDOW_TYPE_POPUP_MENU")))
        menus.push_back(window);
    }
    return menus;
  }
  std::string title(xcb_window_t window) { return property(window, atom("_NET_WM_NAME"), atom("UTF8_STRING")); }

 private:
  Environment baseEnvironment() const {
    return {
        {"DISPLAY", display_ ? display_->name() : std::string()},
        {"HOME", home()},
        {"XDG_DATA_HOME", home() + "/data"},
        {"XDG_CONFIG_HOME", home() + "/config"},
        {"XDG_CACHE_HOME", home() + "/cache"},
        {"XDG_RUNTIME_DIR", dir_.file("runtime")},
        // No session bus: nothing may start one that outlives the test.
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.file("no-bus")},
    };
  }

  bool hasWindowType(xcb_window_t window, const char* name) { return hasAtom(window, "_NET_WM_WINDOW_TYPE", name); }
  // Whether the list of atoms `window` has as `listName` holds `name`.
  bool hasAtom(xcb_window_t window, const char* listName, const char* name) {
    const auto value = property(window, atom(listName), XCB_ATOM_ATOM);
    const xcb_atom_t wanted = atom(name);
    for (std::size_t at = 0; at + sizeof(xcb_atom_t) <= value.size(); at += sizeof(xcb_atom_t)) {
      xcb_atom_t type = 0;
      std::memcpy(&type, value.data() + at, sizeof type);
      if (type == wanted) return true;
    }
    return false;
  }

  // The child of the root window that holds `window`: the window manager's frame around it, or
  // the window itself.
  xcb_window_t topLevelOf(xcb_window_t window) {
    for (;;) {
      xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, window), nullptr);
      const xcb_window_t parent = tree ? tree->parent : static_cast<xcb_window_t>(XCB_NONE);
      std::free(tree);
      if (parent == root_ || parent == XCB_NONE) return window;
      window = parent;
    }
  }

  // The windows the window manager lists as its clients.
  std::vector<xcb_window_t> managedWindows() {
    std::vector<xcb_window_t> windows;
    const auto value = property(root_, atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    for (std::size_t at = 0; at + sizeof(xcb_window_t) <= value.size(); at += sizeof(xcb_window_t)) {
      xcb_window_t window = 0;
      std::memcpy(&window, value.data() + at, sizeof window);
      windows.push_back(window);
    }
    return windows;
  }
  // The root window's children, bottom first.
  std::vector<xcb_window_t> topLevelWindows() {
    std::vector<xcb_window_t> windows;
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(connection_, xcb_query_tree(connection_, root_), nullptr);
    if (!tree) return windows;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    windows.assign(children, children + xcb_query_tree_children_length(tree));
    std::free(tree);
    return windows;
  }

  // How each window manager is started: without the session manager, and without compositing.
  static std::vector<std::string> windowManagerCommand(WindowManager manager) {
    switch (manager) {
      case WindowManager::Metacity: return {"metacity", "--sm-disable", "--compositor=none"};
      case WindowManager::Xfwm4: return {"xfwm4", "--compositor=off", "--sm-client-disable"};
      case WindowManager::Openbox:
      case WindowManager::None: break;
    }
    return {"openbox", "--sm-disable"};
  }

  bool windowManagerRuns() {
    const auto value = property(root_, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW);
    return value.size() >= sizeof(xcb_window_t) && windowManager_->running();
  }

  // Runs xdotool on the display; whether it did all it was asked within `busySeconds` and some.
  bool xdotool(std::vector<std::string> arguments, double busySeconds = 0) {
    arguments.insert(arguments.begin(), findInPath("xdotool"));
    ChildProgram tool(arguments, baseEnvironment());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kToolSeconds + busySeconds);
    while (tool.running() && std::chrono::steady_clock::now() < deadline) {
      observe();
      sleepFor(kPollSeconds);
    }
    const auto status = tool.waitFor(0);
    return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  }

  xcb_atom_t atom(const char* name) {
    const auto found = atoms_.find(name);
    if (found != atoms_.end()) return found->second;
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection_, xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(reply);
    atoms_[name] = value;
    return value;
  }

  std::string property(xcb_window_t window, xcb_atom_t name, xcb_atom_t type) {
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(connection_, xcb_get_property(connection_, 0, window, name, type, 0, 1 << 20), nullptr);
    std::string value;
    if (reply) {
      const auto length = xcb_get_property_value_length(reply);
      value.assign(static_cast<const char*>(xcb_get_property_value(reply)), static_cast<std::size_t>(length));
    }
    std::free(reply);
    return value;
  }

  pid_t pidOf(xcb_window_t window) {
    const auto value = property(window, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL);
    return value.size() >= 4 ? static_cast<pid_t>(*reinterpret_cast<const std::uint32_t*>(value.data())) : -1;
  }

  TempDir dir_{"qm-desktop"};
  std::unique_ptr<XDisplay> display_;
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  std::map<std::string, xcb_atom_t> atoms_;
  bool withWindowManager_ = true;
  std::unique_ptr<ChildProgram> windowManagerBus_;
  std::unique_ptr<ChildProgram> windowManager_;
  std::unique_ptr<ChildProgram> application_;
  xcb_window_t mainWindow_ = 0;
  Seen seen_;
};

}  // namespace test
