#pragma once
// Checks that text from outside (a hostfile's name, a path, a server's words) is shown as it is: the
// label showing it takes it as plain text, so that no tag in it bolds, links or swallows what
// follows, and a screen reader hears it as it is too.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QLabel>
#include <QString>
#include <QWidget>

#include <string>
#include <vector>

namespace test {

// Texts that a label guessing rich text would change: tags that style, a link beside an
// ampersand, and an unclosed link that would swallow the rest of the sentence.
inline const std::vector<std::string>& markupTexts() {
  static const std::vector<std::string> texts = {
      "<b>x</b>",
      "<i>a</i> & <a href='http://x'>link</a>",
      "<b>B</b> <a href='http://x' unclosed",
  };
  return texts;
}

// The visible label under `root` (or `root` itself) whose text contains `part`; null when none does.
inline QLabel* labelShowing(QWidget& root, const QString& part) {
  QList<QLabel*> labels = root.findChildren<QLabel*>();
  if (auto* self = qobject_cast<QLabel*>(&root)) labels.prepend(self);
  for (QLabel* label : labels) {
    if (label->isVisibleTo(root.window()) && label->text().contains(part)) return label;
  }
  return nullptr;
}

// Whether `label` shows `text` exactly: as plain text, and heard so by assistive technologies,
// which read a rich label with its tags taken away.
inline ::testing::AssertionResult showsLiterally(const QLabel* label, const QString& text) {
  if (!label) return ::testing::AssertionFailure() << "no label shows " << text.toStdString();
  if (label->text() != text) {
    return ::testing::AssertionFailure() << "the label shows " << label->text().toStdString();
  }
  if (label->textFormat() != Qt::PlainText) {
    return ::testing::AssertionFailure() << "the label may take " << text.toStdString() << " as rich text";
  }
  QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(const_cast<QLabel*>(label));
  const QString heard = accessible ? accessible->text(QAccessible::Name) : QString();
  if (heard != text) return ::testing::AssertionFailure() << "a screen reader hears " << heard.toStdString();
  return ::testing::AssertionSuccess();
}

}  // namespace test
