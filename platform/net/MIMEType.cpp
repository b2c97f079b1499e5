/*
 * Maps a file extension to a MIME type using a mime.types-style file, read lazily into one shared
 * table guarded by its mutex. The first lookup, and the first after the path changes, reloads the
 * table. Lookups ignore case and fall back to application/octet-stream.
 */
#include "platform/net/MIMEType.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "platform/net/detail/AsciiText.h"

namespace net {
namespace {

struct Table {
  std::mutex mutex;
  std::string path = "/etc/mime.types";
  bool loaded = false;
  std::unordered_map<std::string, std::string> byExtension;
};

Table& table() {
  static Table t;
  return t;
}

using detail::lower;

void load(Table& t) {
  t.byExtension.clear();
  // A missing or unreadable file leaves the map empty but still sets loaded, so every lookup
  // returns the fallback until the path changes.
  std::ifstream in(t.path);
  std::string line;
  while (std::getline(in, line)) {
    auto hash = line.find('#');
    // Everything after '#' is dropped as a comment, including on lines that also list a type.
    if (hash != std::string::npos) line.erase(hash);
    std::istringstream words(line);
    std::string type, extension;
    if (!(words >> type)) continue;
    // The first type listed for an extension wins, as the table's readers conventionally do.
    while (words >> extension) t.byExtension.emplace(lower(extension), type);
  }
  t.loaded = true;
}

}  // namespace

std::string mimeTypeForPathExtension(std::string_view pathExtension) {
  static const std::string kFallback = "application/octet-stream";
  if (pathExtension.empty()) return kFallback;
  Table& t = table();
  std::lock_guard lock(t.mutex);
  if (!t.loaded) load(t);
  auto it = t.byExtension.find(lower(pathExtension));
  return it == t.byExtension.end() ? kFallback : it->second;
}

void setMIMETypesFileForTesting(std::string path) {
  Table& t = table();
  std::lock_guard lock(t.mutex);
  t.path = std::move(path);
  // Only marks the table stale; the next lookup rereads the new file under the same lock.
  t.loaded = false;
}

}  // namespace net
