// The main window with real-world blocklists: typing into, showing, moving a line in, selecting,
// relaunching with and refreshing hostfiles of 200,000 lines and of 50 MB, each beside an anchor
// measured in the same run. Not a test; nothing is asserted. Run by hand, on the offscreen
// platform unless QT_QPA_PLATFORM names another:
//
//   bench_app typing [lines]    one key at the end of the text, key event to idle (main thread),
//                               beside the same key in a plain QPlainTextEdit holding the text;
//                               then steady typing for seconds, with no pause for the hand-over or
//                               the save to wait for, and how late a ping timer's ticks come, beside
//                               the same typing in the QPlainTextEdit
//   bench_app show [lines]      selecting the hostfile to the editor's first paint, beside
//                               QPlainTextEdit::setPlainText of the same text to its first paint
//   bench_app move [lines]      the first line dragged to the end of the text, its drop to idle,
//                               beside the same move in a QPlainTextEdit (one edit block through
//                               its cursor, as its own drop makes it); and the undo of each. The
//                               drag gets there held below the view until the view has scrolled
//                               to the end: the time that takes, and the lines a second of a drag
//                               held at the bottom edge, beside QPlainTextEdit's own
//   bench_app extend [lines]    one Shift+Down with the whole text selected, key event to idle,
//                               beside the same key in a QPlainTextEdit; and the time a program
//                               reading the selection then waits for its text
//   bench_app relaunch [MB]     a new process with that hostfile in the store, to its first window,
//                               and a row switch to the hostfile, beside `cat` of the same bytes;
//                               and opening the store alone, as the launch opens it
//   bench_app refresh [MB]      the single refresh of a remote hostfile over loopback, served as it
//                               is and gzip-compressed, beside curl fetching the same URL: the
//                               Refresh button clicked in the shown window, on Qt's event loop
//                               with the application's main-loop driver, the progress bar following;
//                               the longest main-thread stall until the store holds the text, and
//                               the peak resident memory and its rise over where it stood before
//                               the refresh, until the editor shows the text and until it is stored
//   bench_app apply [MB]        Apply of a hostfile, through the real shell runner (as root, so no
//                               password is asked) onto a temporary hosts file: the longest
//                               main-thread gap from the action to its outcome, with the syntax
//                               check before it and without, beside `cp` of the same bytes
//   bench_app oversized [runs]  single refreshes in a row (10 unless given) of a remote hostfile
//                               whose body is over the 256 MiB limit: announced, chunked, and
//                               gzip-compressed (5 MiB inflating to 2 GiB); the resident memory at
//                               the peak and after the last, over where it stood before the first,
//                               beside curl fetching the same URL
//   bench_app list [hostfiles]  an add, a rename, a toggle and a delete in a shown list of that
//                               many hostfiles (10,000 unless given): the main thread's longest
//                               gap for each, beside the same change in a QStandardItemModel
//   bench_app importedlist [files]
//                               the import of that many first-version files (10,000 unless given)
//                               into a shown list, then the four changes of `list` in the same
//                               process: the import's longest main-thread gap and each change's,
//                               beside the same rows in a sorted QStandardItemModel
//   bench_app import [files] [hostfiles]
//                               the import of that many first-version files (1,000 unless given)
//                               into a list of that many hostfiles (none unless given): the main
//                               thread's longest gap until all are listed, beside the same rows
//                               landed at once in a sorted QStandardItemModel; then, the preview
//                               row being shown, its longest gap until the preview shows them
//   bench_app refreshall [hostfiles]
//                               a refresh of that many remote hostfiles (1,000 unless given) over
//                               loopback, each getting new text: the main thread's longest gap
//                               until it has reported, beside making the same rows bold in a
//                               QStandardItemModel
//   bench_app idle [seconds]    the shown window left alone for that long (60 unless given), with
//                               the preview row shown, where the hosts path (reached through a
//                               link into a folder of its own) is re-checked every
//                               HostsFileWatch::kRecheckInterval, beside the same window with a
//                               local hostfile shown, and with a timer of the same interval that
//                               does nothing (the cost of waking alone): the process's CPU time
//                               and the main thread's, per minute
//
// Each scenario runs in a child process of its own, so that its peak resident memory is its own;
// that peak is given beside the hostfile text's size. Every folder the application touches (data,
// defaults, hosts file) is a temporary one, in $TMPDIR (or /tmp). A scenario whose awaited outcome
// does not come within its time (a list that never gets its rows) prints no figures: it says what
// it waited for and exits 1.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QFontMetricsF>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QListView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTest>
#include <QTextCursor>
#include <QTimer>
#include <QToolBar>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <unordered_set>
#include <vector>

#include "app/AdministratorRun.h"
#include "app/AppDelegate.h"
#include "app/DefaultContextSaver.h"
#include "app/FirstVersionImporter.h"
#include "app/HostGroupFields.h"
#include "app/HostfileListModel.h"
#include "app/HostsFileWatch.h"
#include "app/MainWindowController.h"
#include "app/QMTextView.h"
#include "app/RemoteRefresher.h"
#include "bench/ScratchFolder.h"
#include "coredata/ContextCategories.h"
#include "coredata/DataStack.h"
#include "coredata/ObjectCategories.h"
#include "coredata/StackCategories.h"
#include "hostfiles/ApplicationExtras.h"
#include "hostfiles/ChangeTracker.h"
#include "hostfiles/HostGroup.h"
#include "hostfiles/HostfilesModel.h"
#include "platform/appkit/AlertPresenter.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/FakeAlertPresenter.h"
#include "platform/coredata/PersistentStoreCoordinator.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/SystemPaths.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/app/WindowDragEvents.h"
#include "tests/platform/net/LoopbackServer.h"
#include "tests/platform/net/ServedBodies.h"
#include "tests/support/GzipBomb.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Appends printf-style text to `report`. A scenario whose figures come from child processes prints
// them once it has them all, so that a child that fails leaves none printed.
__attribute__((format(printf, 2, 3))) void appendf(std::string& report, const char* format, ...) {
  char line[1024];
  std::va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  report += line;
}

// A memory figure of this process from /proc/self/status ("VmHWM:", "VmRSS:"), in MB.
double statusMB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atof(line.c_str() + field.size()) / 1024.0;
  }
  return 0;
}

// The process's peak resident memory, and its resident memory now, in MB.
double peakResidentMB() { return statusMB("VmHWM:"); }
double residentMB() { return statusMB("VmRSS:"); }

// Rounds of the relaunch and refresh scenarios: QM_BENCH_ROUNDS, else 3.
int rounds() {
  const char* set = std::getenv("QM_BENCH_ROUNDS");
  const int n = set ? std::atoi(set) : 0;
  return n > 0 ? n : 3;
}

// A blocklist as the popular ones are: a header comment, then "0.0.0.0 name" lines.
std::string blocklist(std::size_t lines) {
  std::string text = "# Blocklist for the benchmark\n127.0.0.1 localhost\n::1 localhost\n";
  text.reserve(lines * 34);
  for (std::size_t i = 0; i < lines; ++i) {
    text += "0.0.0.0 ads";
    text += std::to_string(i);
    text += ".tracker-example.com\n";
  }
  return text;
}

std::string blocklistOfMB(double megabytes) {
  const double bytesPerLine = 34.0;
  return blocklist(static_cast<std::size_t>(megabytes * (1 << 20) / bytesPerLine));
}

std::size_t lineCount(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

// --- the application in this process ---------------------------------------------------------

QApplication& qtApplication() {
  static QApplication* application = [] {
    // Offscreen unless another platform is named (xcb under Xvfb has a real primary selection).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "bench_app";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *application;
}

void pump() {
  QCoreApplication::processEvents(QEventLoop::AllEvents);
  foundation::RunLoop::main().processPending();
}

// How long a scenario waits for what it measures, or for the state it measures from, before it
// gives up.
constexpr double kLongestWaitSeconds = 300;

bool pumpUntil(const std::function<bool()>& condition, double seconds = kLongestWaitSeconds) {
  const auto start = Clock::now();
  while (!condition()) {
    if (msSince(start) > seconds * 1000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    foundation::RunLoop::main().processPending();
  }
  return true;
}

// What keeps a scenario from its figures: it ends there, printing none, and main() says why.
struct NoFigures : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a scenario waited for and did not get within its time.
struct TimedOut : NoFigures {
  using NoFigures::NoFigures;
};

// The words of a time-out of `awaited` after `seconds`.
std::string notWithin(const std::string& awaited, double seconds) {
  return awaited + " did not come within " + std::to_string(static_cast<int>(seconds)) + " s";
}

// Runs the loop until `condition` holds; throws TimedOut, naming `awaited`, when it does not
// within `seconds`.
void await(const std::function<bool()>& condition, const std::string& awaited, double seconds = kLongestWaitSeconds) {
  if (!pumpUntil(condition, seconds)) {
    throw TimedOut(notWithin(awaited, seconds));
  }
}

// Runs the events that are due now, until none is left: the state in which the main thread
// would next sleep.
void pumpToIdle() {
  for (int i = 0; i < 4; ++i) pump();
}

// Notes the first paint of a widget after arm().
class PaintWatch : public QObject {
 public:
  explicit PaintWatch(QWidget* widget) { widget->installEventFilter(this); }
  void arm() { painted_ = false; }
  bool painted() const { return painted_; }

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) painted_ = true;
    return false;
  }

 private:
  bool painted_ = false;
};

// Temporary folders for data, defaults and the hosts file, set before the application starts.
// A folder the sandbox made itself is removed with it.
struct Sandbox {
  std::string root;
  bool owned = false;

  static std::string make() {
    std::string made = bench::makeScratchFolder("qm-app-bench");
    if (made.empty()) std::exit(2);
    return made;
  }

  Sandbox() : Sandbox(make()) { owned = true; }
  // The defaults would be written into the folder again as the process ends, making it anew:
  // they are written now and let go, before it goes.
  ~Sandbox() {
    foundation::UserDefaults::resetStandardUserDefaultsForTesting();
    std::error_code ignored;
    if (owned) std::filesystem::remove_all(root, ignored);
  }
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  explicit Sandbox(std::string folder) : root(std::move(folder)) {
    for (const char* variable : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      ::setenv(variable, root.c_str(), 1);
    }
    std::ofstream(root + "/hosts") << "127.0.0.1 localhost\n";
    foundation::SystemPaths::setHostsFilePathForTesting(root + "/hosts");
    foundation::SystemPaths::setPrivilegedRunLogPathForTesting(root + "/quillmere.log");
    appkit::AlertPresenter::setShared(std::make_shared<appkit::FakeAlertPresenter>());
  }
};

// The application, launched as the application object would launch it.
struct Application {
  std::shared_ptr<app::AppDelegate> delegate;

  Application() {
    qtApplication();
    foundation::UserDefaults::standardUserDefaults().set(true, "askedToImportV1");
    foundation::UserDefaults::standardUserDefaults().synchronize();
    HostfilesModel::registerModel();
    delegate = std::make_shared<app::AppDelegate>();
    delegate->applicationDidFinishLaunching();
  }
  ~Application() {
    delegate->applicationWillTerminate();
    delegate.reset();
  }

  app::MainWindowController& window() { return delegate->mainWindowController(); }

  // Adds a hostfile holding `text` through a waiting save block and lists it.
  coredata::ManagedObjectPtr addHostfile(const std::string& text, app::HostGroupKind kind, const std::string& url = {}) {
    DataStack::saveWithBlockAndWait([&](const coredata::ManagedObjectContextPtr& local) {
      auto record = app::HostGroupFields::insertNewRecord(kind, local);
      record->setValueForKey(foundation::Value(text), "contents");
      record->setValueForKey(foundation::Value(std::string("Benchmark")), "title");
      if (!url.empty()) record->setValueForKey(foundation::Value(url), "remoteURL");
    });
    window().listModel()->refresh();
    for (const auto& record : window().listModel()->arrangedObjects()) {
      if (app::HostGroupFields::title(*record) == "Benchmark") return record;
    }
    return nullptr;
  }
};

// Shows `record` in the editor and waits for its first paint; returns the time taken, in ms.
double showAndPaint(app::MainWindowController& window, const coredata::ManagedObjectPtr& record) {
  PaintWatch watch(window.codeView()->viewport());
  watch.arm();
  const auto start = Clock::now();
  window.selectHostGroup(record);
  await([&] { return watch.painted(); }, "the editor's first paint");
  return msSince(start);
}

// The anchor: a plain QPlainTextEdit holding `text`, unwrapped, as large as the editor, shown and
// focused.
std::unique_ptr<QPlainTextEdit> plainEditor(const std::string& text) {
  auto edit = std::make_unique<QPlainTextEdit>();
  edit->setLineWrapMode(QPlainTextEdit::NoWrap);
  edit->resize(1000, 700);
  edit->show();
  edit->setPlainText(QString::fromStdString(text));
  edit->setFocus();
  pumpToIdle();
  return edit;
}

// --- typing ------------------------------------------------------------------------------------

// Steady typing into `target` for `seconds`: a key every kSteadyKeyMs, never the pause after which
// the editor hands its text over or the store is written, while a ping timer notes how late each
// of its ticks came. Returns the ticks' lateness in ms: what a user feels as the window's answer
// while the text goes to the record and the store at their longest waits.
constexpr int kSteadyKeyMs = 60;
constexpr int kPingMs = 10;

std::vector<double> steadyTypingPings(QWidget* target, double seconds) {
  std::vector<double> late;
  QTimer typist;
  QObject::connect(&typist, &QTimer::timeout, target, [target] { QTest::keyClick(target, Qt::Key_X); });
  QTimer ping;
  ping.setTimerType(Qt::PreciseTimer);
  auto last = Clock::now();
  QObject::connect(&ping, &QTimer::timeout, target, [&] {
    late.push_back(std::max(0.0, msSince(last) - kPingMs));
    last = Clock::now();
  });
  typist.start(kSteadyKeyMs);
  ping.start(kPingMs);
  last = Clock::now();
  pumpUntil([] { return false; }, seconds);
  return late;
}

double percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(fraction * values.size()))];
}

int typing(std::size_t lines) {
  Sandbox sandbox;
  const std::string text = blocklist(lines);
  constexpr int kKeys = 25;
  constexpr double kSteadySeconds = 8;
  std::vector<double> ours, plain, oursSteady, plainSteady;
  double commit = 0;
  std::size_t steadyKeys = 0;
  {
    Application application;
    auto& window = application.window();
    window.window()->resize(1000, 700);
    const auto record = application.addHostfile(text, app::HostGroupKind::Local);
    showAndPaint(window, record);
    app::QMTextView* view = window.codeView();
    view->setFocus();
    QTest::keyClick(view, Qt::Key_End, Qt::ControlModifier);
    pumpToIdle();
    for (int i = 0; i < kKeys; ++i) {
      const auto start = Clock::now();
      QTest::keyClick(view, Qt::Key_X);
      pumpToIdle();
      ours.push_back(msSince(start));
    }
    // The coalesced hand-over of the text to the record, once typing pauses.
    const auto start = Clock::now();
    window.commitPendingEdits();
    commit = msSince(start);
    if (app::HostGroupFields::contentsProxy(*record).value_or("") != text + std::string(kKeys, 'x')) {
      std::fprintf(stderr, "typing: the record does not hold what was typed\n");
      return 1;
    }
    pumpToIdle();
    const std::size_t before = view->text().size();
    oursSteady = steadyTypingPings(view, kSteadySeconds);
    steadyKeys = view->text().size() - before;
    // Handed over and stored meanwhile, without a pause.
    if (app::HostGroupFields::contentsProxy(*record).value_or("").size() <= before) {
      std::fprintf(stderr, "typing: steady typing never reached the record\n");
      return 1;
    }
  }
  {
    const auto plainEdit = plainEditor(text);
    QPlainTextEdit& edit = *plainEdit;
    QTest::keyClick(&edit, Qt::Key_End, Qt::ControlModifier);
    pumpToIdle();
    for (int i = 0; i < kKeys; ++i) {
      const auto start = Clock::now();
      QTest::keyClick(&edit, Qt::Key_X);
      pumpToIdle();
      plain.push_back(msSince(start));
    }
    pumpToIdle();
    plainSteady = steadyTypingPings(&edit, kSteadySeconds);
  }
  std::printf("typing one key at the end of %zu lines (%.1f MB), median of %d keys\n", lineCount(text),
              text.size() / 1048576.0, kKeys);
  std::printf("  quillmere editor       %7.2f ms (max %.2f ms; target 16 ms)\n", median(ours),
              *std::max_element(ours.begin(), ours.end()));
  std::printf("  plain QPlainTextEdit   %7.2f ms (max %.2f ms)   ratio %.2f\n", median(plain),
              *std::max_element(plain.begin(), plain.end()), median(ours) / median(plain));
  std::printf("  hand-over to the record after the pause: %.2f ms\n", commit);
  std::printf("steady typing, a key every %d ms for %.0f s (%zu keys), lateness of a %d ms ping\n", kSteadyKeyMs,
              kSteadySeconds, steadyKeys, kPingMs);
  std::printf("  quillmere editor       p99 %6.2f ms, max %6.2f ms (target: no stall over 100 ms)\n",
              percentile(oursSteady, 0.99), percentile(oursSteady, 1.0));
  std::printf("  plain QPlainTextEdit   p99 %6.2f ms, max %6.2f ms   ratio of max %.2f\n", percentile(plainSteady, 0.99),
              percentile(plainSteady, 1.0), percentile(oursSteady, 1.0) / std::max(0.01, percentile(plainSteady, 1.0)));
  std::printf("  peak resident %.0f MB = %.1f x the text (the benchmark's own copy of it and the plain\n"
              "  editor's document included; the relaunch and refresh scenarios measure the application alone)\n",
              peakResidentMB(), peakResidentMB() / (text.size() / 1048576.0));
  return 0;
}

// --- showing -----------------------------------------------------------------------------------

int show(std::size_t lines) {
  Sandbox sandbox;
  const std::string text = blocklist(lines);
  constexpr int kRounds = 5;
  std::vector<double> ours, plain;
  {
    Application application;
    auto& window = application.window();
    window.window()->resize(1000, 700);
    window.window()->show();
    const auto record = application.addHostfile(text, app::HostGroupKind::Local);
    const auto preview = window.listModel()->hostGroupAt(0);
    for (int i = 0; i < kRounds; ++i) {
      showAndPaint(window, preview);
      pumpToIdle();
      ours.push_back(showAndPaint(window, record));
      // Whatever the editor does after its first paint must not hold up the loop for long.
      pumpToIdle();
    }
  }
  {
    QPlainTextEdit edit;
    edit.setLineWrapMode(QPlainTextEdit::NoWrap);
    edit.resize(1000, 700);
    edit.show();
    pumpToIdle();
    PaintWatch watch(edit.viewport());
    for (int i = 0; i < kRounds; ++i) {
      edit.setPlainText(QString());
      pumpToIdle();
      watch.arm();
      const auto start = Clock::now();
      edit.setPlainText(QString::fromStdString(text));
      await([&] { return watch.painted(); }, "the plain editor's first paint");
      plain.push_back(msSince(start));
    }
  }
  std::printf("showing %zu lines (%.1f MB) to the first paint, median of %d rounds\n", lineCount(text),
              text.size() / 1048576.0, kRounds);
  std::printf("  quillmere row switch          %8.1f ms (target 300 ms)\n", median(ours));
  std::printf("  QPlainTextEdit::setPlainText  %8.1f ms   ratio %.3f\n", median(plain), median(ours) / median(plain));
  return 0;
}

// --- moving and selecting ----------------------------------------------------------------------

// Sends a mouse event with `held` buttons to the view's viewport.
void sendMouse(app::QMTextView& view, QEvent::Type type, const QPoint& point, Qt::MouseButtons held) {
  QMouseEvent event(type, point, view.viewport()->mapToGlobal(point), Qt::LeftButton, held, {});
  QApplication::sendEvent(view.viewport(), &event);
}

// The point in the viewport at the start of line `line`, half way down it.
QPoint lineStartPoint(const app::QMTextView& view, std::size_t line) {
  const qreal y = app::QMTextView::kInset + (static_cast<qreal>(line) + 0.5) * QFontMetricsF(view.font()).lineSpacing() -
                  view.verticalScrollBar()->value();
  return QPointF(app::QMTextView::kInset + 1, y).toPoint();
}

// Lines a second that a drag of text held at `point` over `viewport` scrolls `bar` by, over
// `seconds`; `linePixels` is how many units of the bar a line is.
double heldDragLinesPerSecond(QWidget* viewport, QScrollBar* bar, double linePixels, const QPoint& point,
                              double seconds) {
  QMimeData data;
  data.setText(QStringLiteral("# held\n"));
  QDragEnterEvent enter(point, Qt::CopyAction, &data, Qt::LeftButton, {});
  QApplication::sendEvent(viewport, &enter);
  QDragMoveEvent move(point, Qt::CopyAction, &data, Qt::LeftButton, {});
  QApplication::sendEvent(viewport, &move);
  const int before = bar->value();
  const auto start = Clock::now();
  pumpUntil([] { return false; }, seconds);
  const double lines = (bar->value() - before) / linePixels;
  const double perSecond = lines * 1000 / msSince(start);
  QDragLeaveEvent leave;
  QApplication::sendEvent(viewport, &leave);
  pumpToIdle();
  return perSecond;
}

int moveLine(std::size_t lines) {
  Sandbox sandbox;
  const std::string text = blocklist(lines);
  const std::string first = text.substr(0, text.find('\n') + 1);
  const std::string moved = text.substr(first.size()) + first;
  constexpr int kRounds = 15;
  // How far below the view the user holds the drag, and how long a hold at the edge is measured.
  constexpr int kWellBelow = 200;
  constexpr double kHeldSeconds = 5;
  std::vector<double> ours, ourUndo, plain, plainUndo, reach;
  double oursAtTheEdge = 0, plainAtTheEdge = 0;
  {
    Application application;
    auto& window = application.window();
    window.window()->resize(1000, 700);
    window.window()->show();
    const auto record = application.addHostfile(text, app::HostGroupKind::Local);
    showAndPaint(window, record);
    app::QMTextView* view = window.codeView();
    QScrollBar* vertical = view->verticalScrollBar();
    view->setFocus();
    pumpToIdle();
    Clock::time_point dropped;
    bool reached = true;
    // The user holds the drag below the view, over the status line and then out of the window well
    // below it, until the view has scrolled to the end; there the user comes back in and lets go.
    const QWidget* viewport = view->viewport();
    view->setDragLoop([&](std::unique_ptr<QMimeData> data, Qt::DropActions actions) {
      test::dragOverWindow(*viewport, QEvent::DragEnter, lineStartPoint(*view, 0), data.get(), actions);
      const QWidget* status = window.statusLine();
      const QPoint overStatus = viewport->mapFromGlobal(status->mapToGlobal(status->rect().center()));
      const auto start = Clock::now();
      test::dragOverWindow(*viewport, QEvent::DragMove, overStatus, data.get(), actions);
      pump();
      test::dragLeavesWindowFor(*viewport, QPoint(viewport->width() / 2, viewport->height() + kWellBelow));
      reached = reached && pumpUntil([&] { return vertical->value() == vertical->maximum(); }, 120);
      reach.push_back(msSince(start));
      const QPoint end = lineStartPoint(*view, view->lines().lineCount() - 1);
      test::dragOverWindow(*viewport, QEvent::DragMove, end, data.get(), actions);
      pumpToIdle();
      dropped = Clock::now();
      return test::dragOverWindow(*viewport, QEvent::Drop, end, data.get(), actions);
    });
    for (int i = 0; i < kRounds; ++i) {
      view->setCursorPosition(0);
      view->setCursorPosition(first.size(), true);
      pumpToIdle();
      const QPoint grab = lineStartPoint(*view, 0);
      sendMouse(*view, QEvent::MouseButtonPress, grab, Qt::LeftButton);
      sendMouse(*view, QEvent::MouseMove, grab + QPoint(0, QApplication::startDragDistance() + 4), Qt::LeftButton);
      sendMouse(*view, QEvent::MouseButtonRelease, grab, Qt::NoButton);
      pumpToIdle();
      ours.push_back(msSince(dropped));
      if (!reached || view->text() != moved) {
        std::fprintf(stderr, "move: %s\n",
                     reached ? "the view does not hold the moved text" : "the drag never reached the end");
        return 1;
      }
      const auto start = Clock::now();
      view->undo();
      pumpToIdle();
      ourUndo.push_back(msSince(start));
    }
    view->setCursorPosition(0);
    pumpToIdle();
    oursAtTheEdge = heldDragLinesPerSecond(view->viewport(), vertical, QFontMetricsF(view->font()).lineSpacing(),
                                           QPoint(100, view->viewport()->height() - 2), kHeldSeconds);
  }
  {
    const auto plainEdit = plainEditor(text);
    QPlainTextEdit& edit = *plainEdit;
    for (int i = 0; i < kRounds; ++i) {
      edit.verticalScrollBar()->setValue(edit.verticalScrollBar()->maximum());
      pumpToIdle();
      const auto start = Clock::now();
      QTextCursor cursor(edit.document());
      cursor.beginEditBlock();
      cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor);
      const QString line = cursor.selectedText();
      cursor.removeSelectedText();
      cursor.movePosition(QTextCursor::End);
      cursor.insertText(line);
      cursor.endEditBlock();
      cursor.movePosition(QTextCursor::PreviousBlock, QTextCursor::KeepAnchor);
      edit.setTextCursor(cursor);
      pumpToIdle();
      plain.push_back(msSince(start));
      const auto undoStart = Clock::now();
      edit.undo();
      pumpToIdle();
      plainUndo.push_back(msSince(undoStart));
    }
    // Its scroll bar counts lines.
    edit.verticalScrollBar()->setValue(0);
    pumpToIdle();
    plainAtTheEdge = heldDragLinesPerSecond(edit.viewport(), edit.verticalScrollBar(), 1,
                                            QPoint(100, edit.viewport()->height() - 2), kHeldSeconds);
  }
  const double count = static_cast<double>(lineCount(text));
  std::printf("moving the first line to the end of %zu lines (%.1f MB), drop to idle, median of %d\n", lineCount(text),
              text.size() / 1048576.0, kRounds);
  std::printf("  quillmere editor       %7.2f ms (max %.2f ms; target 16 ms)   undo %.2f ms\n", median(ours),
              *std::max_element(ours.begin(), ours.end()), median(ourUndo));
  std::printf("  plain QPlainTextEdit   %7.2f ms (max %.2f ms)   ratio %.2f      undo %.2f ms\n", median(plain),
              *std::max_element(plain.begin(), plain.end()), median(ours) / median(plain), median(plainUndo));
  std::printf("the drag to the end, held %d px below the view (over the status line, then out of the window)\n",
              kWellBelow);
  std::printf("  quillmere editor       %7.2f s to the end (max %.2f s; target 10 s)\n", median(reach) / 1000,
              *std::max_element(reach.begin(), reach.end()) / 1000);
  std::printf("a drag held 2 px inside the bottom edge, for %.0f s\n", kHeldSeconds);
  std::printf("  quillmere editor       %7.1f lines/s\n", oursAtTheEdge);
  std::printf("  plain QPlainTextEdit   %7.1f lines/s   the end at that pace in %.0f s; the drag above "
              "reaches it %.0f times sooner\n",
              plainAtTheEdge, count / plainAtTheEdge, count / plainAtTheEdge / (median(reach) / 1000));
  return 0;
}

int extendSelection(std::size_t lines) {
  Sandbox sandbox;
  const std::string text = blocklist(lines);
  constexpr int kRounds = 15;
  qtApplication();
  // Where the platform has no primary selection (offscreen), the editor offers it on the
  // clipboard instead, so that the offer is made all the same; a QPlainTextEdit offers nothing.
  const bool primary = QApplication::clipboard()->supportsSelection();
  const QClipboard::Mode mode = primary ? QClipboard::Selection : QClipboard::Clipboard;
  const auto selectAllFromTheEnd = [](QWidget* widget) {
    QTest::keyClick(widget, Qt::Key_End, Qt::ControlModifier);
    QTest::keyClick(widget, Qt::Key_Home, Qt::ControlModifier | Qt::ShiftModifier);
    pumpToIdle();
  };
  std::vector<double> ours, plain;
  double read = 0;
  std::size_t readBytes = 0;
  {
    Application application;
    auto& window = application.window();
    window.window()->resize(1000, 700);
    window.window()->show();
    showAndPaint(window, application.addHostfile(text, app::HostGroupKind::Local));
    app::QMTextView* view = window.codeView();
    view->setPrimarySelectionMode(mode);
    view->setFocus();
    for (int i = 0; i < kRounds; ++i) {
      selectAllFromTheEnd(view);
      const auto start = Clock::now();
      QTest::keyClick(view, Qt::Key_Down, Qt::ShiftModifier);
      pumpToIdle();
      ours.push_back(msSince(start));
    }
    const auto start = Clock::now();
    readBytes = QApplication::clipboard()->text(mode).size();
    read = msSince(start);
    if (readBytes == 0) {
      std::fprintf(stderr, "extend: nothing offered\n");
      return 1;
    }
  }
  {
    const auto plainEdit = plainEditor(text);
    QPlainTextEdit& edit = *plainEdit;
    for (int i = 0; i < kRounds; ++i) {
      selectAllFromTheEnd(&edit);
      const auto start = Clock::now();
      QTest::keyClick(&edit, Qt::Key_Down, Qt::ShiftModifier);
      pumpToIdle();
      plain.push_back(msSince(start));
    }
  }
  std::printf("one Shift+Down with the whole of %zu lines (%.1f MB) selected, key to idle, median of %d, on %s\n",
              lineCount(text), text.size() / 1048576.0, kRounds, qPrintable(QGuiApplication::platformName()));
  std::printf("  quillmere editor       %7.2f ms (max %.2f ms; target 16 ms)  offered on the %s\n", median(ours),
              *std::max_element(ours.begin(), ours.end()), primary ? "primary selection" : "clipboard");
  std::printf("  plain QPlainTextEdit   %7.2f ms (max %.2f ms)   ratio %.3f%s\n", median(plain),
              *std::max_element(plain.begin(), plain.end()), median(ours) / median(plain),
              primary ? "" : "  (offers nothing here)");
  std::printf("  a program reading the selection then: %.2f ms for its %zu UTF-16 units\n", read, readBytes);
  return 0;
}

// --- relaunch ------------------------------------------------------------------------------------

// In a child: the store holds a remote hostfile of `megabytes`; writes its text to `copy`.
int seedStore(double megabytes, const std::string& copy) {
  Sandbox sandbox(std::getenv("QM_BENCH_SANDBOX"));
  const std::string text = blocklistOfMB(megabytes);
  std::ofstream(copy, std::ios::binary) << text;
  Application application;
  application.addHostfile(text, app::HostGroupKind::Remote, "http://127.0.0.1:9/hosts");
  return 0;
}

// In a child started at `startedAt` (ms of the steady clock): launches on the seeded store and
// prints the times to the first window and to a row switch, and the peak memory.
int relaunchChild(double startedAt) {
  Sandbox sandbox(std::getenv("QM_BENCH_SANDBOX"));
  const auto sinceStart = [&] {
    return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count() - startedAt;
  };
  qtApplication();
  Application application;
  auto& window = application.window();
  PaintWatch watch(window.window());
  await([&] { return watch.painted(); }, "the window's first paint");
  const double firstWindow = sinceStart();
  pumpToIdle();
  coredata::ManagedObjectPtr big;
  for (const auto& record : window.listModel()->arrangedObjects()) {
    if (app::HostGroupFields::title(*record) == "Benchmark") big = record;
  }
  const double toBig = showAndPaint(window, big);
  pumpToIdle();
  const double toPreview = showAndPaint(window, window.listModel()->hostGroupAt(0));
  pumpToIdle();
  std::printf("%.1f %.1f %.1f %.1f\n", firstWindow, toBig, toPreview, peakResidentMB());
  std::fflush(stdout);
  return 0;
}

// Runs this executable with `arguments` and returns what it printed; throws NoFigures when it did
// not end with status 0, having said why on standard error (a time-out among them).
std::string runSelf(const std::vector<std::string>& arguments) {
  std::string command = "/proc/self/exe";
  char self[4096] = {};
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) command = std::string(self, static_cast<std::size_t>(n));
  for (const auto& argument : arguments) command += " '" + argument + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) throw NoFigures("its child " + arguments.front() + " did not start");
  std::string output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  if (status != 0) {
    const std::string how = status == -1          ? std::string("and could not be waited for")
                            : WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status))
                                                  : "with status " + std::to_string(WEXITSTATUS(status));
    throw NoFigures("its child " + arguments.front() + " ended " + how + " (it says why above)");
  }
  return output;
}

double wallMsOf(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) return 0;
  return msSince(start);
}

// Opens the store the way the launch does, through a coordinator of its own (the check of every
// page included), and closes it again; returns the time taken in ms, or -1.
double storeOpenMs() {
  HostfilesModel::registerModel();
  const auto coordinator =
      coredata::PersistentStoreCoordinator::create(coredata::ManagedObjectModel::mergedModelFromBundles());
  const std::string path = DSPersistentStore::DS_urlForStoreName(app::AppDelegate::kStoreName).path();
  foundation::Error error;
  const auto start = Clock::now();
  const bool opened = coordinator->addPersistentStore(coredata::kSQLiteStoreType, "", path,
                                                      DSPersistentStoreCoordinator::DS_autoMigrationOptions(), &error) !=
                      nullptr;
  const double ms = msSince(start);
  if (opened) return ms;
  std::fprintf(stderr, "the store did not open: %s\n", error.description().c_str());
  return -1;
}

int relaunch(double megabytes) {
  const std::string folder = Sandbox::make();
  ::setenv("QM_BENCH_SANDBOX", folder.c_str(), 1);
  const Sandbox sandbox(folder);  // where the store is, for opening it here too
  const std::string copy = folder + "/hostfile.txt";
  runSelf({"--seed", std::to_string(megabytes), copy});
  struct stat info {};
  ::stat(copy.c_str(), &info);
  const double sizeMB = info.st_size / 1048576.0;
  const int kRounds = rounds();
  std::vector<double> first, toBig, toPreview, peak, cat, catPipe, open;
  for (int i = 0; i < kRounds; ++i) {
    const double now = std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
    const std::string output = runSelf({"--relaunch-child", std::to_string(now)});
    double a = 0, b = 0, c = 0, d = 0;
    if (std::sscanf(output.c_str(), "%lf %lf %lf %lf", &a, &b, &c, &d) != 4) {
      std::fprintf(stderr, "relaunch child printed: %s\n", output.c_str());
      return 1;
    }
    first.push_back(a);
    toBig.push_back(b);
    toPreview.push_back(c);
    peak.push_back(d);
    cat.push_back(wallMsOf("cat '" + copy + "' > /dev/null"));
    open.push_back(storeOpenMs());
    catPipe.push_back(wallMsOf("cat '" + copy + "' | cat > /dev/null"));
  }
  std::ifstream copied(copy, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(copied)), std::istreambuf_iterator<char>());
  std::printf("relaunch with a %.1f MB hostfile (%zu lines) in the store, median of %d launches\n", sizeMB,
              lineCount(text), kRounds);
  std::printf("  cat of the same bytes > /dev/null   %8.1f ms (through a pipe: %.1f ms)\n", median(cat),
              median(catPipe));
  std::printf("  start to first window               %8.1f ms (target 2000 ms)   %.1f x cat\n", median(first),
              median(first) / median(cat));
  std::printf("  opening the store alone             %8.1f ms (every page checked)  %.1f x cat\n", median(open),
              median(open) / median(cat));
  std::printf("  row switch to the hostfile          %8.1f ms (target 1000 ms)   %.1f x cat\n", median(toBig),
              median(toBig) / median(cat));
  std::printf("  row switch back to the preview      %8.1f ms                    %.1f x cat\n", median(toPreview),
              median(toPreview) / median(cat));
  std::printf("  peak resident %.0f MB = %.1f x the hostfile text\n", median(peak), median(peak) / sizeMB);
  std::string remove = "rm -rf '" + folder + "'";
  return std::system(remove.c_str()) == 0 ? 0 : 1;
}

// --- gaps of the main thread -------------------------------------------------------------------

// The CPU time the calling thread has used, in ms.
double threadCpuMs() {
  timespec now {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Times the main thread's longest time away from its loop, seen by a timer that wants to fire every
// 5 ms, from `start` until `done` holds (the time up to the first tick and after the last count):
// as wall time, and as the main thread's own CPU time, which other work on the machine does not
// stretch. Throws TimedOut, naming `awaited`, when `done` does not hold within await()'s time: a
// run that never got there has no figures.
struct GapWatch {
  double longest = 0;
  double longestCpu = 0;
  double total = 0;

  GapWatch(const std::function<void()>& start, const std::function<bool()>& done,
           const std::string& awaited = "the change") {
    auto last = Clock::now();
    double lastCpu = threadCpuMs();
    const auto tick = [&] {
      longest = std::max(longest, msSince(last));
      longestCpu = std::max(longestCpu, threadCpuMs() - lastCpu);
      last = Clock::now();
      lastCpu = threadCpuMs();
    };
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, tick);
    ticker.start();
    const auto begun = Clock::now();
    last = begun;
    lastCpu = threadCpuMs();
    start();
    await(done, awaited);
    tick();
    total = msSince(begun);
  }
};

// --- refresh -----------------------------------------------------------------------------------

// A server on 127.0.0.1 in a child process of its own, until it is killed, so that its memory
// and its work are not the measured process's. `routes` installs the routes, in the child.
struct ChildServer {
  pid_t pid = -1;
  std::string url;  // "http://127.0.0.1:PORT", no path

  explicit ChildServer(const std::function<void(httplib::Server&)>& routes) {
    int channel[2];
    if (::pipe(channel) != 0) std::exit(2);
    pid = ::fork();
    if (pid == 0) {
      ::close(channel[0]);
      test::LoopbackServer server;
      routes(server.routes());
      server.start();
      const std::string address = server.url("");
      if (::write(channel[1], address.data(), address.size()) != static_cast<ssize_t>(address.size())) ::_exit(1);
      ::close(channel[1]);
      for (;;) ::pause();
    }
    ::close(channel[1]);
    char buffer[256];
    ssize_t n = 0;
    while ((n = ::read(channel[0], buffer, sizeof buffer)) > 0) url.append(buffer, static_cast<std::size_t>(n));
    ::close(channel[0]);
  }
  ~ChildServer() {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
};

// The window's toolbar button for `title`; null when there is none.
QWidget* toolbarButton(app::MainWindowController& window, const QString& title) {
  auto* toolbar = window.window()->findChild<QToolBar*>("hostfiles");
  if (!toolbar) return nullptr;
  for (QAction* action : toolbar->actions()) {
    if (action->text() == title) return toolbar->widgetForAction(action);
  }
  return nullptr;
}

// The main thread's longest stall on the application's own road: Qt's event loop turning with the
// application's main-loop driver, as main() runs it, so that the main queue's blocks (the download
// progress among them) run when they would in the application. A timer that wants to fire every
// 5 ms notes its longest gap, as wall time and as the main thread's own CPU time, from `start`
// until `done` holds. Throws TimedOut, naming `awaited`, when `done` does not hold within
// `seconds`.
struct LoopGapWatch {
  double longest = 0;
  double longestCpu = 0;

  LoopGapWatch(const std::function<void()>& start, const std::function<bool()>& done, const std::string& awaited,
               double seconds = kLongestWaitSeconds) {
    bool timedOut = false;
    QEventLoop loop;
    auto last = Clock::now();
    double lastCpu = threadCpuMs();
    const auto begun = Clock::now();
    QTimer ticker;
    ticker.setInterval(5);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
      longest = std::max(longest, msSince(last));
      longestCpu = std::max(longestCpu, threadCpuMs() - lastCpu);
      last = Clock::now();
      lastCpu = threadCpuMs();
      if (done()) return loop.quit();
      if (msSince(begun) > seconds * 1000) {
        timedOut = true;
        loop.quit();
      }
    });
    ticker.start();
    start();
    loop.exec();
    if (timedOut) throw TimedOut(notWithin(awaited, seconds));
  }
};

// In a child: one single refresh of a remote hostfile from `url` whose body is `bytes` long, as the
// user makes it: the hostfile shown in the window, the Refresh button clicked, the progress bar
// following the download, the editor showing the new text, then the store saving it.
int refreshChild(const std::string& url, std::size_t bytes) {
  Sandbox sandbox;
  Application application;
  // The application's own loop driver, as main() installs it through the application object.
  static int argc = 1;
  static char name[] = "bench_app";
  static char* argv[] = {name, nullptr};
  appkit::Application loopOwner(argc, argv);
  auto& window = application.window();
  window.window()->resize(1000, 700);
  window.window()->show();
  const auto record = application.addHostfile("0.0.0.0 old.example\n", app::HostGroupKind::Remote, url);
  showAndPaint(window, record);
  QWidget* refresh = toolbarButton(window, "Refresh");
  if (!refresh || !refresh->isEnabled()) {
    std::fprintf(stderr, "no Refresh button to click\n");
    return 1;
  }
  pumpToIdle();
  // The peak from here on: writing 5 resets the process's high-water mark to where it stands.
  const double before = residentMB();
  std::ofstream("/proc/self/clear_refs") << "5";
  auto& refresher = application.delegate->remoteRefresher();
  const QProgressBar* bar = window.refreshProgressBar();
  bool barShown = false;
  double toContents = 0, peakShown = 0;
  const auto start = Clock::now();
  // Until the editor shows the new text, then until the store holds it.
  const LoopGapWatch watch(
      [&] { QTest::mouseClick(refresh, Qt::LeftButton); },
      [&] {
        barShown = barShown || (bar && bar->isVisible());
        if (toContents == 0 && refresher.progress().downloads == 0 && window.codeView()->text().size() == bytes) {
          toContents = msSince(start);
          peakShown = peakResidentMB();
        }
        return toContents > 0 && !application.delegate->contextSaver()->isSavePending();
      },
      "the new text, shown and stored,");
  const double toStored = msSince(start);
  const foundation::Value held = record->valueForKey(HostGroup::kContentsProxyKey);
  const bool whole = held.isString() && held.stringValue().size() == bytes;
  std::printf("%.1f %.1f %.1f %.1f %.1f %.1f %.1f %d %zu\n", toContents, toStored, watch.longest, watch.longestCpu,
              peakShown, peakResidentMB(), before, barShown ? 1 : 0, whole ? bytes : 0);
  return 0;
}

// `text` gzip-compressed, as a server stores a compressed file.
std::string gzipped(const std::string& text) {
  z_stream stream{};
  // 31: a gzip wrapper around the deflate data.
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&stream, text.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// curl's time for `url` into /dev/null, decoding what it is sent, as it measures it itself.
double curlMs(const std::string& url) {
  std::string command = "curl -s --compressed -o /dev/null -w '%{time_total}' '" + url + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return 0;
  double seconds = 0;
  const int read = std::fscanf(pipe, "%lf", &seconds);
  ::pclose(pipe);
  return read == 1 ? seconds * 1000 : 0;
}

// Defined with the oversized downloads below.
std::pair<double, double> curlPeakAndMs(const std::string& url);

int refresh(double megabytes) {
  std::string text = blocklistOfMB(megabytes);
  auto compressed = std::make_shared<const std::string>(gzipped(text));
  ChildServer server([&](httplib::Server& routes) {
    routes.Get("/hosts", [&](const httplib::Request&, httplib::Response& response) {
      response.set_content_provider(text.size(), "text/plain",
                                    [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      sink.write(text.data() + offset, std::min<std::size_t>(length, 1 << 20));
                                      return true;
                                    });
    });
    routes.Get("/hosts.gz", [&](const httplib::Request&, httplib::Response& response) {
      test::sendGzip(response, compressed);
    });
  });
  const int kRounds = rounds();
  const std::size_t bytes = text.size();
  std::string report;
  const double sizeMB = bytes / 1048576.0, compressedMB = compressed->size() / 1048576.0;
  appendf(report, "refresh of a %.1f MB remote hostfile (%zu lines) over loopback, median of %d\n", sizeMB,
          lineCount(text), kRounds);
  // The server, a process of its own, has its own copy; this one goes, so that curl, forked from
  // here, starts small: the peak the system reports for curl counts what it shared of this
  // process before its exec.
  std::string().swap(text);
  compressed.reset();
  for (const char* path : {"/hosts", "/hosts.gz"}) {
    const std::string url = server.url + path;
    std::vector<double> contents, stored, stall, stallCpu, peakShown, riseShown, peak, rise, curl, curlPeak;
    int withBar = 0;
    for (int i = 0; i < kRounds; ++i) {
      const std::string output = runSelf({"--refresh-child", url, std::to_string(bytes)});
      double a = 0, b = 0, c = 0, cpu = 0, shown = 0, d = 0, start = 0;
      int bar = 0;
      std::size_t held = 0;
      if (std::sscanf(output.c_str(), "%lf %lf %lf %lf %lf %lf %lf %d %zu", &a, &b, &c, &cpu, &shown, &d, &start, &bar,
                      &held) != 9) {
        std::fprintf(stderr, "refresh child printed: %s\n", output.c_str());
        return 1;
      }
      if (held == 0) throw NoFigures("the store did not hold the whole text the refresh downloaded");
      contents.push_back(a);
      stored.push_back(b);
      stall.push_back(c);
      stallCpu.push_back(cpu);
      peakShown.push_back(shown);
      riseShown.push_back(shown - start);
      peak.push_back(d);
      rise.push_back(d - start);
      withBar += bar;
      curl.push_back(curlMs(url));
      curlPeak.push_back(curlPeakAndMs(url).first);
    }
    if (std::string(path) == "/hosts") {
      appendf(report, " served as it is\n");
    } else {
      appendf(report, " served gzip-compressed (%.1f MB on the wire)\n", compressedMB);
    }
    appendf(report, "  curl -o /dev/null --compressed     %8.1f ms, peak resident %.0f MB\n", median(curl),
            median(curlPeak));
    appendf(report, "  click to new contents shown       %8.1f ms   %.1f x curl\n", median(contents),
            median(contents) / median(curl));
    appendf(report, "  click to contents stored          %8.1f ms   %.1f x curl\n", median(stored),
            median(stored) / median(curl));
    appendf(report,
            "  longest main-thread stall         %8.1f ms wall, %.1f ms of its CPU (target 50 ms); the progress"
            " bar showed in %d of %d\n",
            median(stall), median(stallCpu), withBar, kRounds);
    appendf(report, "  peak resident until shown %.0f MB, over the start +%.0f MB = %.2f x the text\n",
            median(peakShown), median(riseShown), median(riseShown) / sizeMB);
    appendf(report,
            "  peak resident until stored %.0f MB = %.1f x the hostfile text; over the start +%.0f MB = %.2f x"
            " the text\n",
            median(peak), median(peak) / sizeMB, median(rise), median(rise) / sizeMB);
  }
  std::fputs(report.c_str(), stdout);
  return 0;
}

// --- oversized downloads -----------------------------------------------------------------------

// Bodies over the refresh's limit: "/sized" announces and sends the limit and 1 MiB more;
// "/chunked" sends twice the limit with no length; "/compressed" sends 5 MiB of gzip that inflates
// to 2 GiB.
void oversizedRoutes(httplib::Server& routes) {
  const auto text = std::make_shared<const std::string>(blocklistOfMB(4));
  const auto bomb = std::make_shared<const std::string>(test::gzipBomb(std::int64_t{2} << 30));
  const auto provide = [text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
    const std::size_t from = offset % text->size();
    return sink.write(text->data() + from, std::min({length, text->size() - from, std::size_t{1} << 20}));
  };
  routes.Get("/sized", [provide](const httplib::Request&, httplib::Response& response) {
    response.set_content_provider(app::RemoteRefresher::kLargestBody + (1 << 20), "text/plain", provide);
  });
  routes.Get("/chunked", [provide](const httplib::Request&, httplib::Response& response) {
    // Not a type the server compresses: the body goes as it is.
    response.set_chunked_content_provider("application/octet-stream", [provide](std::size_t offset,
                                                                                  httplib::DataSink& sink) {
      if (offset >= 2 * app::RemoteRefresher::kLargestBody) {
        sink.done();
        return true;
      }
      return provide(offset, std::size_t{1} << 20, sink);
    });
  });
  routes.Get("/compressed", [bomb](const httplib::Request&, httplib::Response& response) {
    test::sendGzip(response, bomb);
  });
}

// In a child: `runs` single refreshes in a row from `url`; prints the resident memory before the
// first, the peak over the runs and after the last (MB), the median ms of a refresh, and how many
// ended with the size alert.
int oversizedChild(const std::string& url, int runs) {
  Sandbox sandbox;
  Application application;
  const auto record = application.addHostfile("0.0.0.0 old.example\n", app::HostGroupKind::Remote, url);
  pumpToIdle();
  const double before = residentMB();
  // The peak from here on: writing 5 resets the process's high-water mark to where it stands.
  std::ofstream("/proc/self/clear_refs") << "5";
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    bool finished = false;
    const auto start = Clock::now();
    application.delegate->remoteRefresher().refreshOne(record, [&](int) { finished = true; });
    await([&] { return finished; }, "the end of refresh " + std::to_string(i + 1));
    times.push_back(msSince(start));
  }
  // What a quiet moment afterwards looks like: the loop idle, late work on other threads done.
  pumpUntil([] { return false; }, 1);
  const double after = residentMB();
  const double peak = peakResidentMB();
  int sizeAlerts = 0;
  const auto presenter = std::dynamic_pointer_cast<appkit::FakeAlertPresenter>(appkit::AlertPresenter::shared());
  for (const auto& shown : presenter->presentations()) {
    sizeAlerts += shown.alert.detailText() == app::RemoteRefresher::tooLargeText(app::RemoteRefresher::kLargestBody);
  }
  std::printf("%.1f %.1f %.1f %.1f %d\n", before, peak, after, median(times), sizeAlerts);
  return 0;
}

// Runs curl on `url` into /dev/null, decoding what it is sent; its peak resident memory in MB and
// its time in ms.
std::pair<double, double> curlPeakAndMs(const std::string& url) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("curl", "curl", "-s", "-o", "/dev/null", "--compressed", url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  return {usage.ru_maxrss / 1024.0, msSince(start)};
}

int oversized(int runs) {
  ChildServer server(oversizedRoutes);
  const double limitMB = app::RemoteRefresher::kLargestBody / 1048576.0;
  std::string report;
  appendf(report,
          "%d single refreshes in a row of a body over the %.0f MB limit; resident memory over where\n"
          "it stood before the first (target: peak at most %.0f MB, 1.25 x the limit; after the last\n"
          "at most 32 MB), beside curl fetching the same URL once\n",
          runs, limitMB, 1.25 * limitMB);
  int failures = 0;
  for (const char* kind : {"sized", "chunked", "compressed"}) {
    const std::string url = server.url + "/" + kind;
    const std::string output = runSelf({"--oversized-child", url, std::to_string(runs)});
    double before = 0, peak = 0, after = 0, ms = 0;
    int sizeAlerts = 0;
    if (std::sscanf(output.c_str(), "%lf %lf %lf %lf %d", &before, &peak, &after, &ms, &sizeAlerts) != 5) {
      std::fprintf(stderr, "oversized child printed: %s\n", output.c_str());
      return 1;
    }
    const auto [curlPeak, curlMs] = curlPeakAndMs(url);
    appendf(report, "  %-10s  start %5.0f MB   peak +%5.0f MB (%.2f x the limit)   after the last +%4.0f MB\n", kind,
            before, peak - before, (peak - before) / limitMB, after - before);
    appendf(report, "  %-10s  %d of %d size alerts, median %6.0f ms a refresh;   curl: peak %4.0f MB, %6.0f ms\n", "",
            sizeAlerts, runs, ms, curlPeak, curlMs);
    if (sizeAlerts != runs) ++failures;
  }
  std::fputs(report.c_str(), stdout);
  return failures == 0 ? 0 : 1;
}

// --- apply -------------------------------------------------------------------------------------

int apply(double megabytes) {
  if (::geteuid() != 0) {
    std::fprintf(stderr, "apply: run as root, or the real runner would ask for a password\n");
    return 2;
  }
  Sandbox sandbox;
  // The command is run for real; the flush alone is left out, so no cache of this machine is touched.
  foundation::SystemPaths::setFlushCacheCommandForTesting(std::string("true"));
  const std::string text = blocklistOfMB(megabytes);
  const std::string hosts = sandbox.root + "/hosts";
  const int kRounds = rounds();
  std::vector<double> checked, unchecked, checkedCpu, uncheckedCpu, totals, cp;
  {
    Application application;
    auto& window = application.window();
    window.window()->resize(1000, 700);
    window.window()->show();
    // Shown, as the hostfile one has just edited is: the preview, compiled afresh after each
    // apply, would time its own compile.
    showAndPaint(window, application.addHostfile(text, app::HostGroupKind::Local));
    pumpToIdle();
    auto& defaults = foundation::UserDefaults::standardUserDefaults();
    for (int i = 0; i < kRounds; ++i) {
      for (const bool check : {true, false}) {
        defaults.set(check, "checkSyntax");
        std::ofstream(hosts, std::ios::trunc) << "127.0.0.1 localhost\n";
        const GapWatch watch([&] { window.applyChanges(); }, [] { return !app::AdministratorRun::isRunning(); });
        pumpToIdle();
        struct stat info {};
        if (::stat(hosts.c_str(), &info) != 0 || static_cast<std::size_t>(info.st_size) < text.size()) {
          std::fprintf(stderr, "apply: the hosts file does not hold the hostfile\n");
          return 1;
        }
        (check ? checked : unchecked).push_back(watch.longest);
        (check ? checkedCpu : uncheckedCpu).push_back(watch.longestCpu);
        if (!check) totals.push_back(watch.total);
      }
      cp.push_back(wallMsOf("cp '" + hosts + "' '" + sandbox.root + "/copy'"));
    }
  }
  std::printf("apply of a %.1f MB hostfile (%zu lines) through the real shell runner, median of %d\n",
              text.size() / 1048576.0, lineCount(text), kRounds);
  std::printf("  cp of the same bytes                       %8.1f ms\n", median(cp));
  std::printf("  action to outcome, without the check       %8.1f ms   %.1f x cp\n", median(totals),
              median(totals) / median(cp));
  std::printf("  longest main-thread gap, without the check %8.1f ms (target 100 ms), main-thread CPU %.1f ms\n",
              median(unchecked), median(uncheckedCpu));
  std::printf("  longest main-thread gap, with the check    %8.1f ms, main-thread CPU %.1f ms\n", median(checked),
              median(checkedCpu));
  return 0;
}

// --- the hostfile list -------------------------------------------------------------------------

// `count` distinct hostfile titles in an order that is not the sorted one, so that each lands
// among others. Distinct, since a run waits for as many rows as titles: two random numbers that
// fall alike would give one file and one row for both.
std::vector<std::string> shuffledTitles(std::size_t count, const char* prefix) {
  std::vector<std::string> titles;
  std::unordered_set<std::uint64_t> taken;
  std::uint64_t state = 88172645463325252ull;
  while (titles.size() < count) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    const std::uint64_t number = state % 100000000;
    if (!taken.insert(number).second) continue;
    char title[64];
    std::snprintf(title, sizeof title, "%s %08llu", prefix, static_cast<unsigned long long>(number));
    titles.push_back(title);
  }
  return titles;
}

// Stores one local hostfile per title, in one save, as an import does (clean, not unapplied).
void storeHostfiles(const std::vector<std::string>& titles) {
  DataStack::saveWithBlockAndWait([&](const coredata::ManagedObjectContextPtr& local) {
    for (const auto& title : titles) HostGroup::insertLocalHostfile(local, title, "0.0.0.0 ads.example\n");
  });
}

// Shows the window, of a usual size, listing one stored local hostfile per title.
void showListing(Application& application, const std::vector<std::string>& titles) {
  auto& window = application.window();
  window.window()->resize(1000, 700);
  window.window()->show();
  storeHostfiles(titles);
  window.listModel()->refresh();
  pumpToIdle();
}

// The longest main-thread gap of each kind of change, wall and CPU, over the rounds.
struct ChangeTimes {
  std::vector<double> wall, cpu;
  void add(const GapWatch& watch) {
    wall.push_back(watch.longest);
    cpu.push_back(watch.longestCpu);
  }
};

void printChange(const char* what, const ChangeTimes& ours, const ChangeTimes& anchor) {
  std::printf("  %-7s quillmere %7.2f ms (CPU %6.2f, max %7.2f)   QStandardItemModel %7.2f ms (CPU %6.2f)   ratio %5.2f\n",
              what, median(ours.wall), median(ours.cpu), *std::max_element(ours.wall.begin(), ours.wall.end()),
              median(anchor.wall), median(anchor.cpu), median(ours.wall) / median(anchor.wall));
}

// A QStandardItemModel in a QListView of the window's size holding `titles`, sorted, each row
// checkable: the anchor for the list's changes.
struct PlainList {
  QStandardItemModel model;
  QListView view;

  explicit PlainList(const std::vector<std::string>& titles) {
    QList<QStandardItem*> items;
    for (const auto& title : titles) items.append(item(QString::fromStdString(title)));
    // An empty column first would leave later rows in a second column, sorted by the empty one.
    if (!items.isEmpty()) model.appendColumn(items);
    model.sort(0);
    view.setModel(&model);
    view.setUniformItemSizes(true);  // as the application's list
    view.resize(250, 700);
    view.show();
    pumpToIdle();
  }
  static QStandardItem* item(const QString& title) {
    auto* made = new QStandardItem(title);
    made->setCheckable(true);
    made->setCheckState(Qt::Checked);
    return made;
  }
};

// The four kinds of change to a shown list, one of each per round, in the application and in the
// anchor; false when a change did not reach the list.
struct ListRounds {
  static constexpr int kRounds = 15;
  ChangeTimes add, rename, toggle, remove, plainAdd, plainRename, plainToggle, plainRemove;

  bool inApplication(Application& application) {
    auto& window = application.window();
    app::HostfileListModel& list = *window.listModel();
    bool renamed = false;
    const auto token = foundation::NotificationCenter::defaultCenter().addObserver(
        HostGroup::kHostNameChangedNotification, nullptr, nullptr, [&](const foundation::Notification&) { renamed = true; });
    bool reached = true;
    for (int i = 0; i < kRounds && reached; ++i) {
      const int before = list.rowCount();
      add.add(GapWatch([&] { window.addHosts(); }, [&] { return list.rowCount() == before + 1 && window.selectedHostGroup(); }));
      const auto record = window.selectedHostGroup();
      renamed = false;
      rename.add(GapWatch([&] { list.setData(list.index(list.rowOf(record)), "Renamed " + QString::number(i)); },
                          [&] { return renamed; }));
      toggle.add(GapWatch([&] { list.setData(list.index(list.rowOf(record)), Qt::Unchecked, Qt::CheckStateRole); },
                          [] { return true; }));
      window.selectHostGroup(record);
      remove.add(GapWatch([&] { window.deleteHosts(); }, [&] { return list.rowCount() == before; }));
      reached = !app::HostGroupFields::isEnabled(*record) && list.rowOf(record) < 0;
    }
    foundation::NotificationCenter::defaultCenter().removeObserver(token);
    if (!reached) std::fprintf(stderr, "list: a change did not reach the list\n");
    return reached;
  }

  void inAnchor(const std::vector<std::string>& titles) {
    PlainList plain(titles);
    for (int i = 0; i < kRounds; ++i) {
      QStandardItem* added = nullptr;
      plainAdd.add(GapWatch(
          [&] {
            added = PlainList::item("New Hosts");
            plain.model.appendRow(added);
            plain.model.sort(0);
            plain.view.setCurrentIndex(added->index());
          },
          [] { return true; }));
      plainRename.add(GapWatch(
          [&] {
            added->setText("Renamed " + QString::number(i));
            plain.model.sort(0);
          },
          [] { return true; }));
      plainToggle.add(GapWatch([&] { added->setCheckState(Qt::Unchecked); }, [] { return true; }));
      plainRemove.add(GapWatch([&] { plain.model.removeRow(added->row()); }, [] { return true; }));
    }
  }

  void print(std::size_t rows) const {
    std::printf("one change to a list of %zu hostfiles (shown), longest main-thread gap from the action until it\n"
                "is listed, median of %d rounds (target 16 ms)\n", rows, kRounds);
    printChange("add", add, plainAdd);
    printChange("rename", rename, plainRename);
    printChange("toggle", toggle, plainToggle);
    printChange("delete", remove, plainRemove);
  }
};

// The anchor of an import: `names` landed at once in a sorted QStandardItemModel of `titles`, shown.
std::unique_ptr<GapWatch> plainLanding(const std::vector<std::string>& titles, const std::vector<std::string>& names) {
  PlainList plain(titles);
  return std::make_unique<GapWatch>(
      [&] {
        QList<QStandardItem*> items;
        for (const auto& name : names) items.append(PlainList::item(QString::fromStdString(name)));
        plain.model.appendColumn(items);
        plain.model.sort(0);
      },
      [] { return true; });
}

int listChanges(std::size_t rows) {
  Sandbox sandbox;
  const std::vector<std::string> titles = shuffledTitles(rows, "Hostfile");
  ListRounds rounds;
  {
    Application application;
    showListing(application, titles);
    if (!rounds.inApplication(application)) return 1;
  }
  rounds.inAnchor(titles);
  rounds.print(rows + 1);
  return 0;
}

// The longest the main thread may go unanswered while an import lands, in either scenario.
constexpr double kImportGapTargetMs = 50;

// First-version files for an import: one small hostfile per name, in the folder the importer reads.
void writeFirstVersionFiles(const std::vector<std::string>& names) {
  const std::string folder = ApplicationExtras::v1HostsPath();
  std::filesystem::create_directories(folder);
  for (const auto& name : names) std::ofstream(folder + "/" + name) << blocklist(20);
}

// The list right after an import of `files` first-version hostfiles in the same process, as a user
// who has just imported works on: the import's longest main-thread gap, then the four changes,
// each beside the anchor holding the same rows.
int listAfterImport(std::size_t files) {
  Sandbox sandbox;
  const std::vector<std::string> names = shuffledTitles(files, "Imported");
  writeFirstVersionFiles(names);
  ListRounds rounds;
  std::unique_ptr<GapWatch> import;
  {
    Application application;
    auto& window = application.window();
    window.window()->resize(1000, 700);
    window.window()->show();
    pumpToIdle();
    const int expected = static_cast<int>(files) + 1;
    import = std::make_unique<GapWatch>([&] { window.askToImportV1(); },
                                        [&] { return window.listModel()->rowCount() == expected; },
                                        "every imported row");
    // Whatever the import leaves to do in the background is done before the changes are timed.
    await([&] { return !application.delegate->contextSaver()->isSavePending(); }, "the import's last save");
    pumpToIdle();
    if (!rounds.inApplication(application)) return 1;
  }
  const std::unique_ptr<GapWatch> plainImport = plainLanding({}, names);
  rounds.inAnchor(names);
  std::printf("import of %zu first-version files, then changes to the list in the same process\n", files);
  std::printf("  import: longest main-thread gap %7.2f ms (CPU %6.2f; target %.0f ms); every file listed after %.1f ms\n",
              import->longest, import->longestCpu, kImportGapTargetMs, import->total);
  std::printf("  QStandardItemModel, the same rows landed at once and sorted: gap %7.2f ms   ratio %.2f\n",
              plainImport->longest, import->longest / plainImport->longest);
  rounds.print(files + 1);
  return 0;
}

// Finishes an import of `files` first-version hostfiles that stopped about halfway, in a store
// that also holds `large` remote hostfiles of 5 MB each: the main thread's longest gap from the
// finish until every file is listed (the finish first learns which files the store holds), beside
// landing the rows left at once in a sorted QStandardItemModel of those listed.
int finishFiles(std::size_t files, std::size_t large) {
  Sandbox sandbox;
  const std::vector<std::string> names = shuffledTitles(files, "Imported");
  writeFirstVersionFiles(names);
  std::unique_ptr<GapWatch> watch;
  std::size_t listedBefore = 0;
  {
    Application application;
    auto& window = application.window();
    if (large > 0) {
      const std::string text = blocklistOfMB(5);
      DataStack::saveWithBlockAndWait([&](const coredata::ManagedObjectContextPtr& local) {
        for (std::size_t i = 0; i < large; ++i) {
          auto record = HostGroup::insertRemoteHostfile(local);
          record->setValueForKey(foundation::Value("Large " + std::to_string(i)), "title");
          record->setValueForKey(foundation::Value(text), "contents");
        }
      });
      window.listModel()->refresh();
    }
    window.window()->resize(1000, 700);
    window.window()->show();
    pumpToIdle();
    const int shownBefore = window.listModel()->rowCount();
    auto& importer = window.importer();
    importer.importV1HostFiles();
    await([&] { return window.listModel()->rowCount() >= shownBefore + static_cast<int>(files / 2); },
          "half of the imported rows");
    importer.stop();
    await([&] { return !application.delegate->contextSaver()->isSavePending(); }, "the stopped import's last save");
    pumpToIdle();
    listedBefore = static_cast<std::size_t>(window.listModel()->rowCount() - shownBefore);
    const int expected = shownBefore + static_cast<int>(files);
    watch = std::make_unique<GapWatch>(
        [&] { importer.finishImport(); },
        [&] { return window.listModel()->rowCount() == expected && !importer.isImporting(); }, "every finished row");
    pumpToIdle();
  }
  const std::vector<std::string> listed(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(listedBefore));
  const std::vector<std::string> rest(names.begin() + static_cast<std::ptrdiff_t>(listedBefore), names.end());
  const std::unique_ptr<GapWatch> plainWatch = plainLanding(listed, rest);
  std::printf("finish of an import of %zu first-version files stopped after %zu, beside %zu remote hostfiles of 5 MB\n",
              files, listedBefore, large);
  std::printf("  quillmere: every file listed after %8.1f ms; longest main-thread gap %7.2f ms (CPU %6.2f; "
              "target %.0f ms)\n",
              watch->total, watch->longest, watch->longestCpu, kImportGapTargetMs);
  std::printf("  QStandardItemModel, the rows left landed at once and sorted: gap %7.2f ms (CPU %6.2f)   ratio %.2f\n",
              plainWatch->longest, plainWatch->longestCpu, watch->longest / plainWatch->longest);
  return 0;
}

// Imports `files` first-version hostfiles into a list of `existing` ones: the main thread's
// longest gap until every one is listed, beside landing the same rows at once in a sorted
// QStandardItemModel.
int importFiles(std::size_t files, std::size_t existing) {
  Sandbox sandbox;
  const std::vector<std::string> names = shuffledTitles(files, "Imported");
  writeFirstVersionFiles(names);
  const std::vector<std::string> titles = shuffledTitles(existing, "Hostfile");
  std::unique_ptr<GapWatch> watch;
  std::unique_ptr<GapWatch> previewWatch;
  {
    Application application;
    showListing(application, titles);
    auto& window = application.window();
    const int expected = static_cast<int>(files + existing) + 1;
    const std::string previewBefore = window.codeView()->text();
    watch = std::make_unique<GapWatch>([&] { window.askToImportV1(); },
                                       [&] { return window.listModel()->rowCount() == expected; },
                                       "every imported row");
    // The preview row is shown: it compiles the enabled hostfiles again once the list has them.
    previewWatch = std::make_unique<GapWatch>(
        [] {}, [&] { return window.codeView()->text() != previewBefore; }, "the preview of the imported rows");
    pumpToIdle();
  }
  const std::unique_ptr<GapWatch> plainWatch = plainLanding(titles, names);
  std::printf("import of %zu first-version files into a list of %zu hostfiles (shown)\n", files, existing + 1);
  std::printf("  quillmere: every file listed after %8.1f ms; longest main-thread gap %7.2f ms (CPU %6.2f; target %.0f ms)\n",
              watch->total, watch->longest, watch->longestCpu, kImportGapTargetMs);
  std::printf("  then until the preview shows them: %8.1f ms; longest main-thread gap %7.2f ms (CPU %6.2f)\n",
              previewWatch->total, previewWatch->longest, previewWatch->longestCpu);
  std::printf("  QStandardItemModel, the same rows landed at once and sorted: gap %7.2f ms (CPU %6.2f)   ratio %.2f\n",
              plainWatch->longest, plainWatch->longestCpu, watch->longest / plainWatch->longest);
  return 0;
}

// Refreshes `count` remote hostfiles at once from a server on 127.0.0.1, each getting new text:
// the main thread's longest gap until the refresh has reported, beside making the same rows bold
// (as the list shows an unapplied hostfile) in a QStandardItemModel.
int refreshMany(std::size_t count) {
  ChildServer server([](httplib::Server& routes) {
    routes.Get(R"(/hosts/(\d+))", [](const httplib::Request& request, httplib::Response& response) {
      response.set_content(blocklist(20) + "0.0.0.0 host" + request.matches[1].str() + ".example\n", "text/plain");
    });
  });
  Sandbox sandbox;
  const std::vector<std::string> titles = shuffledTitles(count, "Remote");
  std::unique_ptr<GapWatch> watch;
  int updated = -1;
  {
    Application application;
    auto& window = application.window();
    window.window()->resize(1000, 700);
    window.window()->show();
    DataStack::saveWithBlockAndWait([&](const coredata::ManagedObjectContextPtr& local) {
      for (std::size_t i = 0; i < titles.size(); ++i) {
        auto record = HostGroup::insertRemoteHostfile(local);
        record->setValueForKey(foundation::Value(titles[i]), "title");
        record->setValueForKey(foundation::Value(server.url + "/hosts/" + std::to_string(i)), "remoteURL");
      }
    });
    window.listModel()->refresh();
    pumpToIdle();
    watch = std::make_unique<GapWatch>(
        [&] { application.delegate->remoteRefresher().refreshAll([&](int count) { updated = count; }); },
        [&] { return updated >= 0; }, "the refresh's report");
    pumpToIdle();
  }
  std::unique_ptr<GapWatch> plainWatch;
  {
    PlainList plain(titles);
    plainWatch = std::make_unique<GapWatch>(
        [&] {
          QFont bold = plain.view.font();
          bold.setBold(true);
          for (int row = 0; row < plain.model.rowCount(); ++row) plain.model.item(row)->setFont(bold);
        },
        [] { return true; });
  }
  std::printf("refresh of %zu remote hostfiles at once over loopback, %d updated\n", count, updated);
  std::printf("  quillmere: reported after %8.1f ms; longest main-thread gap %7.2f ms (CPU %6.2f; target 100 ms)\n",
              watch->total, watch->longest, watch->longestCpu);
  std::printf("  QStandardItemModel, the same rows made bold at once: gap %7.2f ms (CPU %6.2f)   ratio %.2f\n",
              plainWatch->longest, plainWatch->longestCpu, watch->longest / plainWatch->longest);
  return updated == static_cast<int>(count) ? 0 : 1;
}

// --- idle ----------------------------------------------------------------------------------------

// The process's CPU time so far, user and system, in ms.
double processCpuMs() {
  rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& time) { return time.tv_sec * 1e3 + time.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The window left alone for `seconds` on Qt's event loop, with the preview row shown and then with
// a local hostfile shown, in turns, each twice: the CPU time each costs per minute.
int idle(double seconds) {
  Sandbox sandbox;
  // The hosts path as a link into a folder three deep elsewhere: the re-check resolves every name.
  const std::string target = sandbox.root + "/real/a/b/hosts";
  std::filesystem::create_directories(sandbox.root + "/real/a/b");
  std::filesystem::create_directories(sandbox.root + "/etc");
  std::ofstream(target) << "127.0.0.1 localhost\n";
  std::filesystem::create_symlink("../real/a/b/hosts", sandbox.root + "/etc/hosts");
  foundation::SystemPaths::setHostsFilePathForTesting(sandbox.root + "/etc/hosts");
  Application application;
  static int argc = 1;
  static char name[] = "bench_app";
  static char* argv[] = {name, nullptr};
  appkit::Application loopOwner(argc, argv);
  auto& window = application.window();
  window.window()->resize(1000, 700);
  window.window()->show();
  const auto local = application.addHostfile("0.0.0.0 idle.example\n", app::HostGroupKind::Local);
  const auto preview = window.listModel()->hostGroupAt(0);
  const auto* watch = window.window()->findChild<app::HostsFileWatch*>();
  if (!local || !preview || !app::HostGroupFields::isEtcHostsPreview(*preview) || !watch) {
    std::fprintf(stderr, "no preview row, local hostfile or hosts-file watch\n");
    return 1;
  }
  // A change announced while nothing changes would compile the preview at each re-check.
  int announced = 0;
  QObject::connect(watch, &app::HostsFileWatch::changed, [&] { ++announced; });
  struct Phase {
    const char* name;
    coredata::ManagedObjectPtr shown;
    bool emptyTimer;  // a timer of the re-check's interval that does nothing: the cost of waking alone
    double process = 0, mainThread = 0;
    bool rechecked = false;
    int announced = 0;
  };
  std::vector<Phase> phases = {{"preview row shown", preview, false},
                               {"local hostfile shown", local, false},
                               {"local, empty 1 s timer", local, true}};
  constexpr int kTurns = 2;
  for (int turn = 0; turn < kTurns; ++turn) {
    for (Phase& phase : phases) {
      window.selectHostGroup(phase.shown);
      pumpToIdle();
      phase.rechecked = watch->isRechecking();
      QTimer empty;
      empty.setInterval(app::HostsFileWatch::kRecheckInterval);
      QObject::connect(&empty, &QTimer::timeout, [] {});
      if (phase.emptyTimer) empty.start();
      const int announcedBefore = announced;
      const double process = processCpuMs(), mainThread = threadCpuMs();
      QEventLoop loop;
      QTimer::singleShot(static_cast<int>(seconds * 1000), &loop, &QEventLoop::quit);
      loop.exec();
      phase.process += processCpuMs() - process;
      phase.mainThread += threadCpuMs() - mainThread;
      phase.announced += announced - announcedBefore;
    }
  }
  const double perMinute = 60.0 / (seconds * kTurns);
  std::printf("the window idle, %d turns of %.0f s each, re-check every %lld ms while the preview is shown\n", kTurns,
              seconds, static_cast<long long>(app::HostsFileWatch::kRecheckInterval.count()));
  for (const Phase& phase : phases) {
    std::printf("  %-24s re-checking %-3s  CPU per minute: process %8.2f ms, main thread %8.2f ms; changes %d\n",
                phase.name, phase.rechecked ? "yes" : "no", phase.process * perMinute, phase.mainThread * perMinute,
                phase.announced);
  }
  const Phase& shown = phases[0];
  const Phase& anchor = phases[1];
  const Phase& waking = phases[2];
  std::printf("  ratio, preview shown to local hostfile shown: process %.2f, main thread %.2f; difference %.2f ms "
              "of main-thread CPU per minute\n",
              shown.process / anchor.process, shown.mainThread / anchor.mainThread,
              (shown.mainThread - anchor.mainThread) * perMinute);
  std::printf("  ratio, preview shown to the empty timer's wake-ups: main thread %.2f\n",
              shown.mainThread / waking.mainThread);
  return shown.announced == 0 ? 0 : 1;
}

int runScenario(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  const auto number = [&](double fallback) { return argc > 2 ? std::atof(argv[2]) : fallback; };
  if (what == "--seed" && argc > 3) return seedStore(std::atof(argv[2]), argv[3]);
  if (what == "--relaunch-child" && argc > 2) return relaunchChild(std::atof(argv[2]));
  if (what == "--refresh-child" && argc > 3) return refreshChild(argv[2], std::strtoull(argv[3], nullptr, 10));
  if (what == "--oversized-child" && argc > 3) return oversizedChild(argv[2], std::atoi(argv[3]));
  if (what == "typing") return typing(static_cast<std::size_t>(number(200000)));
  if (what == "show") return show(static_cast<std::size_t>(number(200000)));
  if (what == "move") return moveLine(static_cast<std::size_t>(number(200000)));
  if (what == "extend") return extendSelection(static_cast<std::size_t>(number(200000)));
  if (what == "relaunch") return relaunch(number(50));
  if (what == "refresh") return refresh(number(50));
  if (what == "apply") return apply(number(50));
  if (what == "oversized") return oversized(static_cast<int>(number(10)));
  if (what == "refreshall") return refreshMany(static_cast<std::size_t>(number(1000)));
  if (what == "idle") return idle(number(60));
  if (what == "list") return listChanges(static_cast<std::size_t>(number(10000)));
  if (what == "importedlist") return listAfterImport(static_cast<std::size_t>(number(10000)));
  if (what == "finish") {
    return finishFiles(static_cast<std::size_t>(number(20000)), argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0);
  }
  if (what == "import") {
    return importFiles(static_cast<std::size_t>(number(1000)), argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0);
  }
  std::fprintf(stderr,
               "usage: %s typing|show|move|extend [lines] | relaunch|refresh|apply [MB] | oversized [runs] | "
               "list [hostfiles] | importedlist [files] | import [files] [hostfiles] | "
               "finish [files] [large hostfiles] | refreshall [hostfiles] | "
               "idle [seconds]\n",
               argv[0]);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return runScenario(argc, argv);
  } catch (const NoFigures& noFigures) {
    std::fprintf(stderr, "bench_app %s: %s; no figures\n", argc > 1 ? argv[1] : "", noFigures.what());
    return 1;
  }
}
