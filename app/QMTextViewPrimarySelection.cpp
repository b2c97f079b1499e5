// QMTextView's part in the primary selection: what the user selects is offered there, and a
// middle click pastes it, where the platform has one; and the offer itself.
#include "app/QMTextViewPrimarySelection.h"

#include <QApplication>
#include <QClipboard>

#include <algorithm>

#include "app/QMTextView.h"

namespace app {

namespace {

const QString kPlainText = QStringLiteral("text/plain");

std::uint64_t copies = 0;

bool clipboardHas(QClipboard::Mode mode) {
  const QClipboard* clipboard = QApplication::clipboard();
  switch (mode) {
    case QClipboard::Clipboard: return true;
    case QClipboard::Selection: return clipboard->supportsSelection();
    case QClipboard::FindBuffer: return clipboard->supportsFindBuffer();
  }
  return false;
}

}  // namespace

// --- The offer -----------------------------------------------------------------------------------

QMTextViewPrimarySelection::QMTextViewPrimarySelection(const QMTextView& view) : view_(&view) {}

void QMTextViewPrimarySelection::select(std::size_t from, std::size_t to) {
  from_ = from;
  to_ = to;
  kept_.reset();
}

void QMTextViewPrimarySelection::keep() {
  if (kept_) return;
  kept_ = std::string(bytes());
  ++copies;
}

std::string_view QMTextViewPrimarySelection::bytes() const {
  if (kept_) return *kept_;
  // The view keeps the text before it goes; an offer whose view is gone unkept has nothing.
  if (!view_) return {};
  const std::string_view text = view_->text();
  const std::size_t from = std::min(from_, text.size());
  return text.substr(from, std::min(to_, text.size()) - from);
}

QStringList QMTextViewPrimarySelection::formats() const { return {kPlainText}; }

bool QMTextViewPrimarySelection::hasFormat(const QString& mimeType) const { return mimeType == kPlainText; }

QVariant QMTextViewPrimarySelection::retrieveData(const QString& mimeType, QMetaType type) const {
  if (mimeType != kPlainText) return {};
  ++copies;
  const std::string_view text = bytes();
  if (type.id() == QMetaType::QString) return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
  return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::uint64_t QMTextViewPrimarySelection::copiesMade() { return copies; }

// --- The view's side -----------------------------------------------------------------------------

void QMTextView::setPrimarySelectionMode(QClipboard::Mode mode) {
  primaryMode_ = mode;
  offered_ = nullptr;
}

// What the user selects is offered as the primary selection: claimed once, and from then on only
// told of the new stretch, so that extending a selection costs what moving the cursor costs. An
// emptied selection leaves the offer be.
void QMTextView::publishSelection() {
  const auto [from, to] = selection();
  if (from == to || !clipboardHas(primaryMode_)) return;
  if (offered_) {
    offered_->select(from, to);
    return;
  }
  auto* offer = new QMTextViewPrimarySelection(*this);
  offer->select(from, to);
  offered_ = offer;
  QApplication::clipboard()->setMimeData(offer, primaryMode_);
}

void QMTextView::keepOfferedSelection() {
  if (offered_) offered_->keep();
}

// A middle click pastes the primary selection at the click, as one edit.
bool QMTextView::pasteSelectionAt(const QPoint& point) {
  if (!editable_ || !clipboardHas(primaryMode_)) return false;
  setFocus(Qt::MouseFocusReason);
  const std::string inserted = withOwnLineEnds(QApplication::clipboard()->text(primaryMode_));
  const std::size_t position = positionAt(point);
  if (inserted.empty()) {
    setCursorPosition(position);
    return true;
  }
  replaceRange(position, position, inserted, false);
  return true;
}

}  // namespace app
