/*
 * Builds the notice as a bold, wrapped label with the hint and the button hidden beside it, and
 * shows those two when a single-shot timer fires. Each start() hides them again and restarts the
 * timer, so a second call waits the full delay anew.
 */
#include "app/QuitWaitNotice.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include "platform/appkit/InputBlocker.h"

namespace app {

QuitWaitNotice::QuitWaitNotice(std::function<void()> quitNow, QWidget* parent)
    : QWidget(parent),
      label_(new QLabel),
      hint_(new QLabel),
      quitNow_(new QPushButton(QString::fromUtf8(kQuitNowTitle))),
      delay_(new QTimer(this)) {
  label_->setWordWrap(true);
  QFont font = label_->font();
  font.setBold(true);
  label_->setFont(font);
  hint_->setWordWrap(true);
  auto* texts = new QVBoxLayout;
  texts->addWidget(label_);
  texts->addWidget(hint_);
  auto* layout = new QHBoxLayout(this);
  layout->addLayout(texts, 1);
  layout->addWidget(quitNow_);
  hint_->hide();
  quitNow_->hide();
  delay_->setSingleShot(true);
  delay_->setInterval(kQuitNowDelayMilliseconds);
  // The timer is a child of this widget and the connection's context is this widget, so a timeout
  // can reach neither label nor button once the widget is gone.
  QObject::connect(delay_, &QTimer::timeout, this, [this] {
    hint_->show();
    quitNow_->show();
  });
  // The callback is moved into the handler; an empty function makes a press do nothing.
  QObject::connect(quitNow_, &QPushButton::clicked, this, [quitNow = std::move(quitNow)] {
    if (quitNow) quitNow();
  });
  appkit::InputBlocker::letThrough(this);
}

void QuitWaitNotice::start(const char* text, const char* quitNowText) {
  label_->setText(QString::fromUtf8(text));
  hint_->setText(QString::fromUtf8(quitNowText));
  hint_->hide();
  quitNow_->hide();
  delay_->start();
}

}  // namespace app
