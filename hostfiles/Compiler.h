#pragma once
// Compiler turns the enabled hostfiles into the new text of the system hosts file and installs
// it. It owns the marked block: the lines between "# QUILLMERE START" and "# QUILLMERE STOP"
// belong to the application, everything outside them belongs to the user and is carried over.
// Installing writes the text to a staging file the user may write, then one privileged shell
// command (the script hostfiles/install-hosts.sh) puts it in the hosts file's place and flushes
// the DNS caches. The privileged command reads the text from its standard input, the staging
// file as this process opened it: it never opens a path that another process of the user could
// swap while the password is asked for, and writes nothing in a folder that another account
// could change (it says why instead). It replaces the hosts file only while that is still the
// file the text was made from (its digest, taken of the bytes read for the merge, is checked
// right before the file is replaced), so a run that ends late, after the application has quit or
// another program wrote the file, writes nothing.
//
// The hosts file, the flush command, the log and the privileged runner are all reached through
// the platform layer (SystemPaths, AppleScript), which tests point at temporary files and a
// recording runner. compile(), apply() and flushDNSCache() are called on the main thread, which
// owns the default context that the records are read from; the rest of an apply (the hosts file,
// the staging file, the privileged run, which waits while the platform asks for the password)
// runs on a global queue, and its outcome comes back on the main queue.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"

class Compiler {
 public:
  Compiler() = delete;

  static constexpr const char* kStartMarker = "# QUILLMERE START";
  static constexpr const char* kStopMarker = "# QUILLMERE STOP";

  // Errors of compile(), apply() and runAsAdministrator(), in this domain; the platform's error,
  // when there is one, is the underlying error.
  static constexpr const char* kErrorDomain = "org.quillmere.Compiler";
  enum ErrorCode : long {
    kHostsFileUnreadable = 1,  // the hosts file could not be read, or is no regular file (nor a link to one);
                               // the description names the system's reason and, for a permission, the remedy:
                               // for the folder on the way that may not be entered, when one is what blocks
    kStoreUnavailable = 2,     // the hostfiles could not be fetched
    kStagingWriteFailed = 3,   // the staging file could not be written
    kLogWriteFailed = 4,       // the log or its folder could not be written, so nothing was run
    kScriptInvalid = 5,        // the privileged script could not be created from its source
    kPrivilegedRunFailed = 6,  // the run was refused or the command failed; the log has the text
    kLogFolderNotPrivate = 7,  // the log's folder is another account's or others may write in it,
                               // so nothing was run; the description names the folder
    kUnterminatedBlock = 8,    // the hosts file has a start marker with no stop marker after it, so
                               // nothing was run; the description names the line
    kHostsFileChanged = 9,       // the hosts file changed after the text was staged; nothing was written
    kFlushFailedAfterWrite = 10,  // the hosts file was written, the DNS-cache flush then failed; the
                                  // description is the flush's reason
  };

  // The exit statuses by which the privileged command tells these two apart from its other
  // failures (which exit with 1, or with 128 plus the number of a signal that ended it).
  static constexpr int kHostsFileChangedExitStatus = 75;
  static constexpr int kFlushFailedExitStatus = 76;

  // The description of kHostsFileChanged.
  static constexpr const char* kHostsFileChangedText =
      "Quillmere stopped because the hosts file changed after Apply began; nothing was written. Apply again to add "
      "your changes to the hosts file as it is now.";

  // Why copyCommand() wrote nothing, on its standard error (and so in the Apply failure alert),
  // with the path in question in place of "%s": a folder it would write in, or one above it,
  // that another account could change, so that a name in it could be swapped for a link (its
  // owner is another account; others may write in it, by its mode or by its access control list,
  // without the sticky bit); or, in a folder others may write in, a hosts file (or a link on the
  // way to it) of another account's.
  static constexpr const char* kHostsFolderNotRootsText =
      "Nothing was written: the folder %s belongs to an account other than root, which could swap what is in it "
      "for links to other files. Give the folder to root, or keep the hosts file in a folder of root's.";
  static constexpr const char* kHostsFolderSharedText =
      "Nothing was written: other accounts may write in the folder %s (it is writable by its group or by everyone, "
      "without the sticky bit), so they could swap what is in it for links to other files. Make the folder writable "
      "by its owner alone, or keep the hosts file in a folder only root may write in.";
  // kHostsFolderAccessListText names, in place of its second "%s", the list's entries that let
  // another account write, each judged by its own rights and the list's mask together, as the list
  // writes them: "user:nobody:rwx", or several, "user:nobody:rwx, group::rwx".
  static constexpr const char* kHostsFolderAccessListText =
      "Nothing was written: the access control list of the folder %s lets other accounts write in it through %s (it "
      "has no sticky bit), so they could swap what is in it for links to other files. Take the right to write from "
      "those entries, or keep the hosts file in a folder only root may write in.";
  static constexpr const char* kHostsFileNotRootsText =
      "Nothing was written: %s belongs to an account other than root, in a folder others may write in, so that "
      "account could swap it for a link to another file. Give it to root, or keep the hosts file in a folder only "
      "root may write in.";
  // The same for the temporary folder that the in-place write keeps the old bytes in ($TMPDIR, or
  // /tmp when it is not set), with that folder as the command found it in place of the first "%s"
  // and the path in question in place of the second (the access list's entries in place of the
  // third); and for one it cannot reach (missing, not a folder, a loop of links), with the system's
  // reason in place of the second.
  static constexpr const char* kTemporaryFolderNotRootsText =
      "Nothing was written: the temporary folder %s (TMPDIR, or /tmp when it is not set) cannot be used safely, as "
      "the folder %s belongs to an account other than root, which could swap what is in it for links to other files. "
      "Set TMPDIR to a folder only root may write in, or unset it.";
  static constexpr const char* kTemporaryFolderSharedText =
      "Nothing was written: the temporary folder %s (TMPDIR, or /tmp when it is not set) cannot be used safely, as "
      "other accounts may write in the folder %s (it is writable by its group or by everyone, without the sticky "
      "bit), so they could swap what is in it for links to other files. Set TMPDIR to a folder only root may write "
      "in, or unset it.";
  static constexpr const char* kTemporaryFolderAccessListText =
      "Nothing was written: the temporary folder %s (TMPDIR, or /tmp when it is not set) cannot be used safely, as "
      "the access control list of the folder %s lets other accounts write in it through %s (it has no sticky bit), so "
      "they could swap what is in it for links to other files. Set TMPDIR to a folder only root may write in, or "
      "unset it.";
  static constexpr const char* kTemporaryEntryNotRootsText =
      "Nothing was written: the temporary folder %s (TMPDIR, or /tmp when it is not set) cannot be used safely, as "
      "%s belongs to an account other than root, in a folder others may write in, so that account could swap it for "
      "a link to another file. Set TMPDIR to a folder only root may write in, or unset it.";
  static constexpr const char* kTemporaryFolderUnreachableText =
      "Nothing was written: the temporary folder %s (TMPDIR, or /tmp when it is not set) cannot be reached: %s. Set "
      "TMPDIR to a folder only root may write in, or unset it.";
  // What copyCommand() adds, on its standard error, to the system's words when a write of the
  // hosts file in place failed or was ended by a signal after it had changed the file: the old
  // text was put back; or it could not be, and is kept in the file named in place of "%s".
  static constexpr const char* kHostsFileKeptText = "The hosts file holds its old text again.";
  static constexpr const char* kHostsFileOldTextKeptText =
      "The hosts file could not be given its old text back; that text is kept in %s.";
  // What copyCommand() says, on its standard error, when HUP, INT, PIPE or TERM (named in place of
  // "%s", as SIGTERM) ended it once the hosts file held the new text: the write is done, the flush
  // may not be, and the command exits with kFlushFailedExitStatus. The same, when a failure ended
  // it then.
  static constexpr const char* kEndedOnceWrittenText =
      "The command was ended by %s once the hosts file was written, so the DNS caches may not have been flushed.";
  static constexpr const char* kFailedOnceWrittenText =
      "The hosts file holds the new text, but the command failed before the DNS caches were flushed.";
  // The last line copyCommand() writes to its standard error when the flush command failed, with
  // that command's exit status in place of "%s".
  static constexpr const char* kFlushFailedText = "The flush command ended with status %s.";
  // What copyCommand() says, on its standard error, as it exits with kHostsFileChangedExitStatus:
  // the hosts file changed; or its path (in place of the first "%s") leads to no file, for the
  // system's reason (in place of the second: a name missing, a file taken for a folder, too many
  // links).
  static constexpr const char* kHostsFileChangedCommandText =
      "The hosts file changed after the text was staged; nothing was written.";
  static constexpr const char* kHostsFileUnreachableText =
      "Nothing was written: the hosts file %s cannot be reached: %s.";
  // What copyCommand() says, on its standard error, as it fails for an empty standard input.
  static constexpr const char* kNewTextEmptyText =
      "Nothing was written: the new text is empty, and a compiled text never is.";
  // What copyCommand() says, on its standard error, as it fails because a program it ran was ended
  // by a signal (the program in place of the first "%s", the signal, as SIGKILL, in place of the
  // second): kChildEndedText while the hosts file is untouched, kChildEndedWritingText once the
  // new text was going into it (what then became of it follows: kHostsFileKeptText,
  // kHostsFileOldTextKeptText or kFailedOnceWrittenText). Or because /dev/fd does not lead to its
  // open files (the reason, as "/proc is not mounted", in place of "%s"), or the shell running it
  // makes no pipe of a here-document.
  static constexpr const char* kChildEndedText = "Nothing was written: %s, which the command ran, was ended by %s.";
  static constexpr const char* kChildEndedWritingText =
      "%s, which the command ran, was ended by %s as the new text went into the hosts file.";
  // How many times, at most, the command runs rm for one temporary file that a signal keeps ending.
  static constexpr int kTemporaryFileRemovalTries = 3;
  // What copyCommand() says, on its standard error, as it ends, when a signal ended the rm that
  // removes a temporary file of its own (rm in place of the first "%s", the signal in place of the
  // second): rm is run again, and the file is gone; or it was ended each time, and the file is left
  // where the third "%s" says. The exit status is the one the command had without it.
  static constexpr const char* kTemporaryFileRemovedAgainText =
      "%s, which the command ran to remove a temporary file of its own, was ended by %s, and run again; the file is "
      "gone.";
  static constexpr const char* kTemporaryFileLeftText =
      "%s, which the command ran to remove a temporary file of its own, was ended by %s each time it was tried; the "
      "file is left at %s, and can be removed.";
  static constexpr const char* kNoOpenFilesText =
      "Nothing was written: the command reaches the files it holds open through /dev/fd, which does not lead to "
      "them here (%s).";
  static constexpr const char* kNoPipeText =
      "Nothing was written: this shell makes no pipe of a here-document (bash does from 5.1 on, unless BASH_COMPAT "
      "asks for an older one), and the command needs pipes to open the hosts file without making it. Run the "
      "command with dash or a newer bash.";
  // The most symbolic links copyCommand() follows from the hosts file's path to the file it
  // writes: the system's own limit for a path (FileManager::kMostLinks); a longer chain leads to
  // no file.
  static constexpr int kHostsLinkHopsLimit = 40;

  // The complete new hosts file: mergeBlock() of the hosts file's bytes and the block of the
  // enabled, non-preview hostfiles. Writes nothing. Nothing, with *error set when given, when the
  // store cannot be fetched from, the hosts file cannot be read (an unread file must never be
  // replaced by a block alone; only a regular file, or a link to one, is read, so that a named pipe
  // or a device there never holds the caller up) or holds a start marker with no stop marker after
  // it. Main thread.
  static std::optional<std::string> compile(foundation::Error* error = nullptr);

  // How compileInBackground() ends, on a serial queue of the compiler's: with what compile()
  // would have returned, or with nothing and the error it would have set.
  using CompileCompletion = std::function<void(std::optional<std::string> compiled, const foundation::Error& error)>;
  // How many hostfiles compileInBackground() looks at in one turn of the main queue.
  static constexpr std::size_t kRecordsReadPerTurn = 1000;
  // compile() with little done on the main thread at a time: the hostfiles are listed (their IDs,
  // in the order compile() takes them) off the main thread, in a context of the compiler's own
  // that sees what the default context's parent sees; then, kRecordsReadPerTurn in each later
  // turn of the main queue, each is looked up in the default context (the few it does not hold
  // yet are read into it) and the enabled ones' texts taken; last, the default context's own
  // unsaved inserts, and its edits of hostfiles the list lacks, as a fetch there places them. The
  // block, the read of the hosts file and the merge run on the compiler's serial queue, which
  // then calls `completion`. The text is the records' as they were read, unsaved changes of the
  // default context included; a hostfile saved into the store after its list was read is not in
  // it: a caller that may see such changes, or make them, meanwhile says, through `stillWanted`
  // (asked on the main thread before each turn), when the compile is of no more use; from then
  // on nothing more is done, and `completion` is not called. Lists are read one at a time, in the
  // order asked, and completions run one at a time, in the order the reads ended. The turns of
  // calls under way come in between one another's, so of two calls that read as many hostfiles
  // the earlier is completed first, but a later call with fewer to read (some deleted since the
  // earlier one's list) can end its reads, and be completed, before it: a caller that wants the
  // newest text tells it by its own count, not by the order. Returns at once. Main thread.
  static void compileInBackground(std::function<bool()> stillWanted, CompileCompletion completion);

  // The marked block for hostfile texts in this order: "\n# QUILLMERE START\n", each present
  // text followed by "\n" (absent ones add nothing), "# QUILLMERE STOP\n". Lines of a text that
  // mergeBlock() would take for a marker are left out, whatever they end in (a line feed, a
  // carriage return and line feed, or a lone carriage return, which ends a line in a file without
  // line feeds), so no hostfile can end or restart the block; a text ending in a carriage return
  // gets one more line feed, so that the return cannot pair with the line feed after it. Pure.
  static std::string compileBlock(const std::vector<std::optional<std::string>>& texts);

  // The hosts file's bytes `hostsFile` with `block` (compileBlock's) merged in. Nothing outside
  // the marked blocks is decoded or re-encoded:
  // - A byte-order mark is kept. A file with a UTF-16 mark is merged by its 16-bit units, in its
  //   own byte order, and gets the block in UTF-16; every other file is merged by bytes.
  // - Lines end in a line feed, or a carriage return and line feed; in a file without a line
  //   feed, in a carriage return (unless its only one is its last byte, a line feed missing). A
  //   marker line is the marker's text followed by nothing but blanks, tabs and carriage returns.
  // - Every marked block (a start marker up to the next stop marker) is ours: the block goes in
  //   the first one's place, later ones are left out, and with none the block is appended.
  // - Every other line is written back as it is, line end included, in order, but for blank
  //   lines (nothing before their line end), which are left out as the block brings its own
  //   (but for a first one before a line that begins like a byte-order mark). A last line
  //   without a line end gets the block's.
  // - The block is written with the line end most of those lines and the first block's markers
  //   have: a carriage return and line feed when more have it than a line feed, else a line feed;
  //   a carriage return in a file whose lines end in one.
  // Merging the output again with the same block gives the same bytes. Nothing, when a start
  // marker has no stop marker after it: what follows it cannot be told to be ours or the user's.
  // *unterminatedStartLine, when given, is then that marker's line number, from 1. Pure.
  static std::optional<std::string> mergeBlock(std::string_view hostsFile, std::string_view block,
                                               std::size_t* unterminatedStartLine = nullptr);

  // The description of kUnterminatedBlock for a start marker at line `line`.
  static std::string unterminatedBlockDescription(std::size_t line);

  // How apply() and flushDNSCache() end, on the main queue: nothing on success, else the error
  // for the application to show.
  using Completion = std::function<void(std::optional<foundation::Error> failure)>;

  // Compiles as compile() does, but off the main thread save for reading the enabled hostfiles
  // and copying their texts into the block: a global queue merges the block into the hosts file's
  // bytes, writes the result atomically to ApplicationExtras::tmpEtcHostsPath() and runs
  // copyCommand() for the digest of the hosts file's bytes it merged into, through
  // runAsAdministrator() with that file as its standard input.
  // When the hosts file was written, marks the hostfiles clean in ChangeTracker on the main queue
  // (all but those marked dirty again since their contents were read: that text was not
  // installed), then calls `completion` there: with nothing, or with kFlushFailedAfterWrite when
  // only the flush failed. A command that found the hosts file changed gives kHostsFileChanged.
  // On any other error the hosts file is left as the command left it (untouched when the failure
  // came before the run), and on every error but the flush's the hostfiles stay dirty. Returns at
  // once; `completion` always runs, and never before apply() has returned. One run at a time is
  // the caller's to ensure: two would race for the staging file and the log.
  static void apply(Completion completion);

  // Runs `command` with administrator rights through the script scriptSource(command) and waits;
  // the command reads the file at `standardInputPath` (when not empty) as its standard input,
  // which must be a regular file of this user's, reached without a link (see ShellRunner.h).
  // The log (SystemPaths::privilegedRunLogPath(), UTF-8, replaced atomically; a symbolic link at
  // its path is replaced, not followed) then holds the command's output on success, or "error: "
  // and the description of the error information; the log's folder, the default one or that of
  // a path set by hand, is made (mode 0700, with any missing folder above it) when missing.
  // Returns nothing on success, else the error. A script that cannot be created runs nothing and
  // writes no log; a log that cannot be written runs nothing, and neither does
  // one whose existing folder is not the user's alone (owned by another account, or writable by
  // its group or others: kLogFolderNotPrivate). Changes no hostfile state. Blocks; any thread.
  static std::optional<foundation::Error> runAsAdministrator(const std::string& command,
                                                             const std::string& standardInputPath = {});

  // What the log holds when the application ended before a privileged run did: when the command
  // was ended while it still waited for authorization, and when it was not (its rights were
  // granted already, or it would not end).
  static constexpr const char* kEndedRunLogText =
      "error: Quillmere quit while the privileged command waited for authorization, so the command was ended "
      "before it ran. The hostfiles stay marked as not applied, and the next Apply writes them again.";
  static constexpr const char* kAbandonedRunLogText =
      "error: Quillmere quit before the privileged command ended, so its outcome is unknown. The command replaces "
      "the hosts file only if no other program changed it since Apply began. The hostfiles stay marked as not "
      "applied, and the next Apply writes them again.";

  // The application is ending while runAsAdministrator() still waits for its command: ends the
  // command if it still waits for authorization (AppleScript::endRunsAwaitingAuthorization,
  // which waits a moment for it), so that no password dialog is left behind, then replaces the
  // log's text with kEndedRunLogText or kAbandonedRunLogText and sends the same line to the
  // system log. The run's own record, should it end now, does not replace this one. Changes no
  // hostfile state. Blocks for at most a second; any thread.
  static void abandonRun();

  // The stand-alone DNS-cache flush: runAsAdministrator(SystemPaths::flushCacheCommand()) on a
  // global queue, then `completion` on the main queue. Changes no hostfile state. Returns at
  // once. Main thread.
  static void flushDNSCache(Completion completion);

  // The privileged replacement of the hosts file at `hostsPath`, then the flush command: the
  // shell script hostfiles/install-hosts.sh as it stands (built in), after a first line that sets
  // its positional parameters to `hostsPath`, `hostsDigest` (the SHA-256 of the bytes the text was
  // made from, lower-case hexadecimal) and SystemPaths::flushCacheCommand(), each quoted as one
  // shell word, so that no character of them can break the command. It reads the new text from
  // its standard input, runs under /bin/sh as dash or bash (in its POSIX mode or not), and exits
  // with:
  // - 0 once the hosts file holds the new text and the flush succeeded, and only then (a signal
  //   that comes after that has ended nothing);
  // - kHostsFileChangedExitStatus when the hosts file is no longer the one the command's walk of
  //   `hostsPath` looked at: when, as it is opened, what the path leads to is not that file in that
  //   folder (by device, inode, birth and change time, so that a file or folder made anew in its
  //   place, whatever inode it was given, or a file changed since, is another), or when, right
  //   before the write, the file no longer has the digest `hostsDigest`, was changed by another
  //   program, or the path no longer leads to it and its folder through no link (a link put at the
  //   path or in the folder's place, another file renamed over it), or, written in place, when the
  //   path no longer leads to it right after the write (it is given its old bytes back): nothing
  //   written, nothing of the command's left, with kHostsFileChangedCommandText or
  //   kHostsFileUnreachableText;
  // - kFlushFailedExitStatus whenever the hosts file holds the new text and was not flushed: the
  //   flush failed (its standard error ending in kFlushFailedText), or a signal or a failure ended
  //   the command after the write (kEndedOnceWrittenText, kFailedOnceWrittenText, the latter after
  //   kChildEndedWritingText where a program it ran was ended by a signal);
  // - 128 plus the number of HUP, INT, PIPE or TERM when one of them ended it before the write,
  //   the hosts file as it was;
  // - 1 for any other failure, its reason on standard error: among them a path that another
  //   account could change (kHostsFolderNotRootsText, kHostsFolderSharedText,
  //   kHostsFolderAccessListText, kHostsFileNotRootsText, and the kTemporary... texts for the
  //   temporary folder, $TMPDIR or /tmp), an empty input (kNewTextEmptyText), and a write in place
  //   that failed (the system's words, then kHostsFileKeptText, or kHostsFileOldTextKeptText naming
  //   where the old text is kept), a program it ran that a signal ended, on any road
  //   (kChildEndedText, or kChildEndedWritingText and what became of the hosts file), a /dev/fd
  //   that does not lead to its open files (kNoOpenFilesText), a shell that makes no pipe of a
  //   here-document (kNoPipeText).
  // Under bash, a signal that bash lost as it took it in the middle of parsing a substitution ends
  // nothing: the command goes on and exits as it would have (0 once written and flushed), bash's
  // words that it could not parse the trap on its standard error.
  // On every road the hosts file is left with its old text or the whole new one, as far as that
  // road can see to it; nothing but the flush writes to standard error on the way to a written
  // file, save bash's own notices of signals (those words, and the others the script's top names)
  // and kTemporaryFileRemovedAgainText or kTemporaryFileLeftText, and the command names no file of
  // the user's. How it writes (a rename beside the file, or in
  // place), what it refuses and why, and what SIGKILL can leave are the script's to say, at its
  // top. Pure but for reading SystemPaths.
  static std::string copyCommand(const std::string& hostsPath, const std::string& hostsDigest);

  // `do shell script "<command>" with administrator privileges`, the command escaped for the
  // script's string literal (the runner unescapes it). Pure.
  static std::string scriptSource(const std::string& command);
};
