// libFuzzer target of the URL session's body decoder: hostile coded bodies, fed and decoded in
// pieces of any size, as a transfer hands them over. The first bytes choose the Content-Encoding,
// whether the rest is the coded body itself or a text this target codes first, and the sizes of
// the pieces fed and of the room each step gets. Invariants: a step never makes more than its
// room and the session's loop over steps always ends; a coded text decodes back to itself, and
// counts as whole only once every coded byte was fed; a body cut short never counts as whole; the
// decoder names a coding it does not read exactly when the header has one.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "platform/net/detail/BodyDecoder.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using net::detail::BodyDecoder;

// One coding as this target applies it: the Content-Encoding word and zlib's window bits.
struct Coding {
  const char* name;
  int windowBits;
};
constexpr Coding kGzip{"gzip", 15 + 16};
constexpr Coding kZlibDeflate{"deflate", 15};
constexpr Coding kRawDeflate{"deflate", -15};  // what some servers send as "deflate"

// The chains the first byte chooses from, in the order the server applied them.
const std::vector<std::vector<Coding>> kChains = {
    {kGzip}, {kZlibDeflate}, {kRawDeflate}, {kGzip, kGzip}, {kZlibDeflate, kGzip}, {kGzip, kRawDeflate},
    {kGzip, kZlibDeflate, kGzip, kGzip},
};
// Beyond the chains above: headers the decoder refuses or takes as no coding, for the coded-body
// mode, each with the coding the decoder names as not read (empty when it reads them all).
const std::array<std::pair<const char*, const char*>, 6> kOtherHeaders = {{
    {"x-gzip", ""},
    {" GZIP , deflate ", ""},
    {"br", "br"},
    {"gzip, br", "br"},
    {"identity", ""},
    {"gzip, gzip, gzip, gzip, gzip", "gzip, gzip, gzip, gzip, gzip"},
}};

// Decoding a bomb stops here; what matters is that each step keeps to its room.
constexpr std::size_t kMostDecoded = 8u << 20;

std::string header(const std::vector<Coding>& chain) {
  std::string out;
  for (const auto& coding : chain) out += (out.empty() ? "" : ", ") + std::string(coding.name);
  return out;
}

Bytes coded(Bytes bytes, const Coding& coding) {
  z_stream stream{};
  fuzz::check(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, coding.windowBits, 8, Z_DEFAULT_STRATEGY) == Z_OK,
              "zlib starts a coding");
  Bytes out(deflateBound(&stream, static_cast<uLong>(bytes.size())));
  stream.next_in = bytes.data();
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  fuzz::check(deflate(&stream, Z_FINISH) == Z_STREAM_END, "zlib codes a whole text");
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

struct Outcome {
  bool failed = false;
  bool complete = false;
  Bytes decoded;
  std::string notRead;  // the coding the decoder names as not read
};

// Feeds `body` in pieces of `piece` bytes and decodes after each as the session does: steps while
// the decoder has work, a step of nothing meaning it waits for more.
Outcome decode(const std::string& encoding, const Bytes& body, std::size_t piece, std::size_t room) {
  Outcome outcome;
  auto decoder = BodyDecoder::forContentEncoding(encoding);
  if (!decoder) {
    outcome.decoded = body;
    outcome.complete = true;
    return outcome;
  }
  outcome.notRead = decoder->unsupportedCoding();
  Bytes out(room);
  for (std::size_t at = 0; at < body.size() || at == 0; at += piece) {
    const std::size_t n = std::min(piece, body.size() - std::min(at, body.size()));
    decoder->feed(body.data() + at, n);
    // Every step either makes bytes, reads coded ones, or ends the loop; this many cannot pass
    // without one of them.
    std::size_t idle = 0;
    while (decoder->hasWork()) {
      const auto made = decoder->step(out.data(), out.size());
      if (!made) {
        outcome.failed = true;
        return outcome;
      }
      fuzz::check(*made <= room, "a step makes no more than its room");
      if (*made == 0) {
        fuzz::check(++idle < 64, "steps that make nothing come to an end");
        continue;
      }
      idle = 0;
      outcome.decoded.insert(outcome.decoded.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*made));
      if (outcome.decoded.size() > kMostDecoded) return outcome;
    }
    if (body.empty()) break;
  }
  outcome.complete = decoder->isComplete();
  return outcome;
}

void writeSeeds(fuzz::SeedWriter& seeds) {
  const std::string text = "127.0.0.1 localhost\n# a comment\n0.0.0.0 ads.example.com\n";
  for (std::size_t chain = 0; chain < kChains.size(); ++chain) {
    std::string seed = {static_cast<char>(chain), 1, 7, 13};
    seeds.write("text-" + std::to_string(chain), seed + text);
    // The same text already coded, for the coded-body mode.
    Bytes body(text.begin(), text.end());
    for (const auto& coding : kChains[chain]) body = coded(std::move(body), coding);
    std::string codedSeed = {static_cast<char>(chain), 0, 5, 64};
    seeds.write("coded-" + std::to_string(chain), codedSeed + std::string(body.begin(), body.end()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::initialize(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::size_t choice = data[0] % (kChains.size() + kOtherHeaders.size());
  const bool codeFirst = (data[1] & 1) != 0 && choice < kChains.size();
  const std::size_t piece = 1 + data[2] % 97 * (data[2] > 200 ? 1000 : 1);
  const std::size_t room = 1 + data[3] % 211 * (data[3] > 240 ? 4096 : 1);
  Bytes rest(data + 4, data + size);
  const bool chain = choice < kChains.size();
  const std::string encoding = chain ? header(kChains[choice]) : kOtherHeaders[choice - kChains.size()].first;
  const std::string notRead = chain ? "" : kOtherHeaders[choice - kChains.size()].second;

  if (!codeFirst) {
    const Outcome outcome = decode(encoding, rest, piece, room);
    fuzz::check(outcome.notRead == notRead, "the coding not read is named exactly");
    fuzz::check(notRead.empty() || outcome.failed || rest.empty(), "a coding not read fails its first step");
    return 0;
  }
  Bytes body = rest;
  for (const auto& coding : kChains[choice]) body = coded(std::move(body), coding);
  const Outcome whole = decode(encoding, body, piece, room);
  fuzz::check(!whole.failed, "a coded text decodes");
  fuzz::check(whole.decoded == rest, "a coded text decodes back to itself");
  fuzz::check(whole.complete, "a coded text fed whole is whole");
  // Cut anywhere short of its end, the same body is never whole.
  const std::size_t cut = (data[1] >> 1) % body.size();
  const Outcome shortOne = decode(encoding, Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(cut)), piece, room);
  fuzz::check(shortOne.failed || !shortOne.complete || cut == 0, "a body cut short is not whole");
  return 0;
}
