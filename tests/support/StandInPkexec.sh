#!/bin/sh
# Stands in for pkexec in tests of the elevation: it says what Debian's pkexec says in each case
# and exits as that does (126 for a dismissed dialog, 127 for every other refusal), or runs its
# arguments as an authorized pkexec would, without a password and as the same user. Like pkexec,
# it first checks SHELL against the list of login shells and refuses a shell not listed there,
# then the locale, terminal and display variables it passes on, refusing a suspicious value.
#
#   QM_PKEXEC_CASE=CASE [QM_PKEXEC_SHELLS=FILE] [QM_PKEXEC_RECORD=FILE] StandInPkexec.sh PROGRAM [ARGUMENT...]
#
# CASE is one of authorized, dismissed, not-authorized, no-agent (pkexec's words in a session
# without an authentication agent and without a terminal), no-agent-said (its words when it does
# not try a text agent of its own), no-system-bus and no-polkit-service. FILE lists the login
# shells (/etc/shells by default). The SHELL it was given, or "unset", is written to the record
# file when one is named.
set -u
answer=${QM_PKEXEC_CASE:-authorized}
shells=${QM_PKEXEC_SHELLS:-/etc/shells}
record=${QM_PKEXEC_RECORD:-}

partial=
cleanup() {
  if [ -n "$partial" ]; then rm -f "$partial"; fi
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Writes the SHELL given to the record file whole: written aside, then renamed over it.
record_shell() {
  [ -n "$record" ] || return 0
  partial="$record.partial"
  if [ -n "${SHELL+set}" ]; then
    printf 'SHELL=%s\n' "$SHELL" >"$partial"
  else
    printf 'unset\n' >"$partial"
  fi
  mv -f "$partial" "$record"
  partial=
}

# Whether SHELL is unset or a line of the list as it stands, as pkexec compares it.
shell_accepted() {
  [ -z "${SHELL+set}" ] || grep -qxF -e "$SHELL" "$shells" 2>/dev/null
}

# The name of the first variable pkexec passes on whose value it takes for suspicious (a "/",
# which XAUTHORITY may hold, a "%" or ".."), or nothing.
suspicious_variable() {
  for name in LANG LINGUAS LANGUAGE LC_COLLATE LC_CTYPE LC_MESSAGES LC_MONETARY LC_NUMERIC LC_TIME \
    LC_ALL TERM COLORTERM DISPLAY XAUTHORITY; do
    value=$(printenv "$name") || continue
    case "$name:$value" in
      XAUTHORITY:*%* | XAUTHORITY:*..*) ;;
      XAUTHORITY:*) continue ;;
      *:*/* | *:*%* | *:*..*) ;;
      *) continue ;;
    esac
    printf '%s\n' "$name"
    return 0
  done
}

refuse() {
  status=$1
  shift
  printf '%s\n' "$@" >&2
  exit "$status"
}

record_shell
if ! shell_accepted; then
  refuse 127 "The value for the SHELL variable was not found in the /etc/shells file" "" \
    "This incident has been reported."
fi

suspicious=$(suspicious_variable)
if [ -n "$suspicious" ]; then
  refuse 127 "The value for environment variable $suspicious contains suspicious content" "" \
    "This incident has been reported."
fi

no_polkit_service="GDBus.Error:org.freedesktop.DBus.Error.ServiceUnknown: The name org.freedesktop.PolicyKit1 was not provided by any .service files"
case "$answer" in
  authorized)
    exec "$@"
    ;;
  dismissed)
    refuse 126 "Error executing command as another user: Request dismissed"
    ;;
  not-authorized)
    refuse 127 "Error executing command as another user: Not authorized" "" "This incident has been reported."
    ;;
  no-agent)
    refuse 127 "Error creating textual authentication agent: Error opening current controlling terminal for the process (\`/dev/tty'): No such device or address"
    ;;
  no-agent-said)
    refuse 127 "Error executing command as another user: No authentication agent found."
    ;;
  no-system-bus)
    refuse 127 "Error getting authority: Error initializing authority: Could not connect: No such file or directory"
    ;;
  no-polkit-service)
    # GLib's warning, with the blank line it puts before one, comes first.
    refuse 127 "" "** (process:$$): WARNING **: $(date +%H:%M:%S.%3N): Error enumerating actions: $no_polkit_service" \
      "Error checking for authorization org.freedesktop.policykit.exec: $no_polkit_service"
    ;;
  *)
    refuse 2 "StandInPkexec.sh: unknown case $answer"
    ;;
esac
