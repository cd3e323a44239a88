#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the program the way a user (cmake --install) or the package
# manager (the .deb from cpack) would, and checks what lands where. One part
# per call, so that a part whose tool is missing skips alone (exit 77)
# instead of hiding the others.
#
# A cross build (cmake/toolchain-arm64.cmake) is checked as a user of that
# architecture meets it: its package's dependencies must exist for that
# architecture in the archive, and dpkg installs it into a root that knows the
# architecture.
#
# Environment (set by CTest): QUILBE_BUILD_DIR, QUILBE_WORK_DIR, QUILBE_CMAKE,
# QUILBE_CPACK.
set -euo pipefail

part=${1:?which part}
: "${QUILBE_BUILD_DIR:?}" "${QUILBE_WORK_DIR:?}" "${QUILBE_CMAKE:?}" "${QUILBE_CPACK:?}"

# The two system directories are settings of the build; read what it chose.
cache_value() {
    sed -n "s/^$1:[A-Z]*=//p" "$QUILBE_BUILD_DIR/CMakeCache.txt"
}
udev_rules_dir=$(cache_value QUILBE_UDEV_RULES_DIR)
modules_load_dir=$(cache_value QUILBE_MODULES_LOAD_DIR)
if [ -z "$udev_rules_dir" ] || [ -z "$modules_load_dir" ]; then
    echo "FAIL: the build has no packaging settings" >&2
    exit 1
fi

# The package's architecture, as the build chose it for CPack (only a cross
# build sets it); this machine's otherwise.
native_arch=$(dpkg --print-architecture 2>/dev/null || echo unknown)
deb_arch=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$QUILBE_BUILD_DIR/CPackConfig.cmake" 2>/dev/null)
deb_arch=${deb_arch:-$native_arch}

root=$QUILBE_WORK_DIR/root        # cmake --install, DESTDIR, prefix /usr
debdir=$QUILBE_WORK_DIR/deb       # cpack output

skip() { echo "SKIP: $*"; exit 77; }
fail() { echo "FAIL: $*" >&2; exit 1; }
need() { command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed ($2)"; }

# The version record as the executable must carry it, one line per field.
record_lines=(
    'Language=0407'
    'CodePage=1252'
    'FileVersion=2.0.0.0'
    'ProductVersion=2.0'
    'FileDescription=Quilbe '
    'InternalName=Quilbe'
    'ProductName=quilbe'
    'OriginalFilename=quilbe.exe'
    'Comments=Nur für Zahlen von 0 bis 9 und Buchstaben von a bis z und A bis Z.Momentan funktionieren keine Sonderzeichen.'
    'LegalTrademarks='
)
german_comment=${record_lines[8]#Comments=}

# A destination relative to the prefix lands under usr/, an absolute one as is.
under_root() { case $1 in /*) echo "${1#/}" ;; *) echo "usr/$1" ;; esac; }

expected_files() {
    printf '%s\n' \
        usr/bin/quilbe \
        usr/share/applications/quilbe.desktop \
        usr/share/icons/hicolor/32x32/apps/quilbe.png \
        usr/share/icons/hicolor/scalable/apps/quilbe.svg \
        usr/share/metainfo/io.github.quilbe.Quilbe.metainfo.xml \
        usr/share/doc/quilbe/copyright \
        usr/share/man/man1/quilbe.1.gz \
        "$(under_root "$udev_rules_dir")/60-quilbe-uinput.rules" \
        "$(under_root "$modules_load_dir")/quilbe-uinput.conf" | sort
}

files_under() { (cd "$1" && find . ! -type d | sed 's|^\./||' | sort); }

same_list() { # what, actual, expected
    if [ "$2" != "$3" ]; then
        diff -u --label expected --label found <(echo "$3") <(echo "$2") >&2 || true
        fail "$1 differs from the expected list (- expected, + found)"
    fi
}

# binutils of the package's architecture read its executable (the amd64
# objcopy does not know arm64 ELF files); readelf reads every architecture.
objcopy_for_arch() {
    local gnu_type
    gnu_type=$(dpkg-architecture -a "$deb_arch" -q DEB_HOST_GNU_TYPE 2>/dev/null) || true
    if [ -n "$gnu_type" ] && command -v "$gnu_type-objcopy" >/dev/null 2>&1; then
        echo "$gnu_type-objcopy"
    elif [ "$deb_arch" = "$native_arch" ]; then
        echo objcopy
    else
        fail "no objcopy for $deb_arch (Debian package binutils-${gnu_type:-<triplet>})"
    fi
}

# The ELF machine that runs on the package's architecture, as readelf -h names it.
check_machine() {
    local bin=$1 expected machine
    case $deb_arch in
        amd64) expected='Advanced Micro Devices X86-64' ;;
        arm64) expected='AArch64' ;;
        *) echo "note: no ELF machine known for $deb_arch; not checked"; return 0 ;;
    esac
    machine=$(readelf -h "$bin" | sed -n 's/^ *Machine: *//p')
    [ "$machine" = "$expected" ] || fail "$bin is built for '$machine', not $deb_arch ($expected)"
    readelf -h "$bin" | grep -qE 'Type: *DYN|Type: *EXEC' || fail "$bin is not an executable"
}

check_record() {
    local bin=$1 listing dump line
    # readelf -p is what a user reaches for; it mangles non-ASCII bytes, so the
    # exact text is compared on the section contents, through iconv.
    listing=$(readelf -p .quilbe.version "$bin") || fail "$bin has no .quilbe.version section"
    grep -qF 'FileVersion=2.0.0.0\n' <<<"$listing" || fail "readelf shows no FileVersion=2.0.0.0 in $bin"
    grep -qF 'ProductVersion=2.0\n' <<<"$listing" || fail "readelf shows no ProductVersion=2.0 in $bin"
    dump=$(mktemp)
    "$(objcopy_for_arch)" -O binary --only-section=.quilbe.version "$bin" "$dump" ||
        fail "objcopy cannot read the record of $bin"
    # The record declares code page 1252 and must be in it: "für" is one byte
    # per letter, and iconv reads the whole of it as that code page.
    LC_ALL=C grep -q $'f\xfcr' "$dump" || fail "the record in $bin is not in code page 1252"
    local text
    text=$(iconv -f WINDOWS-1252 -t UTF-8 "$dump" | tr '\0' '\n') || fail "iconv cannot read the record of $bin as code page 1252"
    rm -f "$dump"
    for line in "${record_lines[@]}"; do
        grep -qxF -- "$line" <<<"$text" || fail "record line '$line' missing in $bin"
    done
}

part_install() {
    rm -rf "$root"
    DESTDIR=$root "$QUILBE_CMAKE" --install "$QUILBE_BUILD_DIR" --prefix /usr >/dev/null
    same_list "installed tree" "$(files_under "$root")" "$(expected_files)"
    [ -x "$root/usr/bin/quilbe" ] || fail "usr/bin/quilbe is not executable"

    local generated=(usr/share/applications/quilbe.desktop
                     usr/share/metainfo/io.github.quilbe.Quilbe.metainfo.xml
                     usr/share/doc/quilbe/copyright)
    local f
    for f in "${generated[@]}"; do
        ! grep -n '@[A-Z_]*@' "$root/$f" || fail "$f keeps an unreplaced placeholder"
    done

    local entry=$root/usr/share/applications/quilbe.desktop
    for f in 'Name=Quilbe in Arbeit' "Comment=$german_comment" 'Exec=quilbe' 'Icon=quilbe'; do
        grep -qxF "$f" "$entry" || fail "desktop entry lacks '$f'"
    done
    check_machine "$root/usr/bin/quilbe"
    check_record "$root/usr/bin/quilbe"
    echo "installed into $root: $(expected_files | wc -l) files, $deb_arch executable, version record intact"
}

part_desktop() {
    need desktop-file-validate "Debian package desktop-file-utils"
    local out
    out=$(desktop-file-validate "$root/usr/share/applications/quilbe.desktop" 2>&1) ||
        fail "desktop-file-validate: $out"
    if grep -qiE 'error|warning' <<<"$out"; then fail "desktop-file-validate: $out"; fi
    echo "desktop entry valid${out:+ ($out)}"
}

part_metainfo() {
    need appstreamcli "Debian package appstream"
    appstreamcli validate --no-net "$root/usr/share/metainfo/io.github.quilbe.Quilbe.metainfo.xml" ||
        fail "metainfo does not validate"
    # The tree check also ties the metainfo to its desktop entry and icon.
    appstreamcli validate-tree --no-net "$root" || fail "installed tree does not validate"
}

# The manual page: man-db finds its name line (what apropos lists), groff
# renders it without a warning, and it documents every option.
part_manpage() {
    need lexgrog "Debian package man-db"
    local page=$root/usr/share/man/man1/quilbe.1.gz out
    out=$(lexgrog "$page") || fail "lexgrog finds no name line: $out"
    grep -qF 'quilbe - type what a serial device sends' <<<"$out" || fail "unexpected name line: $out"
    out=$(MANWIDTH=80 man --warnings -P cat -l "$page" 2>&1 >/dev/null) || fail "man -l failed: $out"
    [ -z "$out" ] || fail "the manual page renders with warnings: $out"
    local text option
    text=$(MANWIDTH=80 man -P cat -l "$page" 2>/dev/null)
    for option in --port --baud --bits --stop --parity --delay --start --minimized --help --version; do
        grep -qe "$option" <<<"$text" || fail "the manual page does not document $option"
    done
    echo "manual page: named, renders without a warning, every option documented"
}

part_deb_build() {
    rm -rf "$debdir"
    mkdir -p "$debdir"
    "$QUILBE_CPACK" -G DEB --config "$QUILBE_BUILD_DIR/CPackConfig.cmake" -B "$debdir" >"$debdir/cpack.log" 2>&1 ||
        { cat "$debdir/cpack.log" >&2; fail "cpack -G DEB failed"; }
    local debs=("$debdir"/*.deb)
    if [ ${#debs[@]} -ne 1 ] || [ ! -f "${debs[0]}" ]; then
        fail "expected one .deb in $debdir, found: ${debs[*]}"
    fi
    echo "built ${debs[0]##*/}"
}

the_deb() {
    local debs=("$debdir"/*.deb)
    [ -f "${debs[0]}" ] || fail "no package in $debdir"
    echo "${debs[0]}"
}

# "name version" of each named package that this machine's archive offers
# for the package's architecture or for all (one apt-cache call: each is slow).
archive_versions() { # name...
    local n args=()
    for n in "$@"; do args+=("$n:$deb_arch" "$n:all"); done
    apt-cache show --no-all-versions "${args[@]}" 2>/dev/null |
        awk -v arch="$deb_arch" '/^Package: /{p=$2} /^Version: /{v=$2}
                                 /^Architecture: /{a=$2}
                                 /^$/{if (p != "" && (a == arch || a == "all")) print p, v; p=v=a=""}
                                 END{if (p != "" && (a == arch || a == "all")) print p, v}'
}

# Every declared relation must be satisfiable where the program runs: a
# misspelt name or an impossible version would stop every real install. The
# machine's own package is checked against what is installed here; a foreign
# architecture's against what the archive offers for it (Debian 12).
check_depends_satisfied() {
    local depends=$1 clause alt name op version installed ok offered=
    if [ "$deb_arch" != "$native_arch" ]; then
        command -v apt-cache >/dev/null 2>&1 || fail "apt-cache is needed to check $deb_arch dependencies"
        local names
        read -ra names <<<"$(sed -E 's/\([^)]*\)//g; s/:[a-z0-9]+//g; s/[,|]/ /g' <<<"$depends")"
        offered=$(archive_versions libc6 "${names[@]}")
        grep -q '^libc6 ' <<<"$offered" ||
            fail "the package lists know no $deb_arch packages (dpkg --add-architecture $deb_arch; apt-get update)"
    fi
    IFS=',' read -ra clauses <<<"$depends"
    for clause in "${clauses[@]}"; do
        ok=no
        IFS='|' read -ra alts <<<"$clause"
        for alt in "${alts[@]}"; do
            read -r name op version <<<"$(sed -E 's/^ *([^ (]+) *(\(([<>=]+) *([^)]+)\))? *$/\1 \3 \4/' <<<"$alt")"
            name=${name%%:*}
            if [ "$deb_arch" = "$native_arch" ]; then
                installed=$(dpkg-query -W -f='${db:Status-Status} ${Version}\n' "$name" 2>/dev/null | awk '$1=="installed"{print $2; exit}') || true
            else
                installed=$(awk -v n="$name" '$1 == n {print $2; exit}' <<<"$offered")
            fi
            [ -n "$installed" ] || continue
            if [ -z "$op" ] || dpkg --compare-versions "$installed" "$op" "$version"; then ok=yes; break; fi
        done
        [ $ok = yes ] || fail "dependency '$clause' is not satisfiable for $deb_arch ($([ "$deb_arch" = "$native_arch" ] && echo installed here || echo in the archive))"
    done
}

part_deb_contents() {
    need dpkg-deb "Debian package dpkg"
    local deb
    deb=$(the_deb)

    same_list "package contents" \
        "$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./||' | sort)" \
        "$(expected_files)"

    local field expect
    while IFS='=' read -r field expect; do
        [ "$(dpkg-deb -f "$deb" "$field")" = "$expect" ] || fail "$field is '$(dpkg-deb -f "$deb" "$field")', not '$expect'"
    done <<EOF
Package=quilbe
Version=2.0.0
Section=utils
Maintainer=Quilbe-Projekt <maintainers@users.noreply.example>
Architecture=$deb_arch
EOF
    grep -qF "Sonderzeichen." <<<"$(dpkg-deb -f "$deb" Description)" || fail "description lacks the program's comment"

    local depends
    depends=$(dpkg-deb -f "$deb" Depends)
    echo "Depends: $depends"
    # The linked libraries, and the font the window draws with, which no
    # linker sees.
    for name in libqt6widgets6 libxkbcommon0 libxkbcommon-x11-0 libxcb-xtest0 libwayland-client0 fonts-liberation; do
        grep -qE "(^|[ ,|])$name([ ,(|]|$)" <<<"$depends" || fail "Depends does not name $name"
    done
    # Native Wayland windows need Qt's plugin; without it XWayland serves.
    local recommends
    recommends=$(dpkg-deb -f "$deb" Recommends)
    echo "Recommends: $recommends"
    [ "$recommends" = "qt6-wayland" ] || fail "Recommends is '$recommends', not 'qt6-wayland'"
    check_depends_satisfied "$depends"
    check_depends_satisfied "$recommends"

    local x=$QUILBE_WORK_DIR/deb-extract
    rm -rf "$x"
    dpkg-deb -x "$deb" "$x"
    # The package's binary is stripped; the record must survive that.
    check_machine "$x/usr/bin/quilbe"
    check_record "$x/usr/bin/quilbe"
    dpkg-deb -e "$deb" "$x/DEBIAN"
    if [ ! -x "$x/DEBIAN/postinst" ] || [ ! -x "$x/DEBIAN/postrm" ]; then
        fail "maintainer scripts missing or not executable"
    fi
}

# Runs a maintainer script with stand-ins for udevadm and modprobe that log
# their arguments and exit with the given status; "none" leaves both out.
run_maintainer_script() { # script, argument, tools (ok|failing|none), DPKG_ROOT
    local script=$1 arg=$2 tools=$3 dpkg_root=$4
    local bin=$QUILBE_WORK_DIR/fakebin
    rm -rf "$bin" && mkdir -p "$bin"
    : >"$QUILBE_WORK_DIR/calls"
    if [ "$tools" != none ]; then
        local status=0
        [ "$tools" = failing ] && status=1
        for tool in udevadm modprobe; do
            # shellcheck disable=SC2016 # expanded by the stand-in, not here
            printf '#!/bin/sh\necho "${0##*/} $*" >>"%s"\nexit %d\n' "$QUILBE_WORK_DIR/calls" "$status" >"$bin/$tool"
            chmod +x "$bin/$tool"
        done
    fi
    # Only the stand-ins are on PATH: the machine's own udev is never touched.
    env -i PATH="$bin" DPKG_ROOT="$dpkg_root" /bin/sh "$script" "$arg"
}

part_deb_maintainer_scripts() {
    need dpkg-deb "Debian package dpkg"
    local x=$QUILBE_WORK_DIR/deb-scripts
    rm -rf "$x"
    dpkg-deb -e "$(the_deb)" "$x"

    local script arg tools dpkg_root expected calls
    while IFS='|' read -r script arg tools dpkg_root expected; do
        run_maintainer_script "$x/$script" "$arg" "$tools" "$dpkg_root" ||
            fail "$script $arg exits non-zero (udevadm/modprobe: $tools, DPKG_ROOT='$dpkg_root')"
        calls=$(tr '\n' ';' <"$QUILBE_WORK_DIR/calls")
        [ "$calls" = "$expected" ] ||
            fail "$script $arg with $tools tools, DPKG_ROOT='$dpkg_root': called '$calls', expected '$expected'"
    done <<'EOF'
postinst|configure|ok||modprobe -q uinput;udevadm control --reload-rules;udevadm trigger --subsystem-match=misc --sysname-match=uinput;
postinst|configure|failing||modprobe -q uinput;udevadm control --reload-rules;udevadm trigger --subsystem-match=misc --sysname-match=uinput;
postinst|configure|none||
postinst|configure|ok|/some/other/root|
postinst|abort-upgrade|ok||
postrm|remove|ok||udevadm control --reload-rules;
postrm|remove|failing||udevadm control --reload-rules;
postrm|remove|none||
postrm|remove|ok|/some/other/root|
postrm|purge|ok||
EOF
    echo "maintainer scripts: never fail, touch udev only on the running system"
}

# What dpkg put in place is what the desktop, udev and the program itself
# read: the menu entry and its icon, the AppStream data, the uinput rule and
# module, and an executable for this architecture with its version record.
check_installed_as_user_meets_it() { # root
    local r=$1 entry out icon
    check_machine "$r/usr/bin/quilbe"
    check_record "$r/usr/bin/quilbe"
    [ -x "$r/usr/bin/quilbe" ] || fail "usr/bin/quilbe is not executable after dpkg -i"
    entry=$r/usr/share/applications/quilbe.desktop
    grep -qxF 'Exec=quilbe' "$entry" || fail "the installed desktop entry does not start quilbe"
    grep -qxF 'Icon=quilbe' "$entry" || fail "the installed desktop entry names no quilbe icon"
    for icon in 32x32/apps/quilbe.png scalable/apps/quilbe.svg; do
        [ -s "$r/usr/share/icons/hicolor/$icon" ] || fail "icon $icon is not in place"
    done
    if command -v desktop-file-validate >/dev/null 2>&1; then
        out=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $out"
    fi
    if command -v appstreamcli >/dev/null 2>&1; then
        appstreamcli validate-tree --no-net "$r" >/dev/null || fail "the installed tree does not validate (appstreamcli)"
    fi
    grep -qE '^KERNEL=="uinput".*GROUP="input".*TAG\+="uaccess"' \
        "$r/$(under_root "$udev_rules_dir")/60-quilbe-uinput.rules" || fail "the uinput rule is not in place"
    grep -qx 'uinput' "$r/$(under_root "$modules_load_dir")/quilbe-uinput.conf" ||
        fail "the uinput module is not loaded at boot"
}

part_dpkg_install() {
    need dpkg "Debian package dpkg"
    [ "$(id -u)" -eq 0 ] || skip "installing with dpkg needs root"
    local deb droot admin
    deb=$(the_deb)
    # A root of its own with an empty package database: dpkg installs and
    # removes for real, the machine's own packages stay untouched.
    droot=$QUILBE_WORK_DIR/dpkg-root
    admin=$droot/var/lib/dpkg
    rm -rf "$droot"
    mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
    : >"$admin/status"
    : >"$admin/available"
    # The root is a machine of the package's architecture: its dpkg takes the
    # package without --force-architecture.
    if [ "$deb_arch" != "$native_arch" ]; then
        dpkg --root="$droot" --add-architecture "$deb_arch" || fail "dpkg cannot add $deb_arch to $droot"
    fi

    # Maintainer scripts run outside the root (DPKG_ROOT set); a udevadm
    # stand-in first on PATH proves they leave the running udev alone.
    local bin=$QUILBE_WORK_DIR/fakebin-dpkg
    rm -rf "$bin" && mkdir -p "$bin"
    : >"$QUILBE_WORK_DIR/dpkg-calls"
    for tool in udevadm modprobe; do
        # shellcheck disable=SC2016 # expanded by the stand-in, not here
        printf '#!/bin/sh\necho "${0##*/} $*" >>"%s"\n' "$QUILBE_WORK_DIR/dpkg-calls" >"$bin/$tool"
        chmod +x "$bin/$tool"
    done
    local dpkg=(env PATH="$bin:$PATH" dpkg --root="$droot" --force-script-chrootless)

    # Dependencies are checked against this machine in deb_contents; the
    # empty database here knows none of them.
    "${dpkg[@]}" --force-depends -i "$deb" >"$QUILBE_WORK_DIR/dpkg.log" 2>&1 ||
        { cat "$QUILBE_WORK_DIR/dpkg.log" >&2; fail "dpkg -i failed"; }
    [ "$(dpkg-query --root="$droot" -W -f='${db:Status-Abbrev}' quilbe)" = "ii " ] ||
        fail "quilbe is not installed after dpkg -i"
    same_list "installed package" "$(files_under "$droot/usr" | sed 's|^|usr/|')" "$(expected_files)"
    same_list "dpkg's file list" \
        "$(dpkg-query --root="$droot" -L quilbe | while read -r p; do [ -d "$droot$p" ] || echo "${p#/}"; done | sort)" \
        "$(expected_files)"
    [ "$(dpkg-query --root="$droot" -W -f='${Architecture}' quilbe)" = "$deb_arch" ] ||
        fail "dpkg installed quilbe as $(dpkg-query --root="$droot" -W -f='${Architecture}' quilbe), not $deb_arch"
    check_installed_as_user_meets_it "$droot"

    "${dpkg[@]}" -r quilbe >>"$QUILBE_WORK_DIR/dpkg.log" 2>&1 || { cat "$QUILBE_WORK_DIR/dpkg.log" >&2; fail "dpkg -r failed"; }
    [ ! -e "$droot/usr" ] || fail "left behind after dpkg -r: $(cd "$droot" && find usr | tr '\n' ' ')"
    "${dpkg[@]}" -P quilbe >>"$QUILBE_WORK_DIR/dpkg.log" 2>&1 || { cat "$QUILBE_WORK_DIR/dpkg.log" >&2; fail "dpkg -P failed"; }
    if dpkg-query --root="$droot" -W quilbe >/dev/null 2>&1; then
        fail "dpkg still knows quilbe after purge: $(dpkg-query --root="$droot" -W -f='${db:Status-Abbrev}' quilbe)"
    fi
    [ ! -s "$QUILBE_WORK_DIR/dpkg-calls" ] || fail "maintainer scripts reached the running system: $(cat "$QUILBE_WORK_DIR/dpkg-calls")"
    echo "dpkg installed ($deb_arch), removed and purged quilbe in $droot; nothing left"
}

case $part in
    install | desktop | metainfo | manpage | deb_build | deb_contents | deb_maintainer_scripts | dpkg_install)
        "part_$part" ;;
    *) fail "unknown part '$part'" ;;
esac
