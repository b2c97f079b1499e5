#include "platform/appkit/MessageBoxAlertPresenter.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QString>
#include <QThread>
#include <QTimer>
#include <QWindow>

#include <memory>
#include <utility>
#include <vector>

#include "platform/appkit/Alert.h"
#include "platform/appkit/TypingWatch.h"
#include "platform/foundation/Bundle.h"

namespace appkit {

namespace {

QMessageBox::Icon iconFor(Alert::Style style) {
  switch (style) {
    case Alert::Style::Informational: return QMessageBox::Information;
    case Alert::Style::Critical: return QMessageBox::Critical;
    case Alert::Style::Warning: break;
  }
  return QMessageBox::Warning;
}

// The application's name, which the box carries as its title (an untitled box would be named by
// the window manager after the executable): the bundle's display name, else its name, else Qt's.
QString applicationName() {
  const auto bundle = foundation::Bundle::mainBundle();
  for (const char* key : {"CFBundleDisplayName", foundation::kCFBundleNameKey}) {
    const foundation::Value name = bundle->objectForInfoDictionaryKey(key);
    if (name.isString() && !name.stringValue().empty()) return QString::fromStdString(name.stringValue());
  }
  return QGuiApplication::applicationDisplayName();
}

// Properties every box of the presenter carries: its alert's subject, and whether it is a notice
// (one button, so no choice is lost when it is not shown); and a sheet's, whether it waits to open
// and whether the user asked for it (it takes the keyboard and holds its window) or it came by
// itself (it takes nothing until the user turns to it).
constexpr const char* kSubjectProperty = "quillmereSheetSubject";
constexpr const char* kNoticeProperty = "quillmereSheetNotice";
constexpr const char* kWaitingProperty = "quillmereSheetWaiting";
constexpr const char* kAskedProperty = "quillmereSheetAsked";

// A box with the alert's texts and buttons; `buttons` receives them in the alert's order, which
// is the order of their return codes (the box may lay them out differently).
std::unique_ptr<QMessageBox> makeBox(const Alert& alert, QWidget* parent, std::vector<QAbstractButton*>& buttons) {
  auto box = std::make_unique<QMessageBox>(parent);
  box->setWindowTitle(applicationName());
  box->setIcon(iconFor(alert.alertStyle()));
  // The texts carry names, paths and servers' words: left to guess, the box would take a "<b>" in
  // a hostfile's name as markup, bold what follows, show a link or swallow the sentence.
  box->setTextFormat(Qt::PlainText);
  box->setText(QString::fromStdString(alert.messageText()));
  std::string informative = alert.informativeText();
  if (!alert.detailText().empty()) informative += (informative.empty() ? "" : "\n\n") + alert.detailText();
  box->setInformativeText(QString::fromStdString(informative));
  // The box's own format reaches only its message; the informative text has a label of its own.
  for (QLabel* label : box->findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
  for (const std::string& title : alert.buttonTitles()) {
    buttons.push_back(box->addButton(QString::fromStdString(title), QMessageBox::ActionRole));
  }
  box->setDefaultButton(static_cast<QPushButton*>(buttons.front()));
  // Without an escape button the box refuses Escape and its close button, so the user must pick.
  if (const auto escape = alert.escapeButton()) {
    const long index = *escape - kAlertFirstButtonReturn;
    if (index >= 0 && index < static_cast<long>(buttons.size())) {
      box->setEscapeButton(buttons[static_cast<std::size_t>(index)]);
    }
  }
  box->setProperty(kSubjectProperty, QString::fromStdString(alert.subject()));
  box->setProperty(kNoticeProperty, buttons.size() == 1);
  return box;
}

bool isNotice(const QObject& box) { return box.property(kNoticeProperty).toBool(); }
bool isWaiting(const QObject& box) { return box.property(kWaitingProperty).toBool(); }
bool isAsked(const QObject& box) { return box.property(kAskedProperty).toBool(); }
bool isAlertBox(const QWidget* widget) {
  return qobject_cast<const QMessageBox*>(widget) && widget->property(kNoticeProperty).isValid();
}

// The alert's check that what it tells still holds (Alert::stillHolds), kept with its box. Found
// by its name, as a class without a meta-object of its own cannot be told apart by a cast.
class StillHolds : public QObject {
 public:
  StillHolds(QMessageBox* box, Alert alert) : QObject(box), alert_(std::move(alert)) { setObjectName(kName); }
  static StillHolds* on(const QMessageBox& box) {
    return static_cast<StillHolds*>(box.findChild<QObject*>(kName, Qt::FindDirectChildrenOnly));
  }
  static bool of(const QMessageBox& box) {
    const StillHolds* check = on(box);
    return !check || check->alert_.stillHolds();
  }

 private:
  static constexpr const char* kName = "quillmereStillHolds";
  Alert alert_;
};

// The top-level window the user was last in that is none of the presenter's boxes: where the
// keyboard goes back to when a box they turned to closes, rather than to the window the window
// manager picks (the box's parent, which may be another window than theirs). One per application.
class UserWindowTrail : public QObject {
 public:
  static UserWindowTrail& install() {
    auto* application = QCoreApplication::instance();
    auto* trail = static_cast<UserWindowTrail*>(application->findChild<QObject*>(kName, Qt::FindDirectChildrenOnly));
    if (!trail) trail = new UserWindowTrail(application);
    return *trail;
  }
  QWidget* lastWindow() const { return last_; }

 private:
  static constexpr const char* kName = "quillmereUserWindowTrail";
  explicit UserWindowTrail(QObject* application) : QObject(application) {
    setObjectName(kName);
    if (QWidget* active = QApplication::activeWindow(); active && !isAlertBox(active)) last_ = active;
    connect(qGuiApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* window) {
      if (!window) return;
      for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->windowHandle() == window && !isAlertBox(widget)) last_ = widget;
      }
    });
  }
  QPointer<QWidget> last_;
};

// The window a sheet asked for on `window` goes on: its top-level window, and where that is a box
// (a caller took the active window while a question had it), the window that box is a sheet of,
// none for a box on none. A sheet on a box would open over the question the user is reading and
// take its answer; on the box's window it waits for it.
QWidget* sheetWindowFor(QWidget* window) {
  QWidget* top = window ? window->window() : nullptr;
  while (qobject_cast<QMessageBox*>(top)) {
    QWidget* parent = top->parentWidget();
    top = parent ? parent->window() : nullptr;
  }
  return top;
}

// Every box of the presenter, open or waiting, on any window or on none.
std::vector<QMessageBox*> alertBoxes() {
  std::vector<QMessageBox*> boxes;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box && box->property(kNoticeProperty).isValid()) boxes.push_back(box);
  }
  return boxes;
}

void openWhenSeen(const QPointer<QMessageBox>& box, const QPointer<QWidget>& window);

// Opens `box` once the menu the user has open now has closed. A window shown while a menu is open
// closes the menu under the user, and the keys they go on pressing for it reach the menu bar.
class OpenWhenMenuCloses : public QObject {
 public:
  OpenWhenMenuCloses(QMessageBox* box, QWidget* menu, QWidget* window) : QObject(box), box_(box), window_(window), menu_(menu) {
    menu->installEventFilter(this);
    connect(menu, &QObject::destroyed, this, [this] { again(); });
  }

  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Hide) again();
    return false;
  }

 private:
  void again() {
    if (std::exchange(done_, true)) return;
    if (menu_) menu_->removeEventFilter(this);
    // Once the menu has finished closing (an item chosen has done its work), when another may be
    // open in its place.
    if (box_) QTimer::singleShot(0, box_, [box = box_, window = window_] { openWhenSeen(box, window); });
    deleteLater();
  }

  QPointer<QMessageBox> box_;
  QPointer<QWidget> window_;
  QPointer<QWidget> menu_;
  bool done_ = false;
};

// Opens `box` once `window` has been shown. A box opened on a window that is not on screen yet
// gets no parent window from the window system, so it would appear on its own, possibly behind
// its window, while blocking it.
class OpenWhenShown : public QObject {
 public:
  OpenWhenShown(QMessageBox* box, QWidget* window) : QObject(box), box_(box), window_(window) {
    window->installEventFilter(this);
  }

  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Show) return false;
    watched->removeEventFilter(this);
    // After the show has finished, so that the window has its place on screen to centre over.
    QMetaObject::invokeMethod(
        box_, [box = box_, window = window_] { openWhenSeen(box, window); }, Qt::QueuedConnection);
    deleteLater();
    return false;
  }

 private:
  QPointer<QMessageBox> box_;
  QPointer<QWidget> window_;
};

// The sheet open on `window` other than `box` that `box` waits for, if any: for a box that came by
// itself, any; for one the user asked for, one that holds the window (a modal dialog), never one
// that came by itself and that they have not turned to, which would keep their question from them.
QDialog* openSheetOn(QWidget* window, const QMessageBox* box) {
  if (!window) return nullptr;
  for (QDialog* dialog : window->findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) {
    if (dialog == box || !dialog->isVisible()) continue;
    const bool holdsWindow = dialog->windowModality() != Qt::NonModal;
    if (holdsWindow || (isAlertBox(dialog) && !isAsked(*box))) return dialog;
  }
  return nullptr;
}

// The question waiting to open on `window` other than `box`, if any.
QMessageBox* waitingQuestionOn(QWidget* window, const QMessageBox* box) {
  if (!window) return nullptr;
  for (QMessageBox* other : window->findChildren<QMessageBox*>(Qt::FindDirectChildrenOnly)) {
    if (other != box && isWaiting(*other) && !isNotice(*other)) return other;
  }
  return nullptr;
}

// The alert open elsewhere than on `window` that `box` must not open over: a question (the user
// must answer it, and a box opening now would take the keys meant for it), or, for a box on no
// window, which stands on its own in front of every window, any alert.
QMessageBox* openAlertElsewhere(QWidget* window, const QMessageBox* box) {
  for (QMessageBox* other : alertBoxes()) {
    if (other == box || !other->isVisible() || (window && other->parentWidget() == window)) continue;
    if (!window || !isNotice(*other)) return other;
  }
  return nullptr;
}

// What `box`, to open on `window`, waits for, if anything: the sheet open on its window
// (openSheetOn); a question open on another window, or any alert for a box on none, unless the
// user asked for it; and, for a notice, a question waiting to open on its window, which goes
// first.
QDialog* blockerOf(const QMessageBox& box, QWidget* window) {
  if (QDialog* open = openSheetOn(window, &box)) return open;
  if (!isAsked(box)) {
    if (QMessageBox* open = openAlertElsewhere(window, &box)) return open;
  }
  if (isNotice(box)) return waitingQuestionOn(window, &box);
  return nullptr;
}

bool sameSubject(const QObject& a, const QObject& b) {
  const QString subject = a.property(kSubjectProperty).toString();
  return !subject.isEmpty() && subject == b.property(kSubjectProperty).toString();
}

// Ends a box, one that never opened or one up whose words no longer hold, as its window going
// would: its completion gets no button.
void drop(QMessageBox* box) {
  box->setProperty(kWaitingProperty, false);
  box->done(QDialog::Rejected);
  box->deleteLater();
}

// Closes `box`, open, once what it tells no longer holds, looking every kRecheckInterval: its
// completion gets no button, as when its window goes.
void closeWhenGone(QMessageBox* box) {
  auto* timer = new QTimer(box);
  QObject::connect(timer, &QTimer::timeout, box, [box] {
    if (box->isVisible() && !StillHolds::of(*box)) drop(box);
  });
  timer->start(MessageBoxAlertPresenter::kRecheckInterval);
}

// Opens `box` now, if what it tells still holds (else it is dropped); the notices that say the
// same, waiting on any window or up there by themselves, are said by it and go. A box the user
// asked for takes the keyboard and holds its window; one that came by itself shows above its
// window without taking the keyboard from whichever window has it (the window manager is told not
// to give it the focus) and holds nothing, until the user turns to it (a click on it, or switching
// to it) and answers it there.
void openNow(QMessageBox* box) {
  if (!StillHolds::of(*box)) {
    drop(box);
    return;
  }
  box->setProperty(kWaitingProperty, false);
  for (QMessageBox* other : alertBoxes()) {
    if (other == box || !isNotice(*other) || !sameSubject(*other, *box)) continue;
    if (isWaiting(*other) || (other->isVisible() && !isAsked(*other))) drop(other);
  }
  if (StillHolds::on(*box)) closeWhenGone(box);
  if (isAsked(*box)) {
    box->open();
    return;
  }
  box->setAttribute(Qt::WA_ShowWithoutActivating);
  box->setWindowModality(Qt::NonModal);
  box->show();
}

// Looks at `box` again once `blocker` has gone: answered (after whatever its answer opens at once),
// dropped, or destroyed with its window.
void openAfter(QDialog* blocker, const QPointer<QMessageBox>& box, const QPointer<QWidget>& window) {
  auto looked = std::make_shared<bool>(false);
  const auto again = [looked, box, window] {
    if (std::exchange(*looked, true)) return;
    openWhenSeen(box, window);
  };
  constexpr auto kOnce = static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection);
  QObject::connect(blocker, &QDialog::finished, box, again, kOnce);
  QObject::connect(blocker, &QObject::destroyed, box, again, kOnce);
}

// Opens `box` on `window` once the window is shown and nothing it must wait for is open
// (blockerOf): a sheet opened over another would take the answer meant for the one the user is
// reading. A notice whose subject that one tells already is not shown at all.
void openWhenSeen(const QPointer<QMessageBox>& box, const QPointer<QWidget>& window) {
  if (!box || !isWaiting(*box)) return;
  if (window && !window->isVisible()) {
    new OpenWhenShown(box, window);
    return;
  }
  if (QDialog* blocker = blockerOf(*box, window)) {
    if (isNotice(*box) && sameSubject(*blocker, *box)) {
      drop(box);
      return;
    }
    openAfter(blocker, box, window);
    return;
  }
  if (QWidget* menu = QApplication::activePopupWidget(); menu && !isAsked(*box)) {
    new OpenWhenMenuCloses(box, menu, window);
    return;
  }
  openNow(box);
}

long codeOf(const QMessageBox& box, const std::vector<QAbstractButton*>& buttons) {
  QAbstractButton* clicked = box.clickedButton();
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (buttons[i] == clicked) return Alert::returnCodeForButtonAt(i);
  }
  return kModalResponseAbort;
}

}  // namespace

MessageBoxAlertPresenter::MessageBoxAlertPresenter() {
  // The shared presenter may be made on any thread; the watches belong to the main one, where the
  // first sheet installs them otherwise.
  const auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (application && QThread::currentThread() == application->thread()) {
    TypingWatch::install();
    UserWindowTrail::install();
  }
}

void MessageBoxAlertPresenter::beginSheetModal(const Alert& alert, QWidget* window, Completion completion) {
  const bool asked = alert.isAskedFor() || TypingWatch::install().isHandlingInput();
  const QPointer<UserWindowTrail> trail = &UserWindowTrail::install();
  window = sheetWindowFor(window);
  auto buttons = std::make_shared<std::vector<QAbstractButton*>>();
  QMessageBox* box = makeBox(alert, window, *buttons).release();
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  box->setProperty(kWaitingProperty, true);
  box->setProperty(kAskedProperty, asked);
  if (alert.hasStillHoldsCheck()) new StillHolds(box, alert);
  QObject::connect(box, &QDialog::finished, box, [box, buttons, completion = std::move(completion), trail](int) {
    // A box the user was in gives the keyboard back to the window they came from, if it is still
    // there, and not to whichever the window manager would pick.
    if (trail && QApplication::activeWindow() == box) {
      QWidget* back = trail->lastWindow();
      if (back && back->isVisible() && !back->isMinimized()) back->activateWindow();
    }
    if (completion) completion(codeOf(*box, *buttons));
  });
  openWhenSeen(box, window);
}

long MessageBoxAlertPresenter::runModal(const Alert& alert) {
  std::vector<QAbstractButton*> buttons;
  std::unique_ptr<QMessageBox> box = makeBox(alert, nullptr, buttons);
  box->setWindowModality(Qt::ApplicationModal);
  const QPointer<QMessageBox> outer = modal_;
  modal_ = box.get();
  box->exec();
  modal_ = outer;
  return codeOf(*box, buttons);
}

void MessageBoxAlertPresenter::bringModalToFront() {
  if (!modal_) return;
  // A minimised window is not brought to the front by showing it.
  if (modal_->isMinimized()) modal_->setWindowState(modal_->windowState() & ~Qt::WindowMinimized);
  modal_->show();
  modal_->raise();
  modal_->activateWindow();
}

}  // namespace appkit
