#!/usr/bin/env bash
# scripts/build-qt-windows and its cache, with a stand-in for the Qt build (RELAYBOARD_QT_BUILD_COMMAND)
# that installs just the files a Windows build looks for, so no case takes the real hour.
#   tests/scripts/build_qt_windows_test.sh SOURCE_DIR
set -uo pipefail
src=${1:?usage: build_qt_windows_test.sh SOURCE_DIR}
script=$src/scripts/build-qt-windows
tmp=$(mktemp -d "${TMPDIR:-/tmp}/build-qt-windows-test.XXXXXX")
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; rm -rf "$tmp"' EXIT
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Waits up to 30 s for a condition (a shell command); false when it never held.
wait_for() {
  local i
  for ((i = 0; i < 300; i++)); do
    eval "$1" && return 0
    sleep 0.1
  done
  return 1
}

# The stand-in build: logs each run, installs a Qt that a Windows build would find, and, while
# $tmp/hold exists, stays in the middle of its work (so that a second run starts meanwhile).
cat >"$tmp/fake-build" <<'EOF'
#!/usr/bin/env bash
set -eu
prefix=$1
echo "start $$" >>"$FAKE_LOG"
mkdir -p "$prefix/lib/cmake/Qt6" "$prefix/lib/cmake/Qt6Widgets"
for f in lib/cmake/Qt6/qt.toolchain.cmake lib/cmake/Qt6/Qt6Config.cmake lib/cmake/Qt6Widgets/Qt6WidgetsConfig.cmake; do
  echo "# stand-in" >"$prefix/$f"
done
for ((i = 0; i < 300; i++)); do [ -e "$FAKE_HOLD" ] || break; sleep 0.1; done
[ -z "${FAKE_FAIL:-}" ] || exit 1
echo "done $$" >>"$FAKE_LOG"
EOF
chmod +x "$tmp/fake-build"

# Each case gets a fresh cache.
n=0
new_cache() {
  n=$((n + 1))
  export RELAYBOARD_CACHE=$tmp/cache$n FAKE_LOG=$tmp/log$n FAKE_HOLD=$tmp/hold$n
  export RELAYBOARD_QT_BUILD_COMMAND=$tmp/fake-build
  unset FAKE_FAIL
  : >"$FAKE_LOG"
  prefix=$("$script" --print-prefix)
}
builds() { grep -c '^start' "$FAKE_LOG"; }
holds_qt() {
  [ -f "$1/.complete" ] && [ -f "$1/lib/cmake/Qt6/qt.toolchain.cmake" ] && [ -f "$1/lib/cmake/Qt6/Qt6Config.cmake" ] &&
    [ -f "$1/lib/cmake/Qt6Widgets/Qt6WidgetsConfig.cmake" ]
}

# 1. Two runs at once: the second waits for the first and takes its result; the cache is built
#    once, and both print the prefix.
new_cache
touch "$FAKE_HOLD"
"$script" >"$tmp/a.out" 2>&1 &
a=$!
pids+=("$a")
wait_for '[ "$(builds)" -ge 1 ]' || fail "two runs: the first run's build never started"
"$script" >"$tmp/b.out" 2>&1 &
b=$!
pids+=("$b")
# The second one either waits (fixed) or gets as far as building itself (the fault).
wait_for 'grep -q waiting "$tmp/b.out" || [ "$(builds)" -ge 2 ]' || fail "two runs: the second run did nothing"
rm -f "$FAKE_HOLD"
wait "$a" || fail "two runs: the first run failed: $(cat "$tmp/a.out")"
wait "$b" || fail "two runs: the second run failed: $(cat "$tmp/b.out")"
[ "$(builds)" -eq 1 ] || fail "two runs: Qt was built $(builds) times, not once"
holds_qt "$prefix" || fail "two runs: the cache is not a complete Qt: $(find "$RELAYBOARD_CACHE" | sort | tr '\n' ' ')"
[ "$(tail -n 1 "$tmp/a.out")" = "$prefix" ] || fail "two runs: the first run did not print the prefix last"
[ "$(tail -n 1 "$tmp/b.out")" = "$prefix" ] || fail "two runs: the second run did not print the prefix last"
[ -z "$(find "$RELAYBOARD_CACHE" -maxdepth 1 -name 'work-*')" ] || fail "two runs: a work folder was left behind"

# 2. A cache marked complete that holds no Qt (what the race left behind) is built again.
new_cache
mkdir -p "$prefix"
touch "$prefix/.complete"
"$script" >"$tmp/c.out" 2>&1 || fail "empty cache: the run failed: $(cat "$tmp/c.out")"
[ "$(builds)" -eq 1 ] || fail "empty cache: marked complete without Qt, it was not rebuilt"
holds_qt "$prefix" || fail "empty cache: no complete Qt after the run"

# 3. A cache as the earlier script left it (the same mark) is taken as it is.
new_cache
"$tmp/fake-build" "$prefix" && : >"$FAKE_LOG"
echo "qt6-base, static" >"$prefix/build-info.txt"
touch "$prefix/.complete"
out=$("$script" 2>&1) || fail "earlier cache: the run failed: $out"
[ "$(builds)" -eq 0 ] || fail "earlier cache: a complete cache was built again"
[ "$(tail -n 1 <<<"$out")" = "$prefix" ] || fail "earlier cache: the run did not print the prefix last"

# 4. A failed build leaves no mark, and the next run builds again.
new_cache
FAKE_FAIL=1 "$script" >"$tmp/d.out" 2>&1 && fail "failed build: the run succeeded"
[ ! -e "$prefix/.complete" ] || fail "failed build: the cache was marked complete"
"$script" >"$tmp/e.out" 2>&1 || fail "failed build: the next run failed: $(cat "$tmp/e.out")"
[ "$(builds)" -eq 2 ] || fail "failed build: the next run did not build again"
holds_qt "$prefix" || fail "failed build: no complete Qt after the next run"

[ $failures -eq 0 ] && echo "build-qt-windows: all cases passed"
exit $((failures > 0))
