#include "app/SaveFailureAlert.h"

#include <QApplication>
#include <QWidget>

#include <algorithm>

#include "platform/appkit/Alert.h"

namespace app {

SaveFailureAlert::SaveFailureAlert(std::function<QWidget*()> sheetWindow) : state_(std::make_shared<State>()) {
  state_->sheetWindow = std::move(sheetWindow);
}

// An alert up is not opened over: the presenter would drop a new one of the same subject while it
// is up. It is made stale, closes at the presenter's next look, and the new one opens then.
void SaveFailureAlert::tell(Save save, Failure failure) {
  state_->failures[static_cast<std::size_t>(save)] = std::move(failure);
  if (isUp(*state_)) {
    state_->due = true;
    ++state_->shown;
    return;
  }
  show(state_);
}

std::string SaveFailureAlert::messageText(const std::vector<std::string>& whats) {
  std::string text = "Quillmere could not save";
  for (std::size_t i = 0; i < whats.size(); ++i) text += (i == 0 ? " " : ", nor ") + whats[i];
  return text + ".";
}

bool SaveFailureAlert::isUp(const State& state) { return state.up && (!state.onWindow || state.window); }

void SaveFailureAlert::show(const std::shared_ptr<State>& state) {
  state->due = false;
  std::vector<std::string> whats;
  std::string informative;
  std::string subject;
  std::vector<std::function<bool()>> checks;
  for (auto& failure : state->failures) {
    if (failure && failure->stillHolds && !failure->stillHolds()) failure.reset();
    if (!failure) continue;
    if (whats.empty()) subject = failure->subject;
    whats.push_back(failure->what);
    informative += (informative.empty() ? "" : "\n\n") + failure->informative;
    checks.push_back(failure->stillHolds);
  }
  if (whats.empty()) return;
  const auto allHold = [checks] {
    return std::all_of(checks.begin(), checks.end(), [](const auto& check) { return !check || check(); });
  };
  const unsigned long shown = ++state->shown;
  std::weak_ptr<State> weak = state;
  appkit::Alert alert;
  alert.setMessageText(messageText(whats));
  alert.setInformativeText(informative);
  alert.setSubject(subject);
  alert.addButtonWithTitle("OK");
  // It tells the truth as long as every failure it names holds, and no other has been told since.
  alert.setStillHolds([weak, shown, allHold] {
    const auto alive = weak.lock();
    return alive && alive->shown == shown && allHold();
  });
  QWidget* window = QApplication::activeWindow();
  if (!window && state->sheetWindow) window = state->sheetWindow();
  state->up = true;
  state->onWindow = window != nullptr;
  state->window = window;
  alert.beginSheetModalForWindow(window, [weak, allHold](long answer) {
    const auto alive = weak.lock();
    if (!alive) return;
    alive->up = false;
    // A failure told meanwhile, or one it named over (it closed by itself, the other holding):
    // what holds now is told. Closed by the user, or for another cause, nothing is told again.
    if (alive->due || (answer == appkit::kModalResponseAbort && !allHold())) show(alive);
  });
}

}  // namespace app
