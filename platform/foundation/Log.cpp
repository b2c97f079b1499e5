#include "platform/foundation/Log.h"

#include <sys/syscall.h>
#include <time.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "platform/foundation/ProcessInfo.h"

namespace foundation {

namespace {

std::mutex& sinkMutex() {
  static auto* mutex = new std::mutex;  // outlives static destructors so late logs still work
  return *mutex;
}

LogSink& currentSink() {
  static auto* sink = new LogSink;
  return *sink;
}

// One write(2) per line keeps lines whole when several processes share the terminal.
void writeToStandardError(const std::string& line) {
  std::string buffer = line + "\n";
  const char* data = buffer.data();
  std::size_t left = buffer.size();
  while (left > 0) {
    const ssize_t n = write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to report a failure to log
    data += n;
    left -= static_cast<std::size_t>(n);
  }
}

void appendByteEscape(std::string& out, unsigned char byte) {
  char escape[5];
  std::snprintf(escape, sizeof escape, "\\x%02X", byte);
  out += escape;
}

// Whether the code point may not appear in a line as it is: a C0 or C1 control, DEL, or one of
// the line and paragraph separators that some viewers break lines at.
bool mustEscape(UChar32 c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

// `message` as one line: a message carries names, addresses and servers' words, and a line break
// or terminal control among them must not start a line of its own that reads as ours. Line ends
// and tabs read as \n, \r, \t; other controls below U+0080 and bytes that are not UTF-8 as \xNN;
// the rest as \u{NN}. Everything else stays as it is.
std::string oneLine(std::string_view message) {
  std::string out;
  out.reserve(message.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(message.data());
  const auto length = static_cast<std::int64_t>(message.size());
  std::int64_t i = 0;
  while (i < length) {
    const std::int64_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      for (std::int64_t k = start; k < i; ++k) appendByteEscape(out, bytes[k]);
    } else if (!mustEscape(c)) {
      out.append(message.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x80) {
      appendByteEscape(out, static_cast<unsigned char>(c));
    } else {
      char escape[12];
      std::snprintf(escape, sizeof escape, "\\u{%X}", static_cast<unsigned>(c));
      out += escape;
    }
  }
  return out;
}

}  // namespace

LogSink setLogSink(LogSink sink) {
  std::lock_guard lock(sinkMutex());
  LogSink previous = std::move(currentSink());
  currentSink() = std::move(sink);
  return previous;
}

std::string formatLogLine(std::string_view message, Date when, std::string_view processName,
                          int processIdentifier, long threadIdentifier) {
  // Whole milliseconds first, so that 0.123 stored as 0.12299... still prints as .123.
  const auto totalMillis = static_cast<long long>(std::llround(when.timeIntervalSince1970() * 1000.0));
  long long wholeSeconds = totalMillis / 1000;
  long long millis = totalMillis % 1000;
  if (millis < 0) {
    millis += 1000;
    --wholeSeconds;
  }
  const auto seconds = static_cast<time_t>(wholeSeconds);
  tm local{};
  localtime_r(&seconds, &local);
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  return stringWithFormat("%04d-%02d-%02d %02d:%02d:%02d.%03lld %@[%d:%ld] %@",
                          local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                          local.tm_min, local.tm_sec, millis, processName, processIdentifier,
                          threadIdentifier, oneLine(message));
}

void logMessage(std::string_view message) {
  ProcessInfo& info = ProcessInfo::processInfo();
  const std::string line =
      formatLogLine(message, Date::now(), info.processName(), info.processIdentifier(),
                    static_cast<long>(syscall(SYS_gettid)));
  std::lock_guard lock(sinkMutex());
  if (currentSink()) {
    currentSink()(line);
  } else {
    writeToStandardError(line);
  }
}

}  // namespace foundation
