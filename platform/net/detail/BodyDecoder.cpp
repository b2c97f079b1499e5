#include "platform/net/detail/BodyDecoder.h"

#include <zlib.h>

#include <algorithm>
#include <string_view>

#include "platform/net/detail/AsciiText.h"

namespace net::detail {
namespace {

// zlib's window bits: 15 for the largest window, +16 for the gzip wrapper, negative for raw deflate.
constexpr int kZlibWindow = 15;
constexpr int kGzipWindow = 15 + 16;
constexpr int kRawWindow = -15;
// The first byte of a gzip member.
constexpr std::uint8_t kGzipMagic = 0x1f;
// What one layer of a chain decodes at a time for the next.
constexpr std::size_t kBetweenBytes = 64 << 10;

}  // namespace

// One coding of the chain, over zlib.
class BodyDecoder::Layer {
 public:
  enum class Kind { Gzip, Deflate };
  explicit Layer(Kind kind) : kind_(kind) { begin(kind == Kind::Gzip ? kGzipWindow : kZlibWindow); }
  ~Layer() {
    if (open_) inflateEnd(&stream_);
  }
  Layer(const Layer&) = delete;
  Layer& operator=(const Layer&) = delete;

  void feed(const std::uint8_t* data, std::size_t n) {
    if (n == 0) return;
    fed_ = true;
    // What was decoded goes, except while a deflate body may yet have to be read again as raw.
    if (read_ > 0 && (kind_ != Kind::Deflate || settled_)) {
      input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(read_));
      read_ = 0;
    }
    input_.insert(input_.end(), data, data + n);
  }

  bool hasWork() const { return left() > 0 || full_; }
  bool isComplete() const { return !fed_ || (ended_ && left() == 0); }

  std::optional<std::size_t> step(std::uint8_t* out, std::size_t room) {
    if (!open_) return std::nullopt;
    if (ended_) {
      if (left() == 0) return 0;
      afterEnd();
      if (ended_ || !open_) return 0;
    }
    stream_.next_in = input_.data() + read_;
    stream_.avail_in = static_cast<uInt>(left());
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(room);
    const int result = inflate(&stream_, Z_NO_FLUSH);
    const std::size_t made = room - stream_.avail_out;
    read_ = input_.size() - stream_.avail_in;
    full_ = stream_.avail_out == 0;
    if (result == Z_STREAM_END) {
      settled_ = true;
      ended_ = true;
      full_ = false;
      return made;
    }
    if (result == Z_DATA_ERROR && kind_ == Kind::Deflate && !settled_ && !raw_) {
      // Not zlib-wrapped after all: read it again from its start as raw deflate.
      raw_ = true;
      read_ = 0;
      begin(kRawWindow);
      return step(out, room);
    }
    if (result != Z_OK && result != Z_BUF_ERROR) return std::nullopt;
    if (made > 0 || stream_.total_in >= 2) settled_ = true;
    return made;
  }

 private:
  // (Re)starts the stream with zlib's window bits: gzip, zlib-wrapped deflate, or raw deflate.
  void begin(int windowBits) {
    if (open_) inflateEnd(&stream_);
    stream_ = z_stream{};
    open_ = inflateInit2(&stream_, windowBits) == Z_OK;
    ended_ = false;
    full_ = false;
  }
  // After the end of a gzip member: starts the next member when the rest is one, else drops the
  // rest, which is no part of the body.
  void afterEnd() {
    if (kind_ == Kind::Gzip && input_[read_] == kGzipMagic) return begin(kGzipWindow);
    read_ = input_.size();
  }
  std::size_t left() const { return input_.size() - read_; }

  const Kind kind_;
  z_stream stream_{};
  bool open_ = false;
  std::vector<std::uint8_t> input_;
  std::size_t read_ = 0;  // input_ decoded up to here
  bool fed_ = false;      // any bytes came
  bool ended_ = false;    // the stream (or the last gzip member) reached its end
  bool full_ = false;     // the last step filled its room: more may be waiting inside zlib
  bool raw_ = false;      // a deflate body without the zlib wrapper, as some servers send it
  bool settled_ = false;  // the deflate wrapper question is decided; until then input_ keeps its start
};

std::unique_ptr<BodyDecoder> BodyDecoder::forContentEncoding(const std::string& value) {
  std::vector<std::string> codings;
  for (std::size_t from = 0; from <= value.size();) {
    const std::size_t comma = std::min(value.find(',', from), value.size());
    std::string coding = lower(trim(std::string_view(value).substr(from, comma - from)));
    if (!coding.empty() && coding != "identity") codings.push_back(std::move(coding));
    from = comma + 1;
  }
  if (codings.empty()) return nullptr;
  std::unique_ptr<BodyDecoder> decoder(new BodyDecoder());
  if (codings.size() > kLongestChain) {
    decoder->unsupported_ = trim(value);
    return decoder;
  }
  // The coding applied last is undone first.
  for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
    const bool gzip = *coding == "gzip" || *coding == "x-gzip";
    if (!gzip && *coding != "deflate") {
      decoder->layers_.clear();
      decoder->unsupported_ = *coding;
      return decoder;
    }
    decoder->layers_.push_back(std::make_unique<Layer>(gzip ? Layer::Kind::Gzip : Layer::Kind::Deflate));
  }
  if (decoder->layers_.size() > 1) decoder->between_.resize(kBetweenBytes);
  return decoder;
}

BodyDecoder::~BodyDecoder() = default;

void BodyDecoder::feed(const std::uint8_t* data, std::size_t n) {
  fed_ = fed_ || n > 0;
  if (!layers_.empty()) layers_.front()->feed(data, n);
}

bool BodyDecoder::hasWork() const {
  if (layers_.empty()) return fed_;  // for the step that fails
  return std::any_of(layers_.begin(), layers_.end(), [](const auto& layer) { return layer->hasWork(); });
}

std::optional<std::size_t> BodyDecoder::step(std::uint8_t* out, std::size_t room) {
  if (layers_.empty()) return std::nullopt;
  for (;;) {
    if (layers_.back()->hasWork()) return layers_.back()->step(out, room);
    // Moves bytes one layer on, from the layer nearest the end that has any.
    auto layer = std::find_if(layers_.rbegin() + 1, layers_.rend(), [](const auto& each) { return each->hasWork(); });
    if (layer == layers_.rend()) return 0;
    const auto made = (*layer)->step(between_.data(), between_.size());
    if (!made) return std::nullopt;
    (*(layer - 1))->feed(between_.data(), *made);
  }
}

bool BodyDecoder::isComplete() const {
  if (layers_.empty()) return !fed_;
  return std::all_of(layers_.begin(), layers_.end(), [](const auto& layer) { return layer->isComplete(); });
}

}  // namespace net::detail
