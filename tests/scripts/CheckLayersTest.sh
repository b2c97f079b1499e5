#!/usr/bin/env bash
# Holds scripts/check-layers to the breaks it must catch. On a copy of the source tree, configured
# by CMake as the real one is, it passes; with a break of each kind added (includes spelled every
# way, a .hpp file, third-party headers of libraries the folder does not link, Qt's modules told
# apart, links made through link options, a link to the tests' support library), it fails and
# names each one, while the same includes in tests/ pass.
#
#   CheckLayersTest.sh SOURCE-ROOT CMAKE
set -euo pipefail
source_root=$1 cmake=$2

work=$(mktemp -d "${TMPDIR:-/tmp}/qm-check-layers.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

tree="$work/tree"
mkdir "$tree"
tar -C "$source_root" --exclude=./.git --exclude=./build --exclude='./build-*' -cf - . | tar -C "$tree" -xf -
"$cmake" -S "$tree" -B "$tree/build" -G Ninja >/dev/null

if ! output=$("$tree/scripts/check-layers" "$tree/build" 2>&1); then
  fail "check-layers fails on the unchanged tree:"$'\n'"$output"
fi

# The breaks, and what check-layers must say of each.
cat >"$tree/hostfiles/LayerBreaks.cpp" <<'CODE'
#include "../app/AppDelegate.h"
#include <app/AppDelegate.h>
#include "hostfiles/../app/AppDelegate.h"
#include "tests/support/TempDir.h"
#include <httplib.h>
#include <gtest/gtest.h>
#include <xcb/xcb.h>
#include <X11/SM/SMlib.h>
#include <sqlite3.h>
#include "hostfiles/NoSuchHeader.h"
CODE
printf '#include "app/AppDelegate.h"\n' >"$tree/hostfiles/LayerBreaks.hpp"
printf '#include <QDBusMessage>\n#include <QtNetwork/QLocalSocket>\n#include <QClipboard>\n' >"$tree/app/LayerBreaks.cpp"
printf '#pragma once\n' >"$tree/net/Stray.h"
# Tests include across the layers and use their tools: none of this is a break there.
cp "$tree/hostfiles/LayerBreaks.cpp" "$tree/tests/hostfiles/LayerBreaksAreFineHere.cpp"
cat >>"$tree/CMakeLists.txt" <<'CMAKE'
target_link_options(hostfiles PRIVATE -lcurl "LINKER:-lssl")
target_link_libraries(hostfiles PRIVATE test_support)
target_link_libraries(coredata PRIVATE hostfiles CURL::libcurl)
CMAKE

expected=(
  'hostfiles/LayerBreaks.cpp:1: includes "../app/AppDelegate.h" of app/ (layer 3) from hostfiles/ (layer 2), which may not use it'
  'hostfiles/LayerBreaks.cpp:2: includes <app/AppDelegate.h> of app/ (layer 3) from hostfiles/ (layer 2), which may not use it'
  'hostfiles/LayerBreaks.cpp:3: includes "hostfiles/../app/AppDelegate.h" of app/ (layer 3) from hostfiles/ (layer 2), which may not use it'
  'hostfiles/LayerBreaks.cpp:4: includes "tests/support/TempDir.h", a file of tests/, which library code must not'
  'hostfiles/LayerBreaks.cpp:5: includes <httplib.h> of cpp-httplib, which hostfiles does not link itself'
  'hostfiles/LayerBreaks.cpp:6: includes <gtest/gtest.h> of GTest::gtest, which hostfiles does not link itself'
  'hostfiles/LayerBreaks.cpp:7: includes <xcb/xcb.h> of PkgConfig::XCB, which hostfiles does not link itself'
  'hostfiles/LayerBreaks.cpp:8: includes <X11/SM/SMlib.h> of PkgConfig::SESSION_MANAGEMENT, which hostfiles does not link itself'
  'hostfiles/LayerBreaks.cpp:9: includes <sqlite3.h> of SQLite::SQLite3, which hostfiles does not link itself'
  'hostfiles/LayerBreaks.cpp:10: includes "hostfiles/NoSuchHeader.h", which is on none of the include paths of hostfiles'
  'hostfiles/LayerBreaks.hpp:1: includes "app/AppDelegate.h" of app/ (layer 3) from hostfiles/ (layer 2), which may not use it'
  'app/LayerBreaks.cpp:1: includes <QDBusMessage> of Qt6::DBus, which quillmere_app does not link itself'
  'app/LayerBreaks.cpp:2: includes <QtNetwork/QLocalSocket> of Qt6::Network, which quillmere_app does not link itself'
  'net/Stray.h: lies in no folder of the table in docs/ARCHITECTURE.md'
  'CMake: hostfiles links curl through the link option -lcurl;'
  'CMake: hostfiles links ssl through the link option LINKER:-lssl;'
  'CMake: hostfiles links test_support, a target of tests/, which library code must not'
  'CMake: coredata links hostfiles, but coredata/ may not use hostfiles/'
  'CMake: coredata links CURL::libcurl, which the link table of docs/ARCHITECTURE.md does not give it'
)

# The CMake files changed, so check-layers configures the build folder again itself.
set +e
output=$("$tree/scripts/check-layers" "$tree/build" 2>&1)
status=$?
set -e
[ "$status" -eq 1 ] || fail "check-layers exited $status on the breaks:"$'\n'"$output"
for line in "${expected[@]}"; do
  grep -qF -- "$line" <<<"$output" || fail "check-layers did not say: $line"$'\n'"It said:"$'\n'"$output"
done
# Nothing else: not the tests' file, not Qt Gui's clipboard, which Qt Widgets brings to app/.
faults=$(grep -cv '^$' <<<"$output")
[ "$faults" -eq "${#expected[@]}" ] || fail "check-layers named $faults faults, not ${#expected[@]}:"$'\n'"$output"
echo "check-layers caught each of ${#expected[@]} breaks and nothing else"
