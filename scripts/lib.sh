# Shared by scripts/run and scripts/test: installing what is missing, building.
# Sourced, not run.

LAB4_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# qt6-wayland: on a Wayland desktop the program runs natively, not through Xwayland.
LAB4_RUN_PACKAGES=(cmake g++ qt6-base-dev qt6-qpa-plugins qt6-wayland fonts-liberation)
LAB4_TEST_PACKAGES=(libgtest-dev libgmock-dev xvfb xauth xdotool imagemagick desktop-file-utils appstream groff-base)
LAB4_BENCH_PACKAGES=(libbenchmark-dev python3-psutil)

lab4_as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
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
  lab4_as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  lab4_as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# lab4_build DIR [cmake options...]: configures (once) and builds into DIR.
lab4_build() {
  local dir="$1"
  shift
  cmake -S "$LAB4_ROOT" -B "$dir" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}
