#include "app/PreferencesWindowController.h"

#include <QCheckBox>
#include <QEvent>
#include <QKeySequence>
#include <QVBoxLayout>
#include <QWidget>

#include <string>

#include "platform/foundation/UserDefaults.h"

namespace app {

namespace {

// Reloads the check boxes each time the window is shown, so they follow defaults changed
// elsewhere while the window was hidden.
class ShowWatcher : public QObject {
 public:
  ShowWatcher(QWidget* window, PreferencesWindowController& controller)
      : QObject(window), window_(window), controller_(controller) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::Show) controller_.reloadFromDefaults();
    return false;
  }

 private:
  QWidget* window_;
  PreferencesWindowController& controller_;
};

}  // namespace

// Changes made by the program (reloading) are not written back: they came from the defaults.
QCheckBox* PreferencesWindowController::boundCheckBox(const QString& title, const std::string& key) {
  auto* box = new QCheckBox(title);
  QObject::connect(box, &QCheckBox::clicked, box, [this, key](bool checked) { store(key, checked); });
  return box;
}

// Written to disk at once. When that fails, the value saved before is put back and shown, so the
// window never shows a setting the next launch would not have; the application tells the user of
// the failure, once (the defaults announce it).
void PreferencesWindowController::store(const std::string& key, bool checked) {
  const foundation::Value saved = defaults_.persistentDomain().get(key);
  defaults_.set(foundation::Value(checked), key);
  if (defaults_.synchronize()) return;
  defaults_.set(saved, key);  // a null value removes the key: the registered default shows again
  reloadFromDefaults();
}

PreferencesWindowController::PreferencesWindowController(foundation::UserDefaults& defaults)
    : appkit::WindowController("Preferences"), defaults_(defaults) {}

PreferencesWindowController::PreferencesWindowController()
    : PreferencesWindowController(foundation::UserDefaults::standardUserDefaults()) {}

std::unique_ptr<QWidget> PreferencesWindowController::makeWindow() {
  auto window = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(window.get());
  checkSyntaxBox_ = boundCheckBox(QStringLiteral("Check syntax before applying changes"), kCheckSyntaxKey);
  refreshOnLaunchBox_ =
      boundCheckBox(QStringLiteral("Refresh remote hostfiles at launch and every 30 minutes"), kRefreshOnLaunchKey);
  layout->addWidget(checkSyntaxBox_);
  layout->addWidget(refreshOnLaunchBox_);
  layout->addStretch();
  return window;
}

void PreferencesWindowController::windowDidLoad() {
  window()->installEventFilter(new ShowWatcher(window(), *this));
  reloadFromDefaults();
}

void PreferencesWindowController::reloadFromDefaults() {
  if (!checkSyntaxBox_) return;
  checkSyntaxBox_->setChecked(defaults_.boolForKey(kCheckSyntaxKey));
  refreshOnLaunchBox_->setChecked(defaults_.boolForKey(kRefreshOnLaunchKey));
}

}  // namespace app
