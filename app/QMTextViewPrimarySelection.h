#pragma once
// QMTextViewPrimarySelection is what a QMTextView offers as the primary selection: plain text,
// made only when a program asks the clipboard for it, so that selecting costs no copy however
// much is selected. It is the text the user last selected in the view: read from the view's text
// while that stands as it was, and copied once (keep) before it changes or the view goes.
//
// Main thread only. The clipboard owns it once offered, and deletes it when another offer takes
// its place.
#include <QMimeData>
#include <QPointer>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace app {

class QMTextView;

class QMTextViewPrimarySelection : public QMimeData {
 public:
  // An offer of a stretch of `view`'s text: nothing until select().
  explicit QMTextViewPrimarySelection(const QMTextView& view);

  // The user selected [from, to) of the view's text as it now stands: offered from now on.
  void select(std::size_t from, std::size_t to);
  // The view's text is about to change, or the view to go: the offer copies its text, once.
  void keep();

  QStringList formats() const override;
  bool hasFormat(const QString& mimeType) const override;

  // How many copies of their text the offers of this process have made (keep, or a program
  // asking), so that a test can tell that selecting made none.
  static std::uint64_t copiesMade();

 protected:
  QVariant retrieveData(const QString& mimeType, QMetaType type) const override;

 private:
  std::string_view bytes() const;

  QPointer<const QMTextView> view_;
  std::size_t from_ = 0;
  std::size_t to_ = 0;
  std::optional<std::string> kept_;
};

}  // namespace app
