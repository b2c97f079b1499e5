#include "app/SyntaxHighlighter.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace app {
namespace {

// The ranges of `spans`, with every invalid mark laid over what lies beneath: the mark adds an
// underline and keeps the colour under it, which may change within its range (an address that
// runs into a comment). The result covers each unit once.
QList<QTextLayout::FormatRange> rangesOf(const std::vector<HighlightSpan>& spans, int length,
                                         const SyntaxHighlighter::Colours& colours) {
  std::vector<QTextCharFormat> perUnit;
  std::vector<bool> set;
  perUnit.resize(static_cast<std::size_t>(length));
  set.assign(static_cast<std::size_t>(length), false);
  for (const HighlightSpan& span : spans) {
    const std::size_t end = std::min<std::size_t>(span.location + span.length, static_cast<std::size_t>(length));
    for (std::size_t i = span.location; i < end; ++i) {
      switch (span.kind) {
        case HighlightKind::Comment:
          perUnit[i].setForeground(colours.comment);
          break;
        case HighlightKind::IPv4Address:
          perUnit[i].setForeground(colours.ipv4);
          break;
        case HighlightKind::IPv6Address:
          perUnit[i].setForeground(colours.ipv6);
          break;
        case HighlightKind::Invalid:
          perUnit[i].setUnderlineStyle(QTextCharFormat::DotLine);
          perUnit[i].setUnderlineColor(colours.invalid);
          break;
      }
      set[i] = true;
    }
  }
  QList<QTextLayout::FormatRange> ranges;
  for (int i = 0; i < length;) {
    if (!set[static_cast<std::size_t>(i)]) {
      ++i;
      continue;
    }
    int end = i + 1;
    while (end < length && set[static_cast<std::size_t>(end)] && perUnit[static_cast<std::size_t>(end)] == perUnit[static_cast<std::size_t>(i)]) ++end;
    ranges.append({i, end - i, perUnit[static_cast<std::size_t>(i)]});
    i = end;
  }
  return ranges;
}

// The relative luminance of a colour, from 0 (black) to 1 (white), as the accessibility
// guidelines define it for sRGB.
double relativeLuminance(const QColor& colour) {
  const auto linear = [](double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
  };
  // Of the colour as it is drawn, 8 bits a channel.
  const QColor rgb = colour.toRgb();
  const auto channel = [](int value) { return value / 255.0; };
  return 0.2126 * linear(channel(rgb.red())) + 0.7152 * linear(channel(rgb.green())) +
         0.0722 * linear(channel(rgb.blue()));
}

// `colour` mixed with white (`toWhite`) or black by `share` (0: itself, 1: white or black), in the
// 8 bits a channel it is drawn with, rounded towards white or black so that it never stands out
// less than the mix.
QColor towards(const QColor& colour, bool toWhite, double share) {
  const QColor rgb = colour.toRgb();
  const auto mix = [&](int channel) {
    return static_cast<int>(toWhite ? std::ceil(channel + (255 - channel) * share) : std::floor(channel * (1 - share)));
  };
  return QColor(mix(rgb.red()), mix(rgb.green()), mix(rgb.blue()));
}

// The least mixing of `colour` with white or black that stands at the minimum contrast against
// `background`: with whichever of the two stands out more against it, which reaches the minimum
// on any background (the better of black and white stands at 4.58:1 at least); should it not,
// that one itself, the most contrast there is to be had. Once a mix is enough it stays enough as
// the share grows (a colour darker than a dark background first loses contrast, then gains it),
// so the share is found by halving, keeping a share that was seen to be enough.
QColor readableOn(const QColor& colour, const QColor& background) {
  const auto enough = [&](const QColor& candidate) {
    return SyntaxHighlighter::contrastRatio(candidate, background) >= SyntaxHighlighter::kMinimumContrast;
  };
  if (enough(colour)) return colour;
  const QColor white(Qt::white), black(Qt::black);
  const bool toWhite =
      SyntaxHighlighter::contrastRatio(white, background) >= SyntaxHighlighter::contrastRatio(black, background);
  if (!enough(toWhite ? white : black)) return toWhite ? white : black;
  double low = 0.0, high = 1.0;
  for (int step = 0; step < 24; ++step) {
    const double middle = (low + high) / 2;
    (enough(towards(colour, toWhite, middle)) ? high : low) = middle;
  }
  return towards(colour, toWhite, high);
}

}  // namespace

double SyntaxHighlighter::contrastRatio(const QColor& a, const QColor& b) {
  const double first = relativeLuminance(a), second = relativeLuminance(b);
  return (std::max(first, second) + 0.05) / (std::min(first, second) + 0.05);
}

SyntaxHighlighter::Colours SyntaxHighlighter::coloursFor(const QColor& background) {
  return Colours{readableOn(ipv4Color(), background), readableOn(ipv6Color(), background),
                 readableOn(commentColor(), background), readableOn(invalidColor(), background)};
}

void SyntaxHighlighter::setBackground(const QColor& background) {
  Colours colours = coloursFor(background);
  if (colours == colours_) return;
  colours_ = colours;
  formats_.clear();
}

QColor SyntaxHighlighter::ipv4Color() { return QColor::fromRgbF(0.75f, 0.19f, 0.63f, 1.0f); }

QColor SyntaxHighlighter::ipv6Color() { return ipv4Color(); }

QColor SyntaxHighlighter::commentColor() { return QColor::fromRgbF(0.35f, 0.69f, 0.43f, 1.0f); }

QColor SyntaxHighlighter::invalidColor() { return QColor(Qt::red); }

QList<QTextLayout::FormatRange> SyntaxHighlighter::highlight(const QString& text) {
  return highlight(text, coloursFor(Qt::white));
}

QList<QTextLayout::FormatRange> SyntaxHighlighter::highlight(const QString& text, const Colours& colours) {
  const std::u16string_view line(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
  const std::vector<HighlightSpan> spans = spansForLine(line);
  if (spans.empty()) return {};
  return rangesOf(spans, static_cast<int>(text.size()), colours);
}

const QList<QTextLayout::FormatRange>& SyntaxHighlighter::formatsFor(std::size_t line, const QString& text) {
  const auto found = formats_.find(line);
  if (found != formats_.end()) return found->second;
  if (formats_.size() >= kRememberedLines) forgetFarFrom(line);
  ++linesHighlighted_;
  return formats_.emplace(line, highlight(text, colours_)).first->second;
}

void SyntaxHighlighter::linesChanged(const TextLines::Change& change) {
  const std::size_t removedEnd = change.first + change.removedLines;  // last line replaced
  const std::ptrdiff_t shift =
      static_cast<std::ptrdiff_t>(change.insertedLines) - static_cast<std::ptrdiff_t>(change.removedLines);
  // An edit within lines (typing) moves none: only the lines it touched are forgotten.
  if (shift == 0 && change.removedLines < formats_.size()) {
    for (std::size_t line = change.first; line <= removedEnd; ++line) formats_.erase(line);
    return;
  }
  // The lines after the edit move. Re-filing all that a long scroll left remembered would cost
  // every such edit thousands of moves, so only those near the edit, where the view is, are kept;
  // the rest are highlighted again when they are painted.
  std::unordered_map<std::size_t, QList<QTextLayout::FormatRange>> kept;
  for (auto& [line, formats] : formats_) {
    if (line < change.first && change.first - line <= kKeptAroundEdit) {
      kept.emplace(line, std::move(formats));
    } else if (line > removedEnd && line - removedEnd <= kKeptAroundEdit) {
      kept.emplace(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(line) + shift), std::move(formats));
    }
  }
  formats_ = std::move(kept);
}

void SyntaxHighlighter::reset() { formats_.clear(); }

// Keeps the half of the remembered lines nearest to `line`: those are the ones a scroll needs next.
void SyntaxHighlighter::forgetFarFrom(std::size_t line) {
  const auto distance = [line](std::size_t other) { return other > line ? other - line : line - other; };
  std::vector<std::size_t> distances;
  distances.reserve(formats_.size());
  for (const auto& entry : formats_) distances.push_back(distance(entry.first));
  const auto middle = distances.begin() + static_cast<std::ptrdiff_t>(distances.size() / 2);
  std::nth_element(distances.begin(), middle, distances.end());
  const std::size_t limit = *middle;
  std::erase_if(formats_, [&](const auto& entry) { return distance(entry.first) >= limit; });
}

}  // namespace app
