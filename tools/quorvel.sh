#!/bin/sh
# Sets up a Debian 12 machine for Quorvel, builds it, and starts the console
# ("run") or runs every test ("test"). Installs missing packages with apt-get,
# as root or through sudo.
set -eu

usage() {
    echo "usage: $0 run|test|build" >&2
    exit 2
}
[ $# -eq 1 ] || usage
mode=$1
case "$mode" in run | test | build) ;; *) usage ;; esac

top=$(cd "$(dirname "$0")/.." && pwd)
build=${QUORVEL_BUILD_DIR:-$top/build}

# What building and running need.
packages="build-essential cmake pkg-config ca-certificates
    qt6-base-dev qt6-qpa-plugins qt6-wayland libgl-dev libsdl2-dev libpulse0 libpulse-dev libglib2.0-dev
    binutils-mingw-w64-x86-64 fonts-liberation fonts-dejavu-core
    googletest libgtest-dev libgmock-dev"
# What the tests need besides: a real X server, window manager and sound
# server, the desktop portal that a desktop's session bus starts, the tools
# that drive and record them, the desktop's D-Bus and screen-reader tools, a
# show controller's OSC tools, the recordings' makers, and gdb for the stacks
# of a program that hangs; and the benchmarks' libraries.
test_packages="libbenchmark-dev libopenal-dev
    xvfb xauth openbox metacity wmctrl xdotool x11-utils x11-xserver-utils x11-apps
    pulseaudio pulseaudio-utils sox espeak-ng python3 python3-numpy
    pipewire pipewire-bin wireplumber pipewire-pulse dbus dbus-daemon xdg-desktop-portal weston
    clang libclang-rt-14-dev stress-ng
    liblo-tools python3-liblo libglib2.0-bin at-spi2-core python3-pyatspi
    desktop-file-utils appstream lintian debootstrap dpkg-dev file fakeroot gdb"
if [ "$mode" = test ]; then
    packages="$packages $test_packages"
fi

missing=""
for p in $packages; do
    if ! dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
        missing="$missing $p"
    fi
done
if [ -n "$missing" ]; then
    echo "Installing:$missing"
    if [ "$(id -u)" -eq 0 ]; then
        as_root=""
    elif command -v sudo >/dev/null 2>&1; then
        as_root="sudo"
    else
        echo "These packages are missing and this is not root (and there is no sudo):$missing" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    $as_root apt-get update
    # shellcheck disable=SC2086
    $as_root apt-get install -y --no-install-recommends $missing
fi

jobs=$(nproc 2>/dev/null || echo 2)
# The tests are built unless the build folder was configured without them; "test" builds them
# and the benchmarks (which it builds, never runs) whatever the folder had.
options=""
if [ "$mode" = test ]; then
    options="-DBUILD_TESTING=ON -DQUORVEL_BENCH=ON"
fi
# shellcheck disable=SC2086
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo $options
cmake --build "$build" -j "$jobs"

case "$mode" in
run)
    exec "$build/app/quorvel"
    ;;
test)
    cd "$build"
    ctest --output-on-failure -j "$jobs" -LE e2e
    # The end-to-end tests play in real time through real servers, one at a time. A run that
    # the machine disturbed too much to tell anything (void) is tried again by the test itself,
    # at most twice, and its log says so. A scenario that failed has failed: it gets no second
    # try. A missing tool or server is a failure here, never a skip.
    unset QUORVEL_E2E_OPTIONAL
    status=0
    ctest --output-on-failure -L e2e || status=$?
    skipped=$(grep -h "^skipped for a missing tool or server: " Testing/Temporary/LastTest*.log 2>/dev/null || true)
    if [ -n "$skipped" ]; then
        echo "$skipped" >&2
        echo "end-to-end tests were skipped for a missing tool or server" >&2
        status=1
    fi
    exit "$status"
    ;;
esac
