/*
 * Turns a failed write of the store into one log line and one alert. show picks the alert's text
 * by what waits unwritten and whether the file was moved, and hands the alert a check that keeps
 * it only while that same thing stays unwritten. reasonOf words the deepest underlying error as a
 * moved file, a lock, a failure of the changes themselves, or the error's own description with
 * object addresses replaced. Every text starts with notWrittenText, so the alert and the question
 * at quit open with the same sentence.
 */
#include "app/StoreSaveAlert.h"

#include <cctype>
#include <string_view>

#include "app/SaveFailureAlert.h"
#include "platform/coredata/CoreDataErrors.h"
#include "platform/coredata/SQLiteConnection.h"
#include "platform/foundation/Log.h"

namespace app {

void StoreSaveAlert::show(const std::string& storePath, const foundation::Error& error, Unwritten unwritten) const {
  const std::string reason = reasonOf(error);
  const bool record = unwritten == Unwritten::RecordsOnly;
  foundation::logf("The hostfile store %@ could not be written (%@); %@ kept and saved again later.", storePath, reason,
                   std::string(record ? "its record of the import is" : "the changes are"));
  // The record-only case is checked before a moved file, so a record that waits gets the record
  // text even when its file was moved; the reason then says the file was moved.
  std::string informative = record                ? recordInformativeText(storePath, reason)
                            : isFileMoved(error) ? movedInformativeText(storePath)
                                                 : informativeText(storePath, reason);
  // stillHolds holds its own copy of unwritten_ and the kind that failed. It is false when that
  // function is empty, returns nothing, or returns another kind, so the alert is not shown, or is
  // closed.
  alert_.tell(SaveFailureAlert::Save::Store,
              {.what = record ? kRecordWhat : kWhat,
               .informative = std::move(informative),
               // The question at quit begins with the same sentence: held back until then, this is not shown.
               .subject = notWrittenText(storePath, reason),
               .stillHolds = [check = unwritten_, unwritten] { return check && check() == unwritten; }});
}

std::string StoreSaveAlert::notWrittenText(const std::string& storePath, const std::string& reason) {
  return "The hostfile store \u201c" + storePath + "\u201d could not be written: " + reason + ".";
}

std::string StoreSaveAlert::informativeText(const std::string& storePath, const std::string& reason) {
  return notWrittenText(storePath, reason) +
         "\n\nYour changes stay in the window, and Quillmere saves them as soon as the store can be written "
         "again. Until then they would be lost if Quillmere ended unexpectedly; it asks before quitting "
         "without them.";
}

std::string StoreSaveAlert::recordInformativeText(const std::string& storePath, const std::string& reason) {
  return notWrittenText(storePath, reason) +
         "\n\nNo change of yours waits: every hostfile is stored, and only that record is not. Quillmere writes it "
         "as soon as the store can be written again, and does not ask before quitting without it.";
}

std::string StoreSaveAlert::movedInformativeText(const std::string& storePath) {
  return notWrittenText(storePath, kMovedReason) +
         "\n\nYour changes stay in the window. Put the file back where it was (or move its folder back), and "
         "Quillmere saves them there. Until then they would be lost if Quillmere ended unexpectedly; it asks "
         "before quitting without them.";
}

// Only the deepest underlying error is looked at, and only in SQLite's domain; a moved-file code
// in any other domain does not count.
bool StoreSaveAlert::isFileMoved(const foundation::Error& error) {
  const foundation::Error& deepest = error.deepestUnderlyingError();
  return deepest.domain() == coredata::kSQLiteErrorDomain &&
         coredata::SQLiteConnection::isMovedFailure(static_cast<int>(deepest.code()));
}

std::string StoreSaveAlert::reasonOf(const foundation::Error& error) {
  // A moved file is tested first, so its code never falls through to the lock test or to SQLite's
  // own words.
  if (isFileMoved(error)) return kMovedReason;
  const foundation::Error& deepest = error.deepestUnderlyingError();
  // A full disk and a file that cannot be written have the system's reason at the bottom; a lock
  // has only SQLite's words, which are not the user's.
  if (deepest.domain() == coredata::kSQLiteErrorDomain &&
      coredata::SQLiteConnection::isLockFailure(static_cast<int>(deepest.code()))) {
    return "another program is using it";
  }
  // Failures of the changes themselves, rather than of the file: said for what they mean to the
  // user, never with the objects' internal addresses that the descriptions carry.
  if (deepest.domain() == foundation::kCocoaErrorDomain) {
    switch (deepest.code()) {
      case coredata::kManagedObjectReferentialIntegrityError:
        return "a hostfile among the changes is no longer in it";
      case coredata::kManagedObjectMergeError:
        return "another save changed the same hostfiles at the same time";
      case coredata::kManagedObjectValidationError:
      case coredata::kValidationMultipleErrorsError:
      case coredata::kValidationMissingMandatoryPropertyError:
        return "a hostfile among the changes has a field it cannot hold";
      default:
        break;
    }
  }
  // Any other error, including SQLite codes and Cocoa codes not listed above, gives its own
  // description with the object addresses replaced.
  return withoutObjectAddresses(deepest.localizedDescription());
}

std::string StoreSaveAlert::withoutObjectAddresses(std::string text) {
  static constexpr std::string_view kScheme = "x-coredata://";
  for (std::size_t at = text.find(kScheme); at != std::string::npos; at = text.find(kScheme, at)) {
    std::size_t end = at;
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
    text.replace(at, end - at, "a hostfile");
  }
  return text;
}

}  // namespace app
