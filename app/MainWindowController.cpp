#include "app/MainWindowController.h"

#include <QAction>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QRegularExpression>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "app/AdministratorRun.h"
#include "app/ApplyActions.h"
#include "app/FirstVersionImporter.h"
#include "app/HostGroupFields.h"
#include "app/HostfileListModel.h"
#include "app/HostsFileWatch.h"
#include "app/MainSplitView.h"
#include "app/QMTableView.h"
#include "app/QMTextView.h"
#include "app/TelemetrySeam.h"
#include "app/TextLines.h"
#include "coredata/ContextCategories.h"
#include "coredata/ObjectCategories.h"
#include "hostfiles/ChangeTracker.h"
#include "hostfiles/Compiler.h"
#include "platform/appkit/Alert.h"
#include "platform/appkit/AlertPresenter.h"
#include "platform/appkit/Application.h"
#include "platform/appkit/ApplicationShortcuts.h"
#include "platform/appkit/InputBlocker.h"
#include "platform/appkit/Updater.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/SystemPaths.h"
#include "platform/foundation/Value.h"

namespace app {
namespace {

using Fields = HostGroupFields;

// From this size a text changed elsewhere is split into lines off the main thread.
constexpr std::size_t kLinesElsewhereBytes = 1 << 20;

// Whether `record` may still take the user's edits: it has a context and is not deleted there.
bool isLive(const coredata::ManagedObject& record) {
  return record.managedObjectContext() && !record.isDeleted();
}

// The address kept for what the user typed or pasted in the address field: without the blanks
// around it (a paste often brings a line end), and without line breaks and tabs anywhere, which a
// URL cannot hold: an address wrapped by a mail or a terminal is put back together, as a browser's
// address bar does. A space inside stays, as the user typed it.
QString keptAddress(const QString& typed) {
  static const QRegularExpression kBreaks(QStringLiteral("[\\t\\n\\r\\v\\f\\x{85}\\x{2028}\\x{2029}]"));
  return QString(typed).remove(kBreaks).trimmed();
}

// The editor's document for a hostfile's contents: a long text the user may not edit is read
// where the record holds it; any other is the editor's own copy.
void fillLines(TextLines& lines, const foundation::Value& contents, bool editable) {
  if (const auto shared = editable ? nullptr : contents.sharedString())
    lines.share(shared);
  else
    lines.assign(contents.stringValue());
}

// The preview's text: the hosts file Apply would write, or, when none can be compiled, the
// program's own words on why, which are no hosts lines.
struct PreviewContents {
  foundation::Value text;
  bool hostsLines = false;
};

PreviewContents previewContents(std::optional<std::string> compiled, const foundation::Error& error) {
  const bool hostsLines = compiled.has_value();
  return {foundation::Value(HostGroup::previewText(std::move(compiled), error)), hostsLines};
}

PreviewContents compiledPreview() {
  foundation::Error error;
  auto compiled = Compiler::compile(&error);
  return previewContents(std::move(compiled), error);
}

// Calls its function when the watched window is about to close or be hidden, telling which.
// While a privileged run is under way the window stays with the run, whoever asks to close it
// (the window manager, the Close item of an exported menu, Qt closing every window to quit): the
// close is taken as a request to quit, which the application holds until the run has ended.
class ClosingWatch : public QObject {
 public:
  ClosingWatch(QObject* parent, std::function<void(bool closed)> closing)
      : QObject(parent), closing_(std::move(closing)) {}

 protected:
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Close && AdministratorRun::isRunning()) {
      event->ignore();
      if (auto* application = appkit::Application::shared()) application->terminate();
      return true;
    }
    if (event->type() == QEvent::Close || event->type() == QEvent::Hide) closing_(event->type() == QEvent::Close);
    return false;
  }

 private:
  std::function<void(bool closed)> closing_;
};

}  // namespace

MainWindowController::MainWindowController()
    : appkit::WindowController("Quillmere"),
      applyActions_(std::make_unique<ApplyActions>(*this)),
      importer_(std::make_unique<FirstVersionImporter>(
          // The imported hostfiles show up in their sorted places, each save's at once when it is done.
          [this](const FirstVersionImporter::Imported& stored) { listStoredRecords(stored); })) {}

MainWindowController::~MainWindowController() {
  for (const auto token : observers_) foundation::NotificationCenter::defaultCenter().removeObserver(token);
}

std::unique_ptr<QWidget> MainWindowController::makeWindow() { return std::make_unique<QMainWindow>(); }

void MainWindowController::windowDidLoad() {
  auto* window = static_cast<QMainWindow*>(this->window());
  window->resize(900, 600);
  connections_ = std::make_unique<QObject>();
  // Closing the window must not leave typing behind in the editor alone, nor a name typed in the
  // list (a window only hidden, as when minimised, keeps its rename open).
  window->installEventFilter(new ClosingWatch(connections_.get(), [this](bool closed) {
    if (closed) commitOpenRename();
    commitPendingEdits();
  }));
  context_ = DSManagedObjectContext::DS_defaultContext();
  model_ = new HostfileListModel(context_, window);
  model_->setEditObserver([this] { editWritten(SaveWhen::Soon); });
  listRedrawTimer_ = new QTimer(window);
  listRedrawTimer_->setSingleShot(true);
  listRedrawTimer_->setInterval(0);
  QObject::connect(listRedrawTimer_, &QTimer::timeout, connections_.get(), [this] { model_->reloadData(); });

  tableView_ = new QMTableView;
  tableView_->setModel(model_);
  menuForGroup_ = new QMenu(window);
  menuForBlank_ = new QMenu(window);
  tableView_->setMenuForGroup(menuForGroup_);
  tableView_->setMenuForBlank(menuForBlank_);
  window->setCentralWidget(new MainSplitView(tableView_, buildEditorSide()));
  buildMenus(window);

  QObject::connect(tableView_->selectionModel(), &QItemSelectionModel::selectionChanged, connections_.get(),
                   [this] { selectionMayHaveChanged(); });
  QObject::connect(model_, &QAbstractItemModel::dataChanged, connections_.get(), [this] { validateItems(); });

  observe(HostGroup::kHostNameChangedNotification, [this] { hostDidRename(); });
  observe(ChangeTracker::kChangeNotification, [this] { changeTrackerChanged(); });
  observe(AdministratorRun::kRunningChangedNotification, [this] { validateItems(); });
  observe(appkit::AlertPresenter::kOpenAlertsChangedNotification, [this] { validateItems(); });
  watchPreviewInputs();

  model_->refresh();
  // Like the list's array controller, the window starts with the first row selected rather than
  // with an empty editor.
  if (model_->rowCount() > 0) selectHostGroup(model_->hostGroupAt(0));
  // With no row to select, the editor is shown empty all the same.
  if (!shownHostGroup_) showSelection();
  validateItems();
  askToImportOnFirstLoad();
}

// Nothing to import, nothing asked: a later launch asks should the first version's files appear.
void MainWindowController::askToImportOnFirstLoad() { importer_->askAtStart(window()); }

void MainWindowController::stopImport() { importer_->stop(); }

void MainWindowController::observe(const char* name, std::function<void()> handler) {
  observers_.push_back(foundation::NotificationCenter::defaultCenter().addObserver(
      name, nullptr, nullptr, [handler = std::move(handler)](const foundation::Notification&) { handler(); }));
}

QWidget* MainWindowController::buildEditorSide() {
  auto* side = new QWidget;
  auto* layout = new QVBoxLayout(side);
  layout->setContentsMargins(0, 0, 0, 0);
  remoteURLField_ = new QLineEdit;
  remoteURLField_->setPlaceholderText("Address of the remote hostfile");
  // An address is taken whole, however long: the field's own limit (32,767 characters) would cut
  // a longer paste without a word, and the shortened address would be fetched.
  remoteURLField_->setMaxLength(std::numeric_limits<int>::max());
  codeView_ = new QMTextView;
  statusLine_ = new QLabel;
  // It names the hosts file by its path, which may hold anything a folder's name may: a "<b>" in
  // it is shown as it is, not taken as markup.
  statusLine_->setTextFormat(Qt::PlainText);
  // The preview's long status sentence wraps instead of widening the editor past the divider.
  statusLine_->setWordWrap(true);
  refreshProgress_ = new QProgressBar;
  refreshProgress_->setMaximumWidth(200);
  refreshProgress_->setTextVisible(false);
  refreshProgress_->hide();
  auto* statusRow = new QHBoxLayout;
  statusRow->addWidget(statusLine_, 1);
  statusRow->addWidget(refreshProgress_);
  layout->addWidget(remoteURLField_);
  layout->addWidget(codeView_, 1);
  layout->addLayout(statusRow);
  QObject::connect(codeView_, &QMTextView::userEdited, connections_.get(), [this] { userEditedContents(); });
  QObject::connect(remoteURLField_, &QLineEdit::editingFinished, connections_.get(), [this] {
    commitRemoteURLField();
    // Once the user is done with it, the field shows the address as it is kept.
    const QString kept = keptAddress(remoteURLField_->text());
    if (kept != remoteURLField_->text()) remoteURLField_->setText(kept);
  });
  editCommitTimer_ = new QTimer(side);
  editCommitTimer_->setSingleShot(true);
  editCommitTimer_->setInterval(kEditCommitDelayMilliseconds);
  QObject::connect(editCommitTimer_, &QTimer::timeout, connections_.get(), [this] { commitPendingEdits(); });
  previewRefreshTimer_ = new QTimer(side);
  previewRefreshTimer_->setObjectName("previewRefresh");
  previewRefreshTimer_->setSingleShot(true);
  previewRefreshTimer_->setInterval(kPreviewRefreshDelayMilliseconds);
  QObject::connect(previewRefreshTimer_, &QTimer::timeout, connections_.get(), [this] { refreshShownPreview(); });
  // The preview compiles the hosts file as it is now, which another program may change meanwhile.
  hostsFileWatch_ = new HostsFileWatch(foundation::SystemPaths::hostsFilePath(), side);
  QObject::connect(hostsFileWatch_, &HostsFileWatch::changed, connections_.get(), [this] { previewInputsMayHaveChanged(); });
  contentsCheckTimer_ = new QTimer(side);
  contentsCheckTimer_->setSingleShot(true);
  contentsCheckTimer_->setInterval(0);
  QObject::connect(contentsCheckTimer_, &QTimer::timeout, connections_.get(), [this] { showChangedContents(); });
  return side;
}

QAction* MainWindowController::addAction(QMenu* menu, const QString& title, int tag, std::function<void()> handler,
                                         DuringRun duringRun) {
  QAction* action = menu->addAction(title);
  QObject::connect(action, &QAction::triggered, connections_.get(), [handler = std::move(handler)] {
    if (handler) handler();
  });
  if (tag != 0 || duringRun == DuringRun::Disabled) menuItems_.push_back({action, tag, duringRun});
  return action;
}

// Every menu and item has a mnemonic (the letter after "&", underlined while Alt is held): Alt and
// a menu's letter open it, and an item's letter chooses it while its menu is open. No two in one
// menu share a letter.
void MainWindowController::buildMenus(QMainWindow* window) {
  auto call = [](const std::function<void()>& handler) {
    return [handler] {
      if (handler) handler();
    };
  };
  QMenu* appMenu = window->menuBar()->addMenu("&Quillmere");
  addAction(appMenu, "&About Quillmere", 0, call(menuActions_.showAbout));
  // Quit, Close, Preferences and Go to Alert answer their shortcuts from every window of the application.
  shortcuts_ = std::make_unique<appkit::ApplicationShortcuts>();
  shortcuts_->share(addAction(appMenu, "&Preferences…", 0, call(menuActions_.showPreferences)),
                    QKeySequence::Preferences, QKeySequence("Ctrl+,"));
  appkit::Updater::configureMenuItem(addAction(appMenu, "Check for &Updates…", 0, call(menuActions_.checkForUpdates)));
  addAction(appMenu, "&Support", 0, call(menuActions_.support));
  addAction(appMenu, "Join the &Newsletter…", 0, call(menuActions_.joinNewsletter));
  appMenu->addSeparator();
  QAction* quitItem = addAction(appMenu, "&Quit Quillmere", 0, call(menuActions_.quit));
  shortcuts_->share(quitItem, QKeySequence::Quit, QKeySequence("Ctrl+Q"));
  // The user can always ask to leave, even while a privileged run holds the rest of the input back.
  appkit::InputBlocker::letThrough(quitItem);

  QMenu* fileMenu = window->menuBar()->addMenu("&File");
  addAction(fileMenu, "&New Hostfile", 0, [this] { addHosts(); }, DuringRun::Disabled)->setShortcut(QKeySequence::New);
  addAction(fileMenu, "New &Remote Hostfile", 0, [this] { addRemoteHosts(); }, DuringRun::Disabled);
  fileMenu->addSeparator();
  addAction(fileMenu, "Rena&me", kTagOrdinaryHostfile, [this] { rename(); }, DuringRun::Disabled);
  QAction* deleteItem =
      addAction(fileMenu, "&Delete", kTagOrdinaryHostfile, [this] { deleteHosts(); }, DuringRun::Disabled);
  // The Delete key in the list is this item: disabled where it is, asking as it does.
  QObject::connect(tableView_, &QMTableView::deleteRequested, connections_.get(), [deleteItem] { deleteItem->trigger(); });
  shortcuts_->share(addAction(fileMenu, "&Close", 0, &appkit::ApplicationShortcuts::closeActiveWindow),
                    QKeySequence::Close, QKeySequence("Ctrl+W"));

  addAction(menuForGroup_, "Rena&me", kTagOrdinaryHostfile, [this] { rename(); }, DuringRun::Disabled);
  addAction(menuForGroup_, "&Delete", kTagOrdinaryHostfile, [this] { deleteHosts(); }, DuringRun::Disabled);
  menuForGroup_->addSeparator();
  addAction(menuForGroup_, "&New Hostfile", 0, [this] { addHosts(); }, DuringRun::Disabled);
  addAction(menuForGroup_, "New &Remote Hostfile", 0, [this] { addRemoteHosts(); }, DuringRun::Disabled);
  addAction(menuForBlank_, "&New Hostfile", 0, [this] { addHosts(); }, DuringRun::Disabled);
  addAction(menuForBlank_, "New &Remote Hostfile", 0, [this] { addRemoteHosts(); }, DuringRun::Disabled);

  fileMenu->addSeparator();
  QAction* importItem =
      addAction(fileMenu, "&Import from Quillmere 1.0…", 0, [this] { askToImportV1(); }, DuringRun::Disabled);
  QObject::connect(fileMenu, &QMenu::aboutToShow, connections_.get(), [this, importItem] {
    importItem->setEnabled(!AdministratorRun::isRunning() && !importer_->isImporting() &&
                           FirstVersionImporter::hasFilesToImport());
  });

  QMenu* hostsMenu = window->menuBar()->addMenu("H&osts");
  addAction(hostsMenu, "&Apply Changes", 0, [this] { applyChanges(); }, DuringRun::Disabled)
      ->setShortcut(QKeySequence("Ctrl+Return"));
  addAction(hostsMenu, "&Check Syntax", 0, [this] { checkSyntaxAction(); });
  addAction(hostsMenu, "Flush &DNS Cache", 0, [this] { flushCache(); }, DuringRun::Disabled);
  hostsMenu->addSeparator();
  addAction(hostsMenu, "Re&fresh", kTagRemoteHostfile, [this] { refreshRemote(); }, DuringRun::Disabled);
  menuForGroup_->addSeparator();
  addAction(menuForGroup_, "Re&fresh", kTagRemoteHostfile, [this] { refreshRemote(); }, DuringRun::Disabled);

  // An alert that came by itself waits for the user to turn to it; not every window manager lets
  // the keyboard switch to it, so the application has a key of its own for that, from every window.
  QMenu* windowMenu = window->menuBar()->addMenu("&Window");
  shortcuts_->share(
      addAction(windowMenu, "Go to &Alert", kTagOpenAlert, [] { appkit::AlertPresenter::shared()->turnToAlert(); }),
      QKeySequence::UnknownKey, QKeySequence(Qt::Key_F6));

  QMenu* helpMenu = window->menuBar()->addMenu("&Help");
  addAction(helpMenu, "&Ask a Question…", 0, call(menuActions_.feedbackForSupport));
  addAction(helpMenu, "Request a &Feature…", 0, call(menuActions_.feedbackForFeature));
  addAction(helpMenu, "Report a &Bug…", 0, call(menuActions_.feedbackForBug));

  // Its title is the name assistive technologies give it, apart from the list's ("Hostfiles").
  toolbar_ = window->addToolBar("Hostfile Actions");
  toolbar_->setObjectName("hostfiles");
  addToolbarAction("Add", 0, [this] { addHosts(); }, DuringRun::Disabled);
  addToolbarAction("Add Remote", 0, [this] { addRemoteHosts(); }, DuringRun::Disabled);
  addToolbarAction("Delete", kTagOrdinaryHostfile, [this] { deleteHosts(); }, DuringRun::Disabled);
  toolbar_->addSeparator();
  addToolbarAction("Refresh", kTagRemoteHostfile, [this] { refreshRemote(); }, DuringRun::Disabled);
  addToolbarAction("Check Syntax", 0, [this] { checkSyntaxAction(); });
  addToolbarAction("Flush Cache", 0, [this] { flushCache(); }, DuringRun::Disabled);
  addToolbarAction("Apply", 0, [this] { applyChanges(); }, DuringRun::Disabled);
}

void MainWindowController::addToolbarAction(const QString& title, int tag, std::function<void()> handler,
                                            DuringRun duringRun) {
  QAction* action = toolbar_->addAction(title);
  QObject::connect(action, &QAction::triggered, connections_.get(), std::move(handler));
  if (tag != 0 || duringRun == DuringRun::Disabled) toolbarItems_.push_back({action, tag, duringRun});
}

coredata::ManagedObjectPtr MainWindowController::selectedHostGroup() const {
  if (!tableView_ || !tableView_->selectionModel()) return nullptr;
  const QModelIndexList rows = tableView_->selectionModel()->selectedRows();
  if (rows.isEmpty()) return nullptr;
  return model_->hostGroupAt(rows.first().row());
}

void MainWindowController::selectHostGroup(const coredata::ManagedObjectPtr& record) {
  if (!tableView_ || !tableView_->selectionModel()) return;
  const int row = record ? model_->rowOf(record) : -1;
  if (row < 0) {
    tableView_->selectionModel()->clearSelection();
    return;
  }
  tableView_->selectionModel()->setCurrentIndex(model_->index(row),
                                                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void MainWindowController::addHosts() { addHostGroup(static_cast<int>(HostGroupKind::Local), "addHost"); }

void MainWindowController::addRemoteHosts() {
  addHostGroup(static_cast<int>(HostGroupKind::Remote), "addRemoteHost");
}

// Made where the window's records live, not through a save block: a save block's record reached
// the window only once its save came back, which under another program's lock took most of a
// second, and the keys typed meanwhile went to the list. Here the row is listed and selected, and
// its editor has the keys, before this returns; the record is saved soon with the context's other
// changes (kept with them, and tried again, while the store cannot be written), and takes the
// store's ID for it as it is saved.
void MainWindowController::addHostGroup(int kind, const std::string& event) {
  trackEvent(event);
  if (!context_ || !model_) return;
  const auto record = Fields::insertNewRecord(static_cast<HostGroupKind>(kind), context_);
  if (!record) return;
  model_->insertRecords({record});
  selectHostGroup(record);
  // The user adds a hostfile to type into it: the keys go to its text, or to the address that a
  // remote one's placeholder stands in for, not to the list.
  if (Fields::isRemote(*record)) {
    remoteURLField_->setFocus(Qt::OtherFocusReason);
    remoteURLField_->selectAll();
  } else {
    codeView_->setFocus(Qt::OtherFocusReason);
  }
  editWritten(SaveWhen::Soon);
}

// A background save has stored these records: each is looked up in the default context and listed
// in its place. When the save could not tell which records it stored, the list is read again.
// Thousands of records (an import) are looked up a batch at a time, each batch in a turn of the
// main loop of its own, so that the window answers meanwhile; they are listed together at the end.
// A few are listed before this returns.
void MainWindowController::listStoredRecords(const std::optional<std::vector<coredata::ObjectIDPtr>>& ids) {
  if (!model_) return;
  if (!ids) {
    model_->refresh();
    return;
  }
  auto pending = std::make_shared<std::vector<coredata::ObjectIDPtr>>(*ids);
  auto records = std::make_shared<std::vector<coredata::ManagedObjectPtr>>();
  records->reserve(pending->size());
  auto next = std::make_shared<std::function<void(std::size_t)>>();
  *next = [this, alive = std::weak_ptr<int>(lifetime_), pending, records, next](std::size_t from) {
    if (alive.expired() || !model_) {
      *next = nullptr;  // lets go of the cycle
      return;
    }
    const std::size_t end = std::min(from + kListedPerTurn, pending->size());
    for (std::size_t i = from; i < end; ++i) {
      foundation::Error error;
      if (auto record = context_->existingObjectWithID((*pending)[i], &error)) records->push_back(std::move(record));
    }
    if (end < pending->size()) {
      dispatch::mainQueue()->async([next, end] {
        if (*next) (*next)(end);
      });
      return;
    }
    model_->insertRecords(*records);
    *next = nullptr;
  };
  (*next)(0);
}

void MainWindowController::deleteHosts() {
  const auto selected = selectedHostGroup();
  // Nothing to delete: a question whose Yes does nothing is not asked.
  if (!selected || Fields::isEtcHostsPreview(*selected)) return;
  appkit::Alert alert;
  alert.setMessageText("Are you sure you want to delete this hostfile?");
  alert.addButtonWithTitle("Yes");
  // Escape and the close button answer No: only Return or a click on Yes deletes.
  alert.setEscapeButton(alert.addButtonWithTitle("No"));
  alert.setInformativeText("The contents of this hostfile will remain in your " +
                           foundation::SystemPaths::hostsFilePath() + " file until you apply your changes.");
  // A delete is reported only once the user has confirmed it.
  alert.beginSheetModalForWindow(window(), [this, alive = std::weak_ptr<int>(lifetime_), selected](long answer) {
    if (answer != appkit::kAlertFirstButtonReturn || alive.expired()) return;
    trackEvent("deleteHost");
    deleteHostGroup(selected);
  });
}

// Deleted where the window's records live, not through a save block: a save block's deletion
// reaches the window only once the store has taken it, so while the store could not be written
// the row stayed listed, and an edit of it then made every later save fail (the record deleted
// in the saving context, changed in the window's). Here the row goes at once, and the deletion
// waits with the window's other changes until the store takes them.
void MainWindowController::deleteHostGroup(const coredata::ManagedObjectPtr& record) {
  if (!context_ || record->managedObjectContext() != context_ || record->isDeleted()) return;
  if (record == shownHostGroup_) {
    // What was typed into it goes with it.
    if (editCommitTimer_) editCommitTimer_->stop();
    pendingSince_.invalidate();
    committedEditCount_ = codeView_->editCount();
  }
  const auto guid = Fields::guid(*record);
  context_->deleteObject(record);
  // The list and the preview hear of it now, not at the end of the event.
  context_->processPendingChanges();
  // A hostfile that is gone has no unapplied changes of its own to count.
  ChangeTracker::sharedInstance().forgetHostGroup(guid);
  editWritten(SaveWhen::Soon);
}

void MainWindowController::editWritten(SaveWhen when) {
  if (editObserver_) editObserver_(when);
}

void MainWindowController::rename() {
  const auto selected = selectedHostGroup();
  if (!selected || Fields::isEtcHostsPreview(*selected)) return;
  const QModelIndex index = model_->index(model_->rowOf(selected));
  tableView_->setFocus();
  tableView_->edit(index);
}

void MainWindowController::setBeforeApply(std::function<void()> hook) { applyActions_->setBeforeApply(std::move(hook)); }

void MainWindowController::applyChanges() { applyActions_->applyChanges(); }
void MainWindowController::checkSyntaxAction() { applyActions_->checkSyntaxAction(); }
void MainWindowController::flushCache() { applyActions_->flushCache(); }
void MainWindowController::checkSyntax(bool thenApply) { applyActions_->checkSyntax(thenApply); }

void MainWindowController::refreshRemote() {
  // The refresh reads the address: the one the field shows, even before Return was pressed.
  commitPendingEdits();
  const auto selected = selectedHostGroup();
  if (!selected || !Fields::isRemote(*selected) || !refreshRemoteHandler_) return;
  refreshRemoteHandler_(selected);
}

// Once answered, from the menu as at a launch, the question is not put by itself again
// (FirstVersionImporter::kAskedKey): a later launch would offer the same files again.
void MainWindowController::askToImportV1() { importer_->askToImport(window()); }

// Refresh does nothing but on a remote hostfile, and Rename and Delete nothing but on a selected
// hostfile (with none selected, a click on the list's blank part, they would ask or do nothing),
// wherever they are clicked: the toolbar's items are enabled where the menu's are. Go to Alert does
// nothing with no alert open.
bool MainWindowController::validateToolbarItem(int tag) const { return validateMenuItem(tag); }

bool MainWindowController::validateMenuItem(int tag) const {
  const auto selected = selectedHostGroup();
  if (tag == kTagOrdinaryHostfile) return selected && !Fields::isEtcHostsPreview(*selected);
  if (tag == kTagRemoteHostfile) return selected && Fields::isRemote(*selected);
  if (tag == kTagOpenAlert) return appkit::AlertPresenter::shared()->hasOpenAlert();
  return true;
}

// A disabled item does nothing however it is reached: a click, its shortcut, an exported menu,
// or QAction::trigger().
void MainWindowController::validateItems() {
  const bool running = AdministratorRun::isRunning();
  const auto allowed = [running](const Item& item) { return !running || item.duringRun == DuringRun::Allowed; };
  for (const Item& item : menuItems_) item.action->setEnabled(allowed(item) && validateMenuItem(item.tag));
  for (const Item& item : toolbarItems_) item.action->setEnabled(allowed(item) && validateToolbarItem(item.tag));
}

void MainWindowController::changeTrackerChanged() {
  if (!model_) return;
  // Once for a burst of marks (a refresh of many hostfiles marks each as it lands): the rows are
  // redrawn when the work running now is done.
  listRedrawTimer_->start();
  if (shownHostGroup_) showStatus();
  previewInputsMayHaveChanged();
}

void MainWindowController::showRefreshProgress(int downloads, std::int64_t received, std::int64_t expected) {
  if (!refreshProgress_) return;
  if (downloads <= 0) {
    refreshProgress_->hide();
    return;
  }
  if (expected > 0) {
    // In thousandths, so that lengths beyond the bar's int range still fit.
    constexpr int kSteps = 1000;
    refreshProgress_->setRange(0, kSteps);
    refreshProgress_->setValue(static_cast<int>(std::min<std::int64_t>(received, expected) * kSteps / expected));
  } else {
    refreshProgress_->setRange(0, 0);  // the bar's busy sign
  }
  refreshProgress_->show();
}

// The renamed row moved to its sorted place when the save was merged into the default context,
// which comes before this notification; reading every row's keys again here would cost a pass over
// the whole list for each rename.
void MainWindowController::hostDidRename() {
  if (!model_) return;
  model_->reloadData();
  if (!codeView_ || !shownHostGroup_) return;
  codeView_->setHostfileTitle(QString::fromStdString(Fields::prettyName(*shownHostGroup_)));
}

// The selection model announces a change for every change of the rows around the selected one
// too (rows listed, removed or moved above it), the same hostfile still selected: showing it anew
// then would put the cursor, the selection and the scroll back to the start, drop the undo history
// and an input method's composition, and the next key would land at the text's start. So the
// editor shows a hostfile anew only when another is selected: the user's choice, or the shown one
// deleted and its row gone.
void MainWindowController::selectionMayHaveChanged() {
  if (selectedHostGroup() != shownHostGroup_) {
    // What was typed into the hostfile shown until now goes to it before the next one shows.
    commitPendingEdits();
    showSelection();
  }
  validateItems();
}

void MainWindowController::showSelection() {
  if (!codeView_) return;
  ++contentsLooks_;
  shownHostGroup_ = selectedHostGroup();
  showingSelection_ = true;
  const auto& record = shownHostGroup_;
  // Only local hostfiles are the user's to type in; remote ones are replaced at each refresh and
  // the preview is computed (once: the preview compiles its text at each reading).
  const bool editable = record && Fields::isEditable(*record);
  PreviewContents preview{foundation::Value(""), true};
  if (showsPreview()) {
    preview = compiledPreview();
  } else if (record) {
    preview.text = Fields::sharedContentsProxy(*record);
  }
  const foundation::Value& contents = preview.text;
  TextLines lines;
  fillLines(lines, contents, editable);
  codeView_->showText(std::move(lines), editable);
  codeView_->setPaintsHostsLines(preview.hostsLines);
  previewMade_ = preview.hostsLines;
  codeView_->setHostfileTitle(record ? QString::fromStdString(Fields::prettyName(*record)) : QString());
  committedEditCount_ = codeView_->editCount();
  const bool longText = record && !showsPreview() && contents.stringValue().size() >= kLinesElsewhereBytes;
  shownLongText_ = longText ? contents : foundation::Value();
  remoteURLField_->setVisible(record && Fields::isRemote(*record));
  remoteURLField_->setText(record ? QString::fromStdString(Fields::remoteURL(*record)) : QString());
  showStatus();
  showingSelection_ = false;
  hostsFileWatch_->setRechecking(showsPreview());
}

void MainWindowController::contentsChanged(const coredata::ManagedObjectPtr& record) {
  if (!shownHostGroup_ || (record != shownHostGroup_ && !showsPreview())) return;
  shownContentsMayHaveChanged();
}

void MainWindowController::shownContentsMayHaveChanged() {
  if (!codeView_ || !shownHostGroup_) return;
  if (showsPreview()) {
    previewInputsMayHaveChanged();
    return;
  }
  // Looked at from a timer of its own, after the event that wrote the record: a text of tens of
  // megabytes is then copied once per event, and the window's other timers and input get a turn
  // in between (a queued call would run at once after the write).
  contentsCheckTimer_->start();
}

void MainWindowController::showChangedContents() {
  if (!codeView_ || !shownHostGroup_ || showsPreview()) return;
  // The record lacks what was typed since the last hand-over: compared as it is, it would look
  // changed, and showing it would throw the typing and its undo history away. Only the text: an
  // address half typed in its field is not the record's until the user is done with it.
  commitEditorText();
  ++contentsLooks_;
  const foundation::Value contents = Fields::sharedContentsProxy(*shownHostGroup_);
  const std::string& text = contents.stringValue();
  // A long text the editor holds as it was given is compared with the record's off the main
  // thread: a refresh that brings the same hundreds of megabytes must not hold up the window.
  if (text.size() >= kLinesElsewhereBytes && shownLongText_.isString() &&
      codeView_->editCount() == committedEditCount_) {
    if (&shownLongText_.stringValue() == &text) return;  // the very text given (set again as it was)
    showChangedContentsLater(contents, std::exchange(shownLongText_, foundation::Value()),
                             Fields::isEditable(*shownHostGroup_));
    return;
  }
  if (text == codeView_->text()) return;
  if (text.size() >= kLinesElsewhereBytes) {
    showChangedContentsLater(contents, foundation::Value(), Fields::isEditable(*shownHostGroup_));
    return;
  }
  codeView_->replaceShownText(text);
  committedEditCount_ = codeView_->editCount();
  shownLongText_ = foundation::Value();
}

// The editor's own copy of a long text, and its table of lines, are made on a global queue: first
// touching tens of megabytes of new memory takes the main thread most of a second on some
// machines. The text read stays the record's until then, shared, not copied. `shown`, the text the
// editor holds unedited, when known, is compared with it there: an equal one is not shown again.
// It goes back to the system there too. A text the user may not edit is shared, not copied.
void MainWindowController::showChangedContentsLater(const foundation::Value& contents, foundation::Value shown,
                                                    bool editable) {
  // Every look and every hostfile shown counts, so a later one makes this text stale. Only the
  // main queue's block touches this controller, once it knows the controller is alive.
  const std::uint64_t look = contentsLooks_;
  const std::uint64_t edits = codeView_->editCount();
  std::weak_ptr<int> alive = lifetime_;
  const auto queue = dispatch::Queue::global(dispatch::QualityOfService::UserInitiated);
  queue->async([=, this, shown = std::move(shown)]() mutable {
    const bool same = shown.isString() && shown.stringValue() == contents.stringValue();
    shown = foundation::Value();
    std::shared_ptr<TextLines> lines;
    if (!same) {
      lines = std::make_shared<TextLines>();
      fillLines(*lines, contents, editable);
    }
    dispatch::Queue::main()->async([=, this] {
      if (alive.expired() || look != contentsLooks_ || !codeView_) return;
      if (lines) {
        codeView_->replaceShownText(std::move(*lines));
        committedEditCount_ = codeView_->editCount();
      } else if (codeView_->editCount() != edits) {
        return;  // typed into meanwhile: the editor no longer holds the text compared
      }
      shownLongText_ = contents;
    });
  });
}

// The preview's status line says what the text above it is: the hosts file Apply would write, or,
// when none could be made, that there is none and why not.
void MainWindowController::showStatus() {
  if (!statusLine_) return;
  if (!shownHostGroup_) {
    statusLine_->clear();
    return;
  }
  const std::string status = showsPreview() && !previewMade_
                                 ? HostGroup::previewUnavailableStatusMessage(foundation::SystemPaths::hostsFilePath())
                                 : Fields::statusMessage(*shownHostGroup_);
  statusLine_->setText(QString::fromStdString(status));
}

bool MainWindowController::showsPreview() const {
  return shownHostGroup_ && Fields::isEtcHostsPreview(*shownHostGroup_);
}

// The list's rows follow every change of which hostfiles exist and are enabled, and the default
// context announces every change merged into it from a background save (an enable, an import);
// each may change what the preview compiles.
void MainWindowController::watchPreviewInputs() {
  const auto changed = [this] { previewInputsMayHaveChanged(); };
  QObject::connect(model_, &QAbstractItemModel::dataChanged, connections_.get(), changed);
  QObject::connect(model_, &QAbstractItemModel::rowsInserted, connections_.get(), changed);
  QObject::connect(model_, &QAbstractItemModel::rowsRemoved, connections_.get(), changed);
  if (!context_) return;
  observers_.push_back(foundation::NotificationCenter::defaultCenter().addObserver(
      coredata::kManagedObjectContextObjectsDidChangeNotification, context_->notificationSender(), nullptr,
      [this](const foundation::Notification&) { previewInputsMayHaveChanged(); }));
}

// A compile still under way was given inputs that are no longer the newest: its text is dropped,
// and the refresh this starts shows the newer one.
void MainWindowController::previewInputsMayHaveChanged() {
  if (!previewRefreshTimer_ || !showsPreview()) return;
  ++contentsLooks_;
  previewRefreshTimer_->start();
}

// Only reading the hostfiles is the main thread's, a slice at a time: with thousands of them, the
// whole compile took the window a tenth of a second. The editor's lines are made elsewhere too.
// The text is shown, and the reading goes on, only while nothing was looked at since: another
// hostfile shown, or another refresh asked for (which then shows the newer text).
void MainWindowController::refreshShownPreview() {
  if (!codeView_ || !showsPreview()) return;
  const std::uint64_t look = ++contentsLooks_;
  std::weak_ptr<int> alive = lifetime_;
  const auto stillWanted = [=, this] { return !alive.expired() && look == contentsLooks_; };
  Compiler::compileInBackground(stillWanted, [=, this](std::optional<std::string> compiled,
                                                       const foundation::Error& error) {
    auto lines = std::make_shared<TextLines>();
    const PreviewContents preview = previewContents(std::move(compiled), error);
    fillLines(*lines, preview.text, false);
    dispatch::Queue::main()->async([=, this, hostsLines = preview.hostsLines] {
      if (alive.expired() || look != contentsLooks_ || !codeView_ || !showsPreview()) return;
      codeView_->setPaintsHostsLines(hostsLines);
      if (std::exchange(previewMade_, hostsLines) != hostsLines) showStatus();
      if (lines->text() == codeView_->text()) return;
      codeView_->replaceShownText(std::move(*lines));
      committedEditCount_ = codeView_->editCount();
    });
  });
}

void MainWindowController::userEditedContents() {
  if (showingSelection_ || !shownHostGroup_ || !Fields::isEditable(*shownHostGroup_)) return;
  // Each key restarts the pause, but never past the longest wait from the first key not handed
  // over: typing without pauses would otherwise stay in the editor alone until it stopped.
  if (!pendingSince_.isValid()) pendingSince_.start();
  const qint64 left = kEditCommitLongestWaitMilliseconds - pendingSince_.elapsed();
  editCommitTimer_->start(static_cast<int>(std::clamp<qint64>(left, 0, kEditCommitDelayMilliseconds)));
}

void MainWindowController::commitOpenRename() {
  if (tableView_) tableView_->commitOpenEditor();
}

bool MainWindowController::hasPendingEdits() const {
  return codeView_ && shownHostGroup_ && codeView_->editCount() != committedEditCount_;
}

void MainWindowController::commitPendingEdits() {
  commitRemoteURLField();
  commitEditorText();
}

void MainWindowController::commitEditorText() {
  if (editCommitTimer_) editCommitTimer_->stop();
  pendingSince_.invalidate();
  if (!hasPendingEdits()) return;
  committedEditCount_ = codeView_->editCount();
  shownLongText_ = foundation::Value();  // the editor holds the user's text now
  // A hostfile deleted meanwhile takes no text: a deleted record's changes are never saved.
  if (!Fields::isEditable(*shownHostGroup_) || !isLive(*shownHostGroup_)) return;
  Fields::setContentsProxy(*shownHostGroup_, codeView_->text());
  showStatus();
  editWritten(SaveWhen::AfterPause);
}

// Written into the record in the default context at once, where every refresh reads it, and saved
// with the context's other edits; a background save would leave the record showing the old
// address until the save came back, and a refresh meanwhile would fetch that.
void MainWindowController::commitRemoteURLField() {
  const auto record = shownHostGroup_;
  if (!remoteURLField_ || !record || !Fields::isRemote(*record) || !isLive(*record)) return;
  const std::string url = keptAddress(remoteURLField_->text()).toStdString();
  if (url == Fields::remoteURL(*record)) return;
  Fields::setRemoteURL(*record, url);
  editWritten(SaveWhen::Soon);
}

}  // namespace app
