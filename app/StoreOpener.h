#pragma once
// StoreOpener sets the data stack up over the hostfile store at launch. A store that cannot be
// opened is put to the user before any window, in an alert that names the file and the cause,
// with the choices that fit the cause:
// - damaged, or not a store: "Quit" (the default) or "Start with an Empty Store", which sets the
//   files aside and sets the stack up over a new store;
// - in use by another program (it holds the file locked): "Try Again" (the default) or "Quit";
// - a file or folder that cannot be read or written (a store that can be read but not written
//   too: it is never opened read-only as if it could be saved), a store this version cannot
//   migrate (one of a newer version's model is not migrated at all; the alert says so in the
//   user's words), any other failure: "Quit" alone.
// Escape and the alert's close button mean Quit, which touches nothing. While the alert is up the
// stack is torn down. An empty store file becomes a new store, as a missing one does, with a log
// line.
//
// Setting aside renames the -wal and -shm files first and the store last, each to the same name
// stem ("<store>.damaged-<time>", "<store>.damaged-<time>-wal", ...), so that a log is never
// beside a store that is not its own, and the files set aside open together. When a rename fails,
// those done are renamed back; the alert then says which files have which names, as found on disk.
// Nothing is ever deleted.
//
// Main thread only.
#include <functional>
#include <string>

#include "platform/foundation/Error.h"

namespace app {

class StoreOpener {
 public:
  StoreOpener() = delete;

  // The alerts' messages, one per cause.
  static constexpr const char* kDamagedMessage = "The hostfile store is damaged or is not a store.";
  static constexpr const char* kInUseMessage = "The hostfile store is in use by another program.";
  static constexpr const char* kInaccessibleMessage = "The hostfile store cannot be read or written.";
  static constexpr const char* kIncompatibleMessage = "The hostfile store cannot be used by this version.";
  static constexpr const char* kFailedMessage = "The hostfile store cannot be opened.";
  // Why a store cannot be used by this version, as the alert says it: one of a model this
  // version does not know (it holds tables or fields this one lacks), and any other.
  static constexpr const char* kNewerVersionReason =
      "It was made by a newer version of Quillmere, which keeps hostfiles in a form this version does not know.";
  static constexpr const char* kOtherVersionReason =
      "It was made by another version of Quillmere, in a form this version cannot convert.";
  // The alert when the damaged store's files could not be set aside.
  static constexpr const char* kMoveFailedMessage = "The damaged hostfile store could not be moved aside.";
  // The buttons.
  static constexpr const char* kQuitButton = "Quit";
  static constexpr const char* kStartEmptyButton = "Start with an Empty Store";
  static constexpr const char* kTryAgainButton = "Try Again";
  // What a set-aside file's name stem gets, before the time ("20261212T161149Z", UTC).
  static constexpr const char* kDamagedSuffix = ".damaged-";

  // Sets the stack up over the store `storeName` in the data folder. Returns false when the user
  // chose to quit (or could only quit): the stack is then torn down. Returns true otherwise, with
  // the store open (a new one when the user chose so).
  static bool setUpStack(const std::string& storeName);

  // How files are renamed: as FileManager::moveItemAtPath does (never over an existing file).
  using Rename = std::function<bool(const std::string& from, const std::string& to, foundation::Error* error)>;
  // Renames go through `rename` instead, for tests that make one fail; null puts the file manager
  // back.
  static void setRenameForTesting(Rename rename);
};

}  // namespace app
