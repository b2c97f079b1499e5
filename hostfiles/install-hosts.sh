#!/bin/sh
# Installs a new hosts file with root's rights: the privileged command of Quillmere's Apply.
#
#   sh install-hosts.sh HOSTS_PATH EXPECTED_DIGEST FLUSH_COMMAND <NEW_TEXT
#
# The application runs it through /bin/sh as one command: a line `set -- PATH DIGEST FLUSH`, then
# this file as it stands (Compiler::copyCommand). It reads the new text whole from standard input,
# replaces the hosts file with it only while that file's SHA-256 is still EXPECTED_DIGEST, and
# then runs FLUSH_COMMAND. It leaves the hosts file with its old text or the whole new one, as far
# as each road can see to it:
#
# - The rename road (replace_by_rename): the text is written and synced to a file of its own beside
#   the hosts file (beside the file behind it, where the path leads through symbolic links, which
#   stay links; named a dot, the hosts file's name, a dot and six characters), given the hosts
#   file's mode, owner, group and extended attributes, and renamed over it. The last look comes
#   right before the rename, which cannot check what it replaces (the mv of Debian 12 has no
#   exchange of two names): another program that puts a file at the path between the two loses
#   it to the rename.
# - The in-place road (write_in_place), only for what cannot be renamed over: a bind-mounted hosts
#   file (the rename is refused, as in containers), a folder that takes no new file or lets no name
#   in it be renamed over or removed (append-only, chattr +a: a copy made there would stay for
#   ever; in either, the new text is kept in the temporary folder), or attributes the system will
#   not give the new file.
#   The old bytes are copied aside first; the room the new text needs is reserved in the hosts
#   file's own blocks where the file system allows it; the last look comes right after that; the
#   text is written over the file, never truncated first, then the file is cut to the new length,
#   and the path must still lead to it: where another program put something else there meanwhile,
#   the file written gets its old bytes back and the hosts file is a changed file, so that an exit
#   status of 0 means that the hosts path holds the new text.
#   A write that fails, or a signal in the middle of it, puts the old bytes back into blocks the
#   file still holds. Only SIGKILL, which no shell can catch, can leave it part-written then; its
#   old bytes stay in the temporary folder.
#
# Before anything is written, every folder on the way to the hosts file and to the temporary folder
# ($TMPDIR, else /tmp) must be one no other account can change (walk): files are opened by name
# again and again, and such an account could swap a name for a link to another file. The walk
# notes the hosts file's identity, and its folder's: their device and inode, which the system
# gives a new file again at once, with their birth and change times, which it cannot share
# (identity_format). The hosts file itself is opened once,
# in a way that waits for nothing (a pipe put there since the walk would hold a reader for ever),
# makes nothing at its path (a file another root tool removed since the walk stays gone) and
# follows no link there (open_hosts_file); its folder is then held open too (/dev/fd/6). Both must
# be what the walk looked at, and the file a regular file, changed in no way since. Every later read
# and write of the file goes through that opening (/dev/fd/4), and every file made beside it is
# made in the held folder; right before the file is replaced or written, the folder's path must
# still lead to the held folder, and its name in it to the opened file, untouched but by the
# command itself, neither through a link (check_unchanged). Anything else, whatever another tool
# did since the walk (a file or folder made anew in place of the one found, a link put at the path
# or in the folder's place, another file renamed over it, the folder moved, the file's mode or
# owner changed), is a changed file: nothing is written, and nothing the command made is left.
#
# Exit status: 0 once written and flushed, and never otherwise (a signal that comes once the flush
# has succeeded ends nothing that was left to do); 1 for a failure, with the reason on standard
# error (a program the command ran that a signal ended is named, with the signal);
# hosts_changed_status when the hosts file is no longer the file the walk looked at and the text
# was made from (it changed, is gone, or its path leads to no file, to no regular file or to
# another file, before the write or, in place, right after it; nothing written);
# flush_failed_status whenever the hosts file holds the new text and was not flushed: the flush
# failed, or HUP, INT, PIPE or TERM, or a failure, ended the command after the write; 128 plus the
# signal's number when one of them ended it before.
#
# On the way to a written file nothing but the flush writes to standard error, save what bash says
# of its own as a signal comes: with any status, 0 too, that it could not parse a trap when it lost
# a signal as it parsed a substitution (install_hosts_file), and "run_pending_traps: bad value in
# trap_list" when the signal came as the command changed its traps, as it does at its end (after
# the flush has succeeded too); and what the command says of a temporary file of its own whose
# removal a signal ended, as it ends (remove_temporary_file). A program the command ran that a
# signal ended otherwise fails it, and either shell may then say so in its own words too
# ("Killed"), before the command's.

hosts_path=$1
expected_digest=$2
flush_command=$3

# What the application and its tests read of this command, up to the blank line. Compiler.h holds
# the same words and numbers, each line checked: its build fails when the two differ, or when a
# line here is not checked.
hosts_changed_status=75
flush_failed_status=76
link_hops_limit=40
hosts_folder_not_roots_words="Nothing was written: the folder %s belongs to an account other than root, which could swap what is in it for links to other files. Give the folder to root, or keep the hosts file in a folder of root's."
hosts_folder_shared_words="Nothing was written: other accounts may write in the folder %s (it is writable by its group or by everyone, without the sticky bit), so they could swap what is in it for links to other files. Make the folder writable by its owner alone, or keep the hosts file in a folder only root may write in."
hosts_folder_access_list_words="Nothing was written: the access control list of the folder %s lets other accounts write in it through %s (it has no sticky bit), so they could swap what is in it for links to other files. Take the right to write from those entries, or keep the hosts file in a folder only root may write in."
hosts_file_not_roots_words="Nothing was written: %s belongs to an account other than root, in a folder others may write in, so that account could swap it for a link to another file. Give it to root, or keep the hosts file in a folder only root may write in."
temporary_folder_not_roots_words="Nothing was written: the temporary folder %s (TMPDIR, or /tmp when it is not set) cannot be used safely, as the folder %s belongs to an account other than root, which could swap what is in it for links to other files. Set TMPDIR to a folder only root may write in, or unset it."
temporary_folder_shared_words="Nothing was written: the temporary folder %s (TMPDIR, or /tmp when it is not set) cannot be used safely, as other accounts may write in the folder %s (it is writable by its group or by everyone, without the sticky bit), so they could swap what is in it for links to other files. Set TMPDIR to a folder only root may write in, or unset it."
temporary_folder_access_list_words="Nothing was written: the temporary folder %s (TMPDIR, or /tmp when it is not set) cannot be used safely, as the access control list of the folder %s lets other accounts write in it through %s (it has no sticky bit), so they could swap what is in it for links to other files. Set TMPDIR to a folder only root may write in, or unset it."
temporary_entry_not_roots_words="Nothing was written: the temporary folder %s (TMPDIR, or /tmp when it is not set) cannot be used safely, as %s belongs to an account other than root, in a folder others may write in, so that account could swap it for a link to another file. Set TMPDIR to a folder only root may write in, or unset it."
temporary_folder_unreachable_words="Nothing was written: the temporary folder %s (TMPDIR, or /tmp when it is not set) cannot be reached: %s. Set TMPDIR to a folder only root may write in, or unset it."
hosts_file_kept_words="The hosts file holds its old text again."
hosts_file_old_text_kept_words="The hosts file could not be given its old text back; that text is kept in %s."
hosts_file_changed_words="The hosts file changed after the text was staged; nothing was written."
hosts_file_unreachable_words="Nothing was written: the hosts file %s cannot be reached: %s."
new_text_empty_words="Nothing was written: the new text is empty, and a compiled text never is."
ended_once_written_words="The command was ended by %s once the hosts file was written, so the DNS caches may not have been flushed."
failed_once_written_words="The hosts file holds the new text, but the command failed before the DNS caches were flushed."
flush_failed_words="The flush command ended with status %s."
child_ended_words="Nothing was written: %s, which the command ran, was ended by %s."
child_ended_writing_words="%s, which the command ran, was ended by %s as the new text went into the hosts file."
no_open_files_words="Nothing was written: the command reaches the files it holds open through /dev/fd, which does not lead to them here (%s)."
removal_tries_limit=3
temporary_file_removed_again_words="%s, which the command ran to remove a temporary file of its own, was ended by %s, and run again; the file is gone."
temporary_file_left_words="%s, which the command ran to remove a temporary file of its own, was ended by %s each time it was tried; the file is left at %s, and can be removed."
no_pipe_words="Nothing was written: this shell makes no pipe of a here-document (bash does from 5.1 on, unless BASH_COMPAT asks for an older one), and the command needs pipes to open the hosts file without making it. Run the command with dash or a newer bash."

line_feed="
"

# How many entries of a path one stat looks up: the walk's cost then grows with the path's length
# alone, and a look-up of the longest path the system takes stays far below the argument limit.
# The walk takes as many names at a time off the rest of the path (fill_window).
look_up_batch_limit=64

# What tells a file or folder from one made in its place: its device and inode, which the system
# gives a new file again as soon as the old one is gone, with its birth time (0 where the file
# system keeps none) and its change time, to the nanosecond, which a file made later cannot share
# (a change time moves with every change of the text, mode, owner or attributes too). "DEV:INODE:
# BIRTH:CHANGE". A file or folder the command holds open keeps its inode, which no other can have
# meanwhile: from then on its device and inode alone tell whether a path leads to it.
identity_format=%d:%i:%.9W:%.9Z

# What the command holds as it goes. Each temporary file's name is noted as the file is made (no
# signal comes between the two: make_temporary_file) and emptied once the file is gone or must
# stay, so that finish removes exactly the command's own. Its file descriptors: 3 its standard
# input, 4 the hosts file once opened, 5 its standard output, 6 the hosts file's folder (the
# opening's pipes before, 6 to 9), 7 the folder a walk looks up entries from.
running_account=
hosts_file=               # the canonical path of the hosts file, links resolved
hosts_folder=             # its folder, held open as fd 6 once the file is open ("" for the root)
hosts_name=               # its name in that folder
hosts_file_id=            # the identity the walk found at hosts_file (identity_format), noted again
                          # after the command's own reservation of room in it
hosts_folder_id=          # the identity the walk found at hosts_folder
new_text_file=            # the new text, read whole from standard input
old_bytes_file=           # the hosts file's old bytes, on the in-place road
temporary_folder=         # the canonical temporary folder, once checked
temporary_folder_given=   # the temporary folder as TMPDIR gives it (/tmp when unset)
old_size=
new_size=
writing_in_place=         # set while the hosts file may hold anything but its old bytes
text_going_in=            # set once the new text may be going into it, in place
written_file_lost=        # set when the hosts path no longer leads to the file written in place
hosts_written=            # set once the hosts file holds the new text
flushed=                  # set once the flush command succeeded
child_pid=                # the child the command waits for, which finish must end too
child_starting=           # set from just before a child is started until its pid is noted
reaped_pid=               # the last child waited for to its end, which $! may still name
ended_program=            # a program the command ran that a signal ended, and that signal's name
ended_signal=
old_bytes_outcome=        # what finish did to a hosts file left in the middle of an in-place write:
                          # "restored" its old bytes, or "kept" them aside when it could not
old_bytes_kept_in=        # where they were kept then

# --- The end -------------------------------------------------------------------------------------

# Every way out, an exit and a signal alike: ignores further signals (the children started from
# here inherit that), ends the child the command waits for and waits for every child it started
# in the background, puts the old bytes back into a hosts file caught in the middle of an in-place
# write, removes the command's temporary files, and exits with $1. A child started a moment before
# its pid was noted is ended as well (a reader's input may never end), and no child started in the
# background is left running while the old bytes go back. A substitution's child is no background
# job, which wait would wait for: the shell reaps it as the substitution ends, before it runs a
# trap. bash alone, where the command runs within a builtin (eval or ".", as a caller's wrapper
# may run it), runs the trap as soon as the signal comes, in the middle of a substitution, whose
# child then outlives the command, unreaped: a look-up or a digest, which writes nothing; mktemp,
# whose file may then stay, as after a kill -9; fallocate, whose reservation past the hosts file's
# end may then stay; or the flush, which goes on alone. The child is ended by KILL: until a child
# just forked has reset the command's traps, any other signal runs them in it, and dash, which
# resets them next, then forgets it.
# Whatever ($2, a signal, or a failure) ends the command once the hosts file holds the new text
# has ended the flush, not the write, and the command exits as a failed flush does. The new text's
# name is gone only when it was renamed over the hosts file, as the signal may come right after.
# Once the flush has succeeded, whatever comes ends nothing that was left to do, and the command
# exits with 0, which only ever follows the flush. A program the command ran that a signal ended
# (check_not_ended) is named here, where what it left is known: before the put-back's words, and
# said to have written nothing only where the hosts file holds its old text untouched.
# bash can run the command's traps in a child it has just started, for "&" or "$(...)", before
# the child has reset them (and then warns of its jobs): such a child, whose process is not the
# command's, leaves the command's files to the command and fails. finish runs no command
# substitution, which bash may fail to parse when the signal came while it parsed one.
# shellcheck disable=SC2317 # reached through the traps, which shellcheck does not follow
finish() {
  trap '' HUP INT PIPE TERM
  trap - EXIT
  # shellcheck disable=SC3028 # bash's alone; unset, it is the same empty word on both sides
  [ "${BASHPID-}" = "$command_process" ] || exit 1
  finish_status=$1
  # A signal right after the "&" comes before the child's pid is noted: $! names it then, unless
  # the child was not yet started and $! still names the last one, long reaped.
  [ -z "$child_starting" ] || [ "$!" = "$reaped_pid" ] || child_pid=$!
  [ -z "$child_pid" ] || kill -s KILL "$child_pid" 2>/dev/null
  wait 2>/dev/null
  [ -z "$writing_in_place" ] || [ -n "$hosts_written" ] || put_old_bytes_back
  [ -z "$new_text_file" ] || [ -e "$new_text_file" ] || hosts_written=1
  [ -n "$flushed" ] || say_what_ended
  if [ -n "$flushed" ]; then
    finish_status=0
  elif [ -n "$hosts_written" ] && [ "$finish_status" != "$flush_failed_status" ]; then
    if [ -n "$2" ]; then
      say "$ended_once_written_words" "$2"
    else
      say "$failed_once_written_words"
    fi
    finish_status=$flush_failed_status
  fi
  [ "$finish_status" != 0 ] || [ -n "$flushed" ] || finish_status=1
  remove_temporary_file "$new_text_file"
  remove_temporary_file "$old_bytes_file"
  exit "$finish_status"
}

# Removes the command's temporary file $1, if there is one, as the command ends. rm's own words,
# as where the temporary folder is append-only, are its standard error; the shell's notice of a
# child that a signal ended is not (rm runs in the background, and the wait's goes nowhere). An rm
# that a signal ended (one of those finish ignores cannot: rm inherits that) is named, and run
# again, at most removal_tries_limit times in all; where the file then still stays, the words say
# where it is. Without a substitution, as all of finish.
# shellcheck disable=SC2317 # reached through finish, which the traps run
remove_temporary_file() {
  [ -n "$1" ] || return 0
  removal_tries=0
  removal_signal=
  while [ "$removal_tries" -lt "$removal_tries_limit" ]; do
    removal_tries=$((removal_tries + 1))
    /bin/rm -f -- "$1" &
    wait "$!" 2>/dev/null
    removal_status=$?
    [ "$removal_status" -gt 128 ] || break
    name_signal "$removal_status"
    removal_signal=$signal_name
  done
  [ -n "$removal_signal" ] || return 0
  if [ -e "$1" ] || [ -L "$1" ]; then
    # One beside the hosts file is named by its folder's path, not by the command's hold on it.
    case $1 in
      /dev/fd/6/*) set -- "$hosts_folder/${1#/dev/fd/6/}" ;;
    esac
    say "$temporary_file_left_words" /bin/rm "$removal_signal" "$1"
  else
    say "$temporary_file_removed_again_words" /bin/rm "$removal_signal"
  fi
}

# Sets signal_name to the name of the signal that the exit status $1 (more than 128) tells ended a
# program, as SIGKILL, by Linux's common numbering (that of x86, ARM and RISC-V); past its table,
# to words that give the status. For finish, which runs no substitution (kill -l would need one).
# shellcheck disable=SC2317 # reached through finish, which the traps run
name_signal() {
  signal_name=
  signal_number=$(($1 - 128))
  for signal_each in HUP INT QUIT ILL TRAP ABRT BUS FPE KILL USR1 SEGV USR2 PIPE ALRM TERM STKFLT CHLD CONT \
    STOP TSTP TTIN TTOU URG XCPU XFSZ VTALRM PROF WINCH IO PWR SYS; do
    signal_number=$((signal_number - 1))
    [ "$signal_number" -ne 0 ] || signal_name=SIG$signal_each
  done
  [ -n "$signal_name" ] || signal_name="the signal of status $1"
}

# Names the program that a signal ended, if one did, and says what the put-back did.
# shellcheck disable=SC2317 # reached through finish, which the traps run
say_what_ended() {
  if [ -z "$ended_program" ]; then
    :
  elif [ -n "$hosts_written$old_bytes_outcome" ]; then
    say "$child_ended_writing_words" "$ended_program" "$ended_signal"
  else
    say "$child_ended_words" "$ended_program" "$ended_signal"
  fi
  case $old_bytes_outcome in
    restored) say "$hosts_file_kept_words" ;;
    kept) say "$hosts_file_old_text_kept_words" "$old_bytes_kept_in" ;;
  esac
}

# The process that runs the command, which differs from $$ where the command is run in a subshell.
# bash names it in $BASHPID, also in a child it has just forked; dash never runs a trap in a
# child, and sets no BASHPID.
# shellcheck disable=SC3028 # bash's alone, as above
command_process=${BASHPID-}
# dash runs no EXIT trap when a signal ends it, so each signal is trapped itself.
trap 'finish $?' EXIT
trap 'finish 129 SIGHUP' HUP
trap 'finish 130 SIGINT' INT
trap 'finish 141 SIGPIPE' PIPE
trap 'finish 143 SIGTERM' TERM

# Writes the line $1 to standard error with the values after it in place of its "%s", in order.
say() {
  say_rest=$1
  say_line=
  shift
  for say_value in "$@"; do
    say_line=$say_line${say_rest%%"%s"*}$say_value
    say_rest=${say_rest#*"%s"}
  done
  printf '%s\n' "$say_line$say_rest" >&2
}

hosts_file_changed() {
  say "$hosts_file_changed_words"
  exit "$hosts_changed_status"
}

# Names the hosts path and the system's reason it leads to no file (a name missing, a file taken
# for a folder, a loop of links), and exits as for a changed file: the text was made from a file
# there.
# shellcheck disable=SC2317 # reached through the walk, which runs it by name
hosts_file_unreachable() {
  unreachable_reason "$hosts_path"
  say "$hosts_file_unreachable_words" "$hosts_path" "$unreachable_words"
  exit "$hosts_changed_status"
}

# Sets unreachable_words to the system's reason the path $1 leads to no file, as stat gives it;
# our own when stat finds one (the walk stops at link_hops_limit links, as the system does).
unreachable_reason() {
  unreachable_words=$(/usr/bin/stat -L -- "$1" 2>&1 >/dev/null) || check_not_ended "$?" /usr/bin/stat
  if [ -n "$unreachable_words" ]; then
    unreachable_words=${unreachable_words##*: }
  else
    unreachable_words="more than $link_hops_limit symbolic links lead to it"
  fi
}

# Makes a new temporary file as mktemp does with the arguments given and prints its name. Run in
# a command substitution, so that its signals are ignored there alone: a signal cannot end it
# between making the file and naming it, and the trap runs once the name is noted.
make_temporary_file() {
  trap '' HUP INT PIPE TERM
  /bin/mktemp "$@"
}

# Waits for the child just started in the background, the program $1, child_starting set just
# before it was, and returns its status (exits where a signal ended it: check_not_ended). A trapped
# signal ends a wait at once, so finish runs while the child still reads or writes, and ends it.
wait_for_child() {
  child_pid=$!
  child_starting=
  wait "$child_pid" 2>/dev/null
  child_status=$?
  reaped_pid=$child_pid
  child_pid=
  check_not_ended "$child_status" "$1"
  return "$child_status"
}

# Exits with hosts_changed_status unless the file $1 holds the bytes the text was made from, and
# the hosts file's name in the folder held as fd 6, and that folder's path, still lead through no
# link to the file opened as fd 4, untouched since the command last looked at it (hosts_file_id,
# the walk's but for the command's own reservation of room), and to that folder (look_at_path).
check_unchanged() {
  digest=$(/usr/bin/sha256sum <"$1") || child_failed "$?" /usr/bin/sha256sum
  [ "$digest" = "$expected_digest  -" ] || hosts_file_changed
  look_at_path
  [ "$named_file" = "$hosts_file_id" ] || hosts_file_changed
}

# Sets named_file to the identity (identity_format) of what the hosts file's name in the folder
# held as fd 6 leads to, and exits with hosts_changed_status unless that folder's path leads to
# that folder, by its device and inode, which no other folder has while the command holds it. A
# link has an identity of its own, which a look that follows none sees. The name is looked at
# first: a folder swapped between the two looks is then still seen.
look_at_path() {
  # exec: bash would otherwise start stat from a second child, as it does for a redirection.
  named_ids=$(exec /usr/bin/stat --printf "$identity_format " -- "/dev/fd/6/$hosts_name" "${hosts_folder:-/}" \
    2>/dev/null) || {
    check_not_ended "$?" /usr/bin/stat
    hosts_file_changed
  }
  named_file=${named_ids%% *}
  named_folder=${named_ids#* }
  [ "${named_folder%:*:* }" = "${hosts_folder_id%:*:*}" ] || hosts_file_changed
}

# --- The walk and its checks -----------------------------------------------------------------------

# Refuses the folder $1 (named from $walked_path, as entry_path takes it) for the walk of
# $walk_subject (hosts or temporary), saying why, when another account could change what is in
# it: it is not root's (nor the running account's), or others may write in it without the sticky
# bit, which would keep them from renaming what is not theirs. $2 and $3 are its owner and its
# mode in hexadecimal, as stat gives them. Sets folder_shared to whether others may write in it:
# its entries must then be root's. With an access control list the mode's group bits are the
# list's mask, which no entry can write beyond: a folder whose others may not write in it is then
# judged by the list's entries, each by its effective rights, the entry's and the mask's together
# (read_access_list); refused, naming the entries that let an account write, or taken as one only
# its owner may write in where none does.
check_folder() {
  if [ "$2" != 0 ] && [ "$2" != "$running_account" ]; then
    entry_path "$1"
    refuse "$hosts_folder_not_roots_words" "$temporary_folder_not_roots_words" "$entry_path"
  fi
  folder_shared=$((0x$3 & 0x12))
  [ "$folder_shared" -eq 0 ] || [ $((0x$3 & 0x200)) -ne 0 ] && return 0
  entry_path "$1"
  if [ $((0x$3 & 0x2)) -eq 0 ] && read_access_list "$entry_path"; then
    if [ -z "$access_list_writers" ]; then
      folder_shared=0
      return 0
    fi
    refuse "$hosts_folder_access_list_words" "$temporary_folder_access_list_words" "$entry_path" \
      "$access_list_writers"
  fi
  refuse "$hosts_folder_shared_words" "$temporary_folder_shared_words" "$entry_path"
}

# Whether the folder $1 has an access control list for access to it, not only a default one for
# what is made in it (whose mode's group bits are its group's own); if so, sets
# access_list_writers to the entries that let an account other than the folder's owner write in
# it, as the list writes them ("user:nobody:rwx, group::rwx"), empty where none does: the owning
# group's, a named account's or a named group's, whose own rights and the mask's both allow
# writing. ls marks either kind of list with a "+"; tar writes the access list out, one entry a
# line, which names a mask only when it has more than the mode's entries. Where tar cannot tell (it
# wrote no access list, as when it failed), the folder is taken to have none: its group's bits are
# then what let others write. A program of this look that a signal ended is named, as on every
# other road (check_not_ended), and what it cut short is never taken for an answer. tr's status is
# the substitution's; tar's, which no pipe carries out in a POSIX shell, is the last line of what
# tr passed on, written by tar's group once tar has ended. Without that line (a signal ended the
# group's own shell, which leaves nothing to name), tar is taken not to tell.
read_access_list() {
  folder_listing=$(/bin/ls -ld -- "$1") || check_not_ended "$?" /bin/ls
  case $folder_listing in
    ??????????+*) ;;
    *) return 1 ;;
  esac
  # The archive's last line ends in its zero blocks, which tr drops: tar's status goes on a line
  # of its own.
  folder_archive=$({ /bin/tar --acls --no-recursion -cf - -C "$1" . 2>/dev/null; printf '\n%s' "$?"; } |
    /usr/bin/tr -d '\000') || check_not_ended "$?" /usr/bin/tr
  tar_status=${folder_archive##*"
"}
  case $tar_status in
    '' | *[!0-9]*) return 1 ;;
  esac
  check_not_ended "$tar_status" /bin/tar
  case $folder_archive in
    *SCHILY.acl.access=*) ;;
    *) return 1 ;;
  esac
  access_list=${folder_archive#*SCHILY.acl.access=}
  access_list=${access_list%%SCHILY.acl.default=*}
  access_mask=${access_list#*"${line_feed}mask::"}
  [ "$access_mask" != "$access_list" ] || return 1
  access_list_writers=
  case $access_mask in
    ?w*) ;;
    *) return 0 ;;
  esac
  # The entries ("TAG:QUALIFIER:RIGHTS"), a line each, up to the first line that is none (the next
  # record's length).
  while [ -n "$access_list" ]; do
    access_entry=${access_list%%"$line_feed"*}
    access_list=${access_list#"$access_entry"}
    access_list=${access_list#"$line_feed"}
    case $access_entry in
      user::* | mask::* | other::*) continue ;;
      user:*:* | group:*:*) ;;
      *) break ;;
    esac
    access_rights=${access_entry#*:*:}
    access_named=${access_entry%"$access_rights"}
    access_rights=${access_rights%%:*}
    case $access_rights in
      ?w*) access_list_writers=${access_list_writers:+$access_list_writers, }$access_named$access_rights ;;
    esac
  done
  return 0
}

# In a folder others may write in ($walked_shared), the entry $1 (a file, a folder or a link,
# named from $walked_path), owned by $2, must be root's or the running account's.
check_entry() {
  [ "$walked_shared" = 0 ] || [ "$2" = 0 ] || [ "$2" = "$running_account" ] && return 0
  entry_path "$1"
  refuse "$hosts_file_not_roots_words" "$temporary_entry_not_roots_words" "$entry_path"
}

# Says the words $1 (for the hosts file's path) or $2 (for the temporary folder's) with the path
# $3 in question, and the values after it, and exits.
refuse() {
  refuse_hosts_words=$1
  refuse_temporary_words=$2
  shift 2
  if [ "$walk_subject" = temporary ]; then
    say "$refuse_temporary_words" "$temporary_folder_given" "$@"
  else
    say "$refuse_hosts_words" "$@"
  fi
  exit 1
}

# The rest of the path is held in two parts: $walk_rest, the next few names, which the walk takes
# one by one, and $walk_later, all after them ("$walk_rest/$walk_later" when it is not empty). A
# shell copies a variable's whole value each time it reads it, and bash each time it cuts a name
# off it, so names taken off the whole rest would make the walk's cost grow with the path's square.
# Moves the first look_up_batch_limit names of $walk_later to $walk_rest, which is empty, with one
# split of the whole.
fill_window() {
  # A trailing slash makes the name before it a folder, as a "." after it does; a split drops it.
  case $walk_later in
    */) walk_later=$walk_later. ;;
  esac
  fill_ifs=${IFS-}
  fill_ifs_set=${IFS+set}
  fill_options=$-
  set -f
  IFS=/
  # shellcheck disable=SC2086 # split at each slash, by design; globbing is off
  set -- $walk_later
  walk_rest=$1
  shift
  fill_count=1
  while [ "$fill_count" -lt "$look_up_batch_limit" ] && [ "$#" -gt 0 ]; do
    walk_rest=$walk_rest/$1
    shift
    fill_count=$((fill_count + 1))
  done
  walk_later="$*"
  if [ -n "$fill_ifs_set" ]; then IFS=$fill_ifs; else unset IFS; fi
  case $fill_options in
    *f*) ;;
    *) set +f ;;
  esac
}

# Takes the first name off the rest of the path into walk_name. A name followed by a slash leaves
# at least "." behind it: as for the system, it must then be a folder.
take_name() {
  walk_name=${walk_rest%%/*}
  if [ "$walk_name" = "$walk_rest" ]; then
    walk_rest=
    [ -z "$walk_later" ] || walk_rest=.
  else
    walk_rest=${walk_rest#*/}
    walk_rest=${walk_rest:-.}
  fi
}

# Drops the names at the start of the rest of the path that lead nowhere: empty ones (from "//")
# and ".". Leaves $walk_rest empty only at the path's end.
drop_empty_names() {
  while :; do
    case $walk_rest in
      /*) walk_rest=${walk_rest#/} ;;
      .) walk_rest= ;;
      ./*) walk_rest=${walk_rest#./} ;;
      '') [ -n "$walk_later" ] || return 0; fill_window ;;
      *) return 0 ;;
    esac
  done
}

# Looks up with one stat the current folder, when it was not looked up yet, and each entry of
# $walk_rest from there up to its first "..", at most look_up_batch_limit in all: batch_facts gets
# "OWNER MODE IDENTITY " for each, in order (identity_format). An entry that is not there fails the
# whole look-up; then the first half of the entries is looked up, and so on down to the first
# alone, so the walk goes on as far as it can and learns which is missing. Entries after a link
# are looked up through it, which only reads; the walk drops what it learnt of them. The entries
# are named from the current folder, held open as fd 7 (/dev/fd/7/NAME), so that what stat is
# given grows with the batch, not with the path: a cd in the substitution would do as well, but
# bash's looks at every folder on the way again. From the root they are named by their paths, and
# so they are from a folder that the running account may enter but not read, which it cannot hold
# open.
look_up_batch() {
  if [ "$walked_path" = / ]; then
    batch_base=
  elif { command exec 7<"$walked_path/."; } 2>/dev/null; then
    batch_base=/dev/fd/7
  else
    batch_base=$walked_path
  fi
  batch_rest=$walk_rest
  batch_path=
  set --
  [ -n "$walked_owner" ] || set -- "$batch_base/."
  while [ -n "$batch_rest" ] && [ "$#" -lt "$look_up_batch_limit" ]; do
    batch_name=${batch_rest%%/*}
    if [ "$batch_name" = "$batch_rest" ]; then batch_rest=; else batch_rest=${batch_rest#*/}; fi
    case $batch_name in
      '' | .) continue ;;
      ..) break ;;
    esac
    batch_path=${batch_path:+$batch_path/}$batch_name
    set -- "$@" "$batch_base/$batch_path"
  done
  while [ "$#" -gt 0 ]; do
    # exec: bash would otherwise start stat from a second child, as it does for a redirection.
    batch_facts=$(exec /usr/bin/stat --printf "%u %f $identity_format " -- "$@" 2>/dev/null) && return 0
    check_not_ended "$?" /usr/bin/stat
    batch_facts=
    [ "$#" -gt 1 ] || return 0
    batch_kept=$(($# / 2))
    batch_count=$#
    batch_index=0
    while [ "$batch_index" -lt "$batch_count" ]; do
      [ "$batch_index" -ge "$batch_kept" ] || set -- "$@" "$1"
      shift
      batch_index=$((batch_index + 1))
    done
  done
}

# Takes the next entry's facts off $batch_facts into fact_owner, fact_mode and fact_id.
take_facts() {
  fact_owner=${batch_facts%% *}
  batch_facts=${batch_facts#* }
  fact_mode=${batch_facts%% *}
  batch_facts=${batch_facts#* }
  fact_id=${batch_facts%% *}
  batch_facts=${batch_facts#* }
}

# Sets entry_path to the canonical path of the entry $1, named from $walked_path (empty for that
# folder itself). The walk names what it reaches that way, and the whole path only once for each
# look-up, as copying it at every name would make its cost grow with the path's square.
entry_path() {
  if [ -z "$1" ]; then
    entry_path=$walked_path
  elif [ "$walked_path" = / ]; then
    entry_path=/$1
  else
    entry_path=$walked_path/$1
  fi
}

# Walks the path $1 from the root, entry by entry, as the system would, following symbolic links
# (at most link_hops_limit of them): it enters only folders that check_folder accepts, each once as
# it enters it (the folders above it were checked on the way down; one that ".." goes back to is
# looked at again with the entries after it), and takes an entry of a folder others may write in
# only when check_entry does. A missing entry, or too many links, runs $2. Sets walked_path to
# the canonical path, walked_owner, walked_mode and walked_id (its identity: identity_format) to
# its facts, and walked_folder_id to its folder's identity. On the way walked_path is the folder the
# last look-up was named from, walked_on the path from there to where the walk is, and walked_id
# the current folder's identity.
walk() {
  walk_rest=
  walk_later=$1
  walk_on_missing=$2
  walk_hops=0
  case $walk_later in
    /*) ;;
    *) walk_later=$PWD/$walk_later ;;
  esac
  walked_path=/
  walked_on=
  walked_owner=
  walked_mode=
  walked_shared=
  walked_id=
  walked_folder_id=
  root_facts=
  while :; do
    entry_path "$walked_on"
    walked_path=$entry_path
    walked_on=
    drop_empty_names
    case $walk_rest in
      .. | ../*)
        take_name
        walked_path=${walked_path%/*}
        walked_path=${walked_path:-/}
        walked_owner=
        continue
        ;;
    esac
    if [ -z "$walk_rest" ] && [ -n "$walked_owner" ]; then
      exec 7<&-
      return 0
    fi
    batch_facts=
    look_up_batch
    [ -n "$batch_facts" ] || "$walk_on_missing"
    if [ -z "$walked_owner" ]; then
      take_facts
      enter_folder ""
    fi
    walk_entries
  done
}

# Checks the folder $1 (named from $walked_path), whose facts were just taken, and makes it the
# walk's current folder. The root's facts are kept for links that lead back to it. Anything but a
# folder leads nowhere.
enter_folder() {
  [ $((0x$fact_mode & 0xF000)) -eq $((0x4000)) ] || "$walk_on_missing"
  check_folder "$1" "$fact_owner" "$fact_mode"
  walked_on=$1
  set_walked_folder "$fact_owner" "$fact_mode" "$folder_shared" "$fact_id"
  if [ -z "$1" ] && [ "$walked_path" = / ]; then
    root_facts="$fact_owner $fact_mode $folder_shared $fact_id"
  fi
}

# Makes the facts of the walk's current folder its owner $1, mode $2, whether others may write in
# it $3 (check_folder's folder_shared), and identity $4.
set_walked_folder() {
  walked_owner=$1
  walked_mode=$2
  walked_shared=$3
  walked_id=$4
}

# Goes on along $walk_rest with the facts the last look-up gave, up to a link (followed: the rest
# is looked up anew), a "..", or the end.
walk_entries() {
  while [ -n "$batch_facts" ]; do
    drop_empty_names
    case $walk_rest in
      '' | .. | ../*) return 0 ;;
    esac
    take_name
    walk_entry=${walked_on:+$walked_on/}$walk_name
    take_facts
    check_entry "$walk_entry" "$fact_owner"
    if [ $((0x$fact_mode & 0xF000)) -eq $((0xA000)) ]; then
      follow_link "$walk_entry"
      return 0
    fi
    if [ -n "$walk_rest" ]; then
      enter_folder "$walk_entry"
    else
      walked_on=$walk_entry
      walked_owner=$fact_owner
      walked_mode=$fact_mode
      walked_folder_id=$walked_id
      walked_id=$fact_id
    fi
  done
}

# Puts the target of the link $1 (named from $walked_path) before the rest of the path; an
# absolute one starts again from the root, whose facts the walk keeps.
follow_link() {
  [ "$walk_hops" -lt "$link_hops_limit" ] || "$walk_on_missing"
  walk_hops=$((walk_hops + 1))
  entry_path "$1"
  # The dot keeps line feeds at the target's end, which the substitution would drop.
  link_target=$(/bin/readlink -- "$entry_path" && echo .) || {
    check_not_ended "$?" /bin/readlink
    "$walk_on_missing"
  }
  link_target=${link_target%??}
  walk_later=$link_target${walk_rest:+/$walk_rest}${walk_later:+/$walk_later}
  walk_rest=
  case $link_target in
    /*) walk_to_root ;;
  esac
}

walk_to_root() {
  walked_path=/
  walked_on=
  # shellcheck disable=SC2086 # four words, which hold no blank and no pattern
  set_walked_folder $root_facts
}

# The temporary folder ($TMPDIR, else /tmp) is walked as the hosts file's path is, once, when the
# in-place road needs it; it must be a folder the walk accepts, reached.
use_temporary_folder() {
  [ -z "$temporary_folder" ] || return 0
  temporary_folder_given=${TMPDIR:-/tmp}
  walk_subject=temporary
  walk "$temporary_folder_given" temporary_folder_unreachable
  [ $((0x$walked_mode & 0xF000)) -eq $((0x4000)) ] || temporary_folder_unreachable
  check_folder "" "$walked_owner" "$walked_mode"
  temporary_folder=$walked_path
}

# Names the temporary folder and the system's reason it cannot be reached (a link loop, a name
# missing, not a folder), and exits.
temporary_folder_unreachable() {
  unreachable_reason "$temporary_folder_given/."
  say "$temporary_folder_unreachable_words" "$temporary_folder_given" "$unreachable_words"
  exit 1
}

# --- The roads -------------------------------------------------------------------------------------

# Reads standard input whole into $new_text_file. An input that breaks off, or an empty one (a
# compiled text never is), fails the command before the hosts file is touched.
read_new_text() {
  child_starting=1
  /bin/cat <&3 >"$new_text_file" &
  wait_for_child /bin/cat || exit 1
  [ -s "$new_text_file" ] && return 0
  say "$new_text_empty_words"
  exit 1
}

# The rename road, in the held folder (/dev/fd/6). A new file that cannot be made there, or that
# could be neither renamed nor removed there (an append-only folder), attributes that cannot all
# be given to it, or a rename that is refused take the in-place road, quietly.
replace_by_rename() {
  new_text_file=
  if ! appends_only; then
    new_text_file=$(make_temporary_file -- "/dev/fd/6/.$hosts_name.XXXXXX" 2>/dev/null) || {
      check_not_ended "$?" /bin/mktemp
      new_text_file=
    }
  fi
  if [ -z "$new_text_file" ]; then
    use_temporary_folder
    new_text_file=$(make_temporary_file -p "$temporary_folder") || child_failed "$?" /bin/mktemp
    read_new_text
    write_in_place
    return 0
  fi
  read_new_text
  # Not its times: the rename is to change nothing but the text. A 0640 file must not come back
  # readable by everyone, nor a labelled one with the folder's label.
  /bin/cp --attributes-only --preserve=mode,ownership,xattr -- /dev/fd/4 "$new_text_file" 2>/dev/null || {
    check_not_ended "$?" /bin/cp
    write_in_place
    return 0
  }
  /bin/sync -- "$new_text_file" || child_failed "$?" /bin/sync
  check_unchanged /dev/fd/4
  /bin/mv -fT -- "$new_text_file" "/dev/fd/6/$hosts_name" 2>/dev/null || {
    check_not_ended "$?" /bin/mv
    write_in_place
    return 0
  }
  # Noted before its cause is cleared, so that no signal between the two finds neither.
  hosts_written=1
  new_text_file=
}

# Whether the held folder is append-only (chattr +a): a name can be added to it, but none renamed
# over or removed. Where its attributes cannot be read (lsattr missing, a file system without
# them), it is taken not to be.
appends_only() {
  # exec: bash would otherwise start lsattr from a second child, as it does for a redirection.
  folder_attributes=$(exec /usr/bin/lsattr -d -- /dev/fd/6/. 2>/dev/null) || {
    check_not_ended "$?" /usr/bin/lsattr
    return 1
  }
  case ${folder_attributes%% *} in
    *a*) return 0 ;;
  esac
  return 1
}

# The in-place road, from the new text in $new_text_file. The old bytes are copied aside into a
# file of root's alone in the temporary folder (with no room for them, the hosts file is not
# touched) and checked against the digest, the file and its path looked at; then the room is
# reserved, which changes the file's change time: the command's own change, noted, so that the
# last look, right before the write, sees what others did since, and that the file still holds
# the old bytes. The text is written over the file and synced, and the file cut to the text's
# length. The path must then still lead to the file written: where another program put something
# else there meanwhile, the written file, wherever it now is, gets its old bytes back, and the
# hosts file is a changed file.
write_in_place() {
  use_temporary_folder
  old_bytes_file=$(make_temporary_file -p "$temporary_folder") || child_failed "$?" /bin/mktemp
  /bin/cp -- /dev/fd/4 "$old_bytes_file" || child_failed "$?" /bin/cp
  check_unchanged "$old_bytes_file"
  sizes=$(/usr/bin/stat --printf '%s ' -- "$old_bytes_file" "$new_text_file") || child_failed "$?" /usr/bin/stat
  old_size=${sizes%% *}
  new_size=${sizes#* }
  new_size=${new_size% }
  writing_in_place=1
  reserve_room || exit 1
  hosts_file_id=$(exec /usr/bin/stat -L --printf "$identity_format" -- /dev/fd/4) || child_failed "$?" /usr/bin/stat
  check_unchanged /dev/fd/4
  text_going_in=1
  child_starting=1
  /bin/dd if="$new_text_file" of=/dev/fd/4 conv=notrunc,nocreat,fsync bs=1M status=none &
  wait_for_child /bin/dd || exit 1
  /usr/bin/truncate --no-create --size="$new_size" -- /dev/fd/4 || child_failed "$?" /usr/bin/truncate
  look_at_path
  if [ "${named_file%:*:*}" != "${hosts_file_id%:*:*}" ]; then
    written_file_lost=1
    hosts_file_changed
  fi
  # Noted before its cause is cleared, so that no signal between the two finds neither.
  hosts_written=1
  writing_in_place=
}

# Reserves the new text's length in the hosts file's own blocks, its length kept, so that no
# other writer on that disk can take the room once the write has begun. Where the file system
# takes no reservation, the write goes on without one: it writes over blocks the file holds
# before it needs new ones, and a failed write finds those blocks to put the old bytes back in.
# That the file system takes one is seen by reserving the old length, which needs no new room:
# when that works and the new length does not, the disk has no room for the text, and nothing is
# written.
reserve_room() {
  reserve_words=$(exec /usr/bin/fallocate --keep-size --length "$new_size" -- /dev/fd/4 2>&1) && return 0
  check_not_ended "$?" /usr/bin/fallocate
  [ "$old_size" -gt 0 ] || return 0
  /usr/bin/fallocate --keep-size --length "$old_size" -- /dev/fd/4 2>/dev/null || {
    check_not_ended "$?" /usr/bin/fallocate
    return 0
  }
  printf '%s\n' "$reserve_words" >&2
  return 1
}

# Puts the old bytes back over a hosts file left in the middle of an in-place write, and cuts it to
# its old length, which also gives back the room reserved past it. The file was never cut shorter
# than its old length before the new text was whole in it, so the old bytes go into blocks it
# still holds. A file that still holds its old bytes says nothing; nor is one touched that the
# command had not begun to write (what differs there is another program's); one that already holds
# the whole new text keeps it, unless the hosts path no longer leads to it (written_file_lost),
# which then gets its old bytes back silently: the command says it wrote nothing. When the old bytes
# cannot be put back, their copy is kept, and finish names it.
# shellcheck disable=SC2317 # reached through finish, which the traps run
put_old_bytes_back() {
  writing_in_place=
  if /usr/bin/cmp -s -- "$old_bytes_file" /dev/fd/4; then
    /usr/bin/truncate --no-create --size="$old_size" -- /dev/fd/4 2>/dev/null
    return 0
  fi
  [ -n "$text_going_in" ] || return 0
  if [ -z "$written_file_lost" ] && /usr/bin/cmp -s -- "$new_text_file" /dev/fd/4; then
    hosts_written=1
    return 0
  fi
  if /bin/dd if="$old_bytes_file" of=/dev/fd/4 conv=notrunc,nocreat,fsync bs=1M status=none &&
    /usr/bin/truncate --no-create --size="$old_size" -- /dev/fd/4; then
    [ -n "$written_file_lost" ] || old_bytes_outcome=restored
  else
    old_bytes_outcome=kept
    old_bytes_kept_in=$old_bytes_file
    old_bytes_file=
  fi
}

# Runs the flush command, its output the command's own (fd 5), the hosts file's folder not held
# open by it, and notes that it succeeded in the same command as its status is taken: a
# substitution, which no trap interrupts (but for bash's within a builtin: finish). A signal that
# comes as the flush runs is taken once the substitution has ended, and finds the flush noted when
# it succeeded. The substitution's shell takes the signals with a trap that does nothing, which
# the flush does not inherit: the flush's own outcome is what it notes.
flush_caches() {
  flushed=$(trap : HUP INT PIPE TERM; /bin/sh -c "$flush_command" >&5 6<&- && echo 1) && return 0
  flush_status=$?
  say "$flush_failed_words" "$flush_status"
  exit "$flush_failed_status"
}

# Opens the hosts file as fd 4 for reading and writing, making nothing at its path, following no
# link there and waiting for nothing, then holds its folder open as fd 6; both must be what the
# walk looked at. The shell cannot open the file itself: its "<>" makes the file when it is missing
# (another root tool may have removed it since the walk, or put a link to nowhere there; the empty
# file, root's alone, would then be the one that tool writes its text into), and its "<" waits for
# a writer on a pipe put at the path. So a child opens it: dd, for writing, without making it,
# without following a link and without waiting (conv=nocreat, oflag=nofollow,nonblock), and
# writing nothing (count=0); it then waits to skip a byte of a pipe the command holds open and
# never writes to. Its standard output is the one writer of another pipe, which the command reads
# to its end: dd drops that writer as its output opens in its place, or as it ends. The file dd
# holds is then /proc/PID/fd/1, a name that cannot be made and that leads to that file alone while
# dd lives; an ended dd has no such name (its pid goes to another process only once the shell has
# reaped it, as bash may do at once, and every other pid has been given out since; what that
# process has open would still be checked as below). The command opens it as fd 4, and lets dd go.
# The folder is held by its path with "/." after it, which leads to nothing but a folder. What was
# opened must be the walk's regular file, by its whole identity (so neither a file made in its
# place, whatever inode it was given, nor the file changed in any way since the walk), and the
# folder the walk's folder (same_folder); else it is a changed file, and nothing reads it. An
# opening the system refuses gives the system's reason (a read-only file system), unless no
# regular file is there any more (a name missing, a link, a folder or a socket put there since the
# walk) or one is there that opens now: both are a changed file.
open_hosts_file() {
  hosts_folder=${hosts_file%/*}
  hosts_name=${hosts_file##*/}
  make_pipes
  hosts_opened=
  child_starting=1
  /bin/dd of="$hosts_file" conv=nocreat,notrunc oflag=nonblock,nofollow iflag=skip_bytes skip=1 count=0 \
    status=none <&8 >&7 2>/dev/null 6<&- 7>&- 8<&- 9>&- &
  child_pid=$!
  child_starting=
  exec 7>&- 8<&-
  while read -r _ <&6; do :; done
  exec 6<&-
  { command exec 4<>"/proc/$child_pid/fd/1"; } 2>/dev/null && hosts_opened=1
  exec 9>&-
  wait_for_child /bin/dd
  hold_hosts_folder
  opened_facts=$(/usr/bin/stat -L --printf "$identity_format %f " -- /dev/fd/6 ${hosts_opened:+"/dev/fd/4"}) ||
    child_failed "$?" /usr/bin/stat
  same_folder "${opened_facts%% *}" "$hosts_folder_id" || hosts_file_changed
  [ -n "$hosts_opened" ] || hosts_file_unopened
  opened_facts=${opened_facts#* * }
  opened_mode=${opened_facts#* }
  [ "${opened_facts%% *}" = "$hosts_file_id" ] || hosts_file_changed
  [ $((0x${opened_mode% } & 0xF000)) -eq $((0x8000)) ] || hosts_file_changed
}

# Whether the folder identities $1 and $2 (identity_format) are of one folder: by its device, inode
# and birth time, which files made, renamed or removed in it leave as they were; where the file
# system keeps no birth time, by its change time too, which any of those moves, so that another
# program's change in the folder between the walk and the command's hold on it reads as a change.
same_folder() {
  case $1 in
    *:0.000000000:*) [ "$1" = "$2" ] ;;
    *) [ "${1%:*}" = "${2%:*}" ] ;;
  esac
}

# Holds the hosts file's folder open as fd 6. One that cannot be opened gives the system's reason,
# in the shell's words, unless no folder is there any more.
hold_hosts_folder() {
  { command exec 6<"$hosts_folder/."; } 2>/dev/null && return 0
  [ -d "$hosts_folder/." ] || hosts_file_changed
  # One that opens now is checked as any other.
  command exec 6<"$hosts_folder/." || exit 1
}

# Exits, the hosts file not opened in the held folder, with hosts_changed_status where the name is
# no regular file any more (or a link) or where it opens now, and else with the system's reason.
hosts_file_unopened() {
  hosts_entry=/dev/fd/6/$hosts_name
  if [ ! -f "$hosts_entry" ] || [ -L "$hosts_entry" ]; then
    hosts_file_changed
  fi
  /bin/dd if=/dev/null of="$hosts_entry" oflag=nonblock,nofollow conv=notrunc,nocreat count=0 status=none ||
    child_failed "$?" /bin/dd
  # It opens now: the file dd found, or did not, is gone (another tool wrote the file anew).
  hosts_file_changed
}

# Makes the two pipes open_hosts_file needs: fds 6 and 7 the read and write ends of one, 8 and 9
# of the other. Each is a here-document, which dash makes as a pipe, and bash too from 5.1 on
# when it holds something (its line is read back out, leaving the pipe empty); where the shell
# makes a file of it instead, nothing is written.
make_pipes() {
  exec 6<<'.' 8<<'.'
-
.
-
.
  if ! { [ -p /dev/fd/6 ] && [ -p /dev/fd/8 ] && read -r _ <&6 && read -r _ <&8; }; then
    say "$no_pipe_words"
    exit 1
  fi
  exec 7>/dev/fd/6 9>/dev/fd/8
}

# Exits, saying why, unless /dev/fd leads to the command's open files (here its standard input,
# fd 3), through which it reads and writes everything it holds open: with no /proc it leads
# nowhere.
check_open_files_reachable() {
  [ ! -e /dev/fd/3 ] || return 0
  if [ -e /proc/self/fd/3 ]; then
    say "$no_open_files_words" "/dev/fd does not lead to /proc/self/fd"
  else
    say "$no_open_files_words" "/proc is not mounted"
  fi
  exit 1
}

# Exits as a failure, the program $2 that the command ran noted for finish to name, when its status
# $1 tells that a signal ended it (which only root or the system can send it); else returns. Every
# status of a program whose failure the command takes in its stride is seen here first.
check_not_ended() {
  [ "$1" -gt 128 ] || return 0
  ended_program=$2
  ended_signal=SIG$(kill -l "$1")
  exit 1
}

# Exits as a failure of the program $2 that the command ran, with status $1: named as one that a
# signal ended where one did, else after its own words.
child_failed() {
  check_not_ended "$1" "$2"
  exit 1
}

# --- The command ----------------------------------------------------------------------------------

# One call, which exits. A signal that comes as bash parses a "$(...)" runs the trap inside that
# parse, where the trap fails to parse and the signal is lost, bash saying so on standard error
# (dash never does). The substitution is then parsed as it stands and the command goes on, ending
# as if no signal had come: with 0 once written and flushed. One in double quotes would fail to
# parse too, and bash would drop the rest of the command at the top that it runs and go on with
# the next: so the command has none, and the next one ends the command as a failure does, finish
# seeing to the hosts file as for any other, should one come.
install_hosts_file() {
  umask 077
  # A child started in the background reads /dev/null unless given the command's standard input;
  # the flush, run in a substitution, writes to the command's standard output as fd 5.
  exec 3<&0 5>&1
  check_open_files_reachable
  running_account=$(/usr/bin/id -u) || child_failed "$?" /usr/bin/id
  walk_subject=hosts
  walk "$hosts_path" hosts_file_unreachable
  # The text was made from a regular file; anything else there now (a pipe would hold the
  # digest's reader for ever) is a changed file.
  [ $((0x$walked_mode & 0xF000)) -eq $((0x8000)) ] || hosts_file_changed
  hosts_file=$walked_path
  hosts_file_id=$walked_id
  hosts_folder_id=$walked_folder_id
  open_hosts_file
  replace_by_rename
  # The flush runs without the hosts file open.
  exec 4<&-
  flush_caches
  exit 0
}

install_hosts_file
# shellcheck disable=SC2317 # reached only should bash drop the command, as above
exit 1
