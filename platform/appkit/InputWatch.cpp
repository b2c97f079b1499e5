#include "platform/appkit/InputWatch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPointer>

#include <algorithm>

namespace appkit {

InputWatch& InputWatch::shared() {
  static QPointer<InputWatch> watch;
  if (!watch) {
    auto* application = QCoreApplication::instance();
    watch = new InputWatch();
    // Owned by the application: it goes with it, and a later application gets a watch of its own.
    watch->setParent(application);
    application->installEventFilter(watch);
  }
  return *watch;
}

InputWatch::InputWatch() = default;

bool InputWatch::eventFilter(QObject*, QEvent* event) {
  switch (event->type()) {
    // A key reaches the application once as a shortcut candidate and once as a key press.
    case QEvent::KeyPress:
    case QEvent::ShortcutOverride:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
      handlingInput();
      break;
    default:
      break;
  }
  return false;
}

// Marks the inputs counted before it as handled.
class InputWatch::InputHandled : public QEvent {
 public:
  explicit InputHandled(std::uint64_t input) : QEvent(type()), input(input) {}
  static QEvent::Type type() {
    static const auto registered = static_cast<QEvent::Type>(QEvent::registerEventType());
    return registered;
  }
  const std::uint64_t input;
};

void InputWatch::handlingInput() {
  // Ahead of whatever was posted before the input came, which is not its answer: delivered at the
  // first turn of the loop after the input's handling.
  QCoreApplication::postEvent(this, new InputHandled(++inputs_), Qt::HighEventPriority);
}

bool InputWatch::event(QEvent* event) {
  if (event->type() != InputHandled::type()) return QObject::event(event);
  inputsHandled_ = std::max(inputsHandled_, static_cast<InputHandled*>(event)->input);
  return true;
}

}  // namespace appkit
