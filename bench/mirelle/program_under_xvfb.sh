#!/usr/bin/env bash
# The console builds as programs on an X server (Xvfb), polling the simulator: CPU share and
# resident memory of the program's process over a few seconds, several runs per build, the
# medians, and the poll period on the wire from the simulator's summary.
#   bench/mirelle/program_under_xvfb.sh BUILD_DIR [RUNS] [SECONDS] [PROGRAM]...
# PROGRAM defaults to all four builds (MirelleV7.3 MirelleV7.2 MirelleV7.21 MirelleV6).
# The V7 builds keep name.txt beside the program: when there is none, the first start creates it
# (its two boxes are answered here) and the script removes it again at the end.
# Needs Xvfb and xdotool (scripts/setup --bench installs them).
set -euo pipefail
build=${1:?build directory}
runs=${2:-5}
seconds=${3:-5}
shift $(( $# < 3 ? $# : 3 ))
programs=("$@")
[ ${#programs[@]} -gt 0 ] || programs=(MirelleV7.3 MirelleV7.2 MirelleV7.21 MirelleV6)
sim=$build/tools/relaysim/relaysim
names=$build/mirelle/name.txt
work=$(mktemp -d)
pids=()
had_names=0
[ -e "$names" ] && had_names=1
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  [ $had_names -eq 1 ] || rm -f "$names"
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display and says which once it is ready.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -noreset 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start"; exit 1; }
export DISPLAY=:$(head -1 "$work/display") RELAYBOARD_PORTS=$work/ports
# CPU time of all the program's threads in ns, from the scheduler's clock (the tick-based
# counters of /proc/PID/stat line up with a 50 ms poll and miscount it badly).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ s += $1 } END { printf "%.0f\n", s }'; }

median() { sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.2f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The main window of the program (its caption names the relay board); any other window of it
# is one of the name file's boxes and is answered with Enter.
main_window() {
  local pid=$1 win name
  for _ in $(seq 100); do
    for win in $(xdotool search --pid "$pid" --onlyvisible 2>/dev/null || true); do
      name=$(xdotool getwindowname "$win" 2>/dev/null || true)
      case "$name" in
        *继电器板*) echo "$win"; return 0 ;;
        *) xdotool windowfocus --sync "$win" key Return 2>/dev/null || true ;;
      esac
    done
    sleep 0.1
  done
  return 1
}

for program in "${programs[@]}"; do
  exe=$build/mirelle/$program
  [ -x "$exe" ] || { echo "$program: not built"; continue; }
  : >"$work/cpu"; : >"$work/rss"; : >"$work/period"
  for run in $(seq "$runs"); do
    "$sim" --port COM3 --board 1:0x5A3C --summary-json >"$work/summary.json" 2>/dev/null &
    simpid=$!
    for _ in $(seq 50); do [ -e "$work/ports/COM3" ] && break; sleep 0.1; done
    "$exe" >/dev/null 2>&1 &
    pid=$!
    win=$(main_window "$pid") || { echo "$program: no window"; exit 1; }
    # Port box (client 112,8) to 3, then the port button (256,8).
    xdotool mousemove --window "$win" 125 20 click --repeat 2 1 key ctrl+a type 3
    xdotool mousemove --window "$win" 300 20 click 1
    sleep 1
    before=$(cpu_ns "$pid")
    sleep "$seconds"
    after=$(cpu_ns "$pid")
    rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
    kill "$pid"; wait "$pid" 2>/dev/null || true
    kill -TERM "$simpid"; wait "$simpid" 2>/dev/null || true
    cpu=$(awk -v a="$after" -v b="$before" -v s="$seconds" 'BEGIN { printf "%.2f", 100 * (a - b) / 1e9 / s }')
    period=$(python3 -c 'import json,sys; d=json.loads(open(sys.argv[1]).read().strip().splitlines()[-1]); print("%.1f" % d["period_ms"]["median"])' "$work/summary.json")
    echo "$program run $run: cpu ${cpu}% rss ${rss} kB poll period median ${period} ms"
    echo "$cpu" >>"$work/cpu"; echo "$rss" >>"$work/rss"; echo "$period" >>"$work/period"
  done
  echo "$program median of $runs: cpu $(median <"$work/cpu")% rss $(median <"$work/rss") kB poll period $(median <"$work/period") ms"
done
