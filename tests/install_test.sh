#!/usr/bin/env bash
# Installs the .deb that the package test made into this machine's system with apt, then
# uses both installed programs as an ordinary user does on a desktop: a home folder, the
# desktop's own folder names, a sound server of the session and a display. Root is used
# for the installation and for making that user, nothing else.
# usage: install_test.sh PACKAGE_DIR
# shellcheck disable=SC2317 # cleanup is run from a trap
set -euo pipefail

package_dir=$1
user=lirrato-tester
documents_name=文档 # as a Chinese desktop names the documents folder

if ((EUID != 0)); then
    echo "install test skipped: installing the package into the system needs root" \
        "(CI runs as root on a throw-away machine)" >&2
    exit 77
fi
if [[ -z ${DISPLAY:-} ]]; then
    echo "install test skipped: no display (run inside scripts/test-env.sh)" >&2
    exit 77
fi
shopt -s nullglob
debs=("$package_dir"/lirrato_*.deb)
shopt -u nullglob
((${#debs[@]} == 1)) || {
    echo "FAIL: no single lirrato_*.deb in $package_dir (the package test makes it)" >&2
    exit 1
}
deb=$(readlink -f "${debs[0]}")

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
check() { # DESCRIPTION COMMAND...
    local what=$1
    shift
    "$@" || fail "$what"
}

# --- as root: the installation and the user ----------------------------------------------
logs=$(mktemp -d "${TMPDIR:-/tmp}/lirrato-install.XXXXXX")
if ! (cd "$(dirname "$deb")" &&
    DEBIAN_FRONTEND=noninteractive apt-get install -y --reinstall --no-install-recommends \
        "./$(basename "$deb")") >"$logs/apt.log" 2>&1; then
    cat "$logs/apt.log" >&2
    echo "FAIL: apt-get did not install $deb" >&2
    exit 1
fi
check "installed version is the one built" \
    test "$(dpkg-query -W -f='${Version}' lirrato)" = "$(dpkg-deb -f "$deb" Version)"
id "$user" >/dev/null 2>&1 || useradd --create-home --shell /bin/bash "$user"
home=$(getent passwd "$user" | cut -d: -f6)

# --- from here on as the user --------------------------------------------------------------
# The user's session. setpriv and env replace themselves by the command, so that one
# started in the background is the process that $! names.
session() {
    as=(setpriv --reuid="$user" --regid="$user" --init-groups
        env -i HOME="$home" USER="$user" LOGNAME="$user"
        PATH="$home/bin:/usr/local/bin:/usr/bin:/bin" LANG=C.UTF-8 DISPLAY="$DISPLAY"
        XDG_RUNTIME_DIR="$runtime" PULSE_SERVER="unix:$runtime/pulse/native")
}
as_user() { "${as[@]}" "$@"; }
write() { as_user tee "$1" >/dev/null; } # FILE, from standard input
runtime=
session
runtime=$(as_user mktemp -d /tmp/lirrato-session.XXXXXX)
session
sound=
window=
cleanup() {
    for pid in $window $sound; do
        kill "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$logs" "$runtime"
}
trap cleanup EXIT

as_user rm -rf "$home/$documents_name" "$home/bin" "$home/texts"
as_user mkdir -p "$runtime/pulse" "$home/.config" "$home/bin" "$home/texts"
# The desktop names its folders in its own language.
# shellcheck disable=SC2016 # $HOME is for the reader of the file
printf 'XDG_DOCUMENTS_DIR="$HOME/%s"\n' "$documents_name" | write "$home/.config/user-dirs.dirs"
# No web page may open from a test; the stand-in only notes what was asked of it.
# shellcheck disable=SC2016 # expanded by the stand-in
printf '#!/bin/sh\necho "$@" >>"$HOME/opened.log"\n' | write "$home/bin/xdg-open"
as_user chmod +x "$home/bin/xdg-open"

# The user's own sound server, with a device named as a desktop names one.
write "$runtime/pulse/default.pa" <<END
load-module module-native-protocol-unix socket=$runtime/pulse/native
load-module module-null-sink sink_name=builtin sink_properties="device.description='内置音频 模拟立体声'"
set-default-sink builtin
END
"${as[@]}" pulseaudio --daemonize=no -n -F "$runtime/pulse/default.pa" --exit-idle-time=-1 \
    --use-pid-file=no --realtime=no --high-priority=no --log-target=stderr \
    </dev/null >"$logs/pulse.log" 2>&1 &
sound=$!
for ((i = 0; i < 100; i++)); do as_user pactl info >/dev/null 2>&1 && break; sleep 0.1; done
as_user pactl info >/dev/null 2>&1 || {
    cat "$logs/pulse.log" >&2
    echo "FAIL: the user's sound server did not start" >&2
    exit 1
}

# --- the command-line program on a text in the user's home ---------------------------------
printf '%s\n' "你好，这是安装后的第一次转换。" "Hello from the installed package." |
    write "$home/texts/第一章.txt"
if ! as_user lirrato-convert "$home/texts/第一章.txt" 2>"$logs/convert.err"; then
    fail "installed lirrato-convert: $(cat "$logs/convert.err")"
fi
check "lirrato-convert made the MP3 in the user's home" test -s "$home/texts/第一章.mp3"
check "that MP3 decodes" as_user mpg123 -q -t "$home/texts/第一章.mp3"
check "the MP3 belongs to the user" test "$(stat -c %U "$home/texts/第一章.mp3")" = "$user"

# --- the window, started as the desktop starts it ---------------------------------------------
desktop=/usr/share/applications/io.github.lirrato.Lirrato.desktop
exec_line=$(sed -n 's/^Exec=//p' "$desktop" | head -n 1)
# Field codes such as %f stand for files the desktop hands over; it hands none here.
read -r -a command <<<"${exec_line//%[fFuUick]/}"
"${as[@]}" "${command[@]}" >"$logs/window.log" 2>&1 &
window=$!

viewable() { as_user xwininfo -name "$1" 2>/dev/null | grep -q 'Map State: IsViewable'; }
shown() { viewable 'Lirrato V1.2'; }
message() { viewable '提示'; }
for ((i = 0; i < 300; i++)); do
    if ! kill -0 "$window" 2>/dev/null || shown || message; then break; fi
    sleep 0.1
done
if ! shown || message; then
    echo "FAIL: the window did not come up alone: $(cat "$logs/window.log")" >&2
    exit 1
fi
output=$home/$documents_name/english.mp3
check "nothing made in the documents folder before a conversion" test ! -e "$home/$documents_name"

# The focus starts on 预听; Tab goes to 转换, and Return presses it.
id=$(as_user xdotool search --name '^Lirrato V1.2$' | head -n 1)
as_user xdotool windowfocus --sync "$id"
as_user xdotool key --delay 100 Tab Return
for ((i = 0; i < 600; i++)); do
    if message; then break; fi
    sleep 0.1
done
check "the conversion ended with a message" message
check "the window converted into the user's documents folder" test -s "$output"
check "that MP3 decodes" as_user mpg123 -q -t "$output"
check "the MP3 belongs to the user" test "$(stat -c %U "$output")" = "$user"
check "the WAV lies beside it" test -s "${output%.mp3}.wav"
check "the start page was asked for" grep -q 'notify/vovuvevo1.htm' "$home/opened.log"

((failures == 0)) && echo "install test passed: $(basename "$deb") as $user"
exit $((failures > 0))
