# Shared by scripts/run, scripts/test and scripts/bench: installing what is
# missing, building. Sourced, not run.
#
# The package lists name everything the scripts and the tests call that a
# minimal Debian 12 (debootstrap --variant=minbase) lacks: apt installs
# without recommends, so a tool that a package only recommends (make for
# cmake) is named here itself.

LAB4_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# make: the build program CMake's default generator drives.
# qt6-wayland: on a Wayland desktop the program runs natively, not through Xwayland.
# libxcb1-dev: the program watches its X connection's error state itself.
LAB4_RUN_PACKAGES=(cmake make g++ qt6-base-dev qt6-qpa-plugins qt6-wayland libxcb1-dev fonts-liberation)
# The program on a virtual X display, with a screenshot.
# x11-utils: xprop, which reads the window's class for the launcher test.
LAB4_XVFB_PACKAGES=(xvfb xauth xdotool imagemagick x11-utils)
# python3: the real-window tests' close request (tests/app/x_close_window.py).
# clang: the thread-safety analysis of the OS layer (tests/CMakeLists.txt).
# dbus-daemon: the real-window tests' own session bus.
# dpkg-dev and file: cpack's Debian package (dpkg-shlibdeps finds the run-time
# dependencies, file tells it the binaries); lintian checks that package.
LAB4_TEST_PACKAGES=(libgtest-dev libgmock-dev "${LAB4_XVFB_PACKAGES[@]}" python3 dbus-daemon desktop-file-utils appstream
                    groff-base dpkg-dev file lintian clang)
LAB4_BENCH_PACKAGES=(libbenchmark-dev python3-psutil)

# The packages among those given that are not installed, one a line.
lab4_missing_packages() {
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || echo "$pkg"
  done
}

# Installs the Debian packages given that are not installed yet, before any
# build: as root with apt-get; otherwise with sudo where it can ask (a
# terminal) or needs no password. Where neither can, it names the missing
# packages and the exact command to install them, and fails.
lab4_install_missing() {
  local missing=()
  mapfile -t missing < <(lab4_missing_packages "$@")
  [ ${#missing[@]} -eq 0 ] && return 0
  local install=(apt-get install -y -q --no-install-recommends "${missing[@]}")
  if [ "$(id -u)" -eq 0 ]; then
    echo "Installing: ${missing[*]}"
    env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
      env DEBIAN_FRONTEND=noninteractive "${install[@]}" && return 0
    echo "Installing ${missing[*]} failed." >&2
    return 1
  fi
  if command -v sudo >/dev/null && { [ -t 0 ] || sudo -n true 2>/dev/null; }; then
    echo "Installing with sudo: ${missing[*]}"
    sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q &&
      sudo env DEBIAN_FRONTEND=noninteractive "${install[@]}" && return 0
  fi
  local line="apt-get install --no-install-recommends ${missing[*]}"
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them as root, then run this again:" >&2
  if command -v sudo >/dev/null; then
    echo "  sudo $line" >&2
  else
    echo "  su -c '$line'" >&2
  fi
  return 1
}

# lab4_build DIR [cmake options...]: configures (once) and builds into DIR.
# Returns non-zero when either step fails, also where errexit is off (as in
# the condition of an if).
lab4_build() {
  local dir="$1"
  shift
  cmake -S "$LAB4_ROOT" -B "$dir" "$@" >/dev/null || return
  cmake --build "$dir" -j "$(nproc)"
}
