#!/usr/bin/env bash
# Runs `make test` (or, given arguments, pytest with them) as "labtester": a user who is not root, in a
# private group of their own and no other, with a umask of 002, on a fresh copy of this tree in their home.
# Run it as root; it makes the user once (useradd --user-group) and leaves them for the next run.
#   sudo bash tests/as_lab_user.sh                      # the whole suite, then the benchmarks at a small size
#   sudo bash tests/as_lab_user.sh tests/Utils/hdfio    # pytest on a part of the suite
set -euo pipefail
[ "$(id -u)" = 0 ] || { echo "run this as root: it makes the user and runs the tests as them" >&2; exit 2; }
user=labtester
top=$(cd "$(dirname "$0")/.." && pwd -P)
# The tree as git sees it (edits not yet committed too), without what the build made. The checkout is
# often a lab user's, not root's: git trusts it for these calls alone (safe.directory), never for good.
files=$(mktemp)
trap 'rm -f "$files"' EXIT
git -c safe.directory="$top" -C "$top" ls-files -z --cached --others --exclude-standard >"$files"
# The checks passed: the user is made now, and only now.
id -u "$user" >/dev/null 2>&1 || useradd --create-home --user-group --shell /bin/bash "$user"
home=$(getent passwd "$user" | cut -d: -f6)
rm -rf "$home/vexil"
runuser -u "$user" -- mkdir "$home/vexil"
tar -C "$top" --null --ignore-failed-read -T "$files" -c | runuser -u "$user" -- tar -C "$home/vexil" -x
rm -f "$files"  # exec below runs no trap
cd "$home/vexil"
# A git checkout of its own, as the tests of what the examples leave in the tree ask.
runuser -u "$user" -- env HOME="$home" bash -c 'git init -q && git add -A && git -c user.name=lab -c user.email=lab@localhost commit -qm copy'
exec runuser -u "$user" -- env -i HOME="$home" USER="$user" LOGNAME="$user" PATH=/usr/bin:/bin LANG=C.UTF-8 \
  bash -c 'umask 002 && if [ $# = 0 ]; then make test; else make build && .venv/bin/python -m pytest -q "$@"; fi' \
  bash "$@"
