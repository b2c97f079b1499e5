#pragma once
// MainWindowController runs the main window: the hostfile list on the left, the editor of the
// selected hostfile on the right (with its remote address above and its status line below), and
// the menus and toolbar whose actions add, delete, rename, apply, check and refresh hostfiles and
// flush the DNS cache. The list is a
// HostfileListModel over the default context; every decision (what is selected, what an action
// does, whether an item is enabled) is a public function here, so tests reach it without a screen.
// Questions go through the shared alert presenter only.
//
// Main thread only. Lives for the whole run; its window is built when first shown.
#include <QElapsedTimer>
#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/WindowController.h"
#include "platform/coredata/ManagedObject.h"
#include "platform/coredata/ManagedObjectContext.h"
#include "platform/coredata/ManagedObjectID.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"

class QAction;
class QLabel;
class QLineEdit;
class QMainWindow;
class QMenu;
class QProgressBar;
class QTimer;
class QToolBar;

namespace appkit {
class ApplicationShortcuts;
}

namespace app {

class ApplyActions;
class FirstVersionImporter;
class HostfileListModel;
class HostsFileWatch;
class QMTableView;
class QMTextView;

// What the application menu's items do; the application delegate fills these in.
struct ApplicationMenuActions {
  std::function<void()> showAbout;
  std::function<void()> showPreferences;
  std::function<void()> checkForUpdates;
  std::function<void()> support;
  std::function<void()> joinNewsletter;
  // The feedback window on its support, feature and bug tabs.
  std::function<void()> feedbackForSupport;
  std::function<void()> feedbackForFeature;
  std::function<void()> feedbackForBug;
  std::function<void()> quit;
};

class MainWindowController : public appkit::WindowController {
 public:
  // Item tags of the enabling rules: items acting on an ordinary hostfile, on a remote one, and on
  // an open alert.
  static constexpr int kTagOrdinaryHostfile = 1;
  static constexpr int kTagRemoteHostfile = 2;
  static constexpr int kTagOpenAlert = 3;

  MainWindowController();
  ~MainWindowController() override;

  // Sets what the application menu does. Call before the window is loaded.
  void setApplicationMenuActions(ApplicationMenuActions actions) { menuActions_ = std::move(actions); }
  // How long the editor's text waits after the last key before it is handed to the record, and
  // the longest it waits after the first key not handed over yet: steady typing, which never
  // pauses that long, still reaches the record at that pace. How long the preview waits after its
  // last input changed before it is compiled again.
  static constexpr int kEditCommitDelayMilliseconds = 250;
  static constexpr int kEditCommitLongestWaitMilliseconds = 1000;
  static constexpr int kPreviewRefreshDelayMilliseconds = 250;

  // When an edit written into the default context should be saved: after the pause that typing
  // gets (a burst of edits, one save), or soon (a single act of the user's: a deletion, a
  // checkbox, an address).
  enum class SaveWhen { AfterPause, Soon };
  // Called after each user edit the window writes into the default context (text, remote
  // address, a deletion, a hostfile enabled or disabled), so the application can save it.
  void setEditObserver(std::function<void(SaveWhen)> observer) { editObserver_ = std::move(observer); }
  // Called right before every apply (the application saves the default context there, so that
  // no edit is lost should the run end after the hosts file changed).
  void setBeforeApply(std::function<void()> hook);
  // Carries out the refresh of one remote hostfile; refreshRemote() hands it the selection.
  void setRefreshRemoteHandler(std::function<void(const coredata::ManagedObjectPtr&)> handler) {
    refreshRemoteHandler_ = std::move(handler);
  }

  // --- State (null before the window is loaded) -----------------------------------------------
  const coredata::ManagedObjectContextPtr& managedObjectContext() const { return context_; }
  HostfileListModel* listModel() const { return model_; }
  QMTableView* tableView() const { return tableView_; }
  QMTextView* codeView() const { return codeView_; }
  QLineEdit* remoteURLField() const { return remoteURLField_; }
  QLabel* statusLine() const { return statusLine_; }
  // The bar beside the status line that shows a refresh's progress; hidden while none runs.
  QProgressBar* refreshProgressBar() const { return refreshProgress_; }
  QMenu* menuForGroup() const { return menuForGroup_; }
  QMenu* menuForBlank() const { return menuForBlank_; }
  // The import of first-version hostfiles that askToImportV1() asks for.
  FirstVersionImporter& importer() const { return *importer_; }
  // The first selected hostfile, or null.
  coredata::ManagedObjectPtr selectedHostGroup() const;
  // Selects the row of `record` alone; null or an unlisted record clears the selection.
  void selectHostGroup(const coredata::ManagedObjectPtr& record);

  // --- Actions --------------------------------------------------------------------------------
  // Creates a local ("New Hosts") or remote ("New Remote Hosts") hostfile in the default context
  // and, before returning, lists it in its sorted place and selects it, with the keyboard focus in
  // its editor (a remote one's in its address field, the placeholder selected), whether or not
  // the store can be written then. It is saved soon with the context's other changes (kept with
  // them, and tried again, while the store cannot be written; a failure is said as any failed
  // save is). Sends "addHost" / "addRemoteHost".
  void addHosts();
  void addRemoteHosts();
  // Asks, as a sheet, whether to delete the selected hostfile; on "Yes" sends "deleteHost" and
  // deletes the hostfile that was selected when the question was put: in the default context, so
  // its row leaves the list and its unapplied mark the count at once, and the deletion is saved
  // soon with the context's other changes (kept with them, and tried again, while the store cannot
  // be written). Typing not handed over to it yet goes with it. "No", Escape and closing the
  // question delete nothing and send nothing. The preview row is never deleted, nor is anything
  // with no row selected (no event, no question).
  void deleteHosts();
  // Starts renaming the selected row in place; nothing without a selection or on the preview.
  void rename();
  // Applies the enabled hostfiles to the hosts file: first checks their syntax when the
  // "checkSyntax" preference is on. Sends "applyChanges" afterwards. The privileged copy runs in
  // the background, with the windows' input held back; a failure is shown in an alert once it
  // has ended. Nothing while a privileged run is under way.
  void applyChanges();
  // Checks the enabled hostfiles' syntax and tells the result; sends "checkSyntax" first.
  void checkSyntaxAction();
  // Flushes the DNS cache with administrator rights, in the background as Apply does; sends
  // "flushCache" first. The dirty marks stay (nothing is applied); a failure is shown in an
  // alert. Nothing while a privileged run is under way.
  void flushCache();
  // The check itself, without an event; with `thenApply`, applies when all is valid or the user
  // chooses "Apply Changes Anyway".
  void checkSyntax(bool thenApply);
  // Hands the selected hostfile to the refresh handler when it is remote; nothing otherwise.
  void refreshRemote();
  // Asks whether to import the first version's hostfiles; "Yes" sends "importV1" and imports.
  // While an import that did not finish (FirstVersionImporter::hasUnfinishedImport) is left, asks
  // whether to finish it instead, at every load of the window as from the menu; "Yes" stores the
  // files it has not stored. Such an import whose files the store holds already is finished
  // without a question. Nothing is asked when there are no files, or while an import runs (the
  // menu item is then disabled). Once answered, from the menu as at the first load, or once the
  // store holds an import or the answer, no later launch asks by itself to import anew
  // (FirstVersionImporter::askAtStart).
  void askToImportV1();
  // Stops an import under way before its next save, waiting for the one being written (the next
  // start offers to finish it). Called as the application ends.
  void stopImport();

  // --- Enabling rules, by item tag --------------------------------------------------------------
  // Tag 1 (rename, delete): only with a row selected, not the preview's. Tag 2 (refresh): only on
  // a remote hostfile. Both in the toolbar as in the menus. Tag 3 (Go to Alert): only while an
  // alert is open (appkit::AlertPresenter::hasOpenAlert), following each that opens or closes.
  // Any other tag: enabled.
  bool validateToolbarItem(int tag) const;
  bool validateMenuItem(int tag) const;
  // Re-applies the rules to every tagged action of the window. While a privileged run is under
  // way (AdministratorRun), every item that changes the records or starts a run is disabled
  // besides; the window does this itself when a run starts or ends.
  void validateItems();

  // Hands what the user typed and has not been handed over yet to the shown hostfile's record:
  // the editor's text, and the remote address as the address field shows it, without blanks
  // around it (the field takes an address of any length). Typing is handed
  // over after a pause of kEditCommitDelayMilliseconds, and at the latest
  // kEditCommitLongestWaitMilliseconds after the first key not handed over; everything that reads the record (a row
  // switch, apply, the syntax check, a refresh, a save, closing, quitting) calls this first.
  void commitPendingEdits();
  // Commits a rename in progress as Return would (a title left blank keeps the old one). Called
  // as the window closes and as the application quits, never by a save: a save in the background
  // must not close the field the user types in.
  void commitOpenRename();
  // Whether the editor holds typing not yet handed to the record.
  bool hasPendingEdits() const;

  // --- Notification handlers --------------------------------------------------------------------
  // Contents were replaced outside the editor (a remote refresh): the editor shows the shown
  // hostfile's new text; the preview is compiled again shortly. Nothing when it is unchanged or
  // nothing is shown. Typing the editor holds is never thrown away for it: it is handed to the
  // record first, so a hostfile the user types in keeps what they typed, and its undo history.
  void shownContentsMayHaveChanged();
  // The same for a write of `record`'s contents: nothing unless the editor shows that record (or
  // the preview, which compiles it).
  void contentsChanged(const coredata::ManagedObjectPtr& record);
  // Something the preview compiles may have changed (a hostfile enabled, disabled, added,
  // deleted, imported, refreshed or edited, or the hosts file changed by another program): while
  // the preview is shown it is compiled again after kPreviewRefreshDelayMilliseconds, once for a
  // burst of changes.
  void previewInputsMayHaveChanged();
  // Downloads of a refresh are running (`downloads` of them, 0 once the last ended), with
  // `received` bytes so far of `expected` (-1 when a length is unknown): the bar shows the part
  // done when the length is known and a busy sign otherwise, and hides when none runs.
  void showRefreshProgress(int downloads, std::int64_t received, std::int64_t expected);
  // "NOTE_CHANGE": every row is redrawn (bold marks follow the dirty set), once for a burst of
  // changes, and the status renewed.
  void changeTrackerChanged();
  // "NOTE_HOST_NAME_CHANGED": the list redraws, and the editor is named after the new title. The
  // list is sorted already: it moves a renamed row when the default context announces the change,
  // before this is posted.
  void hostDidRename();

 protected:
  std::unique_ptr<QWidget> makeWindow() override;
  void windowDidLoad() override;
  // Closing the main window quits; Escape there is the list's and the editor's (a rename given up).
  bool closesOnEscape() const override { return false; }

 private:
  // Whether an item may be used while a privileged run is under way.
  enum class DuringRun { Allowed, Disabled };
  struct Item {
    QAction* action;
    int tag;
    DuringRun duringRun;
  };

  void buildMenus(QMainWindow* window);
  QWidget* buildEditorSide();
  QAction* addAction(QMenu* menu, const QString& title, int tag, std::function<void()> handler,
                     DuringRun duringRun = DuringRun::Allowed);
  void addHostGroup(int kind, const std::string& event);
  void deleteHostGroup(const coredata::ManagedObjectPtr& record);
  void editWritten(SaveWhen when);
  void listStoredRecords(const std::optional<std::vector<coredata::ObjectIDPtr>>& ids);
  // How many stored records listStoredRecords looks up in one turn of the main loop.
  static constexpr std::size_t kListedPerTurn = 1000;
  // Shows the selected hostfile when it is not the one shown; the one place that decides it.
  void selectionMayHaveChanged();
  // Shows the selected hostfile anew: its text from the start, no undo history.
  void showSelection();
  void userEditedContents();
  // The editor's part of commitPendingEdits: its typing not handed over yet.
  void commitEditorText();
  void commitRemoteURLField();
  void refreshShownPreview();
  void showChangedContents();
  void showChangedContentsLater(const foundation::Value& contents, foundation::Value shown, bool editable);
  bool showsPreview() const;
  // Renews the status line under the shown hostfile.
  void showStatus();
  void watchPreviewInputs();
  void observe(const char* name, std::function<void()> handler);
  void addToolbarAction(const QString& title, int tag, std::function<void()> handler,
                        DuringRun duringRun = DuringRun::Allowed);
  void askToImportOnFirstLoad();

  coredata::ManagedObjectContextPtr context_;
  HostfileListModel* model_ = nullptr;
  QMTableView* tableView_ = nullptr;
  QMTextView* codeView_ = nullptr;
  QLineEdit* remoteURLField_ = nullptr;
  QLabel* statusLine_ = nullptr;
  QProgressBar* refreshProgress_ = nullptr;
  QMenu* menuForGroup_ = nullptr;
  QMenu* menuForBlank_ = nullptr;
  QToolBar* toolbar_ = nullptr;
  // The items that validateItems() looks after: those with a tag or disabled during a run.
  std::vector<Item> menuItems_;
  std::vector<Item> toolbarItems_;
  // The hostfile the editor shows; a text change is written to it only while this is set and the
  // change came from the user, not from showing it.
  coredata::ManagedObjectPtr shownHostGroup_;
  bool showingSelection_ = false;
  // Whether the preview, while shown, holds the hosts file Apply would write rather than the
  // words on why none could be made.
  bool previewMade_ = true;
  // The editor's edit count when its text was last shown or handed to the record.
  std::uint64_t committedEditCount_ = 0;
  QTimer* editCommitTimer_ = nullptr;
  // Running from the first edit not handed over yet; invalid while there is none.
  QElapsedTimer pendingSince_;
  QTimer* previewRefreshTimer_ = nullptr;
  // Re-checks the hosts path only while the preview is shown.
  HostsFileWatch* hostsFileWatch_ = nullptr;
  QTimer* contentsCheckTimer_ = nullptr;
  QTimer* listRedrawTimer_ = nullptr;
  // Counts the looks at the shown hostfile's contents and the hostfiles shown: a long text split
  // into lines elsewhere is shown only if nothing newer was looked at meanwhile.
  std::uint64_t contentsLooks_ = 0;
  // The record's long text the editor was last given, shared, while it holds it as given: a look
  // then compares the record's text with it off the main thread. Empty for a short text.
  foundation::Value shownLongText_;
  ApplicationMenuActions menuActions_;
  std::function<void(SaveWhen)> editObserver_;
  std::function<void(const coredata::ManagedObjectPtr&)> refreshRemoteHandler_;
  std::unique_ptr<ApplyActions> applyActions_;
  std::unique_ptr<FirstVersionImporter> importer_;
  // Shares Quit, Close, Preferences and Go to Alert with every window; made with the menus.
  std::unique_ptr<appkit::ApplicationShortcuts> shortcuts_;
  std::vector<foundation::NotificationCenter::ObserverToken> observers_;
  std::unique_ptr<QObject> connections_;
  // Held by this controller only; callbacks that may outlive it hold it weakly and give up once
  // it is gone.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace app
