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
LAB4_RUN_PACKAGES=(cmake make g++ qt6-base-dev qt6-qpa-plugins qt6-wayland fonts-liberation)
# The program on a virtual X display, with a screenshot.
LAB4_XVFB_PACKAGES=(xvfb xauth xdotool imagemagick)
# python3: the real-window tests' close request (tests/app/x_close_window.py).
# dpkg-dev and file: cpack's Debian package (dpkg-shlibdeps finds the run-time
# dependencies, file tells it the binaries); lintian checks that package.
LAB4_TEST_PACKAGES=(libgtest-dev libgmock-dev "${LAB4_XVFB_PACKAGES[@]}" python3 desktop-file-utils appstream
                    groff-base dpkg-dev file lintian)
LAB4_BENCH_PACKAGES=(libbenchmark-dev python3-psutil)

lab4_as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo "$@"
  else
    echo "Installing packages needs root or sudo; run this as root, or install sudo." >&2
    return 1
  fi
}

# Installs the Debian packages given that are not installed yet.
lab4_install_missing() {
  local missing=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  lab4_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q || return
  lab4_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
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
