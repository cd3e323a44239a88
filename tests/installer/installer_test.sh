#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows installer under wine, in the test run's own prefix: a silent
# install puts the program, its Start menu entry and its entry under
# installed apps in place; the installed program starts and says its
# version; a silent uninstall removes all of it again.
# installer_test.sh WINE SETUP_EXE VERSION
set -u
wine=$1 setup=$2 version=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

winpath() { # a Windows path of the prefix as a path here
  winepath -u "$1" 2>/dev/null | tr -d '\r'
}
env_dir() { # a folder the prefix's user environment names
  winpath "$(timeout 60 "$wine" cmd /c echo "%$1%" </dev/null 2>/dev/null | tr -d '\r')"
}

local_app=$(env_dir LOCALAPPDATA)
app_data=$(env_dir APPDATA)
[ -d "$local_app" ] && [ -d "$app_data" ] || fail "no user folders in the prefix ($local_app, $app_data)"
dir="$local_app/Programs/Quilbe"
link="$app_data/Microsoft/Windows/Start Menu/Programs/Quilbe.lnk"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Quilbe'

timeout 120 "$wine" "$setup" /S </dev/null >/dev/null 2>&1 || fail "setup /S ended with $?"
[ -f "$dir/quilbe.exe" ] || fail "no $dir/quilbe.exe after the install"
[ -f "$dir/uninstall.exe" ] || fail "no uninstaller"
[ -f "$link" ] || fail "no Start menu entry at $link"
shown=$(timeout 60 "$wine" reg query "$key" /v DisplayVersion </dev/null 2>/dev/null | tr -d '\r')
[[ $shown == *"$version"* ]] || fail "installed apps do not show version $version: $shown"

said=$(timeout 60 "$wine" "$dir/quilbe.exe" --version </dev/null 2>/dev/null | tr -d '\r')
[[ $said == "quilbe "* ]] || fail "the installed program said '$said' to --version"

timeout 120 "$wine" "$dir/uninstall.exe" /S </dev/null >/dev/null 2>&1 || fail "uninstall /S ended with $?"
# The uninstaller copies itself away and returns before its copy is done.
for _ in $(seq 200); do
  [ -e "$dir" ] || [ -e "$link" ] || break
  sleep 0.1
done
[ ! -e "$link" ] || fail "the Start menu entry is still there"
[ ! -e "$dir" ] || fail "$dir is still there: $(ls -A "$dir")"
if timeout 60 "$wine" reg query "$key" </dev/null >/dev/null 2>&1; then fail "the entry under installed apps is still there"; fi
echo "installed, started and removed"
