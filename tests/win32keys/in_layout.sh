#!/bin/sh
# SPDX-License-Identifier: MIT
# in_layout.sh LAYOUT COMMAND...: runs COMMAND with the session's X display
# in the keyboard layout LAYOUT (us or de) and a Latin-1 locale to match.
#
# Wine picks its keyboard layout in each process when that process first
# talks to the X server: it compares the server's keymap with the layouts it
# knows and takes the closest (the locale plays no part in that). So the
# keymap is set on the display before the test program starts; the program
# and the window it types into both start after it. The keymap leaves out
# the multimedia keys (inet): among them are keypad keys for ( and ), which
# X finds first for those characters and which wine gives no virtual key, so
# ( and ) would have no key at all.
#
# The key scan and the characters of the keys go through the locale's code
# page: in a UTF-8 locale every character beyond ASCII has no key, and in
# the C locale an umlaut is taken for its base letter. A Latin-1 locale, as
# a Windows-1252 system has, is made here with localedef into a folder of
# its own.
set -eu
layout=$1
shift
if [ -z "${DISPLAY:-}" ]; then
  echo "SKIP: no X display (scripts/wine-test starts one)"
  exit 77
fi
case $layout in
  de) locale=de_DE ;;
  *) locale=en_US ;;
esac

scratch=$(mktemp -d "${TMPDIR:-/tmp}/quilbe-layout.XXXXXX")
# The display is the run's: the tests after this one find its keymap as it was.
xkbcomp -w 0 "$DISPLAY" "$scratch/keymap.xkb"
trap 'xkbcomp -w 0 "$scratch/keymap.xkb" "$DISPLAY"; rm -rf "$scratch"' EXIT
setxkbmap -layout "$layout" -print | sed 's/+inet([a-z0-9]*)//' | xkbcomp -w 0 - "$DISPLAY"

locales=$scratch/locales
mkdir "$locales"
# localedef ends with 1 on mere warnings; the locale is there or not.
localedef -i "$locale" -f ISO-8859-1 "$locales/$locale.ISO-8859-1" >/dev/null 2>&1 || true
if ! [ -f "$locales/$locale.ISO-8859-1/LC_CTYPE" ]; then
  echo "localedef could not make $locale.ISO-8859-1 (package locales)" >&2
  exit 1
fi
status=0
env -u LC_ALL -u LC_CTYPE -u LANGUAGE LOCPATH="$locales" LANG="$locale.ISO-8859-1" QUILBE_TEST_LAYOUT="$layout" "$@" ||
  status=$?
exit $status
