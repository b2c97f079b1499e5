#include "hostfiles/Compiler.h"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <type_traits>
#include <unordered_set>

#include "coredata/ContextCategories.h"
#include "coredata/DataStack.h"
#include "coredata/ObjectCategories.h"
#include "hostfiles/ApplicationExtras.h"
#include "hostfiles/ChangeTracker.h"
#include "hostfiles/HostGroup.h"
#include "hostfiles/InstallHostsScript.h"
#include "platform/coredata/CoreDataErrors.h"
#include "platform/coredata/Predicate.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/AppleScript.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/ShellQuoting.h"
#include "platform/foundation/String.h"
#include "platform/foundation/SystemPaths.h"
#include "platform/security/Crypto.h"

using foundation::Dictionary;
using foundation::Error;
using foundation::Value;

namespace {

constexpr std::string_view kStart = Compiler::kStartMarker;
constexpr std::string_view kStop = Compiler::kStopMarker;

// --- What the privileged script says, as the application reads it ---------------------------------

// The value that the script gives the shell variable `name` on a line of its own (`name=value`),
// or nothing when it has no such line.
constexpr std::optional<std::string_view> scriptValue(std::string_view name) {
  const std::string_view script = kInstallHostsScript;
  for (std::size_t at = script.find(name); at != script.npos; at = script.find(name, at + 1)) {
    const std::size_t valueAt = at + name.size() + 1;
    if ((at != 0 && script[at - 1] != '\n') || valueAt > script.size() || script[valueAt - 1] != '=') continue;
    const std::size_t end = script.find('\n', valueAt);
    return script.substr(valueAt, end == script.npos ? script.npos : end - valueAt);
  }
  return std::nullopt;
}

// Whether the script's variable `name` holds `words` exactly: in double quotes, which leave words
// without '"', '$', '`' and '\\' as they are.
constexpr bool scriptSays(std::string_view name, std::string_view words) {
  if (words.find_first_of("\"$`\\") != words.npos) return false;
  const auto value = scriptValue(name);
  return value && value->size() == words.size() + 2 && value->front() == '"' && value->back() == '"' &&
         value->substr(1, words.size()) == words;
}

// Whether the script's variable `name` holds the decimal `number`.
constexpr bool scriptSays(std::string_view name, int number) {
  const auto value = scriptValue(name);
  if (!value || value->empty() || value->size() > 9) return false;
  int parsed = 0;
  for (const char digit : *value) {
    if (digit < '0' || digit > '9') return false;
    parsed = parsed * 10 + (digit - '0');
  }
  return parsed == number;
}

// The words and numbers that the application and its tests read of the script's run are the
// script's own: a change to either side that the other does not follow stops the build.
static_assert(scriptSays("hosts_changed_status", Compiler::kHostsFileChangedExitStatus));
static_assert(scriptSays("flush_failed_status", Compiler::kFlushFailedExitStatus));
static_assert(scriptSays("link_hops_limit", Compiler::kHostsLinkHopsLimit));
static_assert(scriptSays("hosts_folder_not_roots_words", Compiler::kHostsFolderNotRootsText));
static_assert(scriptSays("hosts_folder_shared_words", Compiler::kHostsFolderSharedText));
static_assert(scriptSays("hosts_folder_access_list_words", Compiler::kHostsFolderAccessListText));
static_assert(scriptSays("hosts_file_not_roots_words", Compiler::kHostsFileNotRootsText));
static_assert(scriptSays("temporary_folder_not_roots_words", Compiler::kTemporaryFolderNotRootsText));
static_assert(scriptSays("temporary_folder_shared_words", Compiler::kTemporaryFolderSharedText));
static_assert(scriptSays("temporary_folder_access_list_words", Compiler::kTemporaryFolderAccessListText));
static_assert(scriptSays("temporary_entry_not_roots_words", Compiler::kTemporaryEntryNotRootsText));
static_assert(scriptSays("temporary_folder_unreachable_words", Compiler::kTemporaryFolderUnreachableText));
static_assert(scriptSays("hosts_file_kept_words", Compiler::kHostsFileKeptText));
static_assert(scriptSays("hosts_file_old_text_kept_words", Compiler::kHostsFileOldTextKeptText));
static_assert(scriptSays("hosts_file_changed_words", Compiler::kHostsFileChangedCommandText));
static_assert(scriptSays("hosts_file_unreachable_words", Compiler::kHostsFileUnreachableText));
static_assert(scriptSays("new_text_empty_words", Compiler::kNewTextEmptyText));
static_assert(scriptSays("ended_once_written_words", Compiler::kEndedOnceWrittenText));
static_assert(scriptSays("failed_once_written_words", Compiler::kFailedOnceWrittenText));
static_assert(scriptSays("flush_failed_words", Compiler::kFlushFailedText));
static_assert(scriptSays("child_ended_words", Compiler::kChildEndedText));
static_assert(scriptSays("child_ended_writing_words", Compiler::kChildEndedWritingText));
static_assert(scriptSays("no_open_files_words", Compiler::kNoOpenFilesText));
static_assert(scriptSays("removal_tries_limit", Compiler::kTemporaryFileRemovalTries));
static_assert(scriptSays("temporary_file_removed_again_words", Compiler::kTemporaryFileRemovedAgainText));
static_assert(scriptSays("temporary_file_left_words", Compiler::kTemporaryFileLeftText));
static_assert(scriptSays("no_pipe_words", Compiler::kNoPipeText));
// The system's limit, which the script's walk keeps to as resolvePath does.
static_assert(Compiler::kHostsLinkHopsLimit == foundation::FileManager::kMostLinks);

// Whether the script's block of what is read of it (the lines after its heading up to the first
// empty one, comments aside) sets exactly the variables `names`, in this order: each of which a
// check above ties to its constant, so that no line the application or its tests read goes
// unchecked.
constexpr bool scriptReadsExactly(std::initializer_list<std::string_view> names) {
  const std::string_view script = kInstallHostsScript;
  std::size_t at = script.find("# What the application and its tests read of this command");
  if (at == script.npos) return false;
  const auto* name = names.begin();
  for (;;) {
    at = script.find('\n', at);
    if (at == script.npos || at + 1 >= script.size() || script[at + 1] == '\n') return name == names.end();
    ++at;
    if (script[at] == '#') continue;
    if (name == names.end() || !script.substr(at).starts_with(*name) || script.substr(at + name->size(), 1) != "=") {
      return false;
    }
    ++name;
  }
}
static_assert(scriptReadsExactly({"hosts_changed_status", "flush_failed_status", "link_hops_limit",
                                  "hosts_folder_not_roots_words", "hosts_folder_shared_words",
                                  "hosts_folder_access_list_words", "hosts_file_not_roots_words",
                                  "temporary_folder_not_roots_words", "temporary_folder_shared_words",
                                  "temporary_folder_access_list_words", "temporary_entry_not_roots_words",
                                  "temporary_folder_unreachable_words", "hosts_file_kept_words",
                                  "hosts_file_old_text_kept_words", "hosts_file_changed_words",
                                  "hosts_file_unreachable_words", "new_text_empty_words", "ended_once_written_words",
                                  "failed_once_written_words", "flush_failed_words", "child_ended_words",
                                  "child_ended_writing_words", "no_open_files_words", "removal_tries_limit",
                                  "temporary_file_removed_again_words", "temporary_file_left_words",
                                  "no_pipe_words"}));


// --- Lines as the merge sees them ------------------------------------------------------------

enum class LineEnd { None, LineFeed, ReturnLineFeed, Return };

// One line of a hosts file, in the file's code units (bytes, or UTF-16 units).
template <typename Unit>
struct Line {
  std::basic_string_view<Unit> text;     // as in the file, line end included
  std::basic_string_view<Unit> content;  // without the line end
  LineEnd end = LineEnd::None;
  // The file ends in a carriage return whose line feed is missing: the line is written back with
  // one, so that nothing written after it can pair with the return and change what it ends.
  bool endCutShort = false;
};

// Calls `visit` with each line of `text`. With `byLineFeeds` a line ends at a line feed, and a
// carriage return just before it is part of the line end; otherwise at a carriage return.
template <typename Unit, typename Visit>
void forEachLine(std::basic_string_view<Unit> text, bool byLineFeeds, Visit&& visit) {
  const Unit separator = byLineFeeds ? Unit('\n') : Unit('\r');
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t found = text.find(separator, start);
    const std::size_t next = found == text.npos ? text.size() : found + 1;
    Line<Unit> line;
    line.text = text.substr(start, next - start);
    line.content = line.text;
    if (found != text.npos) {
      line.content.remove_suffix(1);
      line.end = byLineFeeds ? LineEnd::LineFeed : LineEnd::Return;
    }
    if (byLineFeeds && !line.content.empty() && line.content.back() == Unit('\r')) {
      line.content.remove_suffix(1);
      line.endCutShort = found == text.npos;
      line.end = LineEnd::ReturnLineFeed;
    }
    visit(line);
    start = next;
  }
}

// Whether `content` is `marker` followed by nothing but blanks, tabs and carriage returns: a
// marker line as a user's editor may leave it.
template <typename Unit>
bool isMarkerLine(std::basic_string_view<Unit> content, std::string_view marker) {
  if (content.empty() || content.front() != Unit('#')) return false;
  while (!content.empty() &&
         (content.back() == Unit(' ') || content.back() == Unit('\t') || content.back() == Unit('\r'))) {
    content.remove_suffix(1);
  }
  return std::equal(content.begin(), content.end(), marker.begin(), marker.end(),
                    [](Unit unit, char c) { return unit == static_cast<Unit>(c); });
}

template <typename Unit>
bool isAnyMarkerLine(std::basic_string_view<Unit> content) {
  return isMarkerLine(content, kStart) || isMarkerLine(content, kStop);
}

// Walks the lines of `text` through the marked blocks: `carry` gets each line outside every block
// that is not blank, in order, and `blockHere` the start and stop marker lines of the first
// complete block, once that block has ended. Returns the line number (from 1) of a start marker
// with no stop marker after it, else 0.
template <typename Unit, typename Carry, typename BlockHere>
std::size_t walkBlocks(std::basic_string_view<Unit> text, bool byLineFeeds, Carry&& carry, BlockHere&& blockHere) {
  bool inside = false;
  bool placed = false;
  std::size_t number = 0;
  std::size_t startNumber = 0;
  Line<Unit> start;
  forEachLine(text, byLineFeeds, [&](const Line<Unit>& line) {
    ++number;
    if (inside) {
      if (!isMarkerLine(line.content, kStop)) return;
      inside = false;
      if (!placed) blockHere(start, line);
      placed = true;
      return;
    }
    if (line.content.empty()) return;
    if (isMarkerLine(line.content, kStart)) {
      inside = true;
      start = line;
      startNumber = number;
      return;
    }
    carry(line);
  });
  return inside ? startNumber : 0;
}

template <typename Unit>
std::basic_string<Unit> unitsOf(LineEnd end) {
  switch (end) {
    case LineEnd::LineFeed:
      return {Unit('\n')};
    case LineEnd::ReturnLineFeed:
      return {Unit('\r'), Unit('\n')};
    case LineEnd::Return:
      return {Unit('\r')};
    case LineEnd::None:
      break;
  }
  return {};
}

// `block` (UTF-8, its lines ending as compileBlock ends them) in the hosts file's units, with its
// line feeds made `end`. A carriage return and line feed pair stays one line end.
template <typename Unit>
void insertBlock(std::basic_string<Unit>& out, std::size_t at, std::basic_string_view<Unit> units, LineEnd end) {
  if (end == LineEnd::LineFeed) {
    out.insert(at, units);
    return;
  }
  std::basic_string<Unit> converted;
  converted.reserve(units.size() + units.size() / 16 + 1);
  for (std::size_t i = 0; i < units.size(); ++i) {
    const Unit unit = units[i];
    const bool pair = unit == Unit('\r') && i + 1 < units.size() && units[i + 1] == Unit('\n');
    if (end == LineEnd::ReturnLineFeed) {
      if (unit == Unit('\n') && (i == 0 || units[i - 1] != Unit('\r'))) converted.push_back(Unit('\r'));
      converted.push_back(unit);
    } else {
      converted.push_back(unit == Unit('\n') ? Unit('\r') : unit);
      if (pair) ++i;
    }
  }
  out.insert(at, converted);
}

// `text` (after any byte-order mark, which `out` already holds) with `block` merged in, appended to
// `out`; false, with *unterminatedStartLine set, for a start marker with no stop marker after it.
template <typename Unit>
bool mergeUnits(std::basic_string_view<Unit> text, std::string_view block, std::basic_string<Unit>& out,
                std::size_t* unterminatedStartLine) {
  // A file without a single line feed has lines that end in carriage returns, if it has one
  // before its end; a return at the very end is rather a line end whose line feed is missing.
  const std::size_t firstReturn = text.find(Unit('\r'));
  const bool byLineFeeds =
      text.find(Unit('\n')) != text.npos || firstReturn == text.npos || firstReturn + 1 == text.size();
  // Line ends of the lines carried over and of the first block's markers, which come out with the
  // same line ends or with the one chosen here: merging the output again chooses the same.
  std::size_t lineFeeds = 0;
  std::size_t returnLineFeeds = 0;
  const auto count = [&](LineEnd end) {
    lineFeeds += end == LineEnd::LineFeed;
    returnLineFeeds += end == LineEnd::ReturnLineFeed;
  };
  bool lastLineOpen = false;
  std::optional<std::size_t> blockAt;
  const std::size_t unterminated = walkBlocks<Unit>(
      text, byLineFeeds,
      [&](const Line<Unit>& line) {
        out.append(line.text);
        if (line.endCutShort) out.push_back(Unit('\n'));
        lastLineOpen = line.end == LineEnd::None;
        count(line.end);
      },
      [&](const Line<Unit>& start, const Line<Unit>& stop) {
        blockAt = out.size();
        count(start.end);
        count(stop.end);
      });
  if (unterminated != 0) {
    if (unterminatedStartLine) *unterminatedStartLine = unterminated;
    return false;
  }
  LineEnd end = returnLineFeeds > lineFeeds ? LineEnd::ReturnLineFeed : LineEnd::LineFeed;
  if (!byLineFeeds) end = LineEnd::Return;
  if (lastLineOpen) out.append(unitsOf<Unit>(end));
  const std::size_t at = blockAt.value_or(out.size());
  if constexpr (std::is_same_v<Unit, char>) {
    insertBlock<char>(out, at, block, end);
  } else {
    const std::u16string units = foundation::utf16(block);
    insertBlock<char16_t>(out, at, units, end);
  }
  return true;
}

bool startsWithUTF8Mark(std::string_view bytes) { return bytes.starts_with("\xEF\xBB\xBF"); }
bool startsWithUTF16Mark(std::string_view bytes) {
  return bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
}

// Ends the line just written to `out` with a line feed that splits. A line feed after a carriage
// return would pair with it, so a text ending in a lone return gets one more: then what follows
// (the next text, the stop marker) starts a line of its own.
void endLine(std::string& out) {
  if (!out.empty() && out.back() == '\r') out.push_back('\n');
  out.push_back('\n');
}

// A hostfile text without its lines that the merge could take for a marker; the text itself when
// it holds none. The text is split at every line end a hosts file may have (a line feed, a
// carriage return and line feed, a lone carriage return), so that no marker is left whichever
// line ends the hosts file uses; the lines kept are joined by their own line ends, and the last
// one's is left to endLine. Both markers begin with the same text, so one search rules out both.
void appendWithoutMarkers(std::string& block, std::string_view text) {
  constexpr std::string_view kMarkerPrefix = "# QUILLMERE ST";
  static_assert(kStart.starts_with(kMarkerPrefix) && kStop.starts_with(kMarkerPrefix));
  if (text.find(kMarkerPrefix) == std::string_view::npos) {
    block.append(text);
    return;
  }
  std::string_view pendingEnd;
  bool kept = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t found = text.find_first_of("\r\n", start);
    const std::string_view content = text.substr(start, found == text.npos ? text.npos : found - start);
    std::string_view lineEnd;
    if (found != text.npos) {
      const bool pair = text[found] == '\r' && found + 1 < text.size() && text[found + 1] == '\n';
      lineEnd = text.substr(found, pair ? 2 : 1);
    }
    if (!isAnyMarkerLine(content)) {
      if (kept) block.append(pendingEnd);
      block.append(content);
      pendingEnd = lineEnd;
      kept = true;
    }
    start = found == text.npos ? text.size() + 1 : found + lineEnd.size();
  }
}

// The size of the block for the texts that `forEachText` hands its visitor, in order (absent texts
// are not handed over): an upper bound, as markers inside a text are left out.
template <typename ForEachText>
std::size_t blockSize(ForEachText&& forEachText) {
  std::size_t size = 1 + kStart.size() + 1 + kStop.size() + 1;
  forEachText([&](std::string_view text) { size += text.size() + 2; });
  return size;
}

// Writes into `block` the block for the texts that `forEachText` hands its visitor, in order. The
// string's memory is reused when it has room enough.
template <typename ForEachText>
void buildBlock(std::string& block, ForEachText&& forEachText) {
  block.clear();
  block.reserve(blockSize(forEachText));
  block.push_back('\n');
  block.append(kStart).push_back('\n');
  forEachText([&](std::string_view text) {
    appendWithoutMarkers(block, text);
    endLine(block);
  });
  block.append(kStop).push_back('\n');
}

Error compilerError(long code, const std::string& description, const Error* underlying = nullptr) {
  Dictionary info{{foundation::kLocalizedDescriptionKey, Value(description)}};
  return Error(Compiler::kErrorDomain, code, std::move(info),
               underlying ? std::make_shared<const Error>(*underlying) : nullptr);
}

// The enabled, non-preview hostfiles in the order the store returns them; nothing when the store
// cannot be fetched from. Main thread, where the default context is.
// What makes a hostfile one of those.
const DSPredicate& enabledPredicate() {
  static const DSPredicate predicate =
      coredata::Predicate::withFormat("isEtcHostsPreview == false AND isEnabled == true");
  return predicate;
}

std::optional<DSObjects> enabledRecords() {
  return DSManagedObject::DS_findAllWithPredicate(HostGroup::kEntityName, enabledPredicate());
}

// The texts of `records` for blockSize and buildBlock: each record's contents, when it has some,
// read in place rather than copied, as they may be tens of megabytes.
auto contentsOf(const DSObjects& records) {
  return [&records](auto&& visit) {
    for (const auto& record : records) {
      record->readValueForKey(HostGroup::kContentsKey, [&](const Value& contents) {
        if (contents.isString()) visit(std::string_view(contents.stringValue()));
      });
    }
  };
}

// An empty string with room for `capacity` bytes, all touched once. Where the system makes first
// touching new memory dear (tens of megabytes can cost a second), this is done here, off the main
// thread, and filling the string there later costs no more than the copy.
std::string touchedBuffer(std::size_t capacity) {
  std::string buffer(capacity, '\0');
  buffer.clear();
  return buffer;
}

// The folder that holds `path`: "." for a bare name, "/" for a name right under the root.
std::string folderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The log holds a privileged command's output, which can say much about the system, and it is
// replaced at every run: it must lie where no other account can reach. Its folder, the default one
// in the user's own state folder or that of a path set by hand, is made for the user alone when
// missing; an existing folder must be the user's alone, or nothing is written and nothing runs. A
// link at the log's path is replaced, never followed: it may lead to any file of the user's.
std::optional<Error> writeLog(const std::string& text) {
  using foundation::SystemPaths;
  const auto& files = foundation::FileManager::defaultManager();
  const std::string path = SystemPaths::privilegedRunLogPath();
  const std::string folder = folderOf(path);
  Error error;
  if (!files.createDirectoryAtPath(folder, true, &error, 0700)) {
    return compilerError(Compiler::kLogWriteFailed,
                         "The log folder " + folder + " could not be made: " + error.localizedDescription() +
                             " Nothing was run.",
                         &error);
  }
  // Made or found as a folder by now.
  if (!files.isPrivateFolder(folder)) {
    return compilerError(Compiler::kLogFolderNotPrivate,
                         "The log folder " + folder +
                             " belongs to another account or others may write in it, so no log can be kept there "
                             "safely. Nothing was run.");
  }
  if (!files.writeText(text, path, &error, std::nullopt, foundation::FileManager::LinkAtPath::Replace)) {
    return compilerError(Compiler::kLogWriteFailed, "The log " + path + " could not be written.", &error);
  }
  return std::nullopt;
}

// The log's record of a run that the application abandoned as it ended must not be replaced by
// the run's own, which comes as the command is ended: the runs are counted, and the one
// abandoned is remembered.
struct RunRecords {
  std::mutex mutex;
  std::uint64_t started = 0;
  std::uint64_t abandoned = 0;
};

RunRecords& runRecords() {
  static RunRecords records;
  return records;
}

// The error information as the platform prints an optional dictionary.
std::string describeErrorInfo(const Dictionary& info) { return "Optional(" + Value(info).description() + ")"; }

Error runError(const Dictionary& info) {
  const Value* message = info.find(foundation::kAppleScriptErrorMessage);
  Dictionary userInfo = info;
  userInfo.set(foundation::kLocalizedDescriptionKey,
               Value(message && message->isString() && !message->stringValue().empty()
                         ? message->stringValue()
                         : std::string("The privileged command failed.")));
  return Error(Compiler::kErrorDomain, Compiler::kPrivilegedRunFailed, std::move(userInfo));
}

Error storeUnavailableError() {
  return compilerError(Compiler::kStoreUnavailable, "The hostfiles could not be read from the store.");
}

// Why the hosts file at `hostsPath` could not be read, as `readError` tells it, and what would let
// Quillmere read it, where the user can do something about it.
std::string unreadableHostsFileDescription(const std::string& hostsPath, const Error& readError) {
  std::string description = "The hosts file " + hostsPath + " could not be read";
  if (const auto reason = readError.localizedFailureReason()) {
    // Something other than a regular file is there, which is never read as one.
    return description + ". " + *reason + " Quillmere reads the hosts file only as a regular file, or a link to one.";
  }
  const Error& cause = readError.deepestUnderlyingError();
  if (&cause != &readError) description += ": " + cause.localizedDescription();
  description += ".";
  if (readError.code() != foundation::kFileReadNoPermissionError) return description;
  // A folder on the way that the user may not enter keeps a readable file from being read too,
  // and then it is the folder that must change.
  if (const auto folder = foundation::FileManager::defaultManager().closedFolderOnTheWayTo(hostsPath)) {
    return description + " Quillmere reads it with your own rights, so every folder on the way to it must be open to "
                         "you, as such folders normally are to every user (mode 755), and the folder " + *folder +
           " is not. Open that folder to you (that takes an administrator), then try again.";
  }
  return description + " Quillmere reads it with your own rights, so it must be readable by you, as a hosts file "
                       "normally is by every user (mode 644). Make it readable again (that takes an administrator), "
                       "then try again.";
}

// The hosts file's bytes, as they are on disk. Nothing of the user's is decoded: the merge writes
// every line outside the block back as it came. Only a regular file is read (through a link too):
// a named pipe or a device there must not hold the main thread, nor an apply, for ever. Nothing,
// with *error set when given, when the file cannot be read. Any thread.
std::optional<foundation::Data> readHostsFile(const std::string& hostsPath, Error* error) {
  Error readError;
  auto bytes = foundation::FileManager::defaultManager().contentsOfRegularFileAtPath(hostsPath, &readError);
  if (!bytes && error) {
    *error = compilerError(Compiler::kHostsFileUnreadable, unreadableHostsFileDescription(hostsPath, readError),
                           &readError);
  }
  return bytes;
}

// The hosts file's bytes with `block` merged in; nothing, with *error set when given, when the file
// holds a start marker with no stop marker after it. Pure.
std::optional<std::string> merged(const foundation::Data& hostsFile, std::string_view block, Error* error) {
  std::size_t line = 0;
  auto text = Compiler::mergeBlock(
      std::string_view(reinterpret_cast<const char*>(hostsFile.data()), hostsFile.size()), block, &line);
  if (!text && error) *error = compilerError(Compiler::kUnterminatedBlock, Compiler::unterminatedBlockDescription(line));
  return text;
}

// What an apply takes from the main thread to the queue that installs it.
struct InstallJob {
  std::string block;
  std::string hostsPath;
  std::string stagingPath;
};

// Merges the job's block into the hosts file's bytes and writes that to the staging file; the
// error when either failed. `hostsDigest` gets the digest of the bytes the text was made from.
std::optional<Error> stage(const InstallJob& job, std::string& hostsDigest) {
  Error error;
  const auto hostsFile = readHostsFile(job.hostsPath, &error);
  if (!hostsFile) return error;
  hostsDigest = security::sha256Hex(
      std::string_view(reinterpret_cast<const char*>(hostsFile->data()), hostsFile->size()));
  const auto text = merged(*hostsFile, job.block, &error);
  if (!text) return error;
  // The staging file is the application's own: a link put at its path is replaced, not written
  // through.
  if (!foundation::FileManager::defaultManager().writeText(*text, job.stagingPath, &error, std::nullopt,
                                                           foundation::FileManager::LinkAtPath::Replace)) {
    return compilerError(Compiler::kStagingWriteFailed,
                         "The compiled hosts file could not be written to " + job.stagingPath + ".", &error);
  }
  return std::nullopt;
}

// The status the privileged command exited with, when it ran and failed.
std::optional<long> exitStatusOf(const Error& failure) {
  if (failure.domain() != Compiler::kErrorDomain || failure.code() != Compiler::kPrivilegedRunFailed) {
    return std::nullopt;
  }
  const Value* number = failure.userInfo().find(foundation::kAppleScriptErrorNumber);
  if (!number || !number->isNumber()) return std::nullopt;
  return number->intValue();
}

// The failure of an install's run as the user must hear it: the two statuses of the copy command's
// own tell a hosts file found changed (nothing written) and a flush that failed after the write.
std::optional<Error> installFailure(std::optional<Error> failure) {
  if (!failure) return failure;
  const auto status = exitStatusOf(*failure);
  if (status == Compiler::kHostsFileChangedExitStatus) {
    return compilerError(Compiler::kHostsFileChanged, Compiler::kHostsFileChangedText, &*failure);
  }
  if (status == Compiler::kFlushFailedExitStatus) {
    return compilerError(Compiler::kFlushFailedAfterWrite, failure->localizedDescription(), &*failure);
  }
  return failure;
}

// Whether the hosts file was written by a run that ended so.
bool wroteHostsFile(const std::optional<Error>& failure) {
  return !failure ||
         (failure->domain() == Compiler::kErrorDomain && failure->code() == Compiler::kFlushFailedAfterWrite);
}

// Hands the outcome to the main queue. There, with `marksBefore`, an outcome that wrote the hosts
// file marks clean what was applied, before `completion` hears of it.
void finishOnMain(Compiler::Completion completion, std::optional<Error> failure,
                  std::optional<std::uint64_t> marksBefore) {
  dispatch::mainQueue()->async([completion = std::move(completion), failure = std::move(failure), marksBefore] {
    if (wroteHostsFile(failure) && marksBefore) ChangeTracker::sharedInstance().markCleanUpTo(*marksBefore);
    if (completion) completion(failure);
  });
}

// The queue of compileInBackground(): one serial queue for every such compile, so that they end
// one at a time, in the order their reads ended.
const std::shared_ptr<dispatch::Queue>& backgroundCompileQueue() {
  static const auto queue = dispatch::Queue::createSerial("org.quillmere.Compiler.background",
                                                          dispatch::QualityOfService::UserInitiated);
  return queue;
}

// The queue compileInBackground() reads the hostfiles' list on: one for every such compile, so
// that the lists are read, and the reads go on on the main queue, in the order they were asked.
const std::shared_ptr<dispatch::Queue>& backgroundListQueue() {
  static const auto queue =
      dispatch::Queue::createSerial("org.quillmere.Compiler.list", dispatch::QualityOfService::UserInitiated);
  return queue;
}

// A compileInBackground() under way: the hostfiles' list, read off the main thread, then looked
// up in the default context and read there a slice per turn of the main queue.
struct BackgroundRead {
  coredata::ManagedObjectContextPtr context;
  std::vector<coredata::ObjectIDPtr> ids;
  std::size_t next = 0;
  // The records read that hold unsaved changes of the context's own.
  std::unordered_set<const coredata::ManagedObject*> changedRead;
  std::vector<Value> texts;
  std::function<bool()> stillWanted;
  Compiler::CompileCompletion completion;
};

// A context of its own queue that sees the hostfiles as the parent of `context` sees them, so
// that a fetch there lists them in the order a fetch in `context` would, less the changes
// `context` has not saved; null when there is none.
coredata::ManagedObjectContextPtr listingContextFor(const coredata::ManagedObjectContextPtr& context) {
  if (!context) return nullptr;
  if (const auto parent = context->parentContext()) return DSManagedObjectContext::DS_contextWithParent(parent);
  return DSManagedObjectContext::DS_contextWithStoreCoordinator(context->persistentStoreCoordinator());
}

// The IDs of every hostfile `lister` sees, in the order its fetch gives them; nothing when the
// store cannot be read (the cause goes to the data layer's error hook). On `lister`'s queue.
std::optional<std::vector<coredata::ObjectIDPtr>> listedIDs(const coredata::ManagedObjectContextPtr& lister) {
  std::optional<std::vector<coredata::ObjectIDPtr>> ids;
  lister->performAndWait([&] {
    auto request = HostGroup::fetchRequest();
    request.setResultType(coredata::FetchRequest::ResultType::ManagedObjectID);
    Error error;
    const auto found = lister->executeFetchRequest(request, &error);
    if (!found) {
      DataStack::handleErrors(error);
      return;
    }
    ids.emplace();
    ids->reserve(found->size());
    for (const auto& id : *found) ids->push_back(id.objectAs<coredata::ManagedObjectID>());
  });
  return ids;
}

// Ends `read` as compile() ends when the store cannot be fetched from.
void failRead(const std::shared_ptr<BackgroundRead>& read) {
  backgroundCompileQueue()->async(
      [completion = std::move(read->completion)] { completion(std::nullopt, storeUnavailableError()); });
}

// Takes `record`'s text when it is an enabled hostfile.
void take(BackgroundRead& read, const coredata::ManagedObjectPtr& record) {
  if (!enabledPredicate()->evaluate(Value(std::static_pointer_cast<foundation::Object>(record)))) return;
  record->readValueForKey(HostGroup::kContentsKey, [&](const Value& contents) {
    if (contents.isString()) read.texts.push_back(contents);
  });
}

// One turn's slice of the list, each hostfile as the default context holds it, its unsaved edits
// included, and none it has deleted; the next turn's is queued behind the main queue's other
// work. After the last, what the context holds that the list cannot (its own inserts, and its
// edits of hostfiles the list lacks) comes last, where a fetch puts it; then the texts go to the
// compile queue.
void readSlice(const std::shared_ptr<BackgroundRead>& read) {
  if (!read->stillWanted()) return;
  const std::size_t end = std::min(read->ids.size(), read->next + Compiler::kRecordsReadPerTurn);
  for (; read->next < end; ++read->next) {
    Error error;
    const auto record = read->context->existingObjectWithID(read->ids[read->next], &error);
    if (!record) {
      // Deleted here, or since the list was read: no fetch would give it.
      if (error.domain() == foundation::kCocoaErrorDomain &&
          error.code() == coredata::kManagedObjectReferentialIntegrityError)
        continue;
      DataStack::handleErrors(error);
      failRead(read);
      return;
    }
    if (record->hasChanges()) read->changedRead.insert(record.get());
    take(*read, record);
  }
  if (read->next < read->ids.size()) {
    dispatch::mainQueue()->async([read] { readSlice(read); });
    return;
  }
  for (const auto& record : read->context->updatedObjects())
    if (!read->changedRead.count(record.get())) take(*read, record);
  for (const auto& record : read->context->insertedObjects()) take(*read, record);
  // The list goes with the texts, so that thousands of IDs are freed there, not here.
  backgroundCompileQueue()->async([texts = std::move(read->texts), ids = std::move(read->ids),
                                   hostsPath = foundation::SystemPaths::hostsFilePath(),
                                   completion = std::move(read->completion)] {
    std::string block;
    buildBlock(block, [&texts](auto&& visit) {
      for (const auto& text : texts) visit(std::string_view(text.stringValue()));
    });
    Error error;
    std::optional<std::string> compiled;
    if (const auto hostsFile = readHostsFile(hostsPath, &error)) compiled = merged(*hostsFile, block, &error);
    completion(std::move(compiled), error);
  });
}

}  // namespace

std::string Compiler::compileBlock(const std::vector<std::optional<std::string>>& texts) {
  std::string block;
  buildBlock(block, [&](auto&& visit) {
    for (const auto& text : texts) {
      if (text) visit(std::string_view(*text));
    }
  });
  return block;
}

std::optional<std::string> Compiler::mergeBlock(std::string_view hostsFile, std::string_view block,
                                                std::size_t* unterminatedStartLine) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(hostsFile[i]); };
  if (!startsWithUTF16Mark(hostsFile)) {
    const std::size_t mark = startsWithUTF8Mark(hostsFile) ? 3 : 0;
    std::string out;
    // A line end may be added to the last line; the block grows only when its line ends do.
    out.reserve(hostsFile.size() + block.size() + 2);
    out.append(hostsFile.substr(0, mark));
    if (!mergeUnits<char>(hostsFile.substr(mark), block, out, unterminatedStartLine)) return std::nullopt;
    // With the blank lines before it left out, a line that begins with the bytes of a byte-order
    // mark would come first, and the next merge would take them for one: the file's first line,
    // blank, stays first then.
    if (mark == 0 && (startsWithUTF8Mark(out) || startsWithUTF16Mark(out))) {
      out.insert(0, hostsFile.substr(0, hostsFile.starts_with("\r\n") ? 2 : 1));
    }
    return out;
  }
  // In the file's own byte order; an odd last byte, which no unit holds, stays last.
  const bool bigEndian = byteAt(0) == 0xFE;
  const std::size_t unitCount = (hostsFile.size() - 2) / 2;
  std::u16string units(unitCount, u'\0');
  for (std::size_t i = 0; i < unitCount; ++i) {
    const unsigned first = byteAt(2 + 2 * i), second = byteAt(3 + 2 * i);
    units[i] = static_cast<char16_t>(bigEndian ? (first << 8) | second : (second << 8) | first);
  }
  std::u16string mergedUnits;
  if (!mergeUnits<char16_t>(units, block, mergedUnits, unterminatedStartLine)) return std::nullopt;
  std::string out;
  out.reserve(2 + 2 * mergedUnits.size() + 1);
  out.append(hostsFile.substr(0, 2));
  for (const char16_t unit : mergedUnits) {
    const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
    out.push_back(bigEndian ? high : low);
    out.push_back(bigEndian ? low : high);
  }
  if ((hostsFile.size() - 2) % 2 != 0) out.push_back(hostsFile.back());
  return out;
}

std::string Compiler::unterminatedBlockDescription(std::size_t line) {
  return "the hosts file has a Quillmere start marker at line " + std::to_string(line) +
         " with no end marker after it; remove or complete it, then apply again";
}

std::optional<std::string> Compiler::compile(Error* error) {
  const auto records = enabledRecords();
  if (!records) {
    if (error) *error = storeUnavailableError();
    return std::nullopt;
  }
  std::string block;
  buildBlock(block, contentsOf(*records));
  const auto hostsFile = readHostsFile(foundation::SystemPaths::hostsFilePath(), error);
  if (!hostsFile) return std::nullopt;
  return merged(*hostsFile, block, error);
}

// The list of hostfiles is read off the main thread, in a context of its own beside the default
// one, so that reading thousands of them never holds the window; the main thread then looks each
// up in the default context, whose unsaved edits the preview shows, and takes the texts of the
// enabled ones a slice per turn of its queue; building the block and the merge are a queue's.
void Compiler::compileInBackground(std::function<bool()> stillWanted, CompileCompletion completion) {
  auto read = std::make_shared<BackgroundRead>();
  read->context = DSManagedObjectContext::DS_contextForCurrentThread();
  read->stillWanted = std::move(stillWanted);
  read->completion = std::move(completion);
  const auto lister = listingContextFor(read->context);
  if (!lister) {
    failRead(read);
    return;
  }
  // The read itself is the main thread's alone: the list is brought to it there.
  backgroundListQueue()->async([read = std::move(read), lister]() mutable {
    auto ids = listedIDs(lister);
    dispatch::mainQueue()->async([read = std::move(read), ids = std::move(ids)]() mutable {
      if (!ids) {
        failRead(read);
        return;
      }
      read->ids = std::move(*ids);
      readSlice(read);
    });
  });
}

// In three steps, so that the main thread only reads the records and copies their texts: there,
// the block is built into memory that a global queue touched first, and the merge, the files and
// the run are that queue's.
void Compiler::apply(Completion completion) {
  const auto records = enabledRecords();
  if (!records) {
    finishOnMain(std::move(completion), storeUnavailableError(), std::nullopt);
    return;
  }
  const auto queue = dispatch::globalQueue(dispatch::QualityOfService::UserInitiated);
  queue->async([queue, capacity = blockSize(contentsOf(*records)), completion = std::move(completion)]() mutable {
    auto job = std::make_shared<InstallJob>(InstallJob{touchedBuffer(capacity), {}, {}});
    dispatch::mainQueue()->async([queue, job = std::move(job), completion = std::move(completion)]() mutable {
      // Read before the records are: a hostfile marked after this point changed after its text
      // was taken, and must stay dirty however the run ends.
      const std::uint64_t marksBefore = ChangeTracker::sharedInstance().markCount();
      // Fetched again: the records may have changed since the size was taken.
      const auto records = enabledRecords();
      if (!records) {
        finishOnMain(std::move(completion), storeUnavailableError(), std::nullopt);
        return;
      }
      buildBlock(job->block, contentsOf(*records));
      job->hostsPath = foundation::SystemPaths::hostsFilePath();
      job->stagingPath = ApplicationExtras::tmpEtcHostsPath();
      queue->async([job = std::move(job), marksBefore, completion = std::move(completion)]() mutable {
        std::string hostsDigest;
        auto failure = stage(*job, hostsDigest);
        const std::string stagingPath = job->stagingPath;
        const std::string command = copyCommand(job->hostsPath, hostsDigest);
        // Not held while the run waits for the password, which may be a long while.
        job.reset();
        if (!failure) failure = installFailure(runAsAdministrator(command, stagingPath));
        finishOnMain(std::move(completion), std::move(failure), marksBefore);
      });
    });
  });
}

std::optional<Error> Compiler::runAsAdministrator(const std::string& command, const std::string& standardInputPath) {
  foundation::AppleScript script(scriptSource(command));
  Dictionary info;
  if (!script.compileAndReturnError(&info)) {
    return compilerError(kScriptInvalid, "The privileged command could not be prepared.");
  }
  script.setStandardInputPath(standardInputPath);
  auto& records = runRecords();
  std::uint64_t run = 0;
  {
    // The log is replaced before the run as well: if it cannot be written, nothing runs, so no
    // privileged run is ever left without its record.
    std::lock_guard lock(records.mutex);
    if (auto failure = writeLog(std::string())) return failure;
    run = ++records.started;
  }
  auto output = script.executeAndReturnError(&info);
  const std::string logText = output ? *output : "error: " + describeErrorInfo(info);
  {
    // The command has run by now; a log that fails only at this point is reported to the system
    // log and does not turn a successful run into a failure.
    std::lock_guard lock(records.mutex);
    auto failure = records.abandoned != run ? writeLog(logText) : std::nullopt;
    if (failure) foundation::logMessage("Could not write the log: " + failure->description());
  }
  if (!output) return runError(info);
  return std::nullopt;
}

void Compiler::abandonRun() {
  const char* text = foundation::AppleScript::endRunsAwaitingAuthorization() ? kEndedRunLogText : kAbandonedRunLogText;
  foundation::logMessage(text);
  auto& records = runRecords();
  std::lock_guard lock(records.mutex);
  records.abandoned = records.started;
  if (auto failure = writeLog(text)) foundation::logMessage("Could not write the log: " + failure->description());
}

void Compiler::flushDNSCache(Completion completion) {
  dispatch::globalQueue(dispatch::QualityOfService::UserInitiated)->async(
      [command = foundation::SystemPaths::flushCacheCommand(), completion = std::move(completion)]() mutable {
        finishOnMain(std::move(completion), runAsAdministrator(command), std::nullopt);
      });
}

std::string Compiler::copyCommand(const std::string& hostsPath, const std::string& hostsDigest) {
  using foundation::shellQuoted;
  return "set -- " + shellQuoted(hostsPath) + " " + shellQuoted(hostsDigest) + " " +
         shellQuoted(foundation::SystemPaths::flushCacheCommand()) + "\n" + std::string(kInstallHostsScript);
}

std::string Compiler::scriptSource(const std::string& command) {
  return "do shell script \"" + foundation::escapedForScriptStringLiteral(command) + "\" with administrator privileges";
}
