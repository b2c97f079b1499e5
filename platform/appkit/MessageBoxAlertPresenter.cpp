#include "platform/appkit/MessageBoxAlertPresenter.h"

#include <QApplication>
#include <QCloseEvent>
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

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "platform/appkit/Alert.h"
#include "platform/appkit/HeldWindowWatch.h"
#include "platform/appkit/InputWatch.h"
#include "platform/appkit/UserWindowTrail.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/NotificationCenter.h"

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

// A box of the presenter: a message box with the alert's texts and buttons, and what the
// presenter knows of it. Any other dialog (a window of the application's own) is none.
class AlertBox : public QMessageBox {
 public:
  struct State {
    // What the box tells: its subject (Alert::subject) and its check (Alert::stillHolds).
    Alert alert;
    // One button: no choice is lost when it is not shown.
    bool notice = false;
    // A sheet begun and not open yet.
    bool waiting = false;
    // The user's: it takes the keyboard and holds its window. Whose a box is as it is made is
    // decided as it is made (AlertBox), and from then on only an act of the user's on it makes it
    // theirs (handToUser); one that came by itself and was then handed to them holds this as
    // well as cameByItself.
    bool asked = false;
    // Begun by itself, whether or not the user has turned to it since: a notice so begun gives
    // way to a question of its subject, which then is the user's when the notice was.
    bool cameByItself = false;
    // When it opened, in the order of the boxes' opening (0 before it has).
    std::uint64_t opened = 0;
  };

  // A box for `alert` on `parent`; `holdsEveryWindow` for one runModal shows.
  AlertBox(const Alert& alert, QWidget* parent, bool holdsEveryWindow) : QMessageBox(parent) {
    state.alert = alert;
    // The user's as it opens when they asked for it: a key or a click of theirs is being handled
    // (InputWatch), which it answers, or it is marked so (Alert::setAskedFor). One modal to every
    // window has the keyboard from its showing: nothing of theirs could show it again as theirs
    // (which would end its loop with no button).
    state.asked = holdsEveryWindow || alert.isAskedFor() || InputWatch::shared().isHandlingInput();
    state.cameByItself = !state.asked;
    setWindowTitle(applicationName());
    setIcon(iconFor(alert.alertStyle()));
    // The texts carry names, paths and servers' words: left to guess, the box would take a "<b>"
    // in a hostfile's name as markup, bold what follows, show a link or swallow the sentence.
    setTextFormat(Qt::PlainText);
    setText(QString::fromStdString(alert.messageText()));
    std::string informative = alert.informativeText();
    if (!alert.detailText().empty()) informative += (informative.empty() ? "" : "\n\n") + alert.detailText();
    setInformativeText(QString::fromStdString(informative));
    // The box's own format reaches only its message; the informative text has a label of its own.
    for (QLabel* label : findChildren<QLabel*>()) label->setTextFormat(Qt::PlainText);
    // In the alert's order, which is the order of their return codes (the box may lay them out
    // differently).
    for (const std::string& title : alert.buttonTitles()) {
      buttons_.push_back(addButton(QString::fromStdString(title), QMessageBox::ActionRole));
    }
    setDefaultButton(static_cast<QPushButton*>(buttons_.front()));
    // Without an escape button the box refuses Escape and its close button, so the user must pick.
    if (const auto escape = alert.escapeButton()) {
      const long index = *escape - kAlertFirstButtonReturn;
      if (index >= 0 && index < static_cast<long>(buttons_.size())) setEscapeButton(buttons_[static_cast<std::size_t>(index)]);
    }
    state.notice = buttons_.size() == 1;
  }

  // The box `object` is, if it is one of the presenter's.
  static AlertBox* of(QObject* object) { return dynamic_cast<AlertBox*>(object); }

  // Whether what the box tells still holds (its alert's check).
  bool stillHolds() const { return state.alert.stillHolds(); }
  bool sameSubjectAs(const AlertBox& other) const {
    return !state.alert.subject().empty() && state.alert.subject() == other.state.alert.subject();
  }
  // The code of the button that ended the box, kModalResponseAbort for none.
  long code() const {
    QAbstractButton* clicked = clickedButton();
    for (std::size_t i = 0; i < buttons_.size(); ++i) {
      if (buttons_[i] == clicked) return Alert::returnCodeForButtonAt(i);
    }
    return kModalResponseAbort;
  }

  // Going with its window while it is up, it closes too.
  ~AlertBox() override;

  // Shows or hides the box, as QDialog does; the hiding of a box the user was in gives the
  // keyboard back first (see below). Every way a box ends (a button, Escape, done()) hides it.
  // Either is told (AlertPresenter::kOpenAlertsChangedNotification).
  void setVisible(bool visible) override;
  // Shows the box, open and come by itself, again as the user's: modal to its window, as one they
  // asked for. A window's modality holds only from its showing, so it is hidden and shown anew, in
  // a new window of the window system, on the button it was on.
  void showAgainAsUsers();

  State state;

 protected:
  void showEvent(QShowEvent* event) override;
  // A close of the box by any road but its buttons and Escape (the window manager's close, from
  // its frame, Alt+F4 or a close request; Ctrl+W; close()) is the user's act on it (handToUser).
  void closeEvent(QCloseEvent* event) override;
  // A key or a click of the user's in the box makes it theirs (handToUser), once the loop has
  // turned: the button they pressed has answered by then, and a box shown anew meanwhile would
  // lose the click.
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::vector<QAbstractButton*> buttons_;
  // Hidden only to be shown again (showAgainAsUsers): the keyboard stays with it.
  bool showingAgain_ = false;
  // A touch of the user's has been seen and its hand-over waits for the loop to turn: the keys
  // and clicks that follow it before then make no second one.
  bool touchHandled_ = false;
};

// What act of the user's touched a box (handToUser).
enum class Touch {
  TurnedTo,  // a request of theirs that it answers, Go to Alert, a key or a click in it
  Closed,    // its window closed by any road but its buttons and Escape
};

void passKeyboardOnFrom(QWidget* window);
bool handToUser(AlertBox& box, Touch touch = Touch::TurnedTo);

// Tells that a box opened or closed, now or, for one going as it closes, once it has gone.
void postOpenAlertsChanged() {
  foundation::NotificationCenter::defaultCenter().post(std::string(AlertPresenter::kOpenAlertsChangedNotification));
}

AlertBox::~AlertBox() {
  if (isVisible() && qApp) QTimer::singleShot(0, qApp, [] { postOpenAlertsChanged(); });
}

// A box the user was in gives the keyboard back to the window they were in before it that is
// still shown and none of the presenter's boxes, and not to whichever the window manager would
// pick (the box's parent, which may be another window than theirs). Before the box goes, for the
// reason UserWindowTrail gives.
void AlertBox::setVisible(bool visible) {
  if (!visible && isVisible() && !showingAgain_ && QApplication::activeWindow() == this) {
    UserWindowTrail::shared().handKeyboardBackFrom(*this, [](QWidget* window) { return !AlertBox::of(window); });
  }
  const bool wasVisible = isVisible();
  QMessageBox::setVisible(visible);
  if (isVisible() != wasVisible) postOpenAlertsChanged();
}

void AlertBox::showAgainAsUsers() {
  state.asked = true;
  const QPointer<QWidget> focused = focusWidget();
  showingAgain_ = true;
  hide();
  showingAgain_ = false;
  // In a window of the window system's own: a window manager drops the state of a window it sees
  // withdrawn (its modality among it) whenever it comes to the withdrawal, which may be after the
  // same window has been shown again, states and all.
  destroy();
  setAttribute(Qt::WA_ShowWithoutActivating, false);
  open();
  if (focused) focused->setFocus();
}

// The keys and clicks of the window system reach the box's window before any of its widgets.
void AlertBox::showEvent(QShowEvent* event) {
  if (QWindow* handle = windowHandle()) handle->installEventFilter(this);
  QMessageBox::showEvent(event);
}

void AlertBox::closeEvent(QCloseEvent* event) {
  if (handToUser(*this, Touch::Closed)) {
    event->accept();
  } else {
    event->ignore();
  }
}

bool AlertBox::eventFilter(QObject* watched, QEvent* event) {
  const bool touched = event->type() == QEvent::KeyRelease || event->type() == QEvent::MouseButtonRelease;
  if (touched && !state.asked && !touchHandled_) {
    touchHandled_ = true;
    QTimer::singleShot(0, this, [this] {
      touchHandled_ = false;
      if (isVisible() && !state.asked) handToUser(*this);
    });
  }
  return QMessageBox::eventFilter(watched, event);
}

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
std::vector<AlertBox*> alertBoxes() {
  std::vector<AlertBox*> boxes;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (AlertBox* box = AlertBox::of(widget)) boxes.push_back(box);
  }
  return boxes;
}

// Whether `open`, up, goes when `box` opens (openNow): a notice that came by itself and tells what
// `box`, a question, asks about.
bool givesWayTo(const AlertBox& open, const AlertBox& box) {
  return open.state.notice && open.state.cameByItself && !box.state.notice && open.sameSubjectAs(box);
}

// The sheet open on `window` other than `box` that `box` waits for, if any: for a box that came by
// itself, any; for one the user asked for, one that holds the window (a modal dialog), never one
// that came by itself and that they have not turned to, which would keep their question from them.
// Never a notice that gives way to `box`: waiting for it would keep the question behind what it
// replaces, and the user's key for alerts would bring them to the notice.
QDialog* openSheetOn(QWidget* window, const AlertBox& box) {
  if (!window) return nullptr;
  for (QDialog* dialog : window->findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) {
    if (dialog == &box || !dialog->isVisible()) continue;
    if (const AlertBox* open = AlertBox::of(dialog); open && givesWayTo(*open, box)) continue;
    const bool holdsWindow = dialog->windowModality() != Qt::NonModal;
    if (holdsWindow || (AlertBox::of(dialog) && !box.state.asked)) return dialog;
  }
  return nullptr;
}

// The question waiting to open on `window` other than `box`, if any.
AlertBox* waitingQuestionOn(QWidget* window, const AlertBox& box) {
  if (!window) return nullptr;
  for (QMessageBox* widget : window->findChildren<QMessageBox*>(Qt::FindDirectChildrenOnly)) {
    AlertBox* other = AlertBox::of(widget);
    if (other && other != &box && other->state.waiting && !other->state.notice) return other;
  }
  return nullptr;
}

// The alert open elsewhere than on `window` that `box` must not open over: a question (the user
// must answer it, and a box opening now would take the keys meant for it), or, for a box on no
// window, which stands on its own in front of every window, any alert.
AlertBox* openAlertElsewhere(QWidget* window, const AlertBox& box) {
  for (AlertBox* other : alertBoxes()) {
    if (other == &box || !other->isVisible() || (window && other->parentWidget() == window)) continue;
    if (!window || !other->state.notice) return other;
  }
  return nullptr;
}

// What `box`, to open on `window`, waits for, if anything: the sheet open on its window
// (openSheetOn); a question open on another window, or any alert for a box on none, unless the
// user asked for it; and, for a notice, a question waiting to open on its window, which goes
// first.
QDialog* blockerOf(const AlertBox& box, QWidget* window) {
  if (QDialog* open = openSheetOn(window, box)) return open;
  if (!box.state.asked) {
    if (AlertBox* open = openAlertElsewhere(window, box)) return open;
  }
  if (box.state.notice) return waitingQuestionOn(window, box);
  return nullptr;
}

// Counts the boxes' openings: the number of the one opening now.
std::uint64_t nextOpening() {
  static std::uint64_t opened = 0;
  return ++opened;
}

// Ends a box, one that never opened or one up whose words no longer hold, as its window going
// would: its completion gets no button.
void drop(AlertBox* box) {
  box->state.waiting = false;
  box->done(QDialog::Rejected);
  box->deleteLater();
}

void openWhenSeen(const QPointer<AlertBox>& box, const QPointer<QWidget>& window);

// What a waiting box looks again after.
enum class LookAgainAfter {
  Shown,     // its window shows: a box opened on a window not on screen yet gets no parent window
             // from the window system, so it would appear on its own, possibly behind its window
  Hidden,    // the menu the user has open closes: a window shown over it would close it under
             // them, and the keys they go on pressing for it would reach the menu bar
  Finished,  // the dialog it waits for is answered (after whatever its answer opens at once)
};

// Looks at `box` again (openWhenSeen), once, in the turn of the loop after `watched` has done what
// `after` says, or has gone. Kept by the box.
class LookAgain : public QObject {
 public:
  LookAgain(AlertBox* box, QWidget* window, QObject* watched, LookAgainAfter after)
      : QObject(box), box_(box), window_(window), watched_(watched) {
    connect(watched, &QObject::destroyed, this, [this] { again(); });
    if (after == LookAgainAfter::Finished) {
      if (auto* dialog = qobject_cast<QDialog*>(watched)) connect(dialog, &QDialog::finished, this, [this] { again(); });
      return;
    }
    event_ = after == LookAgainAfter::Shown ? QEvent::Show : QEvent::Hide;
    watched->installEventFilter(this);
  }

  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == event_) again();
    return false;
  }

 private:
  void again() {
    if (std::exchange(done_, true)) return;
    if (watched_) watched_->removeEventFilter(this);
    if (box_) {
      QMetaObject::invokeMethod(
          box_, [box = box_, window = window_] { openWhenSeen(box, window); }, Qt::QueuedConnection);
    }
    deleteLater();
  }

  QPointer<AlertBox> box_;
  QPointer<QWidget> window_;
  QPointer<QObject> watched_;
  QEvent::Type event_ = QEvent::None;
  bool done_ = false;
};

// Closes `box`, open, once what it tells no longer holds, looking every kRecheckInterval: its
// completion gets no button, as when its window goes.
void closeWhenGone(AlertBox* box) {
  auto* timer = new QTimer(box);
  QObject::connect(timer, &QTimer::timeout, box, [box] {
    if (box->isVisible() && !box->stillHolds()) drop(box);
  });
  timer->start(MessageBoxAlertPresenter::kRecheckInterval);
}

// Shows the window `box` is a sheet of, from hidden (closed, where closing it did not quit) or
// minimised, without the keyboard, which the box takes: the user's box holds its window, shown.
void showHeldWindow(const AlertBox& box) {
  QWidget* window = box.parentWidget() ? box.parentWidget()->window() : nullptr;
  if (!window) return;
  if (window->isMinimized()) window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  if (!window->isVisible()) {
    window->show();
    UserWindowTrail::shared().handKeyboardBackWhenHidden(*window);
  }
}

// Opens `box` now, if what it tells still holds (else it is dropped); the notices that say the
// same, waiting on any window or up there by themselves, are said by it and go. A box the user
// asked for takes the keyboard and holds its window, shown from minimised; one that came by itself
// shows above its window without taking the keyboard from whichever window has it (the window
// manager is told not to give it the focus) and holds nothing, until the user turns to it (a click
// on it, or switching to it) and answers it there. One that takes the place of a notice the user
// was in is where they had turned to: it is as one they asked for.
void openNow(AlertBox* box) {
  if (!box->stillHolds()) {
    drop(box);
    return;
  }
  bool tookUsersNotice = false;
  for (AlertBox* other : alertBoxes()) {
    if (other == box || !other->state.notice || !other->sameSubjectAs(*box)) continue;
    if (other->state.waiting || (other->isVisible() && other->state.cameByItself)) {
      tookUsersNotice |= other->state.asked || (other->isVisible() && QApplication::activeWindow() == other);
      drop(other);
    }
  }
  // The user's turning to the notice is theirs to the box too; it opens as theirs, where the
  // act's hand-over puts it (this again, the notice gone).
  if (tookUsersNotice && !box->state.asked) {
    handToUser(*box);
    return;
  }
  box->state.waiting = false;
  box->state.opened = nextOpening();
  if (box->state.alert.hasStillHoldsCheck()) closeWhenGone(box);
  if (box->state.asked) {
    showHeldWindow(*box);
    box->open();
    return;
  }
  box->setAttribute(Qt::WA_ShowWithoutActivating);
  box->setWindowModality(Qt::NonModal);
  box->show();
}

// Gives the keyboard to `box`, as the user's turning to it does: shown (a minimised window is not
// brought to the front by showing it), in front, and active.
void giveKeyboardTo(QWidget& box) {
  if (box.isMinimized()) box.setWindowState(box.windowState() & ~Qt::WindowMinimized);
  box.show();
  box.raise();
  box.activateWindow();
}

// The open box that holds `window` (modal to it, or to every window), the last opened of them;
// null for none.
AlertBox* boxHolding(const QWidget* window) {
  AlertBox* holding = nullptr;
  for (AlertBox* box : alertBoxes()) {
    if (box == window || !box->isVisible() || box->windowModality() == Qt::NonModal) continue;
    const QWidget* parent = box->parentWidget();
    if (box->windowModality() == Qt::WindowModal && (!parent || parent->window() != window)) continue;
    if (!holding || box->state.opened > holding->state.opened) holding = box;
  }
  return holding;
}

// A window a box holds takes no key, and no key of the application's own (Go to Alert among them)
// either: the keyboard it got (a click in it, which some window managers and no window manager
// answer so) goes on to the box, as the user's turning to it does, once the loop has turned (the
// box may be closing now), so that no key is lost into the window.
void passKeyboardOnFrom(QWidget* window) {
  if (!boxHolding(window)) return;
  QTimer::singleShot(0, window, [window] {
    if (QApplication::activeWindow() != window) return;
    if (AlertBox* box = boxHolding(window)) giveKeyboardTo(*box);
  });
}

// Opens `box` on `window` once the window is shown and nothing it must wait for is open
// (blockerOf): a sheet opened over another would take the answer meant for the one the user is
// reading. A notice whose subject that one tells already is not shown at all.
void openWhenSeen(const QPointer<AlertBox>& box, const QPointer<QWidget>& window) {
  if (!box || !box->state.waiting) return;
  if (window && !window->isVisible()) {
    new LookAgain(box, window, window, LookAgainAfter::Shown);
    return;
  }
  if (QDialog* blocker = blockerOf(*box, window)) {
    const AlertBox* blockingBox = AlertBox::of(blocker);
    if (box->state.notice && blockingBox && blockingBox->sameSubjectAs(*box)) {
      drop(box);
      return;
    }
    new LookAgain(box, window, blocker, LookAgainAfter::Finished);
    return;
  }
  if (QWidget* menu = QApplication::activePopupWidget(); menu && !box->state.asked) {
    new LookAgain(box, window, menu, LookAgainAfter::Hidden);
    return;
  }
  openNow(box);
}

// Makes `box` the user's, by whichever act of theirs touched it (`touch`): the one place that
// does, for every road. Turned to (a request of theirs that it answers, turnToAlertAbout; Go to
// Alert, turnToAlert; a key or a click of theirs in it; their turning to a notice it replaces,
// openNow), it takes the keyboard and, from then on, holds its window, shown again from hidden or
// minimised, as one they asked for: one waiting opens so as soon as it can, one open that came by
// itself is shown again so. Closed, by whichever road, it is answered by its escape button, as
// Escape answers it (Qt's own close would end it with no button, which its completion could not
// tell from its window's going): a close is the user's answer whether or not they had turned to
// it. Without an escape button a close is refused and the box stays as it is, the user to pick a
// button; the answer is whether the close is taken.
bool handToUser(AlertBox& box, Touch touch) {
  if (touch == Touch::Closed) {
    QAbstractButton* escape = box.escapeButton();
    if (!escape || !box.isVisible()) return false;
    box.state.asked = true;
    escape->click();
    return true;
  }
  showHeldWindow(box);
  if (box.state.waiting) {
    box.state.asked = true;
    openWhenSeen(&box, box.parentWidget());
    return true;
  }
  if (!box.isVisible()) return false;
  if (!box.state.asked) box.showAgainAsUsers();
  giveKeyboardTo(box);
  return true;
}

// A window a box holds passes the keyboard it gets on to the box; a box takes it itself.
void gotKeyboard(QWidget* window) {
  if (!AlertBox::of(window)) passKeyboardOnFrom(window);
}

}  // namespace

MessageBoxAlertPresenter::MessageBoxAlertPresenter() {
  // The shared presenter may be made on any thread; the watches belong to the main one, where the
  // first sheet installs them otherwise.
  const auto* application = qobject_cast<QApplication*>(QCoreApplication::instance());
  if (application && QThread::currentThread() == application->thread()) {
    InputWatch::shared();
    UserWindowTrail::shared();
    HeldWindowWatch::install(gotKeyboard);
  }
}

void MessageBoxAlertPresenter::beginSheetModal(const Alert& alert, QWidget* window, Completion completion) {
  UserWindowTrail::shared();
  HeldWindowWatch::install(gotKeyboard);
  window = sheetWindowFor(window);
  auto* box = new AlertBox(alert, window, false);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  box->state.waiting = true;
  QObject::connect(box, &QDialog::finished, box, [box, completion = std::move(completion)](int) {
    if (completion) completion(box->code());
  });
  openWhenSeen(box, window);
}

long MessageBoxAlertPresenter::runModal(const Alert& alert) {
  AlertBox box(alert, nullptr, true);
  box.setWindowModality(Qt::ApplicationModal);
  box.state.opened = nextOpening();
  const QPointer<QMessageBox> outer = modal_;
  modal_ = &box;
  box.exec();
  modal_ = outer;
  return box.code();
}

void MessageBoxAlertPresenter::bringModalToFront() {
  if (modal_) giveKeyboardTo(*modal_);
}

bool MessageBoxAlertPresenter::turnToAlert() {
  std::vector<AlertBox*> open;
  for (AlertBox* box : alertBoxes()) {
    if (box->isVisible()) open.push_back(box);
  }
  if (open.empty()) return false;
  // The last opened first.
  std::sort(open.begin(), open.end(), [](const AlertBox* a, const AlertBox* b) { return a->state.opened > b->state.opened; });
  auto in = std::find(open.begin(), open.end(), AlertBox::of(QApplication::activeWindow()));
  AlertBox* next = in == open.end() || std::next(in) == open.end() ? open.front() : *std::next(in);
  handToUser(*next);
  return true;
}

bool MessageBoxAlertPresenter::hasOpenAlert() const {
  const auto boxes = alertBoxes();
  return std::any_of(boxes.begin(), boxes.end(), [](const AlertBox* box) { return box->isVisible(); });
}

bool MessageBoxAlertPresenter::turnToAlertAbout(const std::string& subject) {
  if (subject.empty()) return false;
  AlertBox* found = nullptr;
  for (AlertBox* box : alertBoxes()) {
    if (box->state.alert.subject() != subject || (!box->isVisible() && !box->state.waiting)) continue;
    if (!found || (found->state.notice && !box->state.notice)) found = box;
  }
  if (!found) return false;
  handToUser(*found);
  return true;
}

}  // namespace appkit
