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
// and the log says which and why. The source files are left in place, so a second import, once
// the first has finished, makes second copies.
//
// An import is a run with an identity of its own, kept in the store's metadata under
// kUnfinishedImportKey from the moment it begins until its last save is in the store: set in a
// write of its own on the import's queue before the folder is read (so that a Yes followed at once
// by a kill is finished at the next start whenever the store could keep it; a write the store
// refuses then goes with the next save that reaches it, the import's first at the latest), and
// removed by a write of its own once its last save is in, which the saver writes again until the
// store takes it; that write lists the run in kFinishedImportsKey, where it stays. kImportedKey is
// set with it and stays: the store itself says that the first version's files were imported,
// whatever the settings can hold. The user defaults get kUnfinishedImportKey too, at the user's
// Yes, so that a run the store could not keep is still offered; they are not needed for anything
// else, and a run the store has seen finish is finished whatever they still name (unfinishedRun()
// decides, from every record). Each hostfile it stores has for its guid importedGuid(run, file
// name), written in the same save, and so the same transaction, as the record: a file counts as
// imported by a run exactly when the store holds a hostfile with that guid, whatever ended the run
// (a quit, the session's end, a kill). An unfinished run is finished, at the next start or from the
// menu, by storing only the files whose guid the store does not hold yet; nothing is ever stored
// twice by one run. A run cut after the store took every file it could import (before the removal
// of its identity reached the store) is finished without a question, its files being all there. A
// save the store does not take (another program's lock, a full disk) stays with the root context,
// which the application's saver writes again until the store takes it; the import waits for that
// before its next save.
//
// Main thread only, but for the files' reading and the saves, which run on a global queue.
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/coredata/ManagedObjectID.h"
#include "platform/foundation/UUID.h"

class QWidget;

namespace app {

class FirstVersionImporter {
 public:
  static constexpr const char* kQuestion = "Would you like to import your data from Quillmere 1.0?";
  // Asked in place of kQuestion while a run is unfinished.
  static constexpr const char* kFinishQuestion = "Would you like to finish importing your data from Quillmere 1.0?";
  static constexpr const char* kFinishInformative =
      "The last import from Quillmere 1.0 ended before all of your hostfiles were imported. Yes imports the rest; "
      "the hostfiles imported already are not imported again. If you choose No, Quillmere asks again when it next "
      "starts, and File > Import from Quillmere 1.0 finishes the import too.";
  // The key of the unfinished run's identity (a UUID string) in the store's metadata and in the
  // user defaults; absent when none is.
  static constexpr const char* kUnfinishedImportKey = "unfinishedImportV1";
  // The store's metadata key of the latest run begun (a UUID string): written with
  // kUnfinishedImportKey as the run begins, before any file of it is read or stored, and kept once
  // the run has finished, whether it stored any file or not.
  static constexpr const char* kImportedKey = "importedV1";
  // The store's metadata key of every run it has seen finish (their UUID strings, separated by
  // spaces): each added in the write that removes kUnfinishedImportKey, and kept, so that a later
  // run leaves it finished whatever the settings still name.
  static constexpr const char* kFinishedImportsKey = "finishedImportsV1";
  // Set ("true") once the user has answered a question of askToImport(): in the user defaults, and
  // in the store's metadata from the first start that finds it in the defaults and not in the
  // store (keepAnswerInStore()).
  static constexpr const char* kAskedKey = "askedToImportV1";
  // The most files one save stores: the root context and the store are held for the whole of a
  // save, and the window waits for them wherever it reads a record it does not hold yet.
  static constexpr std::size_t kImportedPerSave = 250;
  // How often an import whose last save the store did not take looks whether it has taken it
  // since (the saver writes it again), or whether a read of the store that failed succeeds now.
  static constexpr int kStoreWaitMilliseconds = 250;

  // What an import stored: the object IDs of its new hostfiles, or nothing when they could not
  // be told (the list must then be read again).
  using Imported = std::optional<std::vector<coredata::ObjectIDPtr>>;

  // `imported` runs on the main queue after each of the import's saves has finished (successful
  // or not), in the order of the saves, with what that save stored, so the list can show it.
  explicit FirstVersionImporter(std::function<void(const Imported&)> imported);
  // Stops an import under way (stop()).
  ~FirstVersionImporter();
  FirstVersionImporter(const FirstVersionImporter&) = delete;
  FirstVersionImporter& operator=(const FirstVersionImporter&) = delete;

  // Asks the question as a sheet on `window` when there is something to import: kQuestion, whose
  // "Yes" sends "importV1" and imports; while a run is unfinished, kFinishQuestion with
  // kFinishInformative, whose "Yes" finishes it. Any other answer does nothing; Escape and a close
  // of the question's window, by any road, answer "No". An unfinished run is first looked at on the
  // import's queue (isImporting() meanwhile): when the store lacks none of its files that can be
  // imported, it is finished there without a question, and kQuestion is asked in its place. With no
  // file to import, or while an import runs, nothing is asked. The question is one the user asked
  // for (Alert::setAskedFor), at launch too: it takes the keyboard; but one that comes after the
  // look, once the user has pressed a key or clicked since it was asked for, comes by itself (their
  // keys stay where they type, and they turn to it, F6). Any answer sets kAskedKey in the user
  // defaults, in the same write as a Yes's run.
  void askToImport(QWidget* window);
  // The question of a start: as askToImport(), but while no run is unfinished only when it was
  // never answered (kAskedKey in neither the defaults nor the store) and the store holds no import
  // (kImportedKey); a run it finishes without a question is followed by none.
  void askAtStart(QWidget* window);
  // Records kAskedKey in the store, with the next save (the start's own), when the defaults hold
  // it and the store holds neither it nor an import: a store used before it kept the import keeps
  // the answer, should the settings be lost later. Call once the stack is set up, before the start
  // saves.
  static void keepAnswerInStore();

  // Whether the first version's folder holds a file that importV1HostFiles() would take.
  static bool hasFilesToImport();
  // Whether a run was begun and has not finished (unfinishedRun(), which drops from the defaults
  // the name of a run the store has seen finish).
  static bool hasUnfinishedImport();
  // Whether this object's import runs now (from its start, or the look at an unfinished run, until
  // its last save is in the store, or it stopped).
  bool isImporting() const;

  // Begins a new run (its identity written to the defaults first, then to the store on the
  // import's queue before anything is read) and starts the background saves of every file of
  // filesToImport(). A missing or unreadable folder imports nothing and says nothing. A file that
  // is not regular, cannot be read or is not text is skipped, logged as "Import from Quillmere
  // 1.0: skipped <path>: <cause>". Nothing while an import runs.
  void importV1HostFiles();
  // Goes on with the unfinished run: stores only the files of filesToImport() whose guid the store
  // does not hold. Without an unfinished run, as importV1HostFiles(). Nothing while an import runs.
  void finishImport();
  // Stops an import under way before its next save, and returns once the save being written, if
  // any, has ended; the run stays unfinished. Nothing when none runs. Called as the application
  // ends.
  void stop();
  // Logs how many files the stopped run left, as "Import from Quillmere 1.0: stopped with <n> of
  // its <m> files not imported yet…", and whether the next start offers to finish it, which it
  // does when the store or the settings keep a record of it (the settings are written for that
  // here), counting its last save as the store holds it now: call it
  // once the application's last save has been tried (the quit's Try Again writes a save the
  // import was waiting for). With none left, it says that every file is stored and the next start
  // records the end; stopped before it could read which files the store holds, it says so rather
  // than count. Once per stop; nothing while a run goes on, or when none stopped short. Also run
  // by the destructor and by the next run's start or look (startWork()).
  void logWhereStopped();

  // The guid of the hostfile that the run `run` imports from the file at `path`: the name-based
  // UUID of the file's name within the run's identity.
  static std::string importedGuid(const foundation::UUID& run, const std::string& path);

  // The paths of the top-level entries of `folder` in name order, but for hidden ones (starting
  // with ".") and subfolders; whether each is a regular file is seen when it is read. Empty when
  // the folder cannot be listed.
  static std::vector<std::string> filesToImport(const std::string& folder);

  // The text of the file at `path` when it is a regular file that reads as text; otherwise
  // nothing, with the file and the cause logged. Any thread.
  static std::optional<std::string> readHostfile(const std::string& path);

 private:
  // What the main thread and an import's background work share.
  struct Control {
    // What the run `run` left when it stopped short: `ifNotTaken` of its `files`, or `ifTaken`
    // once the store has taken the save of the hostfiles whose guids are `pending` (the one it was
    // waiting for; none when it waited for nothing); not `counted` when it stopped before it could
    // read which files the store holds. `inStore` once the store has taken the run's record.
    struct Left {
      foundation::UUID run;
      bool inStore = false;
      std::size_t files = 0;
      bool counted = true;
      std::size_t ifNotTaken = 0;
      std::size_t ifTaken = 0;
      std::unordered_set<std::string> pending;
    };
    std::mutex mutex;
    std::condition_variable changed;
    bool stopRequested = false;
    bool running = true;
    std::optional<Left> left;
  };
  // What runs on the main queue once a background work has ended.
  using Then = std::function<void()>;

  enum class Waited { TimeUp, Stopped };
  // Waits up to `milliseconds` for a request to stop; says whether one has come.
  static Waited waitUnlessStopped(Control& control, int milliseconds);
  // Keeps what a run that stops now leaves, for logWhereStopped().
  static void noteWhatIsLeft(Control& control, Control::Left left);
  // The identity of the unfinished run, decided from every record of the runs: none that the
  // store has seen finish (kFinishedImportsKey, or its kImportedKey while not its
  // kUnfinishedImportKey); else the store's kUnfinishedImportKey, else the user defaults'. Drops
  // from the defaults a run the store has seen finish.
  static std::optional<foundation::UUID> unfinishedRun();

  // askToImport(), or askAtStart() when `atStart`.
  void offer(QWidget* window, bool atStart);
  // Puts kQuestion, or kFinishQuestion when `finishing`, on `window`: as one the user asked for
  // when `askedFor`, else as one that came by itself.
  void ask(QWidget* window, bool finishing, bool askedFor);
  // Asks about the unfinished run `run` once it has been looked at (askToImport()); `atStart`
  // asks nothing after a run finished without a question.
  void lookThenAsk(const foundation::UUID& run, QWidget* window, bool atStart);
  void start(const foundation::UUID& run, bool finishing);
  // Runs `work` on a global queue as this object's import (isImporting() until it returns), then
  // the Then it returns, if any, on the main queue while this object lives. stop() and the
  // destructor wait for `work`, so it may use `this`.
  void startWork(std::function<Then(const std::shared_ptr<Control>& control)> work);
  // The background work of one run; `control` says when to stop and hears when it has.
  void runImport(const foundation::UUID& run, bool finishing, const std::shared_ptr<Control>& control);
  enum class Look { Lacking, Finished, Stopped };
  // Whether the store lacks a file of the run `run` that can be imported; a run that lacks none is
  // finished (endRun()). Stopped when a request to stop came first.
  static Look lookAtRun(const foundation::UUID& run, Control& control);
  // Removes the run's identity from the store, once all of its `files` it could import are
  // stored, and from the defaults; false when a request to stop came before the store took it.
  // `inStore`: whether the store holds the run's record as begun.
  static bool endRun(const foundation::UUID& run, std::size_t files, bool inStore, Control& control);
  // The guids the store holds (storedGuids()), read again while it cannot be read; nothing once
  // a request to stop has come.
  static std::optional<std::unordered_set<std::string>> storedGuidsUnlessStopped(Control& control);
  // Calls `visit` with each path filesToImport() lists, in order, until it answers false.
  static void forEachFileToImport(const std::string& folder, const std::function<bool(const std::string& path)>& visit);

  std::function<void(const Imported&)> imported_;
  // The control of the latest import; null before the first.
  std::shared_ptr<Control> control_;
  // Held by this object only; save completions hold it weakly and give up once it is gone.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace app
