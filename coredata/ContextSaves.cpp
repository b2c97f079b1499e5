// The chain save and the context-level save operations of DSManagedObjectContext.
#include <exception>

#include "coredata/ContextCategories.h"
#include "coredata/DataStackLog.h"
#include "platform/dispatch/Queue.h"

using foundation::Error;

namespace {

using Completion = DSSaveCompletion;

// Completions always arrive asynchronously on the main queue, whatever thread saved.
void deliver(const Completion& completion, bool success, const std::optional<Error>& error) {
  // An empty completion means the caller wants no report; by then any failure has already been
  // passed to handleErrors by the step that saved.
  if (!completion) return;
  dispatch::mainQueue()->async([completion, success, error] { completion(success, error); });
}

const char* yesNo(bool value) { return value ? "YES" : "NO"; }

bool hasChanges(const DSContextPtr& context) {
  bool changes = false;
  // Read inside the context's own queue, with the caller blocked until the answer is known.
  context->performAndWait([&] { changes = context->hasChanges(); });
  return changes;
}

// Whether `context` is a root context whose coordinator holds metadata set and not written yet.
bool holdsUnwrittenMetadata(const DSContextPtr& context) {
  // A context with a parent context never holds the metadata; a root without a coordinator does
  // not either.
  if (context->parentContext()) return false;
  const auto coordinator = context->persistentStoreCoordinator();
  return coordinator && coordinator->hasMetadataToWrite();
}

// Writes the metadata a root context's coordinator holds unwritten (on the root's queue): what a
// root save with changes writes in their transaction.
void saveMetadataStep(const DSContextPtr& context, const Completion& completion) {
  Error error;
  const auto coordinator = context->persistentStoreCoordinator();
  // A root with no coordinator counts as saved, so the completion gets (true, nothing).
  const bool saved = !coordinator || coordinator->saveMetadata(&error);
  if (!saved) DataStack::handleErrors(error);
  deliver(completion, saved, saved ? std::nullopt : std::optional<Error>(error));
}

// Saves `context` itself (on its queue) and hands a success on to its parent when asked.
void saveStep(const DSContextPtr& context, unsigned options, bool synchronous, Completion completion) {
  const bool saveParents = (options & DSSaveOptions::kParentContexts) != 0;
  dslog::log(dslog::kInfo, "→ Saving %@", DSManagedObjectContext::DS_description(context));
  dslog::log(dslog::kVerbose, "→ Save Parents? %@", yesNo(saveParents));
  dslog::log(dslog::kVerbose, "→ Save Synchronously? %@", yesNo(synchronous));

  Error error;
  bool saved = false;
  bool failedWithError = false;
  // An exception leaves both flags false: it is logged only, skips handleErrors, and the
  // completion gets (false, nothing), the same report as nothing to save.
  try {
    saved = context->save(&error);
    failedWithError = !saved;
  } catch (const std::exception& exception) {
    dslog::log(dslog::kError, "Unable to perform save: %@", exception.what());
  }
  if (failedWithError) DataStack::handleErrors(error);

  const DSContextPtr parent = context->parentContext();
  // Only a success climbs the chain; after a failure the parents are not saved and the completion
  // carries this level's error.
  if (saved && saveParents && parent) {
    // The parent's kSynchronously follows how this level ran. For example,
    // kParentContexts|kSynchronouslyExceptRootContext from a child runs the child waiting, so
    // kSynchronously is added; at the root, waitForSelf and exceptRoot are both true, so
    // synchronous is (true && false) || (true && false) = false and the root still saves on its
    // own queue.
    const unsigned parentOptions =
        synchronous ? (options | DSSaveOptions::kSynchronously) : (options & ~DSSaveOptions::kSynchronously);
    DSManagedObjectContext::DS_saveWithOptions(parent, parentOptions, std::move(completion));
    return;
  }
  if (saved) dslog::log(dslog::kVerbose, "→ Finished saving: %@", DSManagedObjectContext::DS_description(context));
  deliver(completion, saved, failedWithError ? std::optional<Error>(error) : std::nullopt);
}

void errorOnlyOnFailure(const std::optional<Error>& error, bool success,
                        const DSManagedObjectContext::ErrorCallback& handler) {
  // Nothing to save counts as a failure here too, so the handler is then called with an empty
  // error.
  if (!success && handler) handler(error);
}

}  // namespace

void DSManagedObjectContext::DS_saveWithOptions(const DSContextPtr& context, unsigned options,
                                                DSSaveCompletion completion) {
  if (!context) {
    deliver(completion, false, std::nullopt);
    return;
  }
  const bool waitForSelf = (options & DSSaveOptions::kSynchronously) != 0;
  const bool exceptRoot = (options & DSSaveOptions::kSynchronouslyExceptRootContext) != 0;
  // With kSynchronously alone every level waits. With kSynchronouslyExceptRootContext every level
  // waits except the root saving context.
  const bool synchronous = (waitForSelf && !exceptRoot) || (exceptRoot && context != DS_rootSavingContext());
  if (!hasChanges(context)) {
    dslog::log(dslog::kVerbose, "NO CHANGES IN ** %@ ** CONTEXT - NOT SAVING", DS_workingName(context));
    // A parent may still hold changes whose own save failed earlier: a save of the chain saves
    // them too, so that they are written on the next save rather than never.
    const DSContextPtr parent = (options & DSSaveOptions::kParentContexts) ? context->parentContext() : nullptr;
    // Metadata is written only where there is no parent to hand the save on to. A non-root context
    // saved without kParentContexts gets (false, nothing) from the next branch.
    if (!parent && holdsUnwrittenMetadata(context)) {
      if (synchronous) {
        context->performAndWait([&] { saveMetadataStep(context, completion); });
      } else {
        context->perform([context, completion] { saveMetadataStep(context, completion); });
      }
    } else if (!parent) {
      deliver(completion, false, std::nullopt);
    } else if (synchronous) {
      // The options pass on unchanged, so the parent works out its own synchronous choice.
      DS_saveWithOptions(parent, options, std::move(completion));
    } else {
      // Asked on the parent's own queue, so that the caller never waits for a save running there.
      parent->perform([parent, options, completion] {
        // With kSynchronously cleared, the parent runs asynchronously unless
        // kSynchronouslyExceptRootContext still asks it to wait.
        DS_saveWithOptions(parent, options & ~DSSaveOptions::kSynchronously, completion);
      });
    }
    return;
  }
  if (synchronous) {
    // The reference captures are valid because the caller waits. The completion is still queued on
    // the main queue, so it runs only after this call has returned.
    context->performAndWait([&] { saveStep(context, options, true, completion); });
    return;
  }
  // The captures are copies because the block outlives this call.
  context->perform([context, options, completion] { saveStep(context, options, false, completion); });
}

void DSManagedObjectContext::DS_saveOnlySelfWithCompletion(const DSContextPtr& context, DSSaveCompletion completion) {
  // Only this context is saved. A parent gets none of its changes into the store.
  DS_saveWithOptions(context, DSSaveOptions::kNone, std::move(completion));
}

void DSManagedObjectContext::DS_saveOnlySelfAndWait(const DSContextPtr& context) {
  // No completion is given, so the result shows only through handleErrors and the log.
  DS_saveWithOptions(context, DSSaveOptions::kSynchronously, {});
}

void DSManagedObjectContext::DS_saveToPersistentStoreWithCompletion(const DSContextPtr& context,
                                                                    DSSaveCompletion completion) {
  DS_saveWithOptions(context, DSSaveOptions::kParentContexts, std::move(completion));
}

void DSManagedObjectContext::DS_saveToPersistentStoreAndWait(const DSContextPtr& context) {
  // At the root this waits as well, because kSynchronouslyExceptRootContext is not set.
  DS_saveWithOptions(context, DSSaveOptions::kParentContexts | DSSaveOptions::kSynchronously, {});
}

void DSManagedObjectContext::DS_saveWithBlock(const DSContextPtr& context, DSSaveBlock block,
                                              DSSaveCompletion completion) {
  // Each call gets a fresh private-queue child, so the block's changes stay apart from other
  // writers until the chain save.
  DSContextPtr local = DS_contextWithParent(context);
  local->perform([local, block = std::move(block), completion = std::move(completion)] {
    DS_setWorkingName(local, "DS_saveWithBlock:completion:");
    // A null block leaves the child without changes, yet kParentContexts still hands the save on,
    // which writes whatever the parents kept.
    if (block) block(local);
    DS_saveWithOptions(local, DSSaveOptions::kParentContexts, completion);
  });
}

void DSManagedObjectContext::DS_saveWithBlockAndWait(const DSContextPtr& context, DSSaveBlock block) {
  DSContextPtr local = DS_contextWithParent(context);
  // The block runs on the child's queue while the caller waits. Because every level saves
  // synchronously, the store is written before this returns.
  local->performAndWait([&] {
    DS_setWorkingName(local, "DS_saveWithBlockAndWait:");
    if (block) block(local);
    DS_saveWithOptions(local, DSSaveOptions::kParentContexts | DSSaveOptions::kSynchronously, {});
  });
}

// --- Older saves -----------------------------------------------------------------------------------

void DSManagedObjectContext::DS_saveWithErrorCallback(const DSContextPtr& context, ErrorCallback errorCallback) {
  // The callback runs on the main queue after the store save, and only when that save did not
  // succeed.
  DS_saveWithOptions(context, DSSaveOptions::kParentContexts | DSSaveOptions::kSynchronously,
                     [errorCallback](bool success, const std::optional<Error>& error) {
                       errorOnlyOnFailure(error, success, errorCallback);
                     });
}

void DSManagedObjectContext::DS_saveInBackgroundCompletion(const DSContextPtr& context,
                                                           std::function<void()> completion) {
  // The completion is dropped both on failure and when there was nothing to save.
  DS_saveOnlySelfWithCompletion(context, [completion](bool success, const std::optional<Error>&) {
    if (success && completion) completion();
  });
}

void DSManagedObjectContext::DS_saveInBackgroundErrorHandler(const DSContextPtr& context, ErrorCallback errorHandler) {
  DS_saveOnlySelfWithCompletion(context, [errorHandler](bool success, const std::optional<Error>& error) {
    errorOnlyOnFailure(error, success, errorHandler);
  });
}

namespace {

// A completion after a success when one is given; the handler, with the error (empty after a
// success), in every other case.
DSSaveCompletion completionOrHandler(DSManagedObjectContext::ErrorCallback errorHandler,
                                     std::function<void()> completion) {
  // With no completion given, a success also reaches the handler with an empty error. For example,
  // (true, nothing) plus an empty completion calls errorHandler(nothing).
  return [errorHandler, completion](bool success, const std::optional<Error>& error) {
    if (success && completion) {
      completion();
      return;
    }
    if (errorHandler) errorHandler(error);
  };
}

}  // namespace

void DSManagedObjectContext::DS_saveInBackgroundErrorHandler(const DSContextPtr& context, ErrorCallback errorHandler,
                                                             std::function<void()> completion) {
  DS_saveOnlySelfWithCompletion(context, completionOrHandler(std::move(errorHandler), std::move(completion)));
}

void DSManagedObjectContext::DS_saveNestedContexts(const DSContextPtr& context) {
  // The chain save runs without waiting and reports only through handleErrors.
  DS_saveToPersistentStoreWithCompletion(context, {});
}

void DSManagedObjectContext::DS_saveNestedContextsErrorHandler(const DSContextPtr& context,
                                                               ErrorCallback errorHandler) {
  // Unlike DS_saveWithErrorCallback, this save does not wait.
  DS_saveToPersistentStoreWithCompletion(context, [errorHandler](bool success, const std::optional<Error>& error) {
    errorOnlyOnFailure(error, success, errorHandler);
  });
}

void DSManagedObjectContext::DS_saveNestedContextsErrorHandler(const DSContextPtr& context,
                                                               ErrorCallback errorHandler,
                                                               std::function<void()> completion) {
  // This does the same chain save as above, with the success and failure routing of
  // completionOrHandler.
  DS_saveToPersistentStoreWithCompletion(context, completionOrHandler(std::move(errorHandler), std::move(completion)));
}
