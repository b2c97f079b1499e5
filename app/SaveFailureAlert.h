#pragma once
// SaveFailureAlert tells the user of every save of Quillmere's that fails now in one alert: the
// settings' file (SettingsSaveAlert) and the hostfile store (StoreSaveAlert), each in its own
// words. One alert at a time: a failure told while the alert is up (or waiting to open) makes it
// close, and the next alert names every failure then holding, both where both hold (one outcome,
// one alert). An alert closes, too, once a failure it names is over; the other, still holding, is
// then told again by itself. An alert the user closed is not shown again until a failure is told.
//
// Main thread only.
#include <QPointer>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace app {

class SaveFailureAlert {
 public:
  // The saves it tells of, in the order one alert names them.
  enum class Save { Store, Settings };
  // One save's failure: what could not be saved ("its settings"), the words that say why and what
  // it means, the subject of an alert that names it first (Alert::setSubject), and whether it
  // still holds.
  struct Failure {
    std::string what;
    std::string informative;
    std::string subject;
    std::function<bool()> stillHolds;
  };

  // Shows the alert as a sheet on the window the user works in, else on `sheetWindow()` (null
  // shows it on its own).
  explicit SaveFailureAlert(std::function<QWidget*()> sheetWindow);

  // Tells of `failure`, with the other save's while it still holds.
  void tell(Save save, Failure failure);

  // "Quillmere could not save <what>." for one, "…, nor <what>." for two.
  static std::string messageText(const std::vector<std::string>& whats);

 private:
  struct State {
    std::function<QWidget*()> sheetWindow;
    std::array<std::optional<Failure>, 2> failures;
    // Counts the alerts shown and made stale; an alert holds only while it is the latest.
    unsigned long shown = 0;
    // Whether an alert shown has not ended, and the window it is on (none: on its own); the
    // presenter ends no alert whose window has gone.
    bool up = false;
    bool onWindow = false;
    QPointer<QWidget> window;
    // Whether a failure told while it was up waits for it to end.
    bool due = false;
  };
  static bool isUp(const State& state);
  // Shows one alert naming every failure told that still holds, if any.
  static void show(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace app
