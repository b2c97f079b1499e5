/*
 * Builds and runs a feedback window with three tabs (a question, a feature request and a bug
 * report), each a page of a stacked widget. Switching tabs goes through present(), which shows the
 * page, focuses its first text area and re-evaluates the Send button. Sending first asks about a
 * missing email address, then builds a report dictionary from the current tab, lets the panel's
 * delegate decline it, and posts it as JSON to the configured endpoint. sending_ blocks a second
 * report until the outcome alert is handled. Every deferred callback holds a weak copy of alive_
 * and stops once the controller is destroyed.
 */
#include "app/FeedbackWindowController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QTabBar>
#include <QVBoxLayout>
#include <QWidget>

#include "app/FeedbackHostInfo.h"
#include "app/FeedbackPanel.h"
#include "app/WindowParts.h"
#include "net/callbacks/RLHTTPSessionManager.h"
#include "net/callbacks/RLJSONRequestSerializer.h"
#include "net/callbacks/RLURLResponseSerialization.h"
#include "platform/appkit/Alert.h"
#include "platform/foundation/String.h"
#include "platform/net/URLError.h"
#include "platform/net/URLResponse.h"

namespace app {

namespace {

std::string plainText(const QPlainTextEdit* view) { return view->toPlainText().toStdString(); }

// Tab moves focus to the next field rather than typing a tab character into the text.
QPlainTextEdit* textArea() {
  auto* view = new QPlainTextEdit();
  view->setTabChangesFocus(true);
  return view;
}

// A tab page: each label above its field, top to bottom.
QWidget* page(std::initializer_list<std::pair<const char*, QWidget*>> rows) {
  // Rows go from top to bottom, and a null label adds the field alone.
  auto* view = new QWidget();
  auto* layout = new QVBoxLayout(view);
  layout->setContentsMargins(0, 0, 0, 0);
  for (const auto& [label, field] : rows) {
    if (label) layout->addWidget(new QLabel(QString::fromUtf8(label)));
    // Text areas get stretch 1 so they take the page's spare height, while other fields keep their
    // natural size.
    layout->addWidget(field, qobject_cast<QPlainTextEdit*>(field) ? 1 : 0);
  }
  return view;
}

// Why a report was not sent, in words the user reads: the service's answer when it was not a
// success, an answer past the bound, a redirect that dropped the report, or what kept the request
// from reaching the service.
std::string failureText(const RLHTTPSessionManager::DataTaskPtr& task, const foundation::Error& error) {
  // The cases are tried in order. A dropped redirect and an oversized answer are recognised by
  // their own error codes first. Then a serialisation error that came with an HTTP response is
  // told by its status, and anything else is told as a network error.
  const std::string start = "We were unable to send your feedback";
  const std::string end = " Please try again.";
  if (error.domain() == kServicePostErrorDomain && error.code() == kServicePostRedirectedWithoutBodyError) {
    return start + ": the feedback service redirected it elsewhere, and it was not sent on." + end;
  }
  if (error.domain() == foundation::kURLErrorDomain && error.code() == net::URLErrorDataLengthExceedsMaximum) {
    // This is integer division: a bound of 65536 bytes reads as 64 KB, and any remainder below a
    // whole KB is dropped.
    return start + ": the feedback service's answer was larger than " +
           std::to_string(FeedbackWindowController::kLargestReply / 1024) + " KB, so it was not read." + end;
  }
  // The task may be null or may have no response. Without an HTTP response the status case is
  // skipped.
  const auto response = task ? task->response() : nullptr;
  const auto* http = dynamic_cast<const net::HTTPURLResponse*>(response.get());
  if (error.domain() == RLURLResponseSerializationErrorDomain && http) {
    return start + ": the feedback service answered with HTTP status " + std::to_string(http->statusCode()) + " (" +
           net::HTTPURLResponse::localizedStringForStatusCode(http->statusCode()) + ")." + end;
  }
  std::string reason = error.localizedDescription();
  // A full stop is added only to a non-empty reason that lacks one, so the reason's sentence ends
  // once before "Please try again".
  if (!reason.empty() && reason.back() != '.') reason += '.';
  return start + " due to a network error: " + reason + end;
}

}  // namespace

FeedbackWindowController::FeedbackWindowController() = default;

FeedbackWindowController::~FeedbackWindowController() = default;

std::unique_ptr<QWidget> FeedbackWindowController::makeWindow() {
  auto window = std::make_unique<QWidget>();
  window->resize(520, 420);
  auto* layout = new QVBoxLayout(window.get());

  // Tabs are added in the order that present() indexes its arrays: question, feature, then bug.
  tabs_ = new QTabBar();
  tabs_->addTab(QStringLiteral("Ask a Question"));
  tabs_->addTab(QStringLiteral("Request a Feature"));
  tabs_->addTab(QStringLiteral("Report a Bug"));
  tabs_->setExpanding(false);
  layout->addWidget(tabs_, 0, Qt::AlignHCenter);

  txtQuestion_ = textArea();
  txtFeature_ = textArea();
  btnImportance_ = new QComboBox();
  btnImportance_->addItems({QStringLiteral("Low"), QStringLiteral("Medium"), QStringLiteral("High")});
  // Index 1 preselects Medium.
  btnImportance_->setCurrentIndex(1);
  txtWhatHappened_ = textArea();
  txtStepsToReproduce_ = textArea();
  btnIsCritical_ = new QCheckBox(QStringLiteral("This problem is critical: I cannot use Quillmere because of it"));

  auto* importanceRow = new QWidget();
  auto* importanceLayout = new QHBoxLayout(importanceRow);
  importanceLayout->setContentsMargins(0, 0, 0, 0);
  importanceLayout->addWidget(new QLabel(QStringLiteral("Importance:")));
  importanceLayout->addWidget(btnImportance_);
  importanceLayout->addStretch();

  viewSupport_ = page({{"What would you like to ask?", txtQuestion_}});
  viewFeature_ = page({{"Which feature would you like to see?", txtFeature_}, {nullptr, importanceRow}});
  viewBug_ = page({{"What did you expect to happen?", txtWhatHappened_},
                   {"What steps will reproduce the problem?", txtStepsToReproduce_},
                   {nullptr, btnIsCritical_}});
  tabView_ = new QStackedWidget();
  for (QWidget* view : {viewSupport_, viewFeature_, viewBug_}) tabView_->addWidget(view);
  layout->addWidget(tabView_, 1);

  auto* emailRow = new QFormLayout();
  txtEmailAddress_ = new QLineEdit();
  txtEmailAddress_->setPlaceholderText(QStringLiteral("Optional, so that we can answer you"));
  emailRow->addRow(QStringLiteral("Your email address:"), txtEmailAddress_);
  layout->addLayout(emailRow);
  notSetUpNotice_ = makeNotSetUpNotice(
      "Feedback is not set up in this copy of Quillmere: it has no address to send your feedback to.");
  layout->addWidget(notSetUpNotice_);

  auto* buttons = new QHBoxLayout();
  piStatus_ = makeBusyIndicator();
  btnSend_ = new QPushButton(QStringLiteral("Send"));
  btnSend_->setDefault(true);
  buttons->addWidget(piStatus_);
  buttons->addStretch();
  buttons->addWidget(btnSend_);
  layout->addLayout(buttons);

  // A tab change reaches present() through selectedTabDidChange(). present() blocks this signal
  // for its own change.
  QObject::connect(tabs_, &QTabBar::currentChanged, [this] { selectedTabDidChange(); });
  for (QPlainTextEdit* view : {txtQuestion_, txtFeature_, txtWhatHappened_, txtStepsToReproduce_}) {
    QObject::connect(view, &QPlainTextEdit::textChanged, [this] { textDidChange(); });
  }
  // Changing the importance re-evaluates the Send button, just as typing in a text area does.
  QObject::connect(btnImportance_, &QComboBox::currentIndexChanged, [this] { textDidChange(); });
  QObject::connect(btnSend_, &QPushButton::clicked, [this] { sendFeedback(); });
  return window;
}

void FeedbackWindowController::windowDidLoad() { setWindowTitle(feedback::hostDisplayName() + " Feedback"); }

void FeedbackWindowController::windowWillShow() {
  // Read each time the window is shown, so the notice and the Send button follow the endpoint as
  // it is configured at that moment.
  serviceConfigured_ = !configuredEndpoint(kSubmitURLKey).empty();
  notSetUpNotice_->setVisible(!serviceConfigured_);
  btnSend_->setEnabled(canSend());
}

void FeedbackWindowController::presentFeedbackPanelForSupport() { present(kSupportTab); }
void FeedbackWindowController::presentFeedbackPanelForFeature() { present(kFeatureTab); }
void FeedbackWindowController::presentFeedbackPanelForBug() { present(kBugTab); }

void FeedbackWindowController::present(int tab) {
  showFeedbackWindow();
  // Without a window the tab bar and pages are not there to use.
  if (!window()) return;
  {
    // The tab bar would call back into here for the change made just below.
    const QSignalBlocker blocker(tabs_);
    tabs_->setCurrentIndex(tab);
  }
  QWidget* views[] = {viewSupport_, viewFeature_, viewBug_};
  // tab indexes these arrays directly, so it must be one of the three tab constants, in the order
  // the tabs were added.
  QPlainTextEdit* firstResponders[] = {txtQuestion_, txtFeature_, txtWhatHappened_};
  tabView_->setCurrentWidget(views[tab]);
  btnSend_->setEnabled(canSend());
  firstResponders[tab]->setFocus();
}

void FeedbackWindowController::showFeedbackWindow() { showWindow(); }

void FeedbackWindowController::selectedTabDidChange() {
  if (!tabs_) return;
  const int tab = tabs_->currentIndex();
  // Any other index, such as -1 from a bar with no tabs, is ignored.
  if (tab == kSupportTab || tab == kFeatureTab || tab == kBugTab) present(tab);
}

void FeedbackWindowController::textDidChange() {
  // The button may not exist yet when this is called.
  if (btnSend_) btnSend_->setEnabled(canSend());
}

bool FeedbackWindowController::sendButtonIsEnabled() const {
  // Without a tab bar the answer is true.
  if (!tabs_) return true;
  switch (tabs_->currentIndex()) {
    case kSupportTab:
      return !txtQuestion_->toPlainText().isEmpty();
    case kFeatureTab:
      return !txtFeature_->toPlainText().isEmpty();
    // The bug tab allows sending even when both of its fields are empty.
    default:
      return true;
  }
}

void FeedbackWindowController::sendFeedback() {
  if (!window()) return;
  // An address made only of blanks counts as none, as it does in report().
  if (!foundation::trim(txtEmailAddress_->text().toStdString()).empty()) {
    reallySendFeedback();
    return;
  }
  appkit::Alert alert;
  alert.setMessageText("You haven't entered your email address.");
  alert.setInformativeText(
      "Providing your email address along with your feedback is optional, but please note that we won't be able to "
      "respond to you if it is not provided.");
  alert.addButtonWithTitle("Add Email Address");
  alert.addButtonWithTitle("Send Without Email Address");
  // The weak copy of alive_ stops the completion if this controller is destroyed while the sheet
  // is open.
  alert.beginSheetModalForWindow(window(), [this, alive = std::weak_ptr<int>(alive_)](long returnCode) {
    if (!alive.lock()) return;
    // The first button sends the user back to the address field, and the second sends without it.
    if (returnCode == appkit::kAlertFirstButtonReturn) {
      txtEmailAddress_->setFocus();
      return;
    }
    reallySendFeedback();
  });
}

foundation::Dictionary FeedbackWindowController::report() {
  foundation::Dictionary report;
  // Without a window no field can be read, so the report stays empty.
  if (!window()) return report;
  report.set("appname", feedback::hostName());
  if (const auto version = feedback::hostVersion()) report.set("appversion", *version);
  report.set("systemversion", feedback::systemVersion());
  report.set("appstore", "0");
  // As the question before sending reads it: blanks around it are no part of it, and blanks alone
  // no address.
  report.set("email", foundation::trim(txtEmailAddress_->text().toStdString()));
  // The current tab decides the type and the message. An unknown index leaves both out.
  switch (tabs_->currentIndex()) {
    case kSupportTab:
      report.set("type", "support");
      report.set("message", plainText(txtQuestion_));
      break;
    case kFeatureTab:
      report.set("type", "feature");
      report.set("message", plainText(txtFeature_));
      report.set("importance", btnImportance_->currentText().toStdString());
      break;
    case kBugTab:
      report.set("type", "bug");
      // Both bug answers go into one message, each under its question, with a blank line between
      // them.
      report.set("message", "What did you expect to happen?\n" + plainText(txtWhatHappened_) +
                                "\n\nWhat steps will reproduce the problem?\n" + plainText(txtStepsToReproduce_));
      // critical is sent only when the box is checked; otherwise the key is absent.
      if (btnIsCritical_->isChecked()) report.set("critical", "1");
      break;
    default:
      break;
  }
  return report;
}

void FeedbackWindowController::reallySendFeedback() {
  // One report at a time: a second would reach the service twice and answer twice.
  if (!window() || sending_) return;
  // The endpoint is read again here instead of using serviceConfigured_, which changes only when
  // the window is shown.
  const std::string url = configuredEndpoint(kSubmitURLKey);
  if (url.empty()) {
    showAlert("Feedback Is Not Set Up",
              "This copy of Quillmere has no address to send feedback to, so your feedback was not sent.");
    return;
  }
  // sending_ is set before the delegate is asked, so a second click during that call is refused.
  setSending(true);
  const foundation::Dictionary body = report();
  if (const auto delegate = delegate_.lock(); delegate && feedbackPanel_) {
    // A delegate that declines drops the report: the sending state is cleared and the window
    // closes without posting anything.
    if (!delegate->feedbackPanelWillSendData(*feedbackPanel_, body)) {
      setSending(false);
      close();
      return;
    }
  }
  auto manager = RLHTTPSessionManager::manager();
  // The status alone tells whether the service took the report: its body is not read.
  manager->setResponseSerializer(RLHTTPResponseSerializer::serializer());
  // The request body is the report encoded as JSON.
  auto serializer = RLJSONRequestSerializer::serializer();
  serializer->setValue("application/json", "Content-Type");
  manager->setRequestSerializer(serializer);
  std::weak_ptr<int> alive = alive_;
  // kLargestReply is passed on here, and it is the same bound that failureText states in KB.
  postToService(
      manager, url, foundation::Value(body), kLargestReply,
      [this, alive](const RLHTTPSessionManager::DataTaskPtr&, const foundation::Value&) {
        // Both completions check alive first, because the request may end after this controller is
        // gone.
        if (alive.lock()) reportSent();
      },
      [this, alive](const RLHTTPSessionManager::DataTaskPtr& task, const foundation::Error& error) {
        if (alive.lock()) reportFailed(failureText(task, error));
      });
}

void FeedbackWindowController::reportSent() {
  // Sending stays on, and the text stays, until the user closes this alert. Only then are the four
  // text areas cleared and the window closed. The email address, importance and critical box are
  // kept.
  showAlert("Feedback Sent!", "Your feedback was successfully sent. Thank you!", [this] {
    setSending(false);
    for (QPlainTextEdit* view : {txtQuestion_, txtFeature_, txtWhatHappened_, txtStepsToReproduce_}) view->clear();
    close();
  });
}

void FeedbackWindowController::reportFailed(const std::string& informative) {
  // Cleared before the alert is shown, so the user can try again with the text still in place.
  setSending(false);
  showAlert("Unable To Send Feedback", informative);
}

void FeedbackWindowController::setSending(bool sending) {
  sending_ = sending;
  // The busy indicator is visible exactly while sending_ is set.
  if (piStatus_) piStatus_->setVisible(sending);
  if (btnSend_) btnSend_->setEnabled(canSend());
}

void FeedbackWindowController::showAlert(const std::string& message, const std::string& informative,
                             std::function<void()> dismissed) {
  showNoticeSheet(window(), message, informative, alive_, std::move(dismissed));
}

}  // namespace app
