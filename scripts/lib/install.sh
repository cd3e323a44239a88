# SPDX-License-Identifier: MIT
# Sourced by the set-up scripts: install_missing installs the Debian packages
# given that are not installed yet (with sudo where not root), after
# refreshing the package lists, which may be missing or stale on a new machine:
# once per script, however many calls need something.
INSTALL_LISTS_FRESH=
install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0

  local sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  if [ -z "$INSTALL_LISTS_FRESH" ]; then
    "${sudo[@]}" apt-get update -qq
    INSTALL_LISTS_FRESH=1
  fi
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
