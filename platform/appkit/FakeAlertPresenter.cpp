/*
 * Records each presentation first, then answers it from the scripted queue. A held sheet instead
 * parks its completion in a FIFO that endSheet drains oldest first.
 */
#include "platform/appkit/FakeAlertPresenter.h"

namespace appkit {

long FakeAlertPresenter::nextAnswer(const Alert& alert) {
  if (answers_.empty()) return kAlertFirstButtonReturn;
  const long code = answers_.front();
  answers_.pop_front();
  // The Escape marker is resolved against the alert being answered, so one queued Escape gives
  // different codes for alerts with different escape buttons.
  if (code == kEscape) return alert.escapeButton().value_or(kModalResponseAbort);
  return code;
}

void FakeAlertPresenter::beginSheetModal(const Alert& alert, QWidget* window, Completion completion) {
  presentations_.push_back(Presentation{alert, window, true});
  // A held sheet takes no answer from the queue; its code comes later from endSheet.
  if (holdSheets_) {
    pending_.push_back(std::move(completion));
    return;
  }
  const long code = nextAnswer(alert);
  if (completion) completion(code);
}

bool FakeAlertPresenter::endSheet(long returnCode) {
  if (pending_.empty()) return false;
  Completion completion = std::move(pending_.front());
  pending_.pop_front();
  if (completion) completion(returnCode);
  return true;
}

long FakeAlertPresenter::runModal(const Alert& alert) {
  presentations_.push_back(Presentation{alert, nullptr, false});
  if (modalObserver_) modalObserver_(alert);
  return nextAnswer(alert);
}

}  // namespace appkit
