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
// (one button, so no choice is lost when it is not shown); and a sheet's, whether it waits to open.
constexpr const char* kSubjectProperty = "quillmereSheetSubject";
constexpr const char* kNoticeProperty = "quillmereSheetNotice";
constexpr const char* kWaitingProperty = "quillmereSheetWaiting";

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

// The sheet open on `window` other than `box`, if any.
QDialog* openSheetOn(QWidget* window, const QMessageBox* box) {
  if (!window) return nullptr;
  for (QDialog* dialog : window->findChildren<QDialog*>(Qt::FindDirectChildrenOnly)) {
    if (dialog != box && dialog->isVisible() && dialog->windowModality() != Qt::NonModal) return dialog;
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

// What `box`, to open on `window`, waits for, if anything: the sheet open on its window; a
// question open on another window, or any alert for a box on none, unless the user's own key or
// click asks for it now; and, for a notice, a question waiting to open on its window, which goes
// first.
QDialog* blockerOf(const QMessageBox& box, QWidget* window) {
  if (QDialog* open = openSheetOn(window, &box)) return open;
  if (!TypingWatch::install().isHandlingInput()) {
    if (QMessageBox* open = openAlertElsewhere(window, &box)) return open;
  }
  if (isNotice(box)) return waitingQuestionOn(window, &box);
  return nullptr;
}

bool sameSubject(const QObject& a, const QObject& b) {
  const QString subject = a.property(kSubjectProperty).toString();
  return !subject.isEmpty() && subject == b.property(kSubjectProperty).toString();
}

// Ends a box that never opened, as its window going would: its completion gets no button.
void drop(QMessageBox* box) {
  box->setProperty(kWaitingProperty, false);
  box->done(QDialog::Rejected);
  box->deleteLater();
}

// Opens `box` now; the notices waiting, on any window, that say the same are said by it.
void openNow(QMessageBox* box) {
  box->setProperty(kWaitingProperty, false);
  for (QMessageBox* other : alertBoxes()) {
    if (other != box && isWaiting(*other) && isNotice(*other) && sameSubject(*other, *box)) drop(other);
  }
  box->open();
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

// Opens `box` on `window` once the window is shown, the user is not typing and nothing it must
// wait for is open (blockerOf): a sheet opened over another would take the keys and the answer
// meant for the one the user is reading. A notice whose subject that one tells already is not
// shown at all.
void openWhenSeen(const QPointer<QMessageBox>& box, const QPointer<QWidget>& window) {
  if (!box || !isWaiting(*box)) return;
  const TypingWatch& typing = TypingWatch::install();
  if (typing.isTyping()) {
    // Asked again then: the user may have typed on meanwhile.
    QTimer::singleShot(typing.untilPause(), box, [box, window] { openWhenSeen(box, window); });
    return;
  }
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
  // The shared presenter may be made on any thread; the watch belongs to the main one, where the
  // first sheet installs it otherwise.
  const auto* application = QCoreApplication::instance();
  if (application && QThread::currentThread() == application->thread()) TypingWatch::install();
}

void MessageBoxAlertPresenter::beginSheetModal(const Alert& alert, QWidget* window, Completion completion) {
  window = sheetWindowFor(window);
  auto buttons = std::make_shared<std::vector<QAbstractButton*>>();
  QMessageBox* box = makeBox(alert, window, *buttons).release();
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  box->setProperty(kWaitingProperty, true);
  QObject::connect(box, &QDialog::finished, box, [box, buttons, completion = std::move(completion)](int) {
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
