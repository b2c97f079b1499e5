#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Alert.h"
#include "platform/appkit/AlertPresenter.h"
#include "platform/appkit/FakeAlertPresenter.h"
#include "platform/appkit/MessageBoxAlertPresenter.h"
#include "platform/foundation/Bundle.h"
#include "tests/platform/appkit/PlainTextCheck.h"
#include "tests/platform/appkit/QtTestSupport.h"

namespace {

appkit::Alert deleteQuestion() {
  appkit::Alert alert;
  alert.setMessageText("Are you sure you want to delete this hostfile?");
  alert.setInformativeText("The contents stay until you apply.");
  alert.addButtonWithTitle("Yes");
  alert.addButtonWithTitle("No");
  return alert;
}

// The message box currently open, if any.
QMessageBox* openMessageBox() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) return box;
  }
  return nullptr;
}

QAbstractButton* buttonTitled(QMessageBox& box, const QString& title) {
  for (QAbstractButton* button : box.buttons()) {
    if (button->text() == title) return button;
  }
  return nullptr;
}

class AlertTest : public ::testing::Test {
 protected:
  void SetUp() override { test::qtApplication(); }
  void TearDown() override { appkit::AlertPresenter::setShared(nullptr); }
};

TEST_F(AlertTest, ButtonsAnswerInOrderAndAnAlertWithoutButtonsShowsOK) {
  appkit::Alert alert;
  EXPECT_EQ(alert.buttonTitles(), std::vector<std::string>{"OK"});
  EXPECT_EQ(alert.addButtonWithTitle("Take Another Look"), appkit::kAlertFirstButtonReturn);
  EXPECT_EQ(alert.addButtonWithTitle("Apply Changes Anyway"), appkit::kAlertSecondButtonReturn);
  EXPECT_EQ(alert.addButtonWithTitle("Third"), appkit::kAlertThirdButtonReturn);
  EXPECT_EQ(alert.buttonTitles(), (std::vector<std::string>{"Take Another Look", "Apply Changes Anyway", "Third"}));
}

TEST_F(AlertTest, FakePresenterRecordsAlertsAndAnswersAsScripted) {
  auto fake = std::make_shared<appkit::FakeAlertPresenter>();
  appkit::AlertPresenter::setShared(fake);
  QWidget window;
  fake->answerWith(appkit::kAlertSecondButtonReturn);

  std::vector<long> codes;
  deleteQuestion().beginSheetModalForWindow(&window, [&](long code) { codes.push_back(code); });
  deleteQuestion().beginSheetModalForWindow(&window, [&](long code) { codes.push_back(code); });
  const long modal = deleteQuestion().runModal();

  // Scripted first, then the default button once the script runs out.
  EXPECT_EQ(codes, (std::vector<long>{appkit::kAlertSecondButtonReturn, appkit::kAlertFirstButtonReturn}));
  EXPECT_EQ(modal, appkit::kAlertFirstButtonReturn);
  ASSERT_EQ(fake->presentations().size(), 3u);
  const auto& first = fake->presentations()[0];
  EXPECT_EQ(first.alert.messageText(), "Are you sure you want to delete this hostfile?");
  EXPECT_EQ(first.alert.buttonTitles(), (std::vector<std::string>{"Yes", "No"}));
  EXPECT_EQ(first.window, &window);
  EXPECT_TRUE(first.asSheet);
  EXPECT_FALSE(fake->presentations()[2].asSheet);
}

TEST_F(AlertTest, FakePresenterCanHoldASheetOpenUntilEnded) {
  appkit::FakeAlertPresenter fake;
  fake.holdSheets(true);
  std::optional<long> answer;
  fake.beginSheetModal(deleteQuestion(), nullptr, [&](long code) { answer = code; });
  EXPECT_FALSE(answer);
  EXPECT_EQ(fake.pendingSheetCount(), 1u);
  EXPECT_TRUE(fake.endSheet(appkit::kAlertSecondButtonReturn));
  EXPECT_EQ(answer, appkit::kAlertSecondButtonReturn);
  EXPECT_FALSE(fake.endSheet(appkit::kAlertFirstButtonReturn));
}

// A sheet the user asked for holds its window until answered; one that came by itself (begun
// from the event loop, no key or click being handled) holds nothing and is shown without taking
// the keyboard. Both answer with the button clicked.
TEST_F(AlertTest, ASheetAskedForIsWindowModalAndOneThatCameByItselfHoldsNothing) {
  const struct {
    bool asked;
    const char* click;
    long expected;
  } cases[] = {{true, "Yes", appkit::kAlertFirstButtonReturn}, {false, "No", appkit::kAlertSecondButtonReturn}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked ? "asked for" : "by itself");
    QWidget window;
    window.show();
    appkit::MessageBoxAlertPresenter presenter;
    std::vector<long> codes;
    appkit::Alert question = deleteQuestion();
    question.setAskedFor(c.asked);
    // From the event loop, after the clicks of the case before have been handled.
    QTimer::singleShot(0, [&] { presenter.beginSheetModal(question, &window, [&](long code) { codes.push_back(code); }); });
    QMessageBox* box = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (box = openMessageBox()) != nullptr; }));
    EXPECT_EQ(box->parentWidget(), &window);
    EXPECT_EQ(box->windowModality(), c.asked ? Qt::WindowModal : Qt::NonModal);
    EXPECT_EQ(box->testAttribute(Qt::WA_ShowWithoutActivating), !c.asked);
    EXPECT_EQ(box->text(), "Are you sure you want to delete this hostfile?");
    EXPECT_EQ(box->informativeText(), "The contents stay until you apply.");
    EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), buttonTitled(*box, "Yes"));
    EXPECT_TRUE(codes.empty()) << "the sheet must not block or answer by itself";

    QAbstractButton* button = buttonTitled(*box, c.click);
    ASSERT_NE(button, nullptr);
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(codes, std::vector<long>{c.expected});
  }
}

TEST_F(AlertTest, ADetailTextIsAParagraphBelowTheInformativeText) {
  appkit::Alert alert;
  alert.setMessageText("An error occurred.");
  alert.setInformativeText("Please try again.");
  alert.setDetailText("The server answered 404 Not Found.");
  QWidget window;
  window.show();
  appkit::MessageBoxAlertPresenter presenter;
  presenter.beginSheetModal(alert, &window, [](long) {});
  QMessageBox* box = openMessageBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "An error occurred.");
  EXPECT_EQ(box->informativeText(), "Please try again.\n\nThe server answered 404 Not Found.");
  box->close();
}

// Names, paths and a server's words reach alerts inside their texts: the box shows each of its
// texts as it is, never as markup, in a sheet and in a modal alert alike.
TEST_F(AlertTest, EveryTextOfTheBoxIsShownAsPlainText) {
  appkit::MessageBoxAlertPresenter presenter;
  QWidget window;
  window.show();
  for (const std::string& markup : test::markupTexts()) {
    for (const bool asSheet : {true, false}) {
      SCOPED_TRACE(markup + (asSheet ? " in a sheet" : " in a modal alert"));
      appkit::Alert alert;
      alert.setMessageText("Hostfile \u201c" + markup + "\u201d failed.");
      alert.setInformativeText(markup + " is what the server said.");
      alert.setDetailText("Detail: " + markup);
      const QString message = QString::fromStdString(alert.messageText());
      const QString informative = QString::fromStdString(alert.informativeText() + "\n\n" + alert.detailText());
      const auto check = [&](QMessageBox& box) {
        EXPECT_TRUE(test::showsLiterally(test::labelShowing(box, message), message));
        EXPECT_TRUE(test::showsLiterally(test::labelShowing(box, informative), informative));
        QTest::mouseClick(box.buttons().value(0), Qt::LeftButton);
      };
      if (asSheet) {
        presenter.beginSheetModal(alert, &window, [](long) {});
        QMessageBox* box = openMessageBox();
        ASSERT_NE(box, nullptr);
        check(*box);
      } else {
        QTimer::singleShot(0, [&] {
          if (QMessageBox* box = openMessageBox()) check(*box);
        });
        EXPECT_EQ(presenter.runModal(alert), appkit::kAlertFirstButtonReturn);
      }
      QTest::qWait(10);  // lets the closed sheet's deferred deletion happen
    }
  }
}

// A sheet asked for before its window is on screen opens once the window shows, so that it is
// placed over its window and above it; the box carries the application's name.
TEST_F(AlertTest, ASheetOnAWindowNotYetShownOpensWhenItShows) {
  foundation::Bundle::setMainBundleForTesting(std::make_shared<foundation::Bundle>(
      "/nonexistent", "/nonexistent", foundation::Dictionary{{"CFBundleName", foundation::Value("Quillmere")}}));
  QWidget window;
  QWidget* inside = new QWidget(&window);
  appkit::MessageBoxAlertPresenter presenter;
  std::vector<long> codes;
  presenter.beginSheetModal(deleteQuestion(), inside, [&](long code) { codes.push_back(code); });
  QCoreApplication::processEvents();
  EXPECT_EQ(openMessageBox(), nullptr);

  window.show();
  QMessageBox* box = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (box = openMessageBox()) != nullptr; }));
  EXPECT_EQ(box->parentWidget(), &window);  // the top-level window of the widget given
  EXPECT_EQ(box->windowTitle(), "Quillmere");
  ASSERT_NE(box->windowHandle(), nullptr);
  EXPECT_EQ(box->windowHandle()->transientParent(), window.windowHandle());
  QTest::mouseClick(buttonTitled(*box, "No"), Qt::LeftButton);
  EXPECT_EQ(codes, std::vector<long>{appkit::kAlertSecondButtonReturn});
  foundation::Bundle::setMainBundleForTesting(nullptr);
}

TEST_F(AlertTest, EscapeAnswersCancelAndIsRefusedWhenNoButtonMeansCancel) {
  QWidget window;
  window.show();
  appkit::MessageBoxAlertPresenter presenter;

  appkit::Alert withCancel;
  withCancel.addButtonWithTitle("Save");
  const long cancelCode = withCancel.addButtonWithTitle("Cancel");
  std::vector<long> codes;
  presenter.beginSheetModal(withCancel, &window, [&](long code) { codes.push_back(code); });
  ASSERT_NE(openMessageBox(), nullptr);
  QTest::keyClick(openMessageBox(), Qt::Key_Escape);
  EXPECT_EQ(codes, std::vector<long>{cancelCode});

  // "Yes"/"No" has no cancel: Escape must not pick an answer for the user.
  codes.clear();
  presenter.beginSheetModal(deleteQuestion(), &window, [&](long code) { codes.push_back(code); });
  QTest::qWait(50);  // lets the first box's deferred deletion happen
  QMessageBox* box = openMessageBox();
  ASSERT_NE(box, nullptr);
  QTest::keyClick(box, Qt::Key_Escape);
  EXPECT_TRUE(codes.empty());
  EXPECT_TRUE(box->isVisible());
  QTest::mouseClick(buttonTitled(*box, "No"), Qt::LeftButton);
  EXPECT_EQ(codes, std::vector<long>{appkit::kAlertSecondButtonReturn});
}

// An alert whose buttons are no "Cancel" can still name the one that Escape and the window's close
// button (the close as the window manager sends it) press.
TEST_F(AlertTest, TheChosenEscapeButtonAnswersEscapeAndTheCloseButton) {
  appkit::MessageBoxAlertPresenter presenter;
  appkit::Alert alert;
  alert.addButtonWithTitle("Try Again");
  const long quit = alert.addButtonWithTitle("Quit");
  EXPECT_EQ(alert.escapeButton(), std::nullopt);
  alert.setEscapeButton(quit);
  EXPECT_EQ(alert.escapeButton(), quit);
  for (const bool byEscape : {true, false}) {
    SCOPED_TRACE(byEscape ? "Escape" : "close button");
    QTimer::singleShot(0, [&] {
      QMessageBox* box = openMessageBox();
      if (!box) return;
      if (byEscape) {
        QTest::keyClick(box, Qt::Key_Escape);
      } else {
        QWindowSystemInterface::handleCloseEvent<QWindowSystemInterface::SynchronousDelivery>(box->windowHandle());
      }
    });
    EXPECT_EQ(presenter.runModal(alert), quit);
  }
}

// A second start of the application while an alert is up brings that alert to the front.
TEST_F(AlertTest, TheModalAlertComesBackToTheFront) {
  appkit::MessageBoxAlertPresenter presenter;
  presenter.bringModalToFront();  // none is up: nothing happens
  bool cameBack = false;
  QTimer::singleShot(0, [&] {
    QMessageBox* box = openMessageBox();
    if (!box) return;
    box->showMinimized();
    if (!QTest::qWaitFor([&] { return box->isMinimized(); })) return;
    presenter.bringModalToFront();
    cameBack = QTest::qWaitFor(
        [&] { return box->isVisible() && !box->isMinimized() && QApplication::activeWindow() == box; });
    QTest::mouseClick(buttonTitled(*box, "No"), Qt::LeftButton);
  });
  EXPECT_EQ(presenter.runModal(deleteQuestion()), appkit::kAlertSecondButtonReturn);
  EXPECT_TRUE(cameBack);
}

// The user's keys and clicks in the box before the button (Tab to reach it, a click on its text)
// end nothing: only the button answers.
TEST_F(AlertTest, RunModalReturnsTheCodeOfTheButtonClickedInsideItsLoop) {
  appkit::MessageBoxAlertPresenter presenter;
  bool sawApplicationModalBox = false;
  QTimer::singleShot(0, [&] {
    QMessageBox* box = openMessageBox();
    if (!box) return;
    sawApplicationModalBox = box->windowModality() == Qt::ApplicationModal;
    QTest::keyClick(box->windowHandle(), Qt::Key_Tab);
    QTest::mouseClick(box->windowHandle(), Qt::LeftButton, {}, QPoint(2, 2));
    // Once the loop has turned after them, as it does for the user.
    QTimer::singleShot(0, box, [box] {
      if (box->isVisible()) QTest::mouseClick(buttonTitled(*box, "No"), Qt::LeftButton);
    });
  });
  EXPECT_EQ(presenter.runModal(deleteQuestion()), appkit::kAlertSecondButtonReturn);
  EXPECT_TRUE(sawApplicationModalBox);
}

}  // namespace

namespace {

// A window with a line of text the user types into, shown and active, the keys going to the line.
struct TypingWindow {
  TypingWindow() {
    line = new QLineEdit(&window);
    QObject::connect(line, &QLineEdit::returnPressed, line, [this] { ++returns; });
    window.show();
    activate();
  }
  void activate() {
    window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    line->setFocus();
  }
  void type(const char* keys) {
    for (const char* key = keys; *key; ++key) QTest::keyClick(window.windowHandle(), *key);
  }
  static void pump(double seconds) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < seconds * 1000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }

  QWidget window;
  QLineEdit* line = nullptr;
  int returns = 0;
};

// A sheet waits while another is open on its window, and opens once that one is answered; a
// notice of the same subject as the open sheet is not shown at all, and its completion gets no
// button. The answer goes to the sheet the user reads, and the next opens after it.
TEST_F(AlertTest, ASheetWaitsForTheOpenOneAndANoticeItTellsAlreadyIsNotShown) {
  QWidget window;
  window.show();
  appkit::MessageBoxAlertPresenter presenter;
  const auto notice = [](const char* message, const char* subject) {
    appkit::Alert alert;
    alert.setMessageText(message);
    alert.setSubject(subject);
    return alert;
  };
  appkit::Alert question = deleteQuestion();
  question.setSubject("the store");
  std::vector<std::pair<std::string, long>> answers;
  const auto answered = [&](const char* which) { return [&, which](long code) { answers.emplace_back(which, code); }; };
  presenter.beginSheetModal(question, &window, answered("question"));
  presenter.beginSheetModal(notice("The store is not written.", "the store"), &window, answered("same"));
  presenter.beginSheetModal(notice("The feed failed.", "the feed"), &window, answered("other"));
  TypingWindow::pump(0.1);
  QMessageBox* box = openMessageBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "Are you sure you want to delete this hostfile?");
  EXPECT_EQ(answers, (std::vector<std::pair<std::string, long>>{{"same", appkit::kModalResponseAbort}}));

  QTest::keyClick(box->windowHandle(), Qt::Key_Return);
  EXPECT_EQ(answers.back(), (std::pair<std::string, long>{"question", appkit::kAlertFirstButtonReturn}));
  ASSERT_TRUE(QTest::qWaitFor([&] { return (box = openMessageBox()) && box->text() == "The feed failed."; }));
  QTest::keyClick(box->windowHandle(), Qt::Key_Return);
  EXPECT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers.back(), (std::pair<std::string, long>{"other", appkit::kAlertFirstButtonReturn}));
}

// The texts of the boxes open now.
std::vector<std::string> openTexts() {
  std::vector<std::string> texts;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box && box->isVisible()) texts.push_back(box->text().toStdString());
  }
  return texts;
}

appkit::Alert notice(const char* message, const char* subject) {
  appkit::Alert alert;
  alert.setMessageText(message);
  alert.setSubject(subject);
  return alert;
}

// The delete question, as telling `subject`.
appkit::Alert deleteQuestionAbout(const char* subject) {
  appkit::Alert alert = deleteQuestion();
  alert.setSubject(subject);
  return alert;
}

// A question open on a window, and a notice asked for while it is, on the window a caller took:
// the question's own box (the active window then), the window, or another window of the
// application. The notice opens over none of them: it waits until the question is answered, then
// opens on that window (a box stands for the window it is a sheet of), or is not shown at all when
// the question said the same.
TEST_F(AlertTest, ANoticeNeverOpensOverAQuestionWhereverItsWindowCameFrom) {
  enum class Given { QuestionBox, Window, AnotherWindow };
  const std::pair<Given, const char*> givens[] = {
      {Given::QuestionBox, "the question's box"}, {Given::Window, "its window"}, {Given::AnotherWindow, "another"}};
  for (const auto& [given, name] : givens) {
    for (const bool sameSubject : {false, true}) {
      SCOPED_TRACE(std::string(name) + (sameSubject ? ", same subject" : ", other subject"));
      QWidget window;
      QWidget another;
      another.show();
      window.show();
      appkit::MessageBoxAlertPresenter presenter;
      appkit::Alert question = deleteQuestion();
      question.setSubject("the store");
      question.setAskedFor(true);
      std::vector<std::pair<std::string, long>> answers;
      const auto answered = [&](const char* which) {
        return [&, which](long code) { answers.emplace_back(which, code); };
      };
      presenter.beginSheetModal(question, &window, answered("question"));
      QMessageBox* asked = nullptr;
      ASSERT_TRUE(QTest::qWaitFor([&] { return (asked = openMessageBox()) != nullptr; }));
      ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == asked; }));
      QWidget* on = given == Given::QuestionBox ? QApplication::activeWindow()
                    : given == Given::Window    ? &window
                                                : &another;
      presenter.beginSheetModal(notice("The store is not written.", sameSubject ? "the store" : "the disk"), on,
                                answered("notice"));
      TypingWindow::pump(0.2);
      EXPECT_EQ(openTexts(), std::vector<std::string>{"Are you sure you want to delete this hostfile?"});
      using Answers = std::vector<std::pair<std::string, long>>;
      EXPECT_EQ(answers, (sameSubject ? Answers{{"notice", appkit::kModalResponseAbort}} : Answers{}));

      QTest::keyClick(asked->windowHandle(), Qt::Key_Return);
      ASSERT_FALSE(answers.empty());
      EXPECT_EQ(answers.back(), (std::pair<std::string, long>{"question", appkit::kAlertFirstButtonReturn}));
      if (sameSubject) {
        TypingWindow::pump(0.2);
        EXPECT_EQ(openTexts(), std::vector<std::string>{});
        EXPECT_EQ(answers.size(), 2u);
        continue;
      }
      QMessageBox* box = nullptr;
      ASSERT_TRUE(QTest::qWaitFor([&] { return (box = openMessageBox()) != nullptr; }));
      EXPECT_EQ(box->text(), "The store is not written.");
      EXPECT_EQ(box->parentWidget(), given == Given::AnotherWindow ? &another : &window);
      QTest::keyClick(box->windowHandle(), Qt::Key_Return);
      EXPECT_EQ(answers.back(), (std::pair<std::string, long>{"notice", appkit::kAlertFirstButtonReturn}));
    }
  }
}

// The user's own click in another window opens its question at once, beside the one open; an
// alert on no window, on its own in front of every window, waits until no alert is open, then opens.
TEST_F(AlertTest, TheUsersOwnClickElsewhereAsksAtOnceAndAnAlertOnNoWindowWaitsForEveryOpenOne) {
  QWidget window;
  window.show();
  QWidget another;
  auto* send = new QPushButton("Send", &another);
  another.show();
  appkit::MessageBoxAlertPresenter presenter;
  std::vector<std::string> answered;
  presenter.beginSheetModal(deleteQuestion(), &window, [&](long) { answered.push_back("first"); });
  ASSERT_TRUE(QTest::qWaitFor([] { return openMessageBox() != nullptr; }));
  QObject::connect(send, &QPushButton::clicked, send, [&] {
    appkit::Alert question;
    question.setMessageText("Send without an address?");
    question.addButtonWithTitle("Send");
    question.addButtonWithTitle("Cancel");
    presenter.beginSheetModal(question, &another, [&](long) { answered.push_back("second"); });
  });
  QTest::mouseClick(send, Qt::LeftButton);
  EXPECT_EQ(openTexts().size(), 2u) << "the question the click asked for is up at once";
  TypingWindow::pump(0.1);  // the click's handling is over
  presenter.beginSheetModal(notice("The feed failed.", "the feed"), nullptr,
                            [&](long) { answered.push_back("notice"); });
  TypingWindow::pump(0.2);
  EXPECT_EQ(openTexts().size(), 2u);

  for (const char* which : {"Send without an address?", "Are you sure you want to delete this hostfile?"}) {
    QMessageBox* box = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      auto* open = qobject_cast<QMessageBox*>(widget);
      if (open && open->isVisible() && open->text() == which) box = open;
    }
    ASSERT_NE(box, nullptr) << which;
    QTest::mouseClick(box->buttons().value(1), Qt::LeftButton);
    TypingWindow::pump(0.2);
  }
  EXPECT_EQ(answered, (std::vector<std::string>{"second", "first"}));
  QMessageBox* box = openMessageBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "The feed failed.");
  EXPECT_EQ(box->parentWidget(), nullptr);
  QTest::mouseClick(box->buttons().value(0), Qt::LeftButton);
  EXPECT_EQ(answered.back(), "notice");
}

// A notice and a question that both wait behind a question open on their window: the question
// opens first, whichever was asked for first, and a notice of its subject is not shown at all.
TEST_F(AlertTest, ANoticeGivesWayToAQuestionWaitingOnItsWindow) {
  for (const bool sameSubject : {false, true}) {
    SCOPED_TRACE(sameSubject ? "same subject" : "other subject");
    appkit::MessageBoxAlertPresenter presenter;
    QWidget window;
    window.show();
    std::vector<std::pair<std::string, long>> answers;
    appkit::Alert first;
    first.setMessageText("Apply the changes?");
    first.addButtonWithTitle("Apply");
    first.addButtonWithTitle("Cancel");
    first.setAskedFor(true);
    presenter.beginSheetModal(first, &window, [&](long code) { answers.emplace_back("first", code); });
    appkit::Alert question = deleteQuestion();
    question.setSubject("the store");
    presenter.beginSheetModal(notice("The store is not written.", sameSubject ? "the store" : "the disk"), &window,
                              [&](long code) { answers.emplace_back("notice", code); });
    presenter.beginSheetModal(question, &window, [&](long code) { answers.emplace_back("question", code); });
    ASSERT_EQ(openTexts(), std::vector<std::string>{"Apply the changes?"});
    QTest::mouseClick(buttonTitled(*openMessageBox(), "Cancel"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([] { return !openTexts().empty(); }));
    ASSERT_EQ(openTexts(), std::vector<std::string>{"Are you sure you want to delete this hostfile?"});
    QTest::mouseClick(buttonTitled(*openMessageBox(), "No"), Qt::LeftButton);
    using Answers = std::vector<std::pair<std::string, long>>;
    if (sameSubject) {
      EXPECT_EQ(answers, (Answers{{"first", appkit::kAlertSecondButtonReturn},
                                  {"notice", appkit::kModalResponseAbort},
                                  {"question", appkit::kAlertSecondButtonReturn}}));
      TypingWindow::pump(0.2);
      EXPECT_EQ(openTexts(), std::vector<std::string>{});
      continue;
    }
    ASSERT_TRUE(QTest::qWaitFor([] { return !openTexts().empty(); }));
    ASSERT_EQ(openTexts(), std::vector<std::string>{"The store is not written."});
    QTest::mouseClick(openMessageBox()->buttons().value(0), Qt::LeftButton);
    EXPECT_EQ(answers, (Answers{{"first", appkit::kAlertSecondButtonReturn},
                                {"question", appkit::kAlertSecondButtonReturn},
                                {"notice", appkit::kAlertFirstButtonReturn}}));
  }
}

// An alert that comes while the user types (opened by no key or click of theirs) opens at once,
// holding nothing: the keys typed on, Return among them, stay with the line, and it stays up to be
// read. One that a key or a click opens is the answer to it: modal to its window.
TEST_F(AlertTest, AnAlertThatComesWhileTheUserTypesOpensAtOnceAndHoldsNothing) {
  appkit::MessageBoxAlertPresenter presenter;
  TypingWindow typing;
  typing.type("abc");
  std::vector<long> codes;
  QTimer::singleShot(0, [&] {
    presenter.beginSheetModal(deleteQuestion(), &typing.window, [&](long code) { codes.push_back(code); });
  });
  QMessageBox* box = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (box = openMessageBox()) != nullptr; }));
  EXPECT_EQ(box->windowModality(), Qt::NonModal);
  EXPECT_TRUE(box->testAttribute(Qt::WA_ShowWithoutActivating));
  typing.type("def");
  QTest::keyClick(typing.window.windowHandle(), Qt::Key_Return);
  EXPECT_EQ(typing.line->text(), "abcdef");
  EXPECT_EQ(typing.returns, 1);
  EXPECT_TRUE(box->isVisible());
  EXPECT_TRUE(codes.empty());
  QTest::mouseClick(buttonTitled(*box, "No"), Qt::LeftButton);
  EXPECT_EQ(codes, std::vector<long>{appkit::kAlertSecondButtonReturn});
  typing.activate();

  // Opened by the key just typed (a shortcut's question), or by a click: at once, modal.
  QAction ask(&typing.window);
  ask.setShortcut(QKeySequence("Ctrl+G"));
  typing.window.addAction(&ask);
  auto* button = new QPushButton("Ask", &typing.window);
  button->show();
  for (QObject* asker : std::initializer_list<QObject*>{&ask, button}) {
    SCOPED_TRACE(asker == &ask ? "a key" : "a click");
    const auto begin = [&] {
      presenter.beginSheetModal(deleteQuestion(), &typing.window, [&](long code) { codes.push_back(code); });
    };
    if (asker == &ask) {
      QObject::connect(&ask, &QAction::triggered, &ask, begin);
      QTest::keyClick(typing.line, Qt::Key_G, Qt::ControlModifier);
    } else {
      QObject::connect(button, &QPushButton::clicked, button, begin);
      QTest::mouseClick(button, Qt::LeftButton);
    }
    box = openMessageBox();
    ASSERT_NE(box, nullptr) << "a question the user asked for is up at once";
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_FALSE(box->testAttribute(Qt::WA_ShowWithoutActivating));
    QTest::mouseClick(buttonTitled(*box, "No"), Qt::LeftButton);
    EXPECT_EQ(codes.back(), appkit::kAlertSecondButtonReturn);
    ASSERT_TRUE(QTest::qWaitFor([] { return openMessageBox() == nullptr; }));
    typing.activate();
  }
  EXPECT_EQ(typing.line->text(), "abcdef");
}

// The user's key for alerts (turnToAlert) gives the keyboard to the alert opened last from their
// window, and from an alert to the one opened before it, round to the last; with none open it does
// nothing. Alerts on two windows, both come by themselves.
TEST_F(AlertTest, TurningToAlertsGoesFromTheLastOpenedToTheOnesBefore) {
  appkit::MessageBoxAlertPresenter presenter;
  TypingWindow typing;
  TypingWindow other;
  typing.activate();
  EXPECT_FALSE(presenter.turnToAlert());
  std::vector<std::string> answered;
  QTimer::singleShot(0, [&] {
    presenter.beginSheetModal(notice("The feed failed.", "the feed"), &other.window,
                              [&](long) { answered.push_back("feed"); });
    presenter.beginSheetModal(notice("The store is not written.", "the store"), &typing.window,
                              [&](long) { answered.push_back("store"); });
  });
  ASSERT_TRUE(QTest::qWaitFor([] { return openTexts().size() == 2; }));
  typing.activate();
  const auto activeText = [] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeWindow());
    return box ? box->text().toStdString() : std::string();
  };
  for (const char* expected : {"The store is not written.", "The feed failed.", "The store is not written."}) {
    EXPECT_TRUE(presenter.turnToAlert());
    EXPECT_TRUE(QTest::qWaitFor([&] { return activeText() == expected; })) << expected << ", not " << activeText();
  }
  QTest::keyClick(QApplication::activeWindow()->windowHandle(), Qt::Key_Return);
  EXPECT_EQ(answered, std::vector<std::string>{"store"});
  EXPECT_TRUE(presenter.turnToAlert());
  EXPECT_TRUE(QTest::qWaitFor([&] { return activeText() == "The feed failed."; }));
  QTest::keyClick(QApplication::activeWindow()->windowHandle(), Qt::Key_Return);
  EXPECT_EQ(answered, (std::vector<std::string>{"store", "feed"}));
  ASSERT_TRUE(QTest::qWaitFor([] { return openTexts().empty(); }));
  EXPECT_FALSE(presenter.turnToAlert());
}

// A question that came by itself, open or waiting behind a notice that came by itself on its
// window: turned to by its subject (the user's own request that it answers), it is the user's: it
// has the keyboard and is modal to its window, the open one shown again so, the waiting one
// opening at once so. Another subject finds nothing.
TEST_F(AlertTest, TurningToAQuestionBySubjectMakesItTheUsersOpenOrWaiting) {
  for (const bool waiting : {false, true}) {
    SCOPED_TRACE(waiting ? "waiting behind a notice" : "open");
    appkit::MessageBoxAlertPresenter presenter;
    TypingWindow typing;
    const appkit::Alert question = deleteQuestionAbout("the store");
    std::vector<std::string> answered;
    QTimer::singleShot(0, [&] {
      if (waiting) {
        presenter.beginSheetModal(notice("The feed failed.", "the feed"), &typing.window,
                                  [&](long) { answered.push_back("notice"); });
      }
      presenter.beginSheetModal(question, &typing.window, [&](long) { answered.push_back("question"); });
    });
    ASSERT_TRUE(QTest::qWaitFor([] { return openTexts().size() == 1; }));
    typing.activate();
    EXPECT_FALSE(presenter.turnToAlertAbout("the disk"));
    EXPECT_TRUE(presenter.turnToAlertAbout("the store"));
    QMessageBox* box = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] {
      box = qobject_cast<QMessageBox*>(QApplication::activeWindow());
      return box && box->text() == "Are you sure you want to delete this hostfile?";
    }));
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
    EXPECT_FALSE(box->testAttribute(Qt::WA_ShowWithoutActivating));
    QTest::keyClick(box->windowHandle(), Qt::Key_Return);
    EXPECT_EQ(answered, std::vector<std::string>{"question"});
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (auto* open = qobject_cast<QMessageBox*>(widget); open && open->isVisible()) open->close();
    }
    ASSERT_TRUE(QTest::qWaitFor([] { return openTexts().empty(); }));
  }
}

// A question that came by itself is the user's once any act of theirs touches it: Go to Alert
// (turnToAlert), a request of theirs that it answers (turnToAlertAbout), a key in it, a click on
// it. From then on it has the keyboard and holds its window, as one they asked for: a key sent to
// the window reaches nothing there. It answers once, with the button pressed.
TEST_F(AlertTest, AQuestionThatCameByItselfIsTheUsersOnceAnyActOfTheirsTouchesIt) {
  enum class Act { GoToAlert, ARequestItAnswers, AKeyInIt, AClickOnIt };
  for (const Act act : {Act::GoToAlert, Act::ARequestItAnswers, Act::AKeyInIt, Act::AClickOnIt}) {
    SCOPED_TRACE(static_cast<int>(act));
    appkit::MessageBoxAlertPresenter presenter;
    TypingWindow typing;
    std::vector<long> codes;
    QTimer::singleShot(0, [&] {
      presenter.beginSheetModal(deleteQuestionAbout("the store"), &typing.window,
                                [&](long code) { codes.push_back(code); });
    });
    QMessageBox* box = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (box = openMessageBox()) != nullptr; }));
    typing.activate();
    typing.type("a");
    ASSERT_EQ(box->windowModality(), Qt::NonModal);
    switch (act) {
      case Act::GoToAlert: EXPECT_TRUE(presenter.turnToAlert()); break;
      case Act::ARequestItAnswers: EXPECT_TRUE(presenter.turnToAlertAbout("the store")); break;
      case Act::AKeyInIt: QTest::keyClick(box->windowHandle(), Qt::Key_Tab); break;
      // In its margin, on none of its buttons.
      case Act::AClickOnIt: QTest::mouseClick(box->windowHandle(), Qt::LeftButton, {}, QPoint(2, 2)); break;
    }
    EXPECT_TRUE(QTest::qWaitFor([&] {
      return box->isVisible() && box->windowModality() == Qt::WindowModal && QApplication::activeWindow() == box;
    })) << "modality " << box->windowModality();
    EXPECT_FALSE(box->testAttribute(Qt::WA_ShowWithoutActivating));
    typing.type("b");
    EXPECT_EQ(typing.line->text(), "a");
    EXPECT_TRUE(codes.empty());
    QTest::mouseClick(buttonTitled(*box, "No"), Qt::LeftButton);
    EXPECT_EQ(codes, std::vector<long>{appkit::kAlertSecondButtonReturn});
    ASSERT_TRUE(QTest::qWaitFor([] { return openTexts().empty(); }));
  }
}

// A question that came by itself, of the subject of a notice that came by itself and is up on its
// window, does not wait for it: it opens at once, and the notice, which it tells, goes. It takes
// the keyboard and holds the window in the notice's place only when the user was in the notice,
// however they came there: switched to it, Go to Alert, a key or a click in it.
TEST_F(AlertTest, AQuestionOpensInThePlaceOfANoticeOfItsSubject) {
  enum class Where { InTheirWindow, SwitchedToIt, GoToAlert, AKeyInIt, AClickOnIt };
  for (const Where where : {Where::InTheirWindow, Where::SwitchedToIt, Where::GoToAlert, Where::AKeyInIt, Where::AClickOnIt}) {
    SCOPED_TRACE(static_cast<int>(where));
    const bool userInTheNotice = where != Where::InTheirWindow;
    appkit::MessageBoxAlertPresenter presenter;
    TypingWindow typing;
    const appkit::Alert question = deleteQuestionAbout("the store");
    std::vector<long> noticeAnswers;
    QTimer::singleShot(0, [&] {
      presenter.beginSheetModal(notice("The store is not written.", "the store"), &typing.window,
                                [&](long code) { noticeAnswers.push_back(code); });
    });
    QMessageBox* box = nullptr;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (box = openMessageBox()) != nullptr; }));
    typing.activate();
    ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == &typing.window; }));
    switch (where) {
      case Where::InTheirWindow: break;
      case Where::SwitchedToIt:
        box->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(box));
        break;
      case Where::GoToAlert: ASSERT_TRUE(presenter.turnToAlert()); break;
      case Where::AKeyInIt: QTest::keyClick(box->windowHandle(), Qt::Key_Tab); break;
      case Where::AClickOnIt: QTest::mouseClick(box->windowHandle(), Qt::LeftButton, {}, QPoint(2, 2)); break;
    }
    if (userInTheNotice) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == box; }));
    }
    QTimer::singleShot(0, [&] { presenter.beginSheetModal(question, &typing.window, [](long) {}); });
    ASSERT_TRUE(QTest::qWaitFor(
        [] { return openTexts() == std::vector<std::string>{"Are you sure you want to delete this hostfile?"}; }))
        << "the question waited behind the notice";
    EXPECT_EQ(noticeAnswers, std::vector<long>{appkit::kModalResponseAbort});
    box = openMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowModality(), userInTheNotice ? Qt::WindowModal : Qt::NonModal);
    // Offscreen, every window shown is activated: what the window system is told is looked at.
    EXPECT_EQ(box->testAttribute(Qt::WA_ShowWithoutActivating), !userInTheNotice);
    if (userInTheNotice) {
      EXPECT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == box; }));
    }
    QTest::mouseClick(buttonTitled(*box, "No"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([] { return openTexts().empty(); }));
  }
}

// A window a question holds takes no key: the keyboard it gets (a click in it, given the focus by
// the window manager, or by none) goes on to the question, and the keys typed next answer it. A
// window the question does not hold keeps the keyboard.
TEST_F(AlertTest, AWindowAQuestionHoldsPassesTheKeyboardOnToIt) {
  appkit::MessageBoxAlertPresenter presenter;
  TypingWindow held;
  TypingWindow free;
  appkit::Alert question = deleteQuestion();
  question.setAskedFor(true);
  std::vector<long> answers;
  presenter.beginSheetModal(question, &held.window, [&](long code) { answers.push_back(code); });
  QMessageBox* box = openMessageBox();
  ASSERT_NE(box, nullptr);
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == box; }));
  free.activate();
  TypingWindow::pump(0.1);
  EXPECT_EQ(QApplication::activeWindow(), &free.window);
  held.window.activateWindow();
  ASSERT_TRUE(QTest::qWaitFor([&] { return QApplication::activeWindow() == box; }))
      << "the keyboard stayed with the window the question holds";
  QTest::keyClick(QApplication::activeWindow()->windowHandle(), Qt::Key_Return);
  EXPECT_EQ(answers, std::vector<long>{appkit::kAlertFirstButtonReturn});
}

// An alert carries a check of whether what it tells still holds: one that waits is checked as it
// may open and is not shown once its cause has gone (its completion gets no button); one open is
// closed once it has gone; while it holds, it opens after the question and stays up.
TEST_F(AlertTest, AnAlertWhoseCauseHasGoneIsNotShownOrIsClosed) {
  enum class Gone { WhileWaiting, WhileOpen, Never };
  for (const Gone gone : {Gone::WhileWaiting, Gone::WhileOpen, Gone::Never}) {
    SCOPED_TRACE(gone == Gone::WhileWaiting ? "gone while waiting" : gone == Gone::WhileOpen ? "gone while open" : "holds");
    QWidget window;
    window.show();
    appkit::MessageBoxAlertPresenter presenter;
    appkit::Alert question = deleteQuestion();
    question.setAskedFor(true);
    std::vector<std::pair<std::string, long>> answers;
    presenter.beginSheetModal(question, &window, [&](long code) { answers.emplace_back("question", code); });
    auto failing = std::make_shared<bool>(true);
    appkit::Alert failure = notice("The store is not written.", "the store");
    failure.setStillHolds([failing] { return *failing; });
    presenter.beginSheetModal(failure, &window, [&](long code) { answers.emplace_back("notice", code); });
    ASSERT_EQ(openTexts(), std::vector<std::string>{"Are you sure you want to delete this hostfile?"});

    if (gone == Gone::WhileWaiting) *failing = false;
    QTest::mouseClick(buttonTitled(*openMessageBox(), "No"), Qt::LeftButton);
    using Answers = std::vector<std::pair<std::string, long>>;
    if (gone == Gone::WhileWaiting) {
      ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 2; }));
      EXPECT_EQ(answers, (Answers{{"question", appkit::kAlertSecondButtonReturn}, {"notice", appkit::kModalResponseAbort}}));
      EXPECT_EQ(openTexts(), std::vector<std::string>{});
      continue;
    }
    ASSERT_TRUE(QTest::qWaitFor([] { return !openTexts().empty(); }));
    EXPECT_EQ(openTexts(), std::vector<std::string>{"The store is not written."});
    if (gone == Gone::Never) {
      // Looked at again more than once meanwhile, and still up.
      TypingWindow::pump(3.0 * std::chrono::duration<double>(appkit::MessageBoxAlertPresenter::kRecheckInterval).count());
      EXPECT_EQ(openTexts(), std::vector<std::string>{"The store is not written."});
      EXPECT_EQ(answers.size(), 1u);
      continue;
    }
    *failing = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return answers.size() == 2; }, 5000));
    EXPECT_EQ(answers.back(), (std::pair<std::string, long>{"notice", appkit::kModalResponseAbort}));
    EXPECT_EQ(openTexts(), std::vector<std::string>{});
  }
}

}  // namespace
