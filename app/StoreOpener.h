#pragma once
// StoreOpener sets the data stack up over the hostfile store at launch, and deals with a store
// file that is there but cannot be opened because it is damaged or is not a store: before any
// window is used, an alert names the file and the cause and offers "Quit" (the default, which
// touches nothing) or "Start with an Empty Store", which renames the store and its -wal and -shm
// files beside themselves (".damaged-" and the time) and sets the stack up over a new store.
// Nothing is ever deleted. Every other failure of the set-up (a model that needs migration, a
// newer model, a folder that cannot be written) is left to the data layer, as before.
//
// Main thread only.
#include <string>

namespace app {

class StoreOpener {
 public:
  StoreOpener() = delete;

  // The alert's texts and buttons.
  static constexpr const char* kDamagedMessage = "The hostfile store cannot be opened.";
  static constexpr const char* kQuitButton = "Quit";
  static constexpr const char* kStartEmptyButton = "Start with an Empty Store";
  // What a renamed file's name gets, before the time ("20261212T161149Z", UTC).
  static constexpr const char* kDamagedSuffix = ".damaged-";
  // The alert when the files could not be renamed (they are then as they were).
  static constexpr const char* kMoveFailedMessage = "The damaged hostfile store could not be moved aside.";

  // Sets the stack up over the store `storeName` in the data folder. Returns false when the user
  // chose to quit: the stack is then torn down and no file was touched. Returns true otherwise,
  // with the stack set up (over a new store when the user chose so).
  static bool setUpStack(const std::string& storeName);
};

}  // namespace app
