#pragma once
// FirstVersionImporter brings in the hostfiles of the application's first version, which kept
// each one as a plain text file in a folder of its own (ApplicationExtras::v1HostsPath()). It
// asks the user first, and only when that folder holds files; on "Yes" every top-level,
// non-hidden regular file of that folder becomes a local, enabled hostfile titled with the file's
// name (kept to one line of valid text, as a rename keeps a title; a blank one gives "Untitled"),
// stored by background saves of at most kImportedPerSave files each, one after another, so that
// no save holds the store and its contexts for long while the window reads them, and the list
// takes each save's hostfiles in a turn of its own.
// Anything else (a named pipe, a link, a file that cannot be read or is not text) is skipped,
// and the log says which and why. The source files are left in place, so a second import makes
// second copies.
//
// Main thread only, but for the files' reading and the saves, which run on a global queue.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coredata/ManagedObjectID.h"

class QWidget;

namespace app {

class FirstVersionImporter {
 public:
  static constexpr const char* kQuestion = "Would you like to import your data from Quillmere 1.0?";
  // The most files one save stores: the root context and the store are held for the whole of a
  // save, and the window waits for them wherever it reads a record it does not hold yet.
  static constexpr std::size_t kImportedPerSave = 250;

  // What an import stored: the object IDs of its new hostfiles, or nothing when they could not
  // be told (the list must then be read again).
  using Imported = std::optional<std::vector<coredata::ObjectIDPtr>>;

  // `imported` runs on the main queue after each of the import's saves has finished (successful
  // or not), in the order of the saves, with what that save stored, so the list can show it.
  explicit FirstVersionImporter(std::function<void(const Imported&)> imported);
  FirstVersionImporter(const FirstVersionImporter&) = delete;
  FirstVersionImporter& operator=(const FirstVersionImporter&) = delete;

  // Asks the question as a sheet on `window` when there is something to import and answers true;
  // on the first button ("Yes") sends "importV1" and imports. Any other answer does nothing. With
  // no file to import nothing is asked, and the answer is false. The question is one the user
  // asked for (Alert::setAskedFor), at launch too: it takes the keyboard.
  bool askToImport(QWidget* window);

  // Whether the first version's folder holds a file that importV1HostFiles() would take.
  static bool hasFilesToImport();

  // Starts the background saves of every file of filesToImport(); those not saved yet when this
  // object goes are left alone. A missing or unreadable folder imports nothing and says nothing.
  // A file that is not regular, cannot be read or is not text is skipped, logged as
  // "Import from Quillmere 1.0: skipped <path>: <cause>".
  void importV1HostFiles();

  // The paths of the top-level entries of `folder` in name order, but for hidden ones (starting
  // with ".") and subfolders; whether each is a regular file is seen when it is read. Empty when
  // the folder cannot be listed.
  static std::vector<std::string> filesToImport(const std::string& folder);

  // The text of the file at `path` when it is a regular file that reads as text; otherwise
  // nothing, with the file and the cause logged. Any thread.
  static std::optional<std::string> readHostfile(const std::string& path);

 private:
  // Calls `visit` with each path filesToImport() lists, in order, until it answers false.
  static void forEachFileToImport(const std::string& folder, const std::function<bool(const std::string& path)>& visit);

  std::function<void(const Imported&)> imported_;
  // Held by this object only; save completions hold it weakly and give up once it is gone.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace app
