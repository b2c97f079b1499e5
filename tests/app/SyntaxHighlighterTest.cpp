// The highlighter's formats for lines of hostfile text, and which lines it keeps across edits.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>
#include <QTextLayout>

#include <algorithm>
#include <cmath>

#include "app/QMTextView.h"
#include "app/SyntaxHighlighter.h"
#include "app/TextLines.h"
#include "tests/platform/appkit/QtTestSupport.h"

namespace {

using app::SyntaxHighlighter;

// The format at `column` of the formats of one line.
QTextCharFormat formatAt(const QList<QTextLayout::FormatRange>& formats, int column) {
  for (const QTextLayout::FormatRange& range : formats) {
    if (column >= range.start && column < range.start + range.length) return range.format;
  }
  return {};
}

// The colours of text on white, which highlight() uses.
const SyntaxHighlighter::Colours& onWhite() {
  static const SyntaxHighlighter::Colours colours = SyntaxHighlighter::coloursFor(Qt::white);
  return colours;
}

bool isMarkedInvalid(const QTextCharFormat& format) {
  return format.underlineStyle() == QTextCharFormat::DotLine && format.underlineColor() == onWhite().invalid;
}

QColor colorOf(const QTextCharFormat& format) {
  return format.hasProperty(QTextFormat::ForegroundBrush) ? format.foreground().color() : QColor();
}

class SyntaxHighlighterTest : public ::testing::Test {
 protected:
  void SetUp() override { test::qtApplication(); }
};

TEST_F(SyntaxHighlighterTest, ColoursAndMarksEachLineAndKeepsColourUnderAMark) {
  const auto comment = SyntaxHighlighter::highlight(QStringLiteral("# comment"));
  EXPECT_EQ(colorOf(formatAt(comment, 0)), onWhite().comment);
  EXPECT_EQ(colorOf(formatAt(comment, 8)), onWhite().comment);

  const auto badName = SyntaxHighlighter::highlight(QStringLiteral("127.0.0.1 Bad_host ok"));
  EXPECT_EQ(colorOf(formatAt(badName, 0)), onWhite().ipv4);
  EXPECT_FALSE(isMarkedInvalid(formatAt(badName, 8)));
  EXPECT_TRUE(isMarkedInvalid(formatAt(badName, 10)));
  EXPECT_TRUE(isMarkedInvalid(formatAt(badName, 17)));
  EXPECT_FALSE(formatAt(badName, 10).hasProperty(QTextFormat::ForegroundBrush));
  EXPECT_FALSE(isMarkedInvalid(formatAt(badName, 18)));  // the blank
  EXPECT_FALSE(isMarkedInvalid(formatAt(badName, 19)));  // "ok"

  const auto ipv6 = SyntaxHighlighter::highlight(QStringLiteral("::1 localhost"));
  EXPECT_EQ(colorOf(formatAt(ipv6, 0)), onWhite().ipv6);
  EXPECT_FALSE(isMarkedInvalid(formatAt(ipv6, 5)));

  // The address ran into the comment: marked throughout, the comment keeps its colour.
  const auto intoComment = SyntaxHighlighter::highlight(QStringLiteral("127.0.0.1#c"));
  EXPECT_TRUE(isMarkedInvalid(formatAt(intoComment, 0)));
  EXPECT_FALSE(formatAt(intoComment, 0).hasProperty(QTextFormat::ForegroundBrush));
  EXPECT_TRUE(isMarkedInvalid(formatAt(intoComment, 10)));
  EXPECT_EQ(colorOf(formatAt(intoComment, 10)), onWhite().comment);

  const auto badAddress = SyntaxHighlighter::highlight(QStringLiteral("256.1.1.1 x"));
  EXPECT_TRUE(isMarkedInvalid(formatAt(badAddress, 0)));
  EXPECT_FALSE(formatAt(badAddress, 0).hasProperty(QTextFormat::ForegroundBrush));
  EXPECT_TRUE(SyntaxHighlighter::highlight(QString()).isEmpty());
}

TEST_F(SyntaxHighlighterTest, AnEditForgetsTheLinesItTouchedAndRenumbersTheRest) {
  SyntaxHighlighter highlighter;
  const QString good = QStringLiteral("127.0.0.1 good");
  const QString bad = QStringLiteral("127.0.0.1 Bad");
  for (std::size_t line = 0; line < 10; ++line) highlighter.formatsFor(line, line == 7 ? bad : good);
  ASSERT_EQ(highlighter.linesHighlighted(), 10u);

  // Line 3 split in two: lines 3 and 4 are new, line 7 is now line 8 and keeps its marks.
  highlighter.linesChanged(app::TextLines::Change{3, 0, 1});
  const std::size_t before = highlighter.linesHighlighted();
  EXPECT_TRUE(isMarkedInvalid(formatAt(highlighter.formatsFor(8, good), 10)));  // remembered
  highlighter.formatsFor(2, good);
  EXPECT_EQ(highlighter.linesHighlighted(), before);
  highlighter.formatsFor(3, good);
  highlighter.formatsFor(4, good);
  EXPECT_EQ(highlighter.linesHighlighted(), before + 2);

  // Lines 0 to 2 joined into one: line 8 moves up to 6.
  highlighter.linesChanged(app::TextLines::Change{0, 2, 0});
  EXPECT_TRUE(isMarkedInvalid(formatAt(highlighter.formatsFor(6, good), 10)));
  highlighter.reset();
  EXPECT_FALSE(isMarkedInvalid(formatAt(highlighter.formatsFor(6, good), 10)));
}

TEST_F(SyntaxHighlighterTest, TypingForgetsOneLineAndALineAddingEditForgetsFarLines) {
  SyntaxHighlighter highlighter;
  const QString good = QStringLiteral("127.0.0.1 good");
  const std::size_t far = SyntaxHighlighter::kKeptAroundEdit + 20;
  for (std::size_t line = 0; line <= far; ++line) highlighter.formatsFor(line, good);

  // Typing within line 5: only line 5 is highlighted again, by its new text.
  highlighter.linesChanged(app::TextLines::Change{5, 0, 0});
  std::size_t before = highlighter.linesHighlighted();
  highlighter.formatsFor(4, good);
  highlighter.formatsFor(6, good);
  EXPECT_EQ(highlighter.linesHighlighted(), before);
  EXPECT_TRUE(isMarkedInvalid(formatAt(highlighter.formatsFor(5, QStringLiteral("127.0.0.1 Bad")), 10)));
  EXPECT_EQ(highlighter.linesHighlighted(), before + 1);

  // A new line at the top: a line near it keeps its marks under its new number, one far below is
  // highlighted afresh rather than renumbered.
  highlighter.linesChanged(app::TextLines::Change{0, 0, 1});
  before = highlighter.linesHighlighted();
  EXPECT_TRUE(isMarkedInvalid(formatAt(highlighter.formatsFor(6, good), 10)));
  EXPECT_EQ(highlighter.linesHighlighted(), before);
  highlighter.formatsFor(far + 1, good);
  EXPECT_EQ(highlighter.linesHighlighted(), before + 1);
}

// The contrast of two colours, computed here from their sRGB channels as the accessibility
// guidelines define it, independently of the highlighter's own arithmetic.
double contrast(const QColor& a, const QColor& b) {
  const auto luminance = [](const QColor& colour) {
    const auto linear = [](int channel) {
      const double c = channel / 255.0;
      return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(colour.red()) + 0.7152 * linear(colour.green()) + 0.0722 * linear(colour.blue());
  };
  const double x = luminance(a), y = luminance(b);
  return (std::max(x, y) + 0.05) / (std::min(x, y) + 0.05);
}

// Every background, light, dark, mid-grey or coloured, gets colours that stand out against it. A
// colour that does so as it is stays as it is.
TEST_F(SyntaxHighlighterTest, OnAnyBackgroundEveryColourStandsOutAgainstIt) {
  // As they were taken before: the common dark grey 2.15:1 with the address colour, white 2.67:1
  // with comments and 4.0:1 with the underline, a stock mid-grey scheme 1.26:1, 1.50:1 and 1.00:1.
  ASSERT_LT(contrast(SyntaxHighlighter::ipv4Color(), QColor("#3d3d3d")), 4.5);
  ASSERT_LT(contrast(SyntaxHighlighter::commentColor(), Qt::white), 4.5);
  ASSERT_LT(contrast(SyntaxHighlighter::invalidColor(), Qt::white), 4.5);
  ASSERT_LT(contrast(SyntaxHighlighter::invalidColor(), QColor("#7f7f7f")), 1.01);
  const char* backgrounds[] = {"#ffffff", "#f0f0f0", "#efefef", "#c0c0c0", "#a0a0a0", "#808080", "#7f7f7f",
                               "#767676", "#5a5a5a", "#3d3d3d", "#2a2a2a", "#232629", "#19232d", "#1e1e1e",
                               "#000000", "#ff0000", "#00ff00", "#0000ff", "#ffff00", "#bf30a1", "#59b06e"};
  for (const char* background : backgrounds) {
    const auto colours = SyntaxHighlighter::coloursFor(QColor(background));
    const QColor starts[] = {SyntaxHighlighter::ipv4Color(), SyntaxHighlighter::ipv6Color(),
                             SyntaxHighlighter::commentColor(), SyntaxHighlighter::invalidColor()};
    const QColor given[] = {colours.ipv4, colours.ipv6, colours.comment, colours.invalid};
    for (std::size_t i = 0; i < std::size(given); ++i) {
      // Measured on the colour as it is drawn: 8 bits a channel.
      EXPECT_GE(contrast(QColor(given[i].rgb()), QColor(background)), 4.5)
          << background << " " << given[i].name().toStdString();
      if (contrast(starts[i], QColor(background)) >= 4.5) {
        EXPECT_EQ(given[i], starts[i]) << background;
      }
    }
  }
  EXPECT_EQ(SyntaxHighlighter::coloursFor(Qt::white).ipv4, SyntaxHighlighter::ipv4Color());
}

// The desktop switches to a dark theme, or a mid-grey one, while a hostfile is shown: the lines
// are painted again, in colours that stand out against the editor's new background.
TEST_F(SyntaxHighlighterTest, TheEditorFollowsTheThemeAndBack) {
  const QPalette original = QApplication::palette();
  app::QMTextView view;
  view.resize(400, 200);
  view.showText("127.0.0.1 localhost # here\n::1 Bad_name\n", true);
  view.show();
  view.grab();
  // Every colour of the lines as painted, on the background they are painted on.
  const auto standOut = [&](const char* theme) {
    const QColor base = view.palette().color(QPalette::Base);
    for (std::size_t line = 0; line < 2; ++line) {
      for (const QTextLayout::FormatRange& range : view.formatsOfLine(line)) {
        for (const QColor& colour : {colorOf(range.format), range.format.underlineColor()}) {
          if (!colour.isValid()) continue;
          EXPECT_GE(contrast(QColor(colour.rgb()), base), 4.5) << theme << " " << colour.name().toStdString();
        }
      }
    }
  };
  standOut("the default");
  const QColor light = view.palette().color(QPalette::Base);
  EXPECT_EQ(view.highlighter().colours(), SyntaxHighlighter::coloursFor(light));

  for (const char* base : {"#3d3d3d", "#7f7f7f"}) {
    QPalette theme = original;
    theme.setColor(QPalette::Base, QColor(base));
    theme.setColor(QPalette::Text, Qt::white);
    const std::size_t before = view.highlighter().linesHighlighted();
    QApplication::setPalette(theme);
    QCoreApplication::processEvents();  // the change reaches the widgets as an event
    view.grab();
    standOut(base);
    EXPECT_GT(view.highlighter().linesHighlighted(), before) << base << ": coloured again, not kept from before";
  }

  QApplication::setPalette(original);
  QCoreApplication::processEvents();
  view.grab();
  EXPECT_EQ(view.highlighter().colours(), SyntaxHighlighter::coloursFor(light));
}

}  // namespace
