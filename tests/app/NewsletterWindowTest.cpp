// The newsletter window against a loopback stand-in for the newsletter service: what is sent,
// how each reply is told apart, when "newsletterSubscribed" is written, and that the window is
// usable again with the typed address after every outcome.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "app/NewsletterWindowController.h"
#include "platform/appkit/FakeAlertPresenter.h"
#include "platform/appkit/MessageBoxAlertPresenter.h"
#include "platform/foundation/UserDefaults.h"
#include "tests/app/AppTestSupport.h"
#include "tests/app/EndpointTestSupport.h"
#include "tests/support/BodyServer.h"
#include "tests/support/RawHttpResponder.h"

namespace {

using app::NewsletterWindowController;

constexpr const char* kEmptyAddressMessage = "Please Enter Your Email Address";
constexpr const char* kOopsMessage = "Oops! Something went wrong.";
constexpr const char* kNotSetUpMessage = "The Newsletter Is Not Set Up";

class NewsletterWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::qtApplication();
    alerts = std::make_shared<appkit::FakeAlertPresenter>();
    appkit::AlertPresenter::setShared(alerts);
    defaults().removeObjectForKey(NewsletterWindowController::kSubscribedKey);
  }
  void TearDown() override { appkit::AlertPresenter::setShared(nullptr); }

  static foundation::UserDefaults& defaults() { return foundation::UserDefaults::standardUserDefaults(); }
  bool subscribed() { return defaults().boolForKey(NewsletterWindowController::kSubscribedKey); }

  // Shows the window, types `address` and presses Subscribe.
  void typeAndSubscribe(const QString& address) {
    controller.showWindow();
    controller.emailTextField()->setText(address);
    QTest::mouseClick(controller.subscribeButton(), Qt::LeftButton);
  }
  bool waitForAlert(std::size_t count = 1) {
    return test::pumpUntil([&] { return alerts->presentations().size() >= count; });
  }
  const appkit::Alert& lastAlert() { return alerts->presentations().back().alert; }
  // Idle again: field and button enabled, spinner stopped, the field focused, the text kept.
  void expectIdleWith(const QString& typed) {
    EXPECT_TRUE(controller.emailTextField()->isEnabled());
    EXPECT_TRUE(controller.subscribeButton()->isEnabled());
    EXPECT_TRUE(controller.spinner()->isHidden());
    EXPECT_EQ(controller.window()->focusWidget(), controller.emailTextField());
    EXPECT_EQ(controller.emailTextField()->text(), typed);
  }

  std::shared_ptr<appkit::FakeAlertPresenter> alerts;
  NewsletterWindowController controller;
};

TEST_F(NewsletterWindowTest, EachReplyGivesItsAlertAndOnlyConfirmationsRecordTheSubscription) {
  test::EndpointServer service;
  test::ScopedMainBundle bundle({{NewsletterWindowController::kServiceURLKey, service.url("/news/")}});
  const std::string alreadyText =
      "Your email address is already a member of our newsletter. If you're not receiving our emails, please check "
      "your spam folder. They'll be addressed from \"newsletter@quillmere.org\"";
  struct Case {
    int status;
    std::string body;
    std::string message;
    std::string informative;
    bool subscribed;
    bool closesWindow;
  } cases[] = {
      {200, "1", "Success!", "You have been successfully subscribed to our newsletter. Thanks for your interest!", true, true},
      {200, "Already subscribed.", "That email address is already subscribed.", alreadyText, true, false},
      // The status is not looked at: the body alone decides.
      {500, "Already subscribed.", "That email address is already subscribed.", alreadyText, true, false},
      {400, "Invalid email address.", "Invalid email address.", "The email address you entered is not valid.", false, false},
      {200, "1\n", kOopsMessage, "We encountered an error when trying to subscribe you. Try again?", false, false},
      {200, "", kOopsMessage, "We encountered an error when trying to subscribe you. Try again?", false, false},
      {200, "\xff\xfe" "1", kOopsMessage, "We encountered an error when trying to subscribe you. Try again?", false, false},
      {503, "Service Unavailable", kOopsMessage, "We encountered an error when trying to subscribe you. Try again?", false, false},
  };
  const QString typed = QStringLiteral("  someone+news@example.org \n");
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    defaults().removeObjectForKey(NewsletterWindowController::kSubscribedKey);
    defaults().synchronize();
    service.reply(c.status, c.body);
    typeAndSubscribe(typed);
    // Sending: nothing can be changed until the service has answered.
    EXPECT_FALSE(controller.emailTextField()->isEnabled());
    EXPECT_FALSE(controller.subscribeButton()->isEnabled());
    EXPECT_FALSE(controller.spinner()->isHidden());

    ASSERT_TRUE(waitForAlert(++sent));
    const auto& shown = alerts->presentations().back();
    EXPECT_EQ(shown.alert.messageText(), c.message);
    EXPECT_EQ(shown.alert.informativeText(), c.informative);
    // The failure asks whether to try again, and offers it.
    const auto buttons = c.message == kOopsMessage ? std::vector<std::string>{"OK", "Try Again"}
                                                   : std::vector<std::string>{"OK"};
    EXPECT_EQ(shown.alert.buttonTitles(), buttons);
    EXPECT_TRUE(shown.asSheet);
    EXPECT_EQ(shown.window, controller.window());
    // Read back from disk, as the next run would.
    foundation::UserDefaults::resetStandardUserDefaultsForTesting();
    EXPECT_EQ(subscribed(), c.subscribed);
    // The fake answered the alert at once: only the success alert closes the window.
    EXPECT_EQ(controller.window()->isVisible(), !c.closesWindow);
    expectIdleWith(typed);
  }

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), std::size(cases));
  EXPECT_EQ(requests[0].path, "/news/subscribe");
  EXPECT_EQ(requests[0].contentType, "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].body, "boolean=true&email=someone%2Bnews%40example.org&list=Rk42mTzqW9Lp3VbXa7HcNe5Ud8");
}

TEST_F(NewsletterWindowTest, ABlankAddressOrAMissingServiceSendsNothing) {
  test::EndpointServer service;
  struct Case {
    std::string configured;  // when the button is clicked; the window opened with the service
    QString typed;
    std::string message;
  } cases[] = {
      {service.url(), QStringLiteral(" \n\t "), kEmptyAddressMessage},
      {service.url(), QString(), kEmptyAddressMessage},
      // A service gone after the window opened: subscribing itself looks again.
      {"", QStringLiteral("someone@example.org"), kNotSetUpMessage},
      {"  ", QStringLiteral("someone@example.org"), kNotSetUpMessage},
  };
  std::size_t shown = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured + "|" + c.typed.toStdString());
    {
      test::ScopedMainBundle opened({{NewsletterWindowController::kServiceURLKey, service.url()}});
      controller.showWindow();
    }
    test::ScopedMainBundle bundle({{NewsletterWindowController::kServiceURLKey, c.configured}});
    controller.emailTextField()->setText(c.typed);
    QTest::mouseClick(controller.subscribeButton(), Qt::LeftButton);
    ASSERT_EQ(alerts->presentations().size(), ++shown);
    EXPECT_EQ(lastAlert().messageText(), c.message);
    EXPECT_TRUE(controller.window()->isVisible());
    EXPECT_TRUE(controller.emailTextField()->isEnabled());
    EXPECT_TRUE(controller.spinner()->isHidden());
    EXPECT_EQ(controller.emailTextField()->text(), c.typed);
  }
  test::pumpUntil([] { return false; }, 0.2);  // nothing late either
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(alerts->presentations().size(), shown);
  EXPECT_FALSE(subscribed());
}

// A build without a newsletter service: the window says so as it opens and Subscribe stays
// disabled, for the button and for Return in the field; once a service is set up, the notice goes.
TEST_F(NewsletterWindowTest, WithoutAServiceTheWindowSaysSoAsItOpensAndSubscribeIsDisabled) {
  test::EndpointServer service;
  const foundation::Dictionary unset[] = {
      {}, {{NewsletterWindowController::kServiceURLKey, ""}}, {{NewsletterWindowController::kServiceURLKey, " / "}}};
  for (const auto& info : unset) {
    test::ScopedMainBundle bundle(info);
    typeAndSubscribe(QStringLiteral("someone@example.org"));
    ASSERT_NE(controller.notSetUpNotice(), nullptr);
    EXPECT_TRUE(controller.notSetUpNotice()->isVisible());
    EXPECT_FALSE(controller.subscribeButton()->isEnabled());
    EXPECT_TRUE(controller.emailTextField()->isEnabled()) << "the address can still be typed";
    QTest::keyClick(controller.emailTextField(), Qt::Key_Return);
  }
  test::pumpUntil([] { return false; }, 0.2);
  EXPECT_TRUE(alerts->presentations().empty()) << "told in the window, not after a click";
  EXPECT_TRUE(service.requests().empty());

  test::ScopedMainBundle bundle({{NewsletterWindowController::kServiceURLKey, service.url()}});
  controller.showWindow();
  EXPECT_FALSE(controller.notSetUpNotice()->isVisible());
  EXPECT_TRUE(controller.subscribeButton()->isEnabled());
}

// Every request that fails gives the failure alert and records nothing: one nobody answers, one
// answered by hanging up, one whose reply never ends (read only up to the bound, then dropped),
// and one that a redirect to another origin turned into a GET without the form, however the
// other origin answers it.
TEST_F(NewsletterWindowTest, AServiceThatCannotBeReachedOrHangsUpGivesTheFailureAlert) {
  test::RawHttpResponder hangsUp("");
  test::BodyServer endless(test::BodyServer::Kind::Endless, std::int64_t{1} << 30);
  test::EndpointServer elsewhere;
  elsewhere.reply(200, "1");
  test::EndpointServer redirecting;
  redirecting.reply(303, "", "text/plain", elsewhere.localhostURL("/welcome"));
  const std::string endlessService = endless.url().substr(0, endless.url().rfind('/'));
  const std::string services[] = {test::refusingPortURL("/"), hangsUp.baseURL(), endlessService, redirecting.url("/")};
  std::size_t shown = 0;
  for (const auto& url : services) {
    SCOPED_TRACE(url);
    test::ScopedMainBundle bundle({{NewsletterWindowController::kServiceURLKey, url}});
    typeAndSubscribe(QStringLiteral("someone@example.org"));
    ASSERT_TRUE(waitForAlert(++shown));
    EXPECT_EQ(lastAlert().messageText(), kOopsMessage);
    EXPECT_TRUE(controller.window()->isVisible());
    expectIdleWith(QStringLiteral("someone@example.org"));
  }
  EXPECT_EQ(hangsUp.requestCount(), 1u);
  ASSERT_TRUE(endless.waitForFinished(1, 10));
  EXPECT_TRUE(endless.peerClosedEarly());
  EXPECT_LT(endless.bodyBytesSent(), std::int64_t{64} << 20) << "the reply was read well past its bound";
  const auto redirected = elsewhere.requests();
  ASSERT_EQ(redirected.size(), 1u);
  EXPECT_EQ(redirected[0].method, "GET");
  EXPECT_FALSE(subscribed());
}

// "Try Again" on the failure alert sends the address the field holds then, as Subscribe does; OK
// (the default, and Escape) sends nothing more.
TEST_F(NewsletterWindowTest, TryAgainOnTheFailureAlertSubscribesAgainAndOkLeavesIt) {
  test::EndpointServer service;
  test::ScopedMainBundle bundle({{NewsletterWindowController::kServiceURLKey, service.url()}});
  service.reply(503, "Service Unavailable");
  alerts->holdSheets(true);
  typeAndSubscribe(QStringLiteral("first@example.org"));
  ASSERT_TRUE(waitForAlert(1));
  EXPECT_EQ(lastAlert().messageText(), kOopsMessage);
  EXPECT_EQ(lastAlert().escapeButton(), std::optional<long>(appkit::kAlertFirstButtonReturn));
  controller.emailTextField()->setText(QStringLiteral("second@example.org"));
  service.reply(200, "1");
  ASSERT_TRUE(alerts->endSheet(appkit::kAlertSecondButtonReturn));
  ASSERT_TRUE(waitForAlert(2));
  EXPECT_EQ(lastAlert().messageText(), "Success!");
  EXPECT_TRUE(subscribed());
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].body, "boolean=true&email=second%40example.org&list=Rk42mTzqW9Lp3VbXa7HcNe5Ud8");
  ASSERT_TRUE(alerts->endSheet(appkit::kAlertFirstButtonReturn));

  defaults().removeObjectForKey(NewsletterWindowController::kSubscribedKey);
  service.reply(503, "Service Unavailable");
  typeAndSubscribe(QStringLiteral("third@example.org"));
  ASSERT_TRUE(waitForAlert(3));
  EXPECT_EQ(lastAlert().messageText(), kOopsMessage);
  ASSERT_TRUE(alerts->endSheet(appkit::kAlertFirstButtonReturn));
  test::pumpUntil([] { return false; }, 0.2);  // nothing late either
  EXPECT_EQ(service.requests().size(), 3u);
  EXPECT_EQ(alerts->presentations().size(), 3u);
  expectIdleWith(QStringLiteral("third@example.org"));
}

// As the user answers it, on the real message box: a click on its Try Again button sends again.
TEST_F(NewsletterWindowTest, AClickOnTryAgainInTheFailureBoxSubscribesAgain) {
  appkit::AlertPresenter::setShared(std::make_shared<appkit::MessageBoxAlertPresenter>());
  test::EndpointServer service;
  test::ScopedMainBundle bundle({{NewsletterWindowController::kServiceURLKey, service.url()}});
  service.reply(503, "Service Unavailable");
  typeAndSubscribe(QStringLiteral("someone@example.org"));
  QWidget* window = controller.window();
  QPointer<QMessageBox> box;
  ASSERT_TRUE(test::pumpUntil([&] {
    box = window->findChild<QMessageBox*>();
    return box && box->isVisible();
  }));
  EXPECT_EQ(box->text().toStdString(), kOopsMessage);
  QAbstractButton* tryAgain = nullptr;
  for (QAbstractButton* button : box->buttons()) {
    if (button->text() == "Try Again") tryAgain = button;
  }
  ASSERT_NE(tryAgain, nullptr) << "the box offers no Try Again";
  service.reply(200, "1");
  QTest::mouseClick(tryAgain, Qt::LeftButton);
  ASSERT_TRUE(test::pumpUntil([&] { return service.requests().size() == 2; }));
  EXPECT_TRUE(test::pumpUntil([&] { return subscribed(); }));
}

// The window opens, each time, with the address field ready for typing.
TEST_F(NewsletterWindowTest, CancelClosesTheWindowAndTheAddressIsStillThereNextTime) {
  controller.showWindow();
  EXPECT_EQ(controller.window()->focusWidget(), controller.emailTextField());
  controller.emailTextField()->setText(QStringLiteral("half typed"));
  QTest::mouseClick(controller.cancelButton(), Qt::LeftButton);
  EXPECT_FALSE(controller.window()->isVisible());
  controller.showWindow();
  EXPECT_EQ(controller.window()->focusWidget(), controller.emailTextField());
  EXPECT_EQ(controller.emailTextField()->text(), QStringLiteral("half typed"));
  EXPECT_TRUE(alerts->presentations().empty());
}

}  // namespace
