/*
 * Runs the newsletter window: an address field, a notice shown when no service endpoint is
 * configured, and Cancel and Subscribe buttons beside a busy indicator. Subscribe trims the
 * address and posts it with the list identifier to the configured service; while the request runs,
 * setSending disables the field and the button. The reply text is matched against three known
 * replies: a match either records the subscription in user defaults or explains the problem. Any
 * other reply, or a transport failure, ends in the oops alert, which can retry. Callbacks and
 * deferred alerts hold alive_ weakly and do nothing once the controller is gone.
 */
#include "app/NewsletterWindowController.h"

#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "app/RLHTMLResponseSerializer.h"
#include "app/WindowParts.h"
#include "net/callbacks/RLHTTPSessionManager.h"
#include "platform/appkit/Alert.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/String.h"
#include "platform/foundation/UserDefaults.h"

namespace app {

namespace {

// The service's replies, compared as exact strings in handleReply; any other body counts as an
// unexpected answer and leads to oops().
constexpr const char* kReplySubscribed = "1";
constexpr const char* kReplyAlreadySubscribed = "Already subscribed.";
constexpr const char* kReplyInvalidAddress = "Invalid email address.";

// Stores the subscribed flag under kSubscribedKey and synchronizes so it is written at once; used
// both for a new subscription and for an address already on the list.
void recordSubscription() {
  auto& defaults = foundation::UserDefaults::standardUserDefaults();
  defaults.set(true, NewsletterWindowController::kSubscribedKey);
  defaults.synchronize();
}

}  // namespace

NewsletterWindowController::NewsletterWindowController() : appkit::WindowController("Quillmere Newsletter") {}

NewsletterWindowController::~NewsletterWindowController() = default;

std::unique_ptr<QWidget> NewsletterWindowController::makeWindow() {
  auto window = std::make_unique<QWidget>();
  auto* layout = new QVBoxLayout(window.get());
  auto* headline = new QLabel(QStringLiteral("Join the Quillmere Newsletter"));
  QFont headlineFont = headline->font();
  headlineFont.setBold(true);
  headline->setFont(headlineFont);
  auto* explanation = new QLabel(QStringLiteral("Hear about new versions and tips now and then. Enter your email address:"));
  explanation->setWordWrap(true);
  emailTextField_ = new QLineEdit();
  emailTextField_->setPlaceholderText(QStringLiteral("you@example.org"));
  layout->addWidget(headline);
  layout->addWidget(explanation);
  layout->addWidget(emailTextField_);
  notSetUpNotice_ = makeNotSetUpNotice(
      "The newsletter is not set up in this copy of Quillmere: it has no newsletter service to send your address "
      "to.");
  layout->addWidget(notSetUpNotice_);

  auto* buttons = new QHBoxLayout();
  spinner_ = makeBusyIndicator();
  cancelButton_ = new QPushButton(QStringLiteral("Cancel"));
  subscribeButton_ = new QPushButton(QStringLiteral("Subscribe"));
  subscribeButton_->setDefault(true);
  buttons->addWidget(spinner_);
  buttons->addStretch();
  buttons->addWidget(cancelButton_);
  buttons->addWidget(subscribeButton_);
  layout->addLayout(buttons);

  QObject::connect(subscribeButton_, &QPushButton::clicked, [this] { subscribe(); });
  QObject::connect(cancelButton_, &QPushButton::clicked, [this] { cancel(); });
  // Return follows the button's enabled state, so it sends nothing while a request runs or when no
  // service is set up.
  QObject::connect(emailTextField_, &QLineEdit::returnPressed, [this] {
    if (subscribeButton_->isEnabled()) subscribe();
  });
  return window;
}

void NewsletterWindowController::windowWillShow() {
  // Re-read at every showing of the window, so the notice and the button follow the configured
  // endpoint as it is then.
  serviceConfigured_ = !subscriptionURL().empty();
  notSetUpNotice_->setVisible(!serviceConfigured_);
  subscribeButton_->setEnabled(serviceConfigured_ && !sending_);
  // The address is what the window is opened for: typing goes there at once.
  if (!sending_) emailTextField_->setFocus();
}

// Trailing slashes are dropped before kSubscribePath is appended, so an endpoint ending in "/" or
// "//" gives the same URL as one without them; an endpoint of only slashes counts as not set up.
std::string NewsletterWindowController::subscriptionURL() {
  std::string service = configuredEndpoint(kServiceURLKey);
  while (!service.empty() && service.back() == '/') service.pop_back();
  if (service.empty()) return {};
  return service + kSubscribePath;
}

void NewsletterWindowController::subscribe() {
  // Nothing before the window is built, since the field would not exist yet.
  if (!window()) return;
  const std::string address = foundation::trim(emailTextField_->text().toStdString());
  if (address.empty()) {
    showAlert("Please Enter Your Email Address", "You must enter a valid email address to subscribe.", false);
    return;
  }
  const std::string url = subscriptionURL();
  // Checked again at each send, a retry included, rather than trusting serviceConfigured_ from
  // when the window was shown.
  if (url.empty()) {
    showAlert("The Newsletter Is Not Set Up",
              "This copy of Quillmere has no newsletter service to send your address to, so it was not sent.",
              false);
    return;
  }
  // Set before the request starts, so a second click or Return cannot send the address twice.
  setSending(true);
  auto manager = RLHTTPSessionManager::manager();
  manager->setResponseSerializer(std::make_shared<RLHTMLResponseSerializer>());
  const foundation::Value fields(
      foundation::Dictionary{{"boolean", "true"}, {"email", address}, {"list", kListIdentifier}});
  // A reply or failure arriving after the controller is destroyed finds the weak pointer expired
  // and is dropped instead of touching its widgets.
  std::weak_ptr<int> alive = alive_;
  postToService(
      manager, url, fields, kLargestReply,
      [this, alive](const RLHTTPSessionManager::DataTaskPtr&, const foundation::Value& reply) {
        if (alive.lock()) handleReply(reply);
      },
      [this, alive](const RLHTTPSessionManager::DataTaskPtr&, const foundation::Error&) {
        if (alive.lock()) handleFailure();
      });
}

void NewsletterWindowController::handleReply(const foundation::Value& reply) {
  // The sending state is cleared first, so every branch below, the oops alert included, leaves the
  // field usable again.
  setSending(false);
  // A body that was not UTF-8 comes as null and reads as "", which is none of the known replies.
  const std::string text = reply.isString() ? reply.stringValue() : std::string();
  if (text == kReplySubscribed) {
    recordSubscription();
    showAlert("Success!", "You have been successfully subscribed to our newsletter. Thanks for your interest!", true,
              [this] { close(); });
  } else if (text == kReplyAlreadySubscribed) {
    // An address already on the list is recorded as subscribed too, but the window stays open,
    // unlike on success, where dismissing the alert closes it.
    recordSubscription();
    showAlert("That email address is already subscribed.",
              std::string("Your email address is already a member of our newsletter. If you're not receiving our "
                          "emails, please check your spam folder. They'll be addressed from \"") +
                  kSenderAddress + "\"",
              true);
  } else if (text == kReplyInvalidAddress) {
    showAlert("Invalid email address.", "The email address you entered is not valid.", true);
  } else {
    oops();
  }
}

void NewsletterWindowController::handleFailure() {
  setSending(false);
  oops();
}

// The text asks whether to try again, so the alert offers it: "Try Again" sends what the field
// holds then, as Subscribe would; "OK" (Return, Escape) leaves it.
void NewsletterWindowController::oops() {
  // The alert is built on a later turn of the main queue and checks alive_ again before it is
  // shown, since the controller may be gone by then.
  dispatch::Queue::main()->async([this, alive = std::weak_ptr<int>(alive_)] {
    if (!alive.lock()) return;
    appkit::Alert alert;
    alert.setMessageText(kOopsMessage);
    alert.setInformativeText(kOopsInformativeText);
    // OK is the first button and also the Escape button; Try Again is the second, so only
    // kAlertSecondButtonReturn sends again.
    alert.setEscapeButton(alert.addButtonWithTitle("OK"));
    alert.addButtonWithTitle(kTryAgainButton);
    alert.beginSheetModalForWindow(window(), [this, alive](long answer) {
      if (alive.lock() && answer == appkit::kAlertSecondButtonReturn) subscribe();
    });
  });
}

void NewsletterWindowController::cancel() { close(); }

void NewsletterWindowController::setSending(bool sending) {
  // Nothing before the window is built, because the widgets are still null then.
  if (!emailTextField_) return;
  sending_ = sending;
  emailTextField_->setEnabled(!sending);
  // After a send ends, the button stays disabled when no service is configured.
  subscribeButton_->setEnabled(!sending && serviceConfigured_);
  spinner_->setVisible(sending);
  if (!sending) emailTextField_->setFocus();
}

void NewsletterWindowController::showAlert(const std::string& message, const std::string& informative, bool later,
                                           std::function<void()> dismissed) {
  auto present = [this, message, informative, alive = std::weak_ptr<int>(alive_), dismissed = std::move(dismissed)] {
    if (alive.lock()) showNoticeSheet(window(), message, informative, alive, dismissed);
  };
  // With later, the alert waits for a later turn of the main queue; the reply handlers ask for
  // that, while subscribe's own checks show their alerts at once.
  if (later) {
    dispatch::Queue::main()->async(std::move(present));
  } else {
    present();
  }
}

}  // namespace app
