#!/usr/bin/env bash
# The one set-up entry: installs the Debian packages that are missing, builds
# into build/, then runs the program, its tests or its benchmarks.
set -euo pipefail

cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"

# What the program needs to build and run.
PACKAGES=(
    cmake g++ make pkg-config
    qt6-base-dev qt6-multimedia-dev libqt6multimedia6 libgl-dev
    libespeak-ng-dev espeak-ng-data flite1-dev flite
    libsoxr-dev libsndfile1-dev libicu-dev lame fonts-wqy-microhei
)
# What the tests and benchmarks need besides: their private sound server, display and
# bus, and tools to check the results. A desktop that runs PipeWire gets no second sound
# server from ./build.sh run.
TEST_PACKAGES=(
    pulseaudio pulseaudio-utils xvfb xauth dbus espeak-ng
    mpg123 sox parallel desktop-file-utils appstream dpkg-dev file x11-utils procps python3-mutagen
)

usage() {
    cat >&2 <<EOF
usage: $0 run | test | bench
  run    install what is missing, build, start build/bin/lirrato
  test   install what is missing, build, run all tests with CTest
  bench  install what is missing, build, run the benchmarks build/bin/bench_*
EOF
    exit 2
}

# Prints the packages that are not installed; needs neither network nor root.
missing_packages() {
    local pkg status
    for pkg in "$@"; do
        status=$(dpkg-query -W -f='${db:Status-Abbrev}\n' "$pkg" 2>/dev/null) || true
        # The second status letter is "i" only once a package is fully installed.
        grep -q '^.i' <<<"$status" || printf '%s\n' "$pkg"
    done
}

install_missing() {
    local missing sudo=()
    mapfile -t missing < <(missing_packages "$@")
    if ((${#missing[@]} == 0)); then return 0; fi
    echo "build.sh: installing ${missing[*]}" >&2
    if ((EUID != 0)); then
        command -v sudo >/dev/null || { echo "build.sh: run as root or install sudo" >&2; exit 1; }
        sudo=(sudo)
    fi
    "${sudo[@]}" apt-get update
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y --no-install-recommends "${missing[@]}"
}

build() {
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
    cmake --build build -j"$(nproc)"
}

(($# >= 1)) || usage
command=$1
shift
case $command in
run | test | bench) ;;
*) usage ;;
esac

if [[ $command == run ]]; then
    install_missing "${PACKAGES[@]}"
else
    install_missing "${PACKAGES[@]}" "${TEST_PACKAGES[@]}"
fi
build

case $command in
run)
    exec build/bin/lirrato "$@"
    ;;
test)
    exec scripts/test-env.sh ctest --test-dir build --output-on-failure "$@"
    ;;
bench)
    # shellcheck disable=SC2016 # expanded by the inner shell
    exec scripts/test-env.sh bash -c '
        shopt -s nullglob
        benches=(build/bin/bench_*)
        ((${#benches[@]})) || { echo "build.sh: no build/bin/bench_* programs" >&2; exit 1; }
        status=0
        for b in "${benches[@]}"; do
            [[ -x $b ]] || continue
            echo "== ${b##*/}"
            "$b" "$@" || status=1
        done
        exit "$status"' bench "$@"
    ;;
esac
