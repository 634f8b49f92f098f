#!/usr/bin/env bash
# Runs COMMAND with a private PulseAudio server (two null sinks), D-Bus session
# bus and X display, then stops them all and returns COMMAND's exit status.
# Nothing of the user's session is touched, and two runs may overlap: every
# socket lives in a fresh runtime directory and Xvfb picks a free display.
# shellcheck disable=SC2317 # its functions are run from traps
set -euo pipefail

if (($# == 0)); then
    echo "usage: $0 COMMAND [ARGS...]" >&2
    exit 2
fi

for tool in pulseaudio pactl dbus-daemon Xvfb; do
    command -v "$tool" >/dev/null || { echo "test-env: $tool not found (run ./build.sh test)" >&2; exit 127; }
done

runtime=$(mktemp -d "${TMPDIR:-/tmp}/lirrato-test.XXXXXX")
chmod 700 "$runtime"
pids=()
child=

# A zombie still answers kill -0, so read the process state instead.
alive() {
    local state
    state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
    [[ $state != Z* ]]
}

stop_within() { # PID SECONDS
    local i
    for ((i = 0; i < $2 * 10; i++)); do alive "$1" || return 0; sleep 0.1; done
    kill -KILL "$1" 2>/dev/null || true
}

cleanup() {
    local status=$? pid
    trap - EXIT INT TERM HUP
    # COMMAND first, so that it never sees its services vanish under it.
    if [[ -n $child ]]; then stop_within "$child" 10; fi
    "$runtime/sound-server" stop 2>/dev/null || true
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do
        stop_within "$pid" 5
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$runtime"
    exit "$status"
}
on_signal() { # NAME STATUS
    if [[ -n $child ]]; then kill -"$1" "$child" 2>/dev/null || true; fi
    exit "$2"
}
trap cleanup EXIT
trap 'on_signal INT 130' INT
trap 'on_signal TERM 143' TERM
trap 'on_signal HUP 129' HUP

fail() {
    echo "test-env: $1" >&2
    if [[ -n ${2:-} && -s $2 ]]; then tail -n 20 "$2" >&2; fi
    exit 1
}

# Polls COMMAND every 0.1 s for up to 10 s, while the server PID lives.
wait_for() { # PID COMMAND...
    local i pid=$1
    shift
    for ((i = 0; i < 100; i++)); do
        "$@" && return 0
        alive "$pid" || return 1
        sleep 0.1
    done
    return 1
}

export XDG_RUNTIME_DIR=$runtime
export LANG=${LANG:-C.UTF-8}
# Overrides any qtlogging.ini of the user that would hide warnings.
export QT_LOGGING_RULES='*.warning=true;*.critical=true'
export QT_QPA_PLATFORM=xcb

# The services run in sessions of their own, so that Ctrl-C reaches COMMAND
# alone and it can finish while they still serve it.

# D-Bus session bus. With --fork it prints only once it accepts connections.
bus_out=$(dbus-daemon --session --address="unix:path=$runtime/bus" --fork \
    --print-address=1 --print-pid=1 2>"$runtime/dbus.log") || fail "dbus-daemon did not start" "$runtime/dbus.log"
pids+=("$(sed -n 2p <<<"$bus_out")")
export DBUS_SESSION_BUS_ADDRESS
DBUS_SESSION_BUS_ADDRESS=$(sed -n 1p <<<"$bus_out")

# PulseAudio with two null sinks of distinct descriptions. The socket needs no
# cookie, as the runtime directory is private; PULSE_COOKIE keeps clients from
# writing one into HOME. Tests stop and start it again through the script named
# by LIRRATO_TEST_SOUND_SERVER (stop | start), on the same socket and sinks.
mkdir -m 700 "$runtime/pulse"
cat >"$runtime/default.pa" <<EOF
load-module module-native-protocol-unix socket=$runtime/pulse/native auth-anonymous=1 auth-cookie-enabled=0
load-module module-null-sink sink_name=lirrato_a sink_properties=device.description=Lirrato-Test-A
load-module module-null-sink sink_name=lirrato_b sink_properties=device.description=Lirrato-Test-B
set-default-sink lirrato_a
EOF
printf 'autospawn = no\n' >"$runtime/client.conf"
export PULSE_SERVER=unix:$runtime/pulse/native
export PULSE_CLIENTCONFIG=$runtime/client.conf PULSE_COOKIE=$runtime/pulse/cookie
export LIRRATO_TEST_SINK_A=lirrato_a LIRRATO_TEST_SINK_B=lirrato_b
export LIRRATO_TEST_SINK_A_DESC=Lirrato-Test-A LIRRATO_TEST_SINK_B_DESC=Lirrato-Test-B
export LIRRATO_TEST_SOUND_SERVER=$runtime/sound-server
cat >"$LIRRATO_TEST_SOUND_SERVER" <<EOF
#!/usr/bin/env bash
# stop | start: the private sound server of one test run.
set -euo pipefail
runtime=$(printf %q "$runtime")
$(declare -f alive stop_within wait_for)
EOF
cat >>"$LIRRATO_TEST_SOUND_SERVER" <<'EOF'
pidfile=$runtime/pulse.pid
case ${1:-} in
stop)
    if [[ -s $pidfile ]]; then
        pid=$(<"$pidfile")
        kill -TERM "$pid" 2>/dev/null || true
        stop_within "$pid" 5
        rm -f "$pidfile"
    fi
    ;;
start)
    PULSE_STATE_PATH=$runtime/pulse PULSE_RUNTIME_PATH=$runtime/pulse \
        setsid pulseaudio --daemonize=no -n -F "$runtime/default.pa" --exit-idle-time=-1 \
        --disallow-exit --use-pid-file=no --realtime=no --high-priority=no \
        --log-target="file:$runtime/pulse.log" </dev/null >/dev/null 2>&1 &
    echo "$!" >"$pidfile"
    wait_for "$!" pactl info >/dev/null 2>&1
    ;;
*)
    echo "usage: $0 stop | start" >&2
    exit 2
    ;;
esac
EOF
chmod +x "$LIRRATO_TEST_SOUND_SERVER"
"$LIRRATO_TEST_SOUND_SERVER" start || fail "PulseAudio did not start" "$runtime/pulse.log"
sinks=$(pactl list short sinks)
[[ $sinks == *lirrato_a* && $sinks == *lirrato_b* ]] || fail "PulseAudio lacks the test sinks" "$runtime/pulse.log"

# X display: Xvfb writes the free display number it took once it is ready.
setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
    3>"$runtime/display" </dev/null >"$runtime/xvfb.log" 2>&1 &
pids+=("$!")
display_ready() { local n; IFS= read -r n 2>/dev/null <"$runtime/display" && [[ $n =~ ^[0-9]+$ ]]; }
wait_for "${pids[-1]}" display_ready || fail "Xvfb did not start" "$runtime/xvfb.log"
DISPLAY=:$(head -n 1 "$runtime/display")
export DISPLAY

# COMMAND runs in the background so that a signal sent to this script alone
# (say by timeout) is passed on at once, yet it keeps the caller's standard
# input and the default reaction to Ctrl-C, as in the foreground.
if { : 9<&0; } 2>/dev/null; then
    (trap - INT QUIT; exec "$@") <&0 &
else
    (trap - INT QUIT; exec "$@") </dev/null &
fi
child=$!
status=0
wait "$child" || status=$?
child=
exit "$status"
