/*
 * Reads and writes the fields of a hostfile record by key, turning missing or non-string values
 * into empty strings, nullopt or fallbacks so that callers never handle a raw value. The name
 * helpers build display text: readableName falls back from title to remote URL to kUntitledName,
 * and oneLineTitle flattens a name to one line. The contents helpers pick the compiled proxy for
 * the preview row and the stored contents for every other record. insertNewRecord chooses the
 * HostGroup insert by kind.
 */
#include "app/HostGroupFields.h"

#include <QString>

namespace app {
namespace {

// Gives an empty string both when the key is absent and when its value is not a string, so callers
// cannot tell the two apart.
std::string stringFor(const coredata::ManagedObject& record, const char* key) {
  const foundation::Value value = record.valueForKey(key);
  return value.isString() ? value.stringValue() : std::string();
}

bool boolFor(const coredata::ManagedObject& record, const char* key) { return record.valueForKey(key).boolValue(); }

}  // namespace

std::string HostGroupFields::title(const Record& record) { return stringFor(record, HostGroup::kTitleKey); }
// Unlike title(), a non-string guid gives nullopt, so a stored empty guid stays distinct from
// none.
std::optional<std::string> HostGroupFields::guid(const Record& record) {
  const foundation::Value value = record.valueForKey(HostGroup::kGuidKey);
  if (!value.isString()) return std::nullopt;
  return value.stringValue();
}
std::string HostGroupFields::remoteURL(const Record& record) { return stringFor(record, HostGroup::kRemoteURLKey); }
std::int64_t HostGroupFields::sortOrder(const Record& record) {
  return record.valueForKey(HostGroup::kSortOrderKey).intValue();
}
bool HostGroupFields::isEnabled(const Record& record) { return boolFor(record, HostGroup::kIsEnabledKey); }
bool HostGroupFields::isEditable(const Record& record) { return boolFor(record, HostGroup::kIsEditableKey); }
bool HostGroupFields::isRemote(const Record& record) { return boolFor(record, HostGroup::kIsRemoteKey); }
bool HostGroupFields::isEtcHostsPreview(const Record& record) {
  return boolFor(record, HostGroup::kIsEtcHostsPreviewKey);
}
bool HostGroupFields::isDirty(const Record& record) { return boolFor(record, HostGroup::kIsDirtyKey); }

// Falls back to the title only when the pretty name is not a string; an empty pretty name is
// returned as it is.
std::string HostGroupFields::prettyName(const Record& record) {
  const foundation::Value value = record.valueForKey(HostGroup::kPrettyNameKey);
  return value.isString() ? value.stringValue() : title(record);
}

// Tries the title, then the remote URL for remote records only, then kUntitledName, with
// whitespace-only text counted as blank. For example, a remote record titled " " with URL "x"
// gives "x".
std::string HostGroupFields::readableName(const Record& record) {
  std::string name = title(record);
  if (!isBlank(name)) return name;
  if (isRemote(record) && !isBlank(name = remoteURL(record))) return name;
  return kUntitledName;
}

// Uses Qt's trimming, so spaces, tabs and line breaks alone count as blank, and an empty view is
// blank too.
bool HostGroupFields::isBlank(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).trimmed().isEmpty();
}

std::string HostGroupFields::oneLineTitle(std::string_view name) {
  const auto isLineBreak = [](QChar c) {
    switch (c.unicode()) {
      case u'\n': case u'\r': case u'\v': case u'\f': case 0x85: case 0x2028: case 0x2029: return true;
      default: return false;
    }
  };
  // Decoding replaces what is not UTF-8, so the title is text whatever bytes a file name held.
  const QString decoded = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
  QString line;
  line.reserve(decoded.size());
  // Each run of line breaks becomes one space, but only between kept characters: leading and
  // trailing breaks are dropped. For example, "\na\r\nb\n" gives "a b". Other whitespace is kept
  // untrimmed.
  bool breakPending = false;
  for (const QChar c : decoded) {
    if (isLineBreak(c)) {
      breakPending = true;
      continue;
    }
    if (breakPending && !line.isEmpty()) line += QLatin1Char(' ');
    breakPending = false;
    line += c;
  }
  return line.toStdString();
}

std::optional<std::string> HostGroupFields::contentsProxy(const Record& record) {
  const foundation::Value value = record.valueForKey(HostGroup::kContentsProxyKey);
  if (!value.isString()) return std::nullopt;
  return value.stringValue();
}

void HostGroupFields::readContentsProxy(const Record& record, const std::function<void(std::string_view)>& reader) {
  if (isEtcHostsPreview(record)) {
    const foundation::Value compiled = record.valueForKey(HostGroup::kContentsProxyKey);
    reader(compiled.stringValue());
    return;
  }
  record.readValueForKey(HostGroup::kContentsKey,
                         [&](const foundation::Value& stored) { reader(stored.stringValue()); });
}

foundation::Value HostGroupFields::sharedContentsProxy(const Record& record) {
  if (isEtcHostsPreview(record)) {
    foundation::Value compiled = record.valueForKey(HostGroup::kContentsProxyKey);
    return compiled.isString() ? compiled : foundation::Value("");
  }
  // Stays "" unless the stored value the callback sees is a string.
  foundation::Value contents("");
  record.readValueForKey(HostGroup::kContentsKey, [&](const foundation::Value& stored) {
    if (stored.isString()) contents = stored;
  });
  return contents;
}

std::string HostGroupFields::statusMessage(const Record& record) {
  return stringFor(record, HostGroup::kStatusMessageKey);
}

void HostGroupFields::setContentsProxy(Record& record, const std::string& contents) {
  record.setValueForKey(contents, HostGroup::kContentsProxyKey);
}
// This overload moves the text into the Value instead of copying it.
void HostGroupFields::setContentsProxy(Record& record, std::string&& contents) {
  record.setValueForKey(foundation::Value(std::move(contents)), HostGroup::kContentsProxyKey);
}
void HostGroupFields::setSharedContentsProxy(Record& record, const foundation::Value& contents) {
  record.setValueForKey(contents, HostGroup::kContentsProxyKey);
}
void HostGroupFields::setTitle(Record& record, const std::string& newTitle) {
  record.setValueForKey(newTitle, HostGroup::kTitleKey);
}
void HostGroupFields::setRemoteURL(Record& record, const std::string& url) {
  record.setValueForKey(url, HostGroup::kRemoteURLKey);
}
void HostGroupFields::setEnabled(Record& record, bool enabled) {
  record.setValueForKey(enabled, HostGroup::kIsEnabledKey);
}

coredata::ManagedObjectPtr HostGroupFields::insertNewRecord(HostGroupKind kind,
                                                            const coredata::ManagedObjectContextPtr& context) {
  // Each kind has its own insert, so nullptr comes only from a value outside the enum.
  switch (kind) {
    case HostGroupKind::Local:
      return HostGroup::insertLocalHostfile(context);
    case HostGroupKind::Remote:
      return HostGroup::insertRemoteHostfile(context);
    case HostGroupKind::Preview:
      return HostGroup::insertPreviewRow(context);
  }
  return nullptr;
}

}  // namespace app
