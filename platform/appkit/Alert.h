#pragma once
// Alert is the content of a question or a notice put to the user: a message, an informative
// text, an optional detail text (what exactly happened, say) and buttons in order. The first
// button is the default one and answers kAlertFirstButtonReturn, the second
// kAlertSecondButtonReturn, and so on; an alert given no button shows a single "OK". How it is
// shown is the presenter's business (AlertPresenter.h), so application code never builds a
// message box itself. An Alert is a plain value (its check, setStillHolds, is copied with it).
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace appkit {

inline constexpr long kAlertFirstButtonReturn = 1000;
inline constexpr long kAlertSecondButtonReturn = 1001;
inline constexpr long kAlertThirdButtonReturn = 1002;
// The answer when an alert ends without any of its buttons (its window went away, say). It
// matches no button, so no caller takes a button's action by mistake.
inline constexpr long kModalResponseAbort = -1001;

class Alert {
 public:
  enum class Style { Warning, Informational, Critical };

  const std::string& messageText() const { return messageText_; }
  void setMessageText(std::string text) { messageText_ = std::move(text); }
  const std::string& informativeText() const { return informativeText_; }
  void setInformativeText(std::string text) { informativeText_ = std::move(text); }
  // Shown below the informative text, as a paragraph of its own; empty (the default) for none.
  const std::string& detailText() const { return detailText_; }
  void setDetailText(std::string text) { detailText_ = std::move(text); }
  Style alertStyle() const { return style_; }
  void setAlertStyle(Style style) { style_ = style; }

  // Appends a button and returns the code it answers with.
  long addButtonWithTitle(std::string title);
  // The titles of the buttons as shown: those added, in order, or "OK" alone when none was.
  std::vector<std::string> buttonTitles() const;
  // The code of the button at `index` of buttonTitles().
  static long returnCodeForButtonAt(std::size_t index) { return kAlertFirstButtonReturn + static_cast<long>(index); }

  // Makes Escape and the window's close button press the button that answers `returnCode`.
  void setEscapeButton(long returnCode) { escapeButton_ = returnCode; }
  // The code of the button Escape and the close button press: the one set, else the button titled
  // "Cancel", else the only button; nothing when there is none of them (the user must pick one).
  std::optional<long> escapeButton() const;

  // What the alert tells, in words that two alerts telling the same thing share; empty (the
  // default) for none. A notice (an alert with one button) not open yet is not shown once a sheet
  // of the same subject has opened, nor while a question of that subject waits to open on its
  // window: the user reads it there.
  const std::string& subject() const { return subject_; }
  void setSubject(std::string subject) { subject_ = std::move(subject); }

  // Whether the user asked for the alert at this moment although no key or click of theirs is
  // being handled (a question put at launch): it is shown as the answer to their key would be,
  // taking the keyboard. False (the default) leaves it to the presenter to tell.
  bool isAskedFor() const { return askedFor_; }
  void setAskedFor(bool asked) { askedFor_ = asked; }
  // Whether what the alert tells still holds: a check the presenter runs just before the alert
  // opens, and now and then while it is open, for an alert whose cause may go away meanwhile (a
  // save that failed and went through since). An alert whose cause has gone is not shown, or is
  // closed; its completion gets kModalResponseAbort. Without a check (the default), it holds.
  bool stillHolds() const { return !stillHolds_ || stillHolds_(); }
  bool hasStillHoldsCheck() const { return static_cast<bool>(stillHolds_); }
  void setStillHolds(std::function<bool()> check) { stillHolds_ = std::move(check); }
  // Shows the alert as a sheet on `window` through the shared presenter; `completion` gets the
  // code on the main thread when it ends. Modal to the window only when the user asked for it
  // (AlertPresenter::beginSheetModal). Main thread only.
  void beginSheetModalForWindow(QWidget* window, std::function<void(long)> completion) const;
  // Shows the alert on its own through the shared presenter and returns the code once the user
  // has answered. Main thread only.
  long runModal() const;

 private:
  std::string messageText_;
  std::string informativeText_;
  std::string detailText_;
  std::string subject_;
  Style style_ = Style::Warning;
  std::vector<std::string> buttons_;
  std::optional<long> escapeButton_;
  bool askedFor_ = false;
  std::function<bool()> stillHolds_;
};

}  // namespace appkit
