#!/usr/bin/env bash
# The one set-up entry: installs the Debian packages that are missing, builds
# into build/, then runs the program, its tests or its benchmarks.
set -euo pipefail

cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")"

# What the program needs to build and run.
PACKAGES=(
    cmake g++ make pkg-config
    qt6-base-dev libgl-dev libpulse-dev
    libespeak-ng-dev espeak-ng-data flite1-dev flite
    libsoxr-dev libsndfile1-dev libicu-dev lame fonts-wqy-microhei
    qt6-translations-l10n help2man
    libzip-dev libpoppler-qt6-dev poppler-data
    ffmpeg
)
# What the tests and benchmarks need besides: their private sound server, display and
# bus, and tools to check the results. A desktop that runs PipeWire gets no second sound
# server from ./build.sh run.
TEST_PACKAGES=(
    pulseaudio pulseaudio-utils xvfb xauth dbus espeak-ng
    mpg123 sox parallel desktop-file-utils appstream dpkg-dev file x11-utils procps
    python3-mutagen lintian man-db xdotool
)
# The sanitiser build that ./build.sh test runs besides.
TEST_PACKAGES+=(clang libclang-rt-14-dev)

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

# A second build with clang's AddressSanitizer and UndefinedBehaviorSanitizer: the fast
# test programs, then each fuzz target for a bounded time from its corpus of real texts.
SANITIZER_TESTS=(tst_markup tst_textfile tst_names tst_speech tst_books)
FUZZ_TARGETS=(markup text books)
FUZZ_SECONDS=${LIRRATO_FUZZ_SECONDS:-60}

sanitizer_build() {
    cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
        -DLIRRATO_SANITIZE=ON
    cmake --build build-asan -j"$(nproc)" --target "${SANITIZER_TESTS[@]}" \
        "${FUZZ_TARGETS[@]/#/fuzz_}"
}

# Prints each fuzz target's executions; fails on any finding.
sanitizer_test() {
    local status=0 target work log tests
    export ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
    tests=$(IFS='|'; echo "${SANITIZER_TESTS[*]}")
    scripts/test-env.sh ctest --test-dir build-asan -R "^($tests)\$" --output-on-failure ||
        status=1
    for target in "${FUZZ_TARGETS[@]}"; do
        work=build-asan/fuzz/$target
        log=$work/fuzz.log
        mkdir -p "$work/corpus" "$work/findings"
        # New inputs go to the first folder; the texts in the source tree stay as they are.
        if build-asan/bin/fuzz_"$target" -max_total_time="$FUZZ_SECONDS" -timeout=25 \
            -print_final_stats=1 -artifact_prefix="$work/findings/" \
            "$work/corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
            echo "fuzz_$target: $(grep -m1 -o 'stat::number_of_executed_units: [0-9]*' "$log" |
                grep -o '[0-9]*$') executions in $FUZZ_SECONDS s, no finding"
        else
            echo "fuzz_$target: FAILED, findings in $work/findings; the end of $log:" >&2
            tail -n 40 "$log" >&2
            status=1
        fi
    done
    return "$status"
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
# Both builds share a compiler cache when there is one.
if [[ -z ${CMAKE_CXX_COMPILER_LAUNCHER:-} ]] && command -v ccache >/dev/null; then
    export CMAKE_CXX_COMPILER_LAUNCHER=ccache
fi
build

case $command in
run)
    exec build/bin/lirrato "$@"
    ;;
test)
    status=0
    scripts/test-env.sh ctest --test-dir build --output-on-failure "$@" || status=1
    sanitizer_build
    sanitizer_test || status=1
    exit "$status"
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
