/*
 * Gives each button a return code by its position and resolves which code Escape answers. Showing
 * the alert is handed to the shared AlertPresenter.
 */
#include "platform/appkit/Alert.h"

#include "platform/appkit/AlertPresenter.h"

namespace appkit {

long Alert::addButtonWithTitle(std::string title) {
  buttons_.push_back(std::move(title));
  // The code follows from the new button's index: the first button added answers
  // kAlertFirstButtonReturn.
  return returnCodeForButtonAt(buttons_.size() - 1);
}

std::vector<std::string> Alert::buttonTitles() const {
  if (buttons_.empty()) return {"OK"};
  return buttons_;
}

// A code that was set wins even if no button answers it. Example: buttons "Save" and "Cancel" give
// 1001; a lone implicit "OK" gives 1000.
std::optional<long> Alert::escapeButton() const {
  if (escapeButton_) return escapeButton_;
  const std::vector<std::string> titles = buttonTitles();
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (titles[i] == "Cancel") return returnCodeForButtonAt(i);
  }
  if (titles.size() == 1) return kAlertFirstButtonReturn;
  return std::nullopt;
}

void Alert::beginSheetModalForWindow(QWidget* window, std::function<void(long)> completion) const {
  AlertPresenter::shared()->beginSheetModal(*this, window, std::move(completion));
}

long Alert::runModal() const { return AlertPresenter::shared()->runModal(*this); }

}  // namespace appkit
