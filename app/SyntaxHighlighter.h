#pragma once
// SyntaxHighlighter colours hostfile text as it is shown and edited: comments and addresses take
// their colours, and address parts and host names that break the syntax get a dotted red
// underline. It only decides formats; characters are never changed. Lines are highlighted when
// they are first painted and kept until an edit touches them, so showing a text costs the
// visible lines, and an edit costs the lines it touched. The per-line rule is spansForLine
// (LineHighlighting.h).
//
// Main thread only, like the editor that owns it. Not copyable.
#include <QColor>
#include <QString>
#include <QTextCharFormat>
#include <QTextLayout>

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "app/LineHighlighting.h"
#include "app/TextLines.h"

namespace app {

class SyntaxHighlighter {
 public:
  // The colours the highlighter starts from, before coloursFor fits them to a background: of
  // valid version-4 addresses, of every other valid address, of comments, and of the dotted
  // underline that marks a bad address part or host name.
  static QColor ipv4Color();
  static QColor ipv6Color();
  static QColor commentColor();
  static QColor invalidColor();

  // The colours the highlighter uses on one background.
  struct Colours {
    QColor ipv4, ipv6, comment, invalid;
    bool operator==(const Colours&) const = default;
  };
  // The least contrast each colour keeps against the background, as a ratio of relative
  // luminances (the accessibility guidelines' threshold for normal text).
  static constexpr double kMinimumContrast = 4.5;
  // The colours for text on `background`, any background: each colour above that stands at
  // kMinimumContrast against it as it is; any other mixed with white or black (whichever stands
  // out more against the background) just enough to reach it, or, where no mix would, that white
  // or black itself. Pure.
  static Colours coloursFor(const QColor& background);
  // The contrast ratio of two colours: (L1 + 0.05) / (L2 + 0.05) of their relative luminances,
  // the lighter one's first; from 1 to 21. Pure.
  static double contrastRatio(const QColor& a, const QColor& b);

  // How many lines are remembered at most; more are forgotten, farthest from the last asked first.
  static constexpr std::size_t kRememberedLines = 16384;
  // How many lines on each side of an edit that adds or removes lines keep their marks; farther
  // ones are forgotten, so that such an edit re-files at most twice these.
  static constexpr std::size_t kKeptAroundEdit = 512;

  SyntaxHighlighter() = default;
  SyntaxHighlighter(const SyntaxHighlighter&) = delete;
  SyntaxHighlighter& operator=(const SyntaxHighlighter&) = delete;

  // The formats of line `line`, whose UTF-16 text is `text` (its content; a trailing "\r" of a
  // CR LF line is not part of it), relative to the line's start. Highlights the line when it is
  // not remembered.
  const QList<QTextLayout::FormatRange>& formatsFor(std::size_t line, const QString& text);

  // The editor's background is `background` (its palette's base colour): the colours follow it,
  // and the lines highlighted with other colours are forgotten.
  void setBackground(const QColor& background);
  const Colours& colours() const { return colours_; }

  // An edit replaced lines as `change` says: their marks are forgotten, and the lines after them
  // within kKeptAroundEdit are remembered under their new numbers.
  void linesChanged(const TextLines::Change& change);
  // A new text: every mark is forgotten.
  void reset();

  // How many lines have been highlighted since construction; each edit adds only the lines it
  // touched, once they are painted. For tests and diagnostics.
  std::size_t linesHighlighted() const { return linesHighlighted_; }

  // The formats of one line of text by the rule, in `colours` (those for white when not given),
  // without remembering them. Pure.
  static QList<QTextLayout::FormatRange> highlight(const QString& text);
  static QList<QTextLayout::FormatRange> highlight(const QString& text, const Colours& colours);

 private:
  void forgetFarFrom(std::size_t line);

  Colours colours_ = coloursFor(Qt::white);

  std::unordered_map<std::size_t, QList<QTextLayout::FormatRange>> formats_;
  std::size_t linesHighlighted_ = 0;
};

}  // namespace app
