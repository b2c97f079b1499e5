#!/usr/bin/env bash
# Holds the test command's sanitizer build, which runs beside its first test run, to the command's
# life. scripts/test runs in a small project built like ours: its first run is one test that waits
# to be ended, and its side build's compiles are slow commands under ninja, each in a process group
# of its own. The command is ended by TERM or INT to its process group (a time-out, a Ctrl+C) or by
# a KILL of that group (a time-out's last resort); each time it says how it ended, and soon after
# no process it started is left, the side build's compiles included, even one that ignores TERM
# (killed after scripts/run-tied's grace). The side build left to itself hands its status to the
# command: a pass passes and a failure fails, saying so. A failing test is named in the summary at
# the end, with the words of its failure, where a log cut to its last lines still shows them.
#
#   TestCommandTest.sh SOURCE-ROOT CMAKE
set -euo pipefail
source_root=$1 cmake=$2

# How long a case waits for the command to reach its first run, and then for its processes to go.
readonly kWaitSeconds=60
readonly kLookInterval=0.1

work=$(mktemp -d "${TMPDIR:-/tmp}/qm-test-command.XXXXXX")
# Every process the command starts carries this in its environment, whatever group or session it
# is in: what is left of a case is found by it.
mark="QM_TEST_COMMAND_CASE=$work"

# The process ids that carry the mark.
marked() {
  grep -lzx -- "$mark" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/\([0-9]*\)/environ$|\1|' || true
}
# Ends what a case left, the compiles in their own groups included.
end_what_is_left() {
  local pids
  pids=$(marked)
  # shellcheck disable=SC2086 # one process id a word
  [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
}
cleanup() {
  end_what_is_left
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Waits until CONDITION (a command) holds, for at most kWaitSeconds; false when it never did.
wait_for() {
  local deadline=$((${EPOCHREALTIME/./} + kWaitSeconds * 1000000))
  until "$@"; do
    [ "${EPOCHREALTIME/./}" -lt "$deadline" ] || return 1
    sleep "$kLookInterval"
  done
}

tree="$work/tree"
marks="$work/marks"
mkdir -p "$tree/scripts" "$marks"
cp "$source_root"/scripts/* "$tree/scripts/"
# Nothing to install and no layers to check in this project.
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/setup"
printf '#!/bin/sh\nexit 0\n' >"$tree/scripts/check-layers"

cat >"$tree/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(SideBuild NONE)
enable_testing()
set(QM_SANITIZE "" CACHE STRING "")
if(QM_SANITIZE)
  foreach(target tests_platform tests_pipeline tests_hostfiles)
    add_custom_command(OUTPUT ${target}.o COMMAND ${CMAKE_SOURCE_DIR}/compile.sh ${target})
    add_custom_target(${target} DEPENDS ${target}.o)
  endforeach()
else()
  add_test(NAME first_run COMMAND ${CMAKE_SOURCE_DIR}/first-run.sh)
endif()
CMAKE

# What waits in this project waits at most as long as this test's process lives (QM_FAKE_TEST):
# should the test itself be ended, by a time-out of the real test command, nothing of the command
# it runs is left for long either.
# A compile: QM_FAKE_COMPILE is slow (it runs until it is ended), stubborn (it also ignores TERM),
# quick or failing. As a compiler does, it writes nothing while it works, so it does not see ninja
# go: tail, which ends when its output's reader has gone, writes to /dev/null.
cat >"$tree/compile.sh" <<'SH'
#!/bin/sh
[ "$QM_FAKE_COMPILE" != stubborn ] || trap '' TERM
: >"$QM_FAKE_MARKS/compile.$1"
case "$QM_FAKE_COMPILE" in
  quick) exit 0 ;;
  failing) echo "compile.sh: $1 does not compile" >&2; exit 1 ;;
esac
exec tail --pid="$QM_FAKE_TEST" --sleep-interval=0.1 --follow /dev/null >/dev/null
SH
# The first test run: QM_FAKE_FIRST_RUN is waiting (until it is ended), passing, or failing with
# a test's words, as a test of ours says them.
cat >"$tree/first-run.sh" <<'SH'
#!/bin/sh
: >"$QM_FAKE_MARKS/first-run"
case "$QM_FAKE_FIRST_RUN" in
  passing) exit 0 ;;
  failing)
    echo "/src/tests/app/SomeTest.cpp:12: Failure"
    echo "Value of: question != 0"
    echo "no question had the keyboard"
    exit 1 ;;
esac
exec tail --pid="$QM_FAKE_TEST" --sleep-interval=0.1 --follow /dev/null
SH
chmod +x "$tree/compile.sh" "$tree/first-run.sh"
PATH="$(dirname "$cmake"):$PATH"
export PATH

in_first_run_with_compiles() {
  [ -e "$marks/first-run" ] && compgen -G "$marks/compile.*" >/dev/null
}
nothing_left() {
  [ -z "$(marked)" ]
}
left() {
  local pid
  for pid in $(marked); do echo "$pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)"; done
}

# The command, started as a shell starts a job: in a process group of its own, INT not ignored.
set -m
failures=0

# case NAME SIGNAL COMPILES EXPECTED-STATUS: SIGNAL, to the command's process group once its first
# run and a compile have begun, ends it with EXPECTED-STATUS; then nothing it started is left.
signal_case() {
  local name=$1 signal=$2 compiles=$3 expected=$4 command status=0
  rm -f "$marks"/*
  env "$mark" QM_FAKE_MARKS="$marks" QM_FAKE_TEST=$$ QM_FAKE_COMPILE="$compiles" \
    QM_FAKE_FIRST_RUN=waiting "$tree/scripts/test" >"$work/$name.log" 2>&1 &
  command=$!
  if ! wait_for in_first_run_with_compiles; then
    kill -KILL -- "-$command" 2>/dev/null || true
    fail "$name: the command did not reach its first run with the side build compiling:"$'\n'"$(cat "$work/$name.log")"
  fi
  kill "-$signal" -- "-$command"
  wait "$command" || status=$?
  if ! wait_for nothing_left; then
    echo "FAIL: $name: left running ${kWaitSeconds} s after the command ended:"$'\n'"$(left)" >&2
    failures=$((failures + 1))
    end_what_is_left
    return
  fi
  if [ "$status" -ne "$expected" ]; then
    echo "FAIL: $name: the command ended $status, not $expected:"$'\n'"$(cat "$work/$name.log")" >&2
    failures=$((failures + 1))
  fi
}
# finished_case NAME FIRST-RUN COMPILES EXPECTED-STATUS [LINE]: the command left to itself ends
# with EXPECTED-STATUS, saying LINE in its summary at the end when one is given, and leaves
# nothing running.
finished_case() {
  local name=$1 first_run=$2 compiles=$3 expected=$4 line=${5:-} status=0
  rm -f "$marks"/*
  env "$mark" QM_FAKE_MARKS="$marks" QM_FAKE_TEST=$$ QM_FAKE_COMPILE="$compiles" \
    QM_FAKE_FIRST_RUN="$first_run" "$tree/scripts/test" >"$work/$name.log" 2>&1 || status=$?
  if [ "$status" -ne "$expected" ]; then
    echo "FAIL: $name: the command ended $status, not $expected:"$'\n'"$(cat "$work/$name.log")" >&2
    failures=$((failures + 1))
  elif [ -n "$line" ] && ! sed -n '/^== summary$/,$p' "$work/$name.log" | grep -qxF -- "$line"; then
    echo "FAIL: $name: the command's summary did not say \"$line\":"$'\n'"$(cat "$work/$name.log")" >&2
    failures=$((failures + 1))
  fi
  if ! nothing_left; then
    echo "FAIL: $name: left running after the command ended:"$'\n'"$(left)" >&2
    failures=$((failures + 1))
    end_what_is_left
  fi
}

#           name                  signal  compiles  status
signal_case term-to-the-group     TERM    slow      143
signal_case int-to-the-group      INT     slow      130
signal_case kill-of-the-group     KILL    slow      137
signal_case term-a-stubborn-build TERM    stubborn  143

#             name                 first run  compiles  status  what its summary says
finished_case side-build-passes    passing    quick     0
finished_case side-build-fails     passing    failing   1       "build-asan: the build failed with status 1 (its output above, and in build-asan/build.log)"
# A log cut to its last lines (as CI shows it) still says why a test failed.
finished_case a-test-fails         failing    quick     8       "  no question had the keyboard"

[ "$failures" -eq 0 ] || exit 1
echo "every way the command ends, its side build ends with it"
