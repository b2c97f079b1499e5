#include "platform/appkit/InputBlocker.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

#include "tests/platform/appkit/QtTestSupport.h"

namespace {

// A window with a text field, a button and a shortcut, and what the user's input did to them.
struct Window {
  QWidget widget;
  QLineEdit* field = new QLineEdit;
  QPushButton* button = new QPushButton("Go");
  QAction* shortcut = new QAction(&widget);
  int clicks = 0;
  int shortcuts = 0;

  Window() {
    auto* layout = new QVBoxLayout(&widget);
    layout->addWidget(field);
    layout->addWidget(button);
    shortcut->setShortcut(QKeySequence("Ctrl+G"));
    widget.addAction(shortcut);
    QObject::connect(button, &QPushButton::clicked, [this] { ++clicks; });
    QObject::connect(shortcut, &QAction::triggered, [this] { ++shortcuts; });
    widget.show();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&widget));
    widget.activateWindow();
    field->setFocus();
  }

  // Types, clicks and presses the shortcut once each.
  void useIt() {
    QTest::keyClick(field, Qt::Key_A);
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::keyClick(field, Qt::Key_G, Qt::ControlModifier);
  }
};

struct PaintCount : QObject {
  explicit PaintCount(QWidget* widget) { widget->installEventFilter(this); }
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++count;
    return false;
  }
  int count = 0;
};

TEST(InputBlockerTest, InputGoesNowhereUntilTheLastBlockerIsGone) {
  test::qtApplication();
  Window window;
  auto first = std::make_unique<appkit::InputBlocker>();
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
  window.useIt();
  auto second = std::make_unique<appkit::InputBlocker>();
  first.reset();  // the second one still holds input back
  window.useIt();
  EXPECT_EQ(window.field->text(), "");
  EXPECT_EQ(window.clicks, 0);
  EXPECT_EQ(window.shortcuts, 0);

  // What is not the user's input still reaches the window: it paints, and its timers fire.
  PaintCount paints(window.button);
  window.button->repaint();
  bool fired = false;
  QTimer::singleShot(0, [&] { fired = true; });
  QCoreApplication::processEvents();
  EXPECT_GT(paints.count, 0);
  EXPECT_TRUE(fired);

  second.reset();
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  window.field->clear();
  window.useIt();
  EXPECT_EQ(window.field->text(), "a");
  EXPECT_EQ(window.clicks, 1);
  EXPECT_EQ(window.shortcuts, 1);
}

// The ways out that were let through stay open: an action's shortcut, its item in the menu bar's
// menu, and a widget. Everything else, the other item of the same menu included, stays held back.
TEST(InputBlockerTest, WhatWasLetThroughStillReachesTheUser) {
  test::qtApplication();
  QMainWindow window;
  QMenu* menu = window.menuBar()->addMenu("App");
  QAction* other = menu->addAction("Other");
  QAction* leave = menu->addAction("Leave");
  leave->setShortcut(QKeySequence("Ctrl+L"));
  other->setShortcut(QKeySequence("Ctrl+O"));
  window.addAction(leave);
  window.addAction(other);
  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  auto* way = new QPushButton("Way out");
  auto* held = new QPushButton("Held");
  layout->addWidget(way);
  layout->addWidget(held);
  window.setCentralWidget(central);
  int left = 0, others = 0, ways = 0, helds = 0;
  QObject::connect(leave, &QAction::triggered, [&] { ++left; });
  QObject::connect(other, &QAction::triggered, [&] { ++others; });
  QObject::connect(way, &QPushButton::clicked, [&] { ++ways; });
  QObject::connect(held, &QPushButton::clicked, [&] { ++helds; });
  window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  appkit::InputBlocker::letThrough(leave);
  appkit::InputBlocker::letThrough(way);

  EXPECT_FALSE(appkit::InputBlocker::isHoldingInput());
  appkit::InputBlocker blocker;
  EXPECT_TRUE(appkit::InputBlocker::isHoldingInput());
  QTest::keyClick(&window, Qt::Key_L, Qt::ControlModifier);
  QTest::keyClick(&window, Qt::Key_O, Qt::ControlModifier);
  QTest::mouseClick(way, Qt::LeftButton);
  QTest::mouseClick(held, Qt::LeftButton);
  EXPECT_EQ(std::make_pair(left, others), std::make_pair(1, 0));
  EXPECT_EQ(std::make_pair(ways, helds), std::make_pair(1, 0));

  // By mouse: the menu opens, its other item stays out of reach, and Escape closes it.
  QMenuBar* bar = window.menuBar();
  const auto openMenu = [&] {
    QTest::mouseClick(bar, Qt::LeftButton, {}, bar->actionGeometry(menu->menuAction()).center());
    return QTest::qWaitFor([&] { return menu->isVisible(); }, 5000);
  };
  ASSERT_TRUE(openMenu());
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(other).center());
  QTest::keyClick(menu, Qt::Key_Escape);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !menu->isVisible(); }, 5000));
  ASSERT_TRUE(openMenu());
  QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(leave).center());
  EXPECT_EQ(std::make_pair(left, others), std::make_pair(2, 0));
}

}  // namespace
