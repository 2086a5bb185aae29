#!/usr/bin/env bash
# MirelleV7.3 as a program on an X server (Xvfb), polling the simulator: CPU share and resident
# memory of the program's process over a few seconds, several runs, and the poll period on the
# wire from the simulator's summary.
#   bench/mirelle/program_under_xvfb.sh BUILD_DIR [RUNS] [SECONDS]
# Needs Xvfb and xdotool (scripts/setup installs them; xdotool is extra).
set -euo pipefail
build=${1:?build directory}
runs=${2:-3}
seconds=${3:-5}
program=$build/mirelle/MirelleV7.3
sim=$build/tools/relaysim/relaysim
display=:57
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb $display -screen 0 1280x1024x24 >/dev/null 2>&1 &
pids+=($!)
sleep 1
export DISPLAY=$display RELAYBOARD_PORTS=$work/ports
tick=$(getconf CLK_TCK)

for run in $(seq "$runs"); do
  "$sim" --port COM3 --board 1:0x5A3C --summary-json >"$work/summary.json" 2>/dev/null &
  simpid=$!
  sleep 0.5
  "$program" >/dev/null 2>&1 &
  pid=$!
  win=""
  for _ in $(seq 50); do
    win=$(xdotool search --pid "$pid" --onlyvisible 2>/dev/null | head -1 || true)
    [ -n "$win" ] && break
    sleep 0.1
  done
  [ -n "$win" ] || { echo "no window"; exit 1; }
  # Port box (client 112,8) to 3, then the port button (256,8).
  xdotool mousemove --window "$win" 125 20 click --repeat 2 1 key ctrl+a type 3
  xdotool mousemove --window "$win" 300 20 click 1
  sleep 1
  read -r -a before < <(cut -d' ' -f14,15 "/proc/$pid/stat")
  sleep "$seconds"
  read -r -a after < <(cut -d' ' -f14,15 "/proc/$pid/stat")
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  kill -TERM "$simpid"; wait "$simpid" 2>/dev/null || true
  cpu_ticks=$(( after[0] + after[1] - before[0] - before[1] ))
  cpu=$(awk -v t="$cpu_ticks" -v hz="$tick" -v s="$seconds" 'BEGIN { printf "%.2f", 100 * t / hz / s }')
  period=$(python3 -c 'import json,sys; d=json.loads(open(sys.argv[1]).read().strip().splitlines()[-1]); p=d["period_ms"]; print("%.1f/%.1f" % (p["median"], p["p99"]))' "$work/summary.json")
  echo "run $run: cpu ${cpu}% rss ${rss} kB period median/p99 ${period} ms"
done
