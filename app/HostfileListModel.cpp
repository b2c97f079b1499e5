/*
 * Keeps a Qt list of one context's HostGroup records in sorted order. rows_ holds the records, and
 * keys_ holds, at the same index, a pointer to each record's SortKey stored in listed_. Entries of
 * an unordered_map keep their address across inserts and rehashes, so those pointers hold until
 * removeRowsAt erases the entry. A record's row is found by a listed_ lookup followed by a binary
 * search of keys_. That search needs keys_ sorted at every moment, so rekey and rearrangeObjects
 * move rows whenever they change a key.
 */
#include "app/HostfileListModel.h"

#include <QApplication>
#include <QFont>
#include <QIcon>
#include <QStyle>

#include <algorithm>
#include <numeric>
#include <unordered_set>

#include "app/HostGroupFields.h"
#include "coredata/DataStack.h"
#include "coredata/ObjectCategories.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/NotificationCenter.h"

namespace app {
namespace {

using Fields = HostGroupFields;

}  // namespace

// The sequence tiebreak makes keys distinct even for equal sortOrder and name, since each listed
// key gets its own sequence. For example, (0,"A",1) sorts before (0,"A",3).
bool HostfileListModel::sortsBefore(const SortKey* a, const SortKey* b) {
  if (a->sortOrder != b->sortOrder) return a->sortOrder < b->sortOrder;
  if (const int names = a->name.compare(b->name); names != 0) return names < 0;
  return a->sequence < b->sequence;
}

HostfileListModel::SortKey HostfileListModel::sortKeyOf(const coredata::ManagedObject& record) {
  // Sequence 0 is a placeholder. insertRecords replaces it with nextSequence_, and rekey copies in
  // the kept one.
  return SortKey{Fields::sortOrder(record), Fields::prettyName(record), 0};
}

HostfileListModel::HostfileListModel(coredata::ManagedObjectContextPtr context, QObject* parent)
    : QAbstractListModel(parent), context_(std::move(context)) {
  // Without a context no observer is added, and refresh also returns early, so the model stays
  // empty.
  if (!context_) return;
  contextObserver_ = foundation::NotificationCenter::defaultCenter().addObserver(
      coredata::kManagedObjectContextObjectsDidChangeNotification, context_->notificationSender(), nullptr,
      [this](const foundation::Notification& notification) {
        if (dispatch::Queue::isMainThread()) {
          contextObjectsDidChange(notification.userInfo());
          return;
        }
        // Queued to this object, so that it is dropped should the model be gone by then.
        QMetaObject::invokeMethod(
            this, [this, changes = notification.userInfo()] { contextObjectsDidChange(changes); }, Qt::QueuedConnection);
      });
}

HostfileListModel::~HostfileListModel() {
  // A token of 0 means no observer was added.
  if (contextObserver_) foundation::NotificationCenter::defaultCenter().removeObserver(contextObserver_);
}

int HostfileListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant HostfileListModel::data(const QModelIndex& index, int role) const {
  // hostGroupAt returns null for any row out of range, including the -1 row of an invalid index.
  const auto record = hostGroupAt(index.row());
  if (!index.isValid() || !record) return {};
  const bool preview = Fields::isEtcHostsPreview(*record);
  switch (role) {
    case Qt::DisplayRole:
      return QString::fromStdString(Fields::prettyName(*record));
    case Qt::EditRole:
      return QString::fromStdString(Fields::title(*record));
    case Qt::FontRole: {
      QFont font = QApplication::font();
      // The preview row is always bold; other rows are bold while they hold unapplied changes.
      font.setBold(preview || Fields::isDirty(*record));
      return font;
    }
    case Qt::CheckStateRole:
      if (preview) return {};
      return Fields::isEnabled(*record) ? Qt::Checked : Qt::Unchecked;
    case Qt::DecorationRole:
      if (preview || !Fields::isRemote(*record)) return {};
      return QApplication::style()->standardIcon(QStyle::SP_DriveNetIcon);
    case IsPreviewRole:
      return preview;
    case IsRemoteRole:
      return Fields::isRemote(*record);
    case IsDirtyRole:
      return Fields::isDirty(*record);
    default:
      return {};
  }
}

bool HostfileListModel::setData(const QModelIndex& index, const QVariant& value, int role) {
  const auto record = hostGroupAt(index.row());
  if (!index.isValid() || !record || Fields::isEtcHostsPreview(*record)) return false;
  if (role == Qt::CheckStateRole) {
    // Only Qt::Checked enables; Qt::PartiallyChecked reads as unchecked.
    return setEnabled(record, value.toInt() == Qt::Checked);
  }
  if (role == Qt::EditRole) return rename(record, value.toString().toStdString());
  return false;
}

Qt::ItemFlags HostfileListModel::flags(const QModelIndex& index) const {
  const auto record = hostGroupAt(index.row());
  if (!index.isValid() || !record) return Qt::NoItemFlags;
  const Qt::ItemFlags base = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
  if (Fields::isEtcHostsPreview(*record)) return base;
  return base | Qt::ItemIsEditable | Qt::ItemIsUserCheckable;
}

void HostfileListModel::refresh() {
  if (!context_) return;
  const auto fetched = DSManagedObject::DS_findAll(HostGroup::kEntityName, context_);
  // A null result is a failed fetch and leaves the rows untouched.
  if (!fetched) return;
  std::vector<coredata::ManagedObjectPtr> current;
  std::unordered_set<const coredata::ManagedObject*> present;
  for (const auto& record : *fetched) {
    if (!record || record->isDeleted()) continue;
    current.push_back(record);
    present.insert(record.get());
  }
  std::vector<int> gone;
  for (std::size_t row = 0; row < rows_.size(); ++row) {
    // Rows whose record is no longer fetched (or is now deleted) are collected by pointer identity
    // and removed before any insertion.
    if (!present.count(rows_[row].get())) gone.push_back(static_cast<int>(row));
  }
  removeRowsAt(std::move(gone));
  insertRecords(current);
  // Records that stayed listed may have a new sortOrder or name, so every key is re-read,
  // re-sorted and redrawn.
  rearrangeObjects();
}

void HostfileListModel::insertRecords(const std::vector<coredata::ManagedObjectPtr>& records) {
  std::vector<std::pair<coredata::ManagedObjectPtr, SortKey*>> fresh;
  for (const auto& record : records) {
    if (!record || record->isDeleted()) continue;
    SortKey key = sortKeyOf(*record);
    key.sequence = nextSequence_;
    // try_emplace leaves the existing entry alone for a record already listed or repeated in
    // `records`. nextSequence_ advances only for a real addition, so no number is spent on those.
    const auto [entry, added] = listed_.try_emplace(record.get(), std::move(key));
    if (!added) continue;
    ++nextSequence_;
    fresh.emplace_back(record, &entry->second);
  }
  // Sorting the new rows makes their places non-decreasing, which the back-to-front runs below
  // depend on.
  std::sort(fresh.begin(), fresh.end(), [](const auto& a, const auto& b) { return sortsBefore(a.second, b.second); });
  // From the last new row to the first, each run of them that lands in one place goes in at once;
  // the places of the runs still to come lie before it and do not move.
  std::size_t end = fresh.size();
  while (end > 0) {
    const std::size_t place = placeFor(*fresh[end - 1].second);
    std::size_t begin = end - 1;
    while (begin > 0 && placeFor(*fresh[begin - 1].second) == place) --begin;
    // Example: with rows A, C and new B1, B2, D, the run [D] goes in at 2 first. Then [B1,B2] both
    // get place 1 and go in as rows 1..2, giving A, B1, B2, C, D.
    beginInsertRows(QModelIndex(), static_cast<int>(place), static_cast<int>(place + end - begin - 1));
    std::vector<coredata::ManagedObjectPtr> records;
    std::vector<SortKey*> keys;
    for (std::size_t i = begin; i < end; ++i) {
      records.push_back(fresh[i].first);
      keys.push_back(fresh[i].second);
    }
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(place), records.begin(), records.end());
    keys_.insert(keys_.begin() + static_cast<std::ptrdiff_t>(place), keys.begin(), keys.end());
    endInsertRows();
    end = begin;
  }
}

void HostfileListModel::removeRecords(const std::vector<coredata::ManagedObjectPtr>& records) {
  std::vector<int> rows;
  for (const auto& record : records) {
    const int row = rowOf(record);
    if (row >= 0) rows.push_back(row);
  }
  removeRowsAt(std::move(rows));
}

// From the last row up, each run of adjacent rows goes at once.
void HostfileListModel::removeRowsAt(std::vector<int> rows) {
  std::sort(rows.begin(), rows.end());
  // Duplicates are dropped so that a run never counts a row twice. For example, {4,1,2,4} becomes
  // {1,2,4}: row 4 is removed alone, then rows 1..2 together.
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  std::size_t end = rows.size();
  while (end > 0) {
    std::size_t begin = end - 1;
    while (begin > 0 && rows[begin - 1] == rows[begin] - 1) --begin;
    const auto first = rows_.begin() + rows[begin];
    const auto last = rows_.begin() + rows[end - 1] + 1;
    beginRemoveRows(QModelIndex(), rows[begin], rows[end - 1]);
    std::vector<const coredata::ManagedObject*> gone;
    // The pointers are taken before rows_ erases the records. They serve only as listed_ keys,
    // which are erased after keys_ so that no pointer in keys_ is left dangling.
    for (auto it = first; it != last; ++it) gone.push_back(it->get());
    rows_.erase(first, last);
    keys_.erase(keys_.begin() + rows[begin], keys_.begin() + rows[end - 1] + 1);
    for (const auto* record : gone) listed_.erase(record);
    endRemoveRows();
    end = begin;
  }
}

void HostfileListModel::contextObjectsDidChange(const foundation::Dictionary& changes) {
  const auto objects = [&](const char* key) {
    std::vector<coredata::ManagedObjectPtr> found;
    for (const auto& value : changes.get(key).arrayValue()) {
      if (auto object = value.objectAs<coredata::ManagedObject>()) found.push_back(std::move(object));
    }
    return found;
  };
  // Deletions run first, so a record both deleted and updated is no longer in listed_ when rekey
  // looks it up.
  removeRecords(objects(coredata::kDeletedObjectsKey));
  rekey(objects(coredata::kUpdatedObjectsKey));
  rekey(objects(coredata::kRefreshedObjectsKey));
}

void HostfileListModel::rekey(const std::vector<coredata::ManagedObjectPtr>& records) {
  for (const auto& record : records) {
    const auto entry = listed_.find(record.get());
    if (entry == listed_.end()) continue;
    SortKey& kept = entry->second;
    // The row is found before `kept` changes, while its value still matches its sorted position.
    const int from = rowOfKey(kept);
    if (from < 0) continue;
    SortKey now = sortKeyOf(*record);
    now.sequence = kept.sequence;
    // The place among the rows as they are, this one still at its old place.
    const int to = static_cast<int>(placeFor(now));
    // beginMoveRows refuses a destination of from or from+1 for one row, and those places mean the
    // row stays put. Example: keys A, C, E with C becoming F gives to=3, from=1, so the row moves.
    const bool moves = to != from && to != from + 1;
    if (moves) beginMoveRows(QModelIndex(), from, from, QModelIndex(), to);
    // Assigned only after placeFor and beginMoveRows; changing it earlier would leave keys_
    // unsorted for the search.
    kept = std::move(now);
    if (moves) {
      const auto begin = rows_.begin();
      const auto keys = keys_.begin();
      if (to > from) {
        // This moves the row from `from` to to-1; in the example A, C, E becomes A, E, C.
        std::rotate(begin + from, begin + from + 1, begin + to);
        std::rotate(keys + from, keys + from + 1, keys + to);
      } else {
        // This moves the row from `from` up to `to`, shifting rows to..from-1 down by one.
        std::rotate(begin + to, begin + from, begin + from + 1);
        std::rotate(keys + to, keys + from, keys + from + 1);
      }
      endMoveRows();
    }
    // The row ends at to-1 when it moved down, at `to` when it moved up, or at `from` when it did
    // not move.
    const int row = moves && to > from ? to - 1 : (moves ? to : from);
    emit dataChanged(index(row), index(row));
  }
}

void HostfileListModel::rearrangeObjects() {
  bool keysChanged = false;
  for (std::size_t row = 0; row < rows_.size(); ++row) {
    SortKey now = sortKeyOf(*rows_[row]);
    SortKey& kept = *keys_[row];
    // Sequence is never rewritten, so rows alike in both keys keep their first-listed order.
    if (now.sortOrder == kept.sortOrder && now.name == kept.name) continue;
    kept.sortOrder = now.sortOrder;
    kept.name = std::move(now.name);
    keysChanged = true;
  }
  // When the order still holds, the layout change is skipped and the pass costs O(n).
  if (keysChanged && !std::is_sorted(keys_.begin(), keys_.end(), sortsBefore)) {
    std::vector<std::size_t> order(rows_.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // order[to] is the old row that lands at `to`; newRow is its inverse, used to remap indexes.
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return sortsBefore(keys_[a], keys_[b]); });
    emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
    std::vector<int> newRow(order.size());
    std::vector<coredata::ManagedObjectPtr> rows(order.size());
    std::vector<SortKey*> keys(order.size());
    for (std::size_t to = 0; to < order.size(); ++to) {
      newRow[order[to]] = static_cast<int>(to);
      rows[to] = std::move(rows_[order[to]]);
      keys[to] = keys_[order[to]];
    }
    // Persistent indexes are remapped between layoutAboutToBeChanged and layoutChanged, so
    // selections and open editors follow their records.
    const QModelIndexList before = persistentIndexList();
    QModelIndexList after;
    for (const QModelIndex& index : before) after.append(this->index(newRow[index.row()], index.column()));
    rows_ = std::move(rows);
    keys_ = std::move(keys);
    changePersistentIndexList(before, after);
    emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
  }
  // Names can change without the order changing, so every row is redrawn either way.
  reloadData();
}

void HostfileListModel::reloadData() {
  if (rows_.empty()) return;
  emit dataChanged(index(0), index(static_cast<int>(rows_.size()) - 1));
}

coredata::ManagedObjectPtr HostfileListModel::hostGroupAt(int row) const {
  if (row < 0 || row >= static_cast<int>(rows_.size())) return nullptr;
  return rows_[row];
}

int HostfileListModel::rowOf(const coredata::ManagedObjectPtr& record) const {
  // For a record that is not listed, the lookup falls back to this context's instance with the
  // same object ID. A null from listedFor finds nothing, since null records are never listed.
  const auto entry = listed_.find(listedFor(record));
  return entry == listed_.end() ? -1 : rowOfKey(entry->second);
}

const coredata::ManagedObject* HostfileListModel::listedFor(const coredata::ManagedObjectPtr& record) const {
  if (!record) return nullptr;
  if (listed_.count(record.get())) return record.get();
  const auto id = record->objectID();
  if (!id || !context_) return nullptr;
  return context_->objectRegisteredForID(id).get();
}

int HostfileListModel::rowOfKey(const SortKey& key) const {
  const auto it = std::lower_bound(keys_.begin(), keys_.end(), &key, sortsBefore);
  // Because keys are distinct, lower_bound lands on the key itself; the pointer comparison
  // confirms it is the same entry rather than an equal one.
  return it != keys_.end() && *it == &key ? static_cast<int>(it - keys_.begin()) : -1;
}

std::size_t HostfileListModel::placeFor(const SortKey& key) const {
  // upper_bound places a new key after any equal sortOrder and name, and a new sequence is larger,
  // so later-listed rows go after.
  return static_cast<std::size_t>(std::upper_bound(keys_.begin(), keys_.end(), &key, sortsBefore) - keys_.begin());
}

// Written where the row reads it, and saved from there: a save block's change would show only once
// the store had taken it, so while the store could not be written the box kept its old state, and
// a second click, meant to set it back, set the old state again.
bool HostfileListModel::setEnabled(const coredata::ManagedObjectPtr& record, bool enabled) {
  // A deleted record, or one with no context, cannot be written, so the check is refused.
  if (record->isDeleted() || !record->managedObjectContext()) return false;
  Fields::setEnabled(*record, enabled);
  const int row = rowOf(record);
  if (row >= 0) emit dataChanged(index(row), index(row));
  // The observer is called after each write the model makes.
  if (editObserver_) editObserver_();
  return true;
}

bool HostfileListModel::rename(const coredata::ManagedObjectPtr& record, const std::string& title) {
  // A blank name would leave the row, and every alert naming the hostfile, saying nothing.
  std::string stored = Fields::oneLineTitle(title);
  // The blank test runs on the one-line form, so a name made only of line breaks is refused too.
  if (Fields::isBlank(stored)) return false;
  if (record->isDeleted() || !record->managedObjectContext()) return false;
  // Written where the row reads it, and saved from there, as a checkbox is: through a save block
  // the new name showed only once the store had taken it.
  Fields::setTitle(*record, stored);
  // Moved to its sorted place once the title editor that wrote it has closed.
  QMetaObject::invokeMethod(
      this,
      [this, record] {
        // rekey looks the record up in listed_ again, so one removed in the meantime is skipped.
        rekey({record});
        foundation::NotificationCenter::defaultCenter().post(HostGroup::kHostNameChangedNotification);
      },
      Qt::QueuedConnection);
  if (editObserver_) editObserver_();
  return true;
}

}  // namespace app
