#pragma once
// HostfileListModel is the list of hostfiles the main window shows: every "HostGroup" record of
// one context, arranged by sortOrder and then by prettyName, so the preview row comes first (rows
// alike in both keep the order in which they were first listed). It knows nothing of widgets. It
// is updated by what changed: new records are inserted in their sorted places and gone ones
// removed, each run of adjacent rows at once, and a re-sort moves rows through a layout change,
// never a reset, so the view keeps its selection and any title edit in progress. Each row's sort
// keys are kept beside it, so finding a record's row is a lookup and a binary search, and a change
// of k records costs O(k log n) beside the moving of rows.
//
// Main thread only: the records belong to the main-queue default context.
#include <QAbstractListModel>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/coredata/ManagedObject.h"
#include "platform/coredata/ManagedObjectContext.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/Value.h"

namespace app {

class HostfileListModel : public QAbstractListModel {
  Q_OBJECT

 public:
  // Extra roles, so that tests and delegates read the row's state without widgets.
  enum Role { IsPreviewRole = Qt::UserRole + 1, IsRemoteRole, IsDirtyRole };

  // A model over the records of `context` (the default context in the application). Empty until
  // refresh(). From then on it follows what the context announces (objects-did-change): rows of
  // deleted records go, and rows of changed records move to their new places.
  explicit HostfileListModel(coredata::ManagedObjectContextPtr context, QObject* parent = nullptr);
  ~HostfileListModel() override;

  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  // Display: prettyName (for the preview row the hosts file in use). Edit: the title. Font: bold
  // for the preview row and for dirty hostfiles. Check state: isEnabled (not for the preview row).
  // Decoration: the remote icon for remote hostfiles.
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  // Edit role: renames; check-state role: enables or disables. Either is written into the record
  // in this model's context, where the row shows it at once, and told to the edit observer, which
  // has it saved; after a rename the row moves to its sorted place and "NOTE_HOST_NAME_CHANGED"
  // is posted, once the work running now is done. The preview row takes neither. The title is stored as typed, blanks around it kept, but
  // on one line: line breaks at its ends are dropped and each run of them inside becomes a blank.
  // A title that is empty or blank is refused (false): the old one stays.
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  // The preview row can be selected only; other rows can also be renamed and checked.
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // Re-reads the context's records: rows of records gone are removed, rows of new records are
  // inserted, then the list is re-sorted; O(n log n). A failed fetch leaves the list as it was.
  void refresh();
  // Lists those of `records` (of this model's context) that are not listed yet and not deleted,
  // each in its sorted place.
  void insertRecords(const std::vector<coredata::ManagedObjectPtr>& records);
  // Removes the rows of `records`; records not listed are ignored.
  void removeRecords(const std::vector<coredata::ManagedObjectPtr>& records);
  // Reads every row's sort keys again and re-sorts by sortOrder then prettyName, moving rows
  // through a layout change so persistent indexes (and thus the selection) follow their records;
  // O(n) when the order holds.
  void rearrangeObjects();
  // Tells the views that every row's look may have changed (titles, bold marks, icons).
  void reloadData();

  // The record at `row`, or null out of range.
  coredata::ManagedObjectPtr hostGroupAt(int row) const;
  // The row of the record with the same object identifier as `record`, or -1.
  int rowOf(const coredata::ManagedObjectPtr& record) const;
  const std::vector<coredata::ManagedObjectPtr>& arrangedObjects() const { return rows_; }

  // Called after each change the model writes into its context (a rename, a hostfile enabled or
  // disabled).
  void setEditObserver(std::function<void()> observer) { editObserver_ = std::move(observer); }

 private:
  // Where a row sorts: its record's sortOrder and prettyName as last read, then the order in
  // which the record was first listed.
  struct SortKey {
    std::int64_t sortOrder = 0;
    std::string name;
    std::uint64_t sequence = 0;
  };
  static bool sortsBefore(const SortKey* a, const SortKey* b);
  static SortKey sortKeyOf(const coredata::ManagedObject& record);

  // The listed record `record` stands for: itself, or this context's instance of its object.
  const coredata::ManagedObject* listedFor(const coredata::ManagedObjectPtr& record) const;
  int rowOfKey(const SortKey& key) const;
  // The row before which `key` sorts among the listed rows.
  std::size_t placeFor(const SortKey& key) const;
  void removeRowsAt(std::vector<int> rows);
  void contextObjectsDidChange(const foundation::Dictionary& changes);
  // Reads the sort keys of those of `records` that are listed again, and moves each whose place
  // changed; every one of their rows is redrawn.
  void rekey(const std::vector<coredata::ManagedObjectPtr>& records);
  bool setEnabled(const coredata::ManagedObjectPtr& record, bool enabled);
  bool rename(const coredata::ManagedObjectPtr& record, const std::string& title);

  coredata::ManagedObjectContextPtr context_;
  std::vector<coredata::ManagedObjectPtr> rows_;
  // Beside rows_, the key of each row; the keys live in listed_, whose entries never move.
  std::vector<SortKey*> keys_;
  std::unordered_map<const coredata::ManagedObject*, SortKey> listed_;
  std::uint64_t nextSequence_ = 0;
  foundation::NotificationCenter::ObserverToken contextObserver_ = 0;
  std::function<void()> editObserver_;
};

}  // namespace app
