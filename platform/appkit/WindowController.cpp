#include "platform/appkit/WindowController.h"

#include <QEvent>
#include <QMainWindow>
#include <QScreen>
#include <QShortcut>
#include <QTimer>
#include <QString>

#include <algorithm>

#include "platform/appkit/UserWindowTrail.h"

namespace appkit {

namespace {

// The sizes windows are built with suit a common screen, not a small one or a large scale: a
// window larger than the available area of its screen (the desktop's panels left out) is made to
// fit it, frame and all once the window system has told the frame, and one that sticks out of it
// is moved in. A window whose content cannot be made that small stays at its least size.
void fitIntoScreen(QWidget& window, bool placed) {
  const QScreen* screen = window.screen();
  if (!screen) return;
  const QRect available = screen->availableGeometry();
  const QSize frame = window.frameGeometry().size() - window.size();
  const QSize room = (available.size() - frame).expandedTo(QSize(1, 1));
  if (window.width() > room.width() || window.height() > room.height()) window.resize(window.size().boundedTo(room));
  // Before its first showing the window manager places it (a window moved before would stay put).
  if (!placed) return;
  const QRect now = window.frameGeometry();
  QPoint topLeft = now.topLeft();
  topLeft.setX(std::max(available.left(), std::min(topLeft.x(), available.right() + 1 - now.width())));
  topLeft.setY(std::max(available.top(), std::min(topLeft.y(), available.bottom() + 1 - now.height())));
  if (topLeft != now.topLeft()) window.move(topLeft);
}

// A window manager places a new window (and tells its frame) after it is shown, so the window is
// fitted again each time it is placed or sized during its first moments on screen; after that,
// where the user puts it is the user's business.
class FirstPlacementWatch : public QObject {
 public:
  explicit FirstPlacementWatch(QWidget& window) : QObject(&window), window_(window) {
    window.installEventFilter(this);
    QTimer::singleShot(WindowController::kFirstPlacementMilliseconds, this, [this] { deleteLater(); });
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    const bool placed = event->type() == QEvent::Move || event->type() == QEvent::Resize;
    if (watched == &window_ && placed && !fitting_) {
      fitting_ = true;
      fitIntoScreen(window_, true);
      fitting_ = false;
    }
    return false;
  }

 private:
  QWidget& window_;
  bool fitting_ = false;
};

}  // namespace

WindowController::WindowController(std::string windowTitle) : title_(std::move(windowTitle)) {}

WindowController::~WindowController() = default;

QWidget* WindowController::window() {
  if (loadAttempted_) return window_.get();
  loadAttempted_ = true;
  window_ = makeWindow();
  if (!window_) return nullptr;
  if (!title_.empty()) window_->setWindowTitle(QString::fromStdString(title_));
  if (closesOnEscape()) {
    auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), window_.get());
    QObject::connect(escape, &QShortcut::activated, window_.get(), [this] { close(); });
  }
  windowDidLoad();
  return window_.get();
}

void WindowController::showWindow() {
  QWidget* shown = window();
  if (!shown) return;
  windowWillShow();
  // A minimised window is not brought to the front by showing it.
  if (shown->isMinimized()) shown->setWindowState(shown->windowState() & ~Qt::WindowMinimized);
  const bool first = !shownBefore_;
  shownBefore_ = true;
  if (first) fitIntoScreen(*shown, false);
  shown->show();
  // Shown, its frame and place may be known now, or soon.
  if (first) {
    fitIntoScreen(*shown, true);
    new FirstPlacementWatch(*shown);
  }
  shown->raise();
  shown->activateWindow();
  UserWindowTrail::shared().handKeyboardBackWhenHidden(*shown);
}

void WindowController::close() {
  if (window_) window_->close();
}

void WindowController::setWindowTitle(std::string title) {
  title_ = std::move(title);
  if (window_) window_->setWindowTitle(QString::fromStdString(title_));
}

std::unique_ptr<QWidget> WindowController::makeWindow() { return std::make_unique<QMainWindow>(); }

}  // namespace appkit
