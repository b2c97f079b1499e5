#include "app/FirstVersionImporter.h"

#include <algorithm>

#include "app/HostGroupFields.h"
#include "app/TelemetrySeam.h"
#include "coredata/DataStack.h"
#include "hostfiles/ApplicationExtras.h"
#include "hostfiles/HostGroup.h"
#include "platform/appkit/Alert.h"
#include "platform/dispatch/Queue.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Log.h"

namespace app {
namespace {

std::string lastPathComponent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The title of the hostfile imported from the file at `path`: its name as a rename would keep it,
// since a file name may hold line breaks and bytes that are not text; a name left blank, which a
// rename refuses, gives the name an untitled hostfile goes by.
std::string importedTitle(const std::string& path) {
  std::string title = HostGroupFields::oneLineTitle(lastPathComponent(path));
  return HostGroupFields::isBlank(title) ? HostGroupFields::kUntitledName : title;
}

}  // namespace

FirstVersionImporter::FirstVersionImporter(std::function<void(const Imported&)> imported)
    : imported_(std::move(imported)) {}

// The first file found is enough: a folder of thousands is not listed on the main thread to say so.
bool FirstVersionImporter::hasFilesToImport() {
  bool found = false;
  forEachFileToImport(ApplicationExtras::v1HostsPath(), [&found](const std::string&) {
    found = true;
    return false;
  });
  return found;
}

bool FirstVersionImporter::askToImport(QWidget* window) {
  // A question whose "Yes" could only do nothing is not worth the user's time.
  if (!hasFilesToImport()) return false;
  appkit::Alert alert;
  alert.setMessageText(kQuestion);
  alert.addButtonWithTitle("Yes");
  alert.addButtonWithTitle("No");
  // Put as the window first opens, before the user has done anything: it is theirs to answer.
  alert.setAskedFor(true);
  std::weak_ptr<int> alive = lifetime_;
  alert.beginSheetModalForWindow(window, [this, alive](long answer) {
    if (alive.expired() || answer != appkit::kAlertFirstButtonReturn) return;
    trackEvent("importV1");
    importV1HostFiles();
  });
  return true;
}

void FirstVersionImporter::importV1HostFiles() {
  std::weak_ptr<int> alive = lifetime_;
  // Listed, read and stored on a global queue: a folder of thousands of files holds up no window.
  // One save after another, each waited for, so that the saves keep the files' order and none
  // holds the store for long; each one's hostfiles are handed to the main queue as it ends, after
  // the default context has merged them (the merge was queued there first).
  dispatch::globalQueue()->async([this, alive] {
    const std::vector<std::string> files = filesToImport(ApplicationExtras::v1HostsPath());
    for (std::size_t from = 0; from < files.size(); from += kImportedPerSave) {
      // Gone with its window as the application ends: the rest would be saved into whatever
      // store is set up by then. The files stay where they are, for an import from the menu.
      if (alive.expired()) return;
      const std::size_t end = std::min(files.size(), from + kImportedPerSave);
      auto stored = std::make_shared<Imported>(std::vector<coredata::ObjectIDPtr>());
      DataStack::saveWithBlockAndWait([&](const coredata::ManagedObjectContextPtr& local) {
        std::vector<coredata::ManagedObjectPtr> inserted;
        for (std::size_t i = from; i < end; ++i) {
          const auto contents = readHostfile(files[i]);
          if (!contents) continue;
          if (auto record = HostGroup::insertLocalHostfile(local, importedTitle(files[i]), *contents)) {
            inserted.push_back(std::move(record));
          }
        }
        // Permanent now, so the main context knows the records by these IDs once they are saved.
        foundation::Error error;
        if (!local->obtainPermanentIDsForObjects(inserted, &error)) {
          DataStack::handleErrors(error);
          stored->reset();
          return;
        }
        for (const auto& record : inserted) (*stored)->push_back(record->objectID());
      });
      dispatch::mainQueue()->async([this, alive, stored] {
        if (!alive.expired() && imported_) imported_(*stored);
      });
    }
  });
}

std::optional<std::string> FirstVersionImporter::readHostfile(const std::string& path) {
  foundation::Error error;
  auto contents = foundation::FileManager::defaultManager().readRegularFileText(path, &error);
  if (contents) return contents;
  std::string cause = error.localizedDescription();
  if (const auto reason = error.localizedFailureReason()) cause += " " + *reason;
  foundation::logf("Import from Quillmere 1.0: skipped %@: %@", path, cause);
  return std::nullopt;
}

std::vector<std::string> FirstVersionImporter::filesToImport(const std::string& folder) {
  std::vector<std::string> files;
  forEachFileToImport(folder, [&files](const std::string& path) {
    files.push_back(path);
    return true;
  });
  return files;
}

void FirstVersionImporter::forEachFileToImport(const std::string& folder,
                                               const std::function<bool(const std::string& path)>& visit) {
  foundation::FileManager::defaultManager().enumerate(
      folder,
      foundation::DirectoryEnumerationSkipsHiddenFiles | foundation::DirectoryEnumerationSkipsSubdirectoryDescendants,
      [&](const std::string& relativePath, bool isDirectory) {
        return isDirectory || visit(folder + "/" + relativePath);
      });
}

}  // namespace app
