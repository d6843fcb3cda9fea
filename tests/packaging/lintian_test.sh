#!/usr/bin/env bash
# lintian on the package deb_test.sh left in OUT_DIR: no error, no warning.
# Without lintian the check is skipped (exit status 77), saying so.
# Usage: lintian_test.sh OUT_DIR
set -euo pipefail
out="$1"
if ! command -v lintian >/dev/null; then
  echo "SKIP: lintian is not installed (apt-get install lintian)"
  exit 77
fi
shopt -s nullglob
debs=("$out"/qarn-lab4_*.deb)
[ ${#debs[@]} -eq 1 ] || { echo "FAIL: no package in $out"; exit 1; }
# lintian leaves its ELF caches (mldbm-elf-*) in the temporary directory,
# two a run: they go into one of the test's own, removed at the end.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
# Root is warned against, not refused; the tags are what count.
lintian --fail-on error,warning --info "${debs[0]}" 2>&1 | grep -v '^running with root privileges is not recommended!$' || true
lintian --fail-on error,warning "${debs[0]}" >/dev/null 2>&1 || { echo "FAIL: lintian found errors or warnings"; exit 1; }
echo "ok"
