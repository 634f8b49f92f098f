#!/usr/bin/env bash
# Builds the .deb from the build folder into BUILD_DIR/package, where the install test finds
# it, unpacks it into a throw-away root and runs the programs from there, as a desktop
# would find them after installing the package.
# usage: package_test.sh CPACK BUILD_DIR SOURCE_DIR MAKER_HOST
# shellcheck disable=SC2317 # cleanup is run from a trap
set -euo pipefail

cpack=$1 build=$2 source=$3 host=$4
work=$(mktemp -d "${TMPDIR:-/tmp}/lirrato-package.XXXXXX")
window=
cleanup() {
    if [[ -n $window ]]; then
        kill "$window" 2>/dev/null || true
        wait "$window" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { # DESCRIPTION COMMAND...
    local what=$1
    shift
    "$@" || fail "$what"
}

# --- the package ---------------------------------------------------------------
rm -f "$build"/package/lirrato_*.deb
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$build/package" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack did not make the package" >&2
    exit 1
}
shopt -s nullglob
debs=("$build"/package/lirrato_1.2.0_*.deb)
shopt -u nullglob
((${#debs[@]} == 1)) || { echo "FAIL: no single lirrato_1.2.0_*.deb in: $(ls "$build/package")" >&2; exit 1; }
deb=${debs[0]}

field() { dpkg-deb -f "$deb" "$1"; }
check "package name" test "$(field Package)" = lirrato
check "version" test "$(field Version)" = 1.2.0
check "section" test "$(field Section)" = sound
depends=$(field Depends)
echo "Depends: $depends"
for wanted in 'lame' 'espeak-ng-data' 'fonts-wqy-microhei | fonts-noto-cjk' qt6-translations-l10n libqt6widgets6 \
    libpulse0 libqt6dbus6 libespeak-ng1 libflite1 libsoxr0 libsndfile1 poppler-data libzip4 \
    libpoppler-qt6-3; do
    # Each entry is a whole item of the comma-separated list, version aside.
    grep -Eq "(^|, )${wanted//|/[|]}( \([^)]*\))?(,|$)" <<<"$depends" ||
        fail "Depends lacks $wanted"
done
# lirrato-convert --m4b needs ffmpeg; the rest works without it.
check "Recommends ffmpeg" grep -Eq '(^|, )ffmpeg(,|$)' <<<"$(field Recommends)"
outside=$(dpkg-deb -c "$deb" | awk '{print $6}' | grep -v '^\./usr/' || true)
check "files outside /usr: $outside" test -z "$outside"
check "maintainer has a real mail host" grep -Eqv '@(localhost|[^>]*\.invalid)>' <<<"$(field Maintainer)"
# Debian's own checks, warnings included.
if ! lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1; then
    cat "$work/lintian.log" >&2
    fail "lintian finds fault with the package"
fi

# --- the layout ----------------------------------------------------------------
root=$work/root
dpkg-deb -x "$deb" "$root"
lib=$root/usr/lib/lirrato
for program in lirrato lirrato-convert; do
    link=$root/usr/bin/$program
    check "$program is a relative link" test "$(readlink "$link")" = "../lib/lirrato/$program"
    check "$program link resolves into the root" test "$(readlink -f "$link")" = "$(readlink -f "$lib/$program")"
    check "$program is executable" test -x "$lib/$program"
    # A build folder's run path would hide a library the package does not bring.
    if readelf -d "$lib/$program" | grep -Eq 'R(UN)?PATH'; then fail "$program keeps a run path"; fi
done
for text in english.txt readme.txt; do
    check "$text beside the programs" cmp -s "$source/app/resources/$text" "$lib/$text"
done
doc=$root/usr/share/doc/lirrato
check "copyright names the licence" grep -qx 'License: GPL-3.0+' "$doc/copyright"
check "change log of this version" grep -q '^lirrato (1.2.0) ' <(zcat "$doc/changelog.gz")
for program in lirrato lirrato-convert; do
    page=$root/usr/share/man/man1/$program.1.gz
    # The page's options are those that --help gives.
    check "manual page of $program tells --help" grep -qF -- '\-\-help' <(zcat "$page")
    check "manual page of $program is well-formed" \
        test -z "$(zcat "$page" | LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l - 2>&1 >/dev/null)"
done
desktop=$root/usr/share/applications/io.github.lirrato.Lirrato.desktop
check "desktop entry valid" desktop-file-validate "$desktop"
check "desktop entry starts lirrato" grep -qx 'Exec=lirrato' "$desktop"
check "desktop entry names the icon" grep -qx 'Icon=lirrato' "$desktop"
check "metainfo valid" appstreamcli validate --no-net --no-color \
    "$root/usr/share/metainfo/io.github.lirrato.Lirrato.metainfo.xml"
for size in 32 256; do
    icon=$root/usr/share/icons/hicolor/${size}x${size}/apps/lirrato.png
    check "${size}px icon" grep -q "PNG image data, $size x $size" <(file "$icon")
done

# --- the command-line program ------------------------------------------------------
mkdir -p "$work/texts"
printf 'Hello from the package.\n' >"$work/texts/a text.txt"
if ! "$root/usr/bin/lirrato-convert" --keep-wav "$work/texts/a text.txt" 2>"$work/convert.err"; then
    fail "installed lirrato-convert: $(cat "$work/convert.err")"
fi
check "installed lirrato-convert made the WAV" test -s "$work/texts/a text.wav"
check "installed lirrato-convert made an MP3 that decodes" \
    mpg123 -q -t "$work/texts/a text.mp3"
check "installed lirrato-convert version" test "$("$root/usr/bin/lirrato-convert" --version)" = "lirrato-convert 1.2"
check "installed lirrato version" test "$("$root/usr/bin/lirrato" --version)" = "lirrato 1.2"

# --- the window --------------------------------------------------------------------
if [[ -z ${DISPLAY:-} ]]; then
    echo "no display: the window is not tried (run inside scripts/test-env.sh)" >&2
    ((failures == 0)) && exit 77
    exit 1
fi
# No web page may open from a test; the stand-in only notes what was asked of it.
mkdir -p "$work/stand-ins" "$work/runtime"
chmod 700 "$work/runtime"
cat >"$work/stand-ins/xdg-open" <<'EOF'
#!/bin/sh
echo "$@" >>"$(dirname "$0")/xdg-open.log"
EOF
chmod +x "$work/stand-ins/xdg-open"
# Folders of its own: the window allows one instance per user, by a lock in one of them.
PATH=$work/stand-ins:$PATH XDG_RUNTIME_DIR=$work/runtime TMPDIR=$work/runtime \
    "$root/usr/bin/lirrato" \
    >"$work/window.log" 2>&1 &
window=$!
viewable() { xwininfo -name "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
shown() { viewable 'Lirrato V1.2'; }
# A message during start-up, say about a missing text, comes before the window.
message() { viewable '提示'; }
opened() { grep -qsx "$host/notify/vovuvevo1.htm" "$work/stand-ins/xdg-open.log"; }
while kill -0 "$window" 2>/dev/null && ! shown && ! message; do sleep 0.1; done
if ! kill -0 "$window" 2>/dev/null; then
    fail "installed lirrato ended: $(cat "$work/window.log")"
elif message; then
    fail "installed lirrato showed a message instead of its window"
else
    # The page is asked for before the window shows; a stand-in still running may not
    # have noted it yet.
    while ! opened && pgrep -f "$work/stand-ins/xdg-open" >/dev/null; do sleep 0.1; done
    check "installed lirrato opened the start page" opened
    check "installed lirrato stays up" kill -0 "$window"
fi
kill "$window" 2>/dev/null || true
wait "$window" 2>/dev/null || true
window=

((failures == 0)) && echo "package test passed: $(basename "$deb")"
exit $((failures > 0))
