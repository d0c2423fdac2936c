#!/usr/bin/env bash
# Runs the installer's wait for the stopped agent's process (waitForAgent in
# actions.js) under Wine's cscript and checks that it pauses between its
# tries instead of keeping a processor busy, that it gives up after its
# budget, and that it returns at once when the file is free or gone.
#
#   bash packaging/windows/actions_wait_test.sh WORKDIR
#
# Uses the Wine prefix in $WINEPREFIX when set (msi_install_test.sh runs it
# in its own), else makes one in WORKDIR/wineprefix. Wine lets a running
# executable be opened for writing, so the file the agent would still hold is
# stood for by one with the immutable attribute (chattr +i: root, and a file
# system that has it), which no one may open for writing.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 WORKDIR" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$1"
work=$(realpath "$1")
wine=/usr/lib/wine/wine64
budget=2000
own_prefix=
if [ -z "${WINEPREFIX:-}" ]; then
  export WINEPREFIX=$work/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  own_prefix=1
fi
held=$work/held.exe
cleanup() {
  chattr -i "$held" 2>/dev/null || true
  [ -z "$own_prefix" ] || wineserver -k 2>/dev/null || true
}
trap cleanup EXIT
fail() {
  echo "actions_wait_test: FAIL: $*" >&2
  exit 1
}
winpath() { printf 'Z:%s' "${1//\//\\}"; }

if [ -n "$own_prefix" ] && [ ! -f "$WINEPREFIX/system.reg" ]; then
  unset DISPLAY
  "$wine" wineboot -i >/dev/null 2>&1
  wineserver -w
fi
cat "$here/actions.js" "$here/actions_wait_test.js" >"$work/wait.js"
chattr -i "$held" 2>/dev/null || true
rm -f "$held" "$work/free.exe"
echo "held by no one" >"$work/free.exe"
echo "held" >"$held"
chattr +i "$held" || fail "cannot make $held immutable (needs root and a file system with the attribute)"

# file | what the wait logs | its tries at most (at least 1 when the file
# exists). Held: one try about every second of the budget, where a loop
# without pauses tries thousands of times.
failures=0
while IFS='|' read -r file want max_tries; do
  out=$("$wine" cscript //nologo "$(winpath "$work/wait.js")" "$(winpath "$work/$file")" "$budget" 2>&1 | tr -d '\r')
  tries=$(sed -n 's/^result 1, tries \([0-9]*\)$/\1/p' <<<"$out")
  min_tries=1
  [ "$file" != gone.exe ] || min_tries=0
  if ! grep -qF -- "$want" <<<"$out" || [ -z "$tries" ] || [ "$tries" -lt "$min_tries" ] || [ "$tries" -gt "$max_tries" ]; then
    echo "$file: expected \"$want\" and $min_tries to $max_tries tries, got: $out"
    failures=$((failures + 1))
  else
    echo "$file: $(grep '^Ridover' <<<"$out" || echo 'nothing logged'); $tries tries"
  fi
done <<EOT
held.exe|still in use after $budget ms|$((budget / 1000 + 2))
free.exe|free after|1
gone.exe|result 1, tries 0|0
EOT
[ "$failures" -eq 0 ] || fail "$failures case(s) differ"
echo "actions_wait_test: passed"
