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

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/Alert.h"
#include "platform/appkit/AlertPresenter.h"
#include "platform/appkit/FakeAlertPresenter.h"
#include "platform/appkit/MessageBoxAlertPresenter.h"
#include "platform/appkit/TypingWatch.h"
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

TEST_F(AlertTest, SheetIsAWindowModalMessageBoxAnsweringWithTheClickedButton) {
  const struct {
    const char* click;
    long expected;
  } cases[] = {{"Yes", appkit::kAlertFirstButtonReturn}, {"No", appkit::kAlertSecondButtonReturn}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.click);
    QWidget window;
    window.show();
    appkit::MessageBoxAlertPresenter presenter;
    std::vector<long> codes;
    presenter.beginSheetModal(deleteQuestion(), &window, [&](long code) { codes.push_back(code); });

    QMessageBox* box = openMessageBox();
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->parentWidget(), &window);
    EXPECT_EQ(box->windowModality(), Qt::WindowModal);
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

TEST_F(AlertTest, RunModalReturnsTheCodeOfTheButtonClickedInsideItsLoop) {
  appkit::MessageBoxAlertPresenter presenter;
  bool sawApplicationModalBox = false;
  QTimer::singleShot(0, [&] {
    QMessageBox* box = openMessageBox();
    if (!box) return;
    sawApplicationModalBox = box->windowModality() == Qt::ApplicationModal;
    QTest::mouseClick(buttonTitled(*box, "No"), Qt::LeftButton);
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
// button. The answer goes to the sheet the user reads, and the next opens after the key's pause.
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
  // After the pause that follows the key that answered: a second Return meant for the question
  // would not answer it.
  TypingWindow::pump(static_cast<double>(appkit::TypingWatch::kTypingPause.count()) / 1000.0 + 0.5);
  box = openMessageBox();
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), "The feed failed.");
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
      std::vector<std::pair<std::string, long>> answers;
      const auto answered = [&](const char* which) {
        return [&, which](long code) { answers.emplace_back(which, code); };
      };
      presenter.beginSheetModal(question, &window, answered("question"));
      QMessageBox* asked = nullptr;
      // After the pause that follows the keys of the case before.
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
      // After the pause that follows the key that answered.
      TypingWindow::pump(static_cast<double>(appkit::TypingWatch::kTypingPause.count()) / 1000.0 + 0.5);
      QMessageBox* box = openMessageBox();
      ASSERT_NE(box, nullptr);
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

// A notice and a question that both wait for the typing to pause: the question opens first,
// whichever was asked for first, and a notice of its subject is not shown at all.
TEST_F(AlertTest, ANoticeGivesWayToAQuestionWaitingOnItsWindow) {
  for (const bool sameSubject : {false, true}) {
    SCOPED_TRACE(sameSubject ? "same subject" : "other subject");
    appkit::MessageBoxAlertPresenter presenter;
    TypingWindow typing;
    typing.type("abc");
    std::vector<std::pair<std::string, long>> answers;
    appkit::Alert question = deleteQuestion();
    question.setSubject("the store");
    QTimer::singleShot(0, [&] {
      presenter.beginSheetModal(notice("The store is not written.", sameSubject ? "the store" : "the disk"),
                                &typing.window, [&](long code) { answers.emplace_back("notice", code); });
      presenter.beginSheetModal(question, &typing.window, [&](long code) { answers.emplace_back("question", code); });
    });
    TypingWindow::pump(static_cast<double>(appkit::TypingWatch::kTypingPause.count()) / 1000.0 + 0.5);
    ASSERT_EQ(openTexts(), std::vector<std::string>{"Are you sure you want to delete this hostfile?"});
    QTest::mouseClick(buttonTitled(*openMessageBox(), "No"), Qt::LeftButton);
    TypingWindow::pump(0.2);
    if (sameSubject) {
      EXPECT_EQ(openTexts(), std::vector<std::string>{});
      EXPECT_EQ(answers, (std::vector<std::pair<std::string, long>>{{"notice", appkit::kModalResponseAbort},
                                                                      {"question", appkit::kAlertSecondButtonReturn}}));
      continue;
    }
    ASSERT_EQ(openTexts(), std::vector<std::string>{"The store is not written."});
    QTest::mouseClick(openMessageBox()->buttons().value(0), Qt::LeftButton);
    EXPECT_EQ(answers, (std::vector<std::pair<std::string, long>>{{"question", appkit::kAlertSecondButtonReturn},
                                                                    {"notice", appkit::kAlertFirstButtonReturn}}));
  }
}

// An alert that comes while the user types (opened by no key or click of theirs) waits for a
// pause: the keys typed meanwhile, Return among them, stay with what had them, and it opens once
// the typing stops. One that a key or a click opens is the answer to it, and opens at once.
TEST_F(AlertTest, AnAlertThatComesWhileTheUserTypesOpensOnceTheyPause) {
  appkit::MessageBoxAlertPresenter presenter;
  TypingWindow typing;
  typing.type("abc");
  std::vector<long> codes;
  QTimer::singleShot(0, [&] {
    presenter.beginSheetModal(deleteQuestion(), &typing.window, [&](long code) { codes.push_back(code); });
  });
  for (const char* keys : {"d", "e", "f"}) {
    // Steady typing: each key well inside the pause.
    TypingWindow::pump(static_cast<double>(appkit::TypingWatch::kTypingPause.count()) / 3000.0);
    EXPECT_EQ(openMessageBox(), nullptr);
    typing.type(keys);
  }
  QTest::keyClick(typing.window.windowHandle(), Qt::Key_Return);
  EXPECT_EQ(typing.line->text(), "abcdef");
  EXPECT_EQ(typing.returns, 1);
  EXPECT_EQ(openMessageBox(), nullptr);

  QElapsedTimer paused;
  paused.start();
  QMessageBox* box = nullptr;
  while (!(box = openMessageBox()) && paused.elapsed() < 5000) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  ASSERT_NE(box, nullptr) << "it opens once the typing has paused";
  EXPECT_GE(paused.elapsed(), appkit::TypingWatch::kTypingPause.count() / 2);
  // From now on the keys are the alert's.
  QTest::keyClick(box->windowHandle(), Qt::Key_Return);
  EXPECT_EQ(codes, std::vector<long>{appkit::kAlertFirstButtonReturn});
  EXPECT_EQ(typing.returns, 1);
  typing.activate();  // as the window system gives the window back its keys

  // Opened by the key just typed (a shortcut's question): at once, for the keys that follow.
  QAction ask(&typing.window);
  ask.setShortcut(QKeySequence("Ctrl+G"));
  typing.window.addAction(&ask);
  QObject::connect(&ask, &QAction::triggered, &ask, [&] {
    presenter.beginSheetModal(deleteQuestion(), &typing.window, [&](long code) { codes.push_back(code); });
  });
  typing.type("g");
  QTest::keyClick(typing.line, Qt::Key_G, Qt::ControlModifier);
  box = openMessageBox();
  ASSERT_NE(box, nullptr) << "a question the key asked is up at once";
  QTest::mouseClick(buttonTitled(*box, "No"), Qt::LeftButton);
  EXPECT_EQ(codes.back(), appkit::kAlertSecondButtonReturn);
  EXPECT_EQ(typing.line->text(), "abcdefg");
  typing.activate();

  // A click ends the typing: whoever clicks is looking.
  typing.type("h");
  QTest::mouseClick(typing.line, Qt::LeftButton);
  presenter.beginSheetModal(deleteQuestion(), &typing.window, [&](long code) { codes.push_back(code); });
  EXPECT_NE(openMessageBox(), nullptr);
}

}  // namespace
