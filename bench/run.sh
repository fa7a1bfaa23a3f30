#!/usr/bin/env bash
# run.sh -- the benchmark: our server against four peer FTP servers, side by side on loopback.
#
#   bench/run.sh [ROUNDS] [OUT-DIR]      (defaults: 3 rounds, a fresh temporary directory)
#   bench/run.sh --restart               (for the harness: kill our server and start it again)
#
# Builds the program in Release, starts it headless from a fresh state folder with its own
# settings file, starts the peers, measures the machine's limits, runs every workload on every
# server (interleaved by the harness), prints the table with ratios to our server and a check
# of our targets, and stops everything on exit. Writes OUT-DIR/limits.json, results.jsonl,
# compare.log, table.md, targets.md and versions.txt. Needs root (the peers chroot and drop
# privileges). Loopback only.
#
# Environment: ORVANTI_BENCH_STATE (our state folder, default /tmp/orvanti-bench),
#              ORVANTI_PEERS_DIR (the harness folder when ../shared/bench beside the
#              repository is missing), ORVANTI_BENCH_LIMIT (seconds for the whole compare run).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/.." && pwd)
STATE=${ORVANTI_BENCH_STATE:-/tmp/orvanti-bench}
PORT=2121
BUSER=benchuser
BPASS=benchpass
EXE="$STATE/orvanti-ftp"
PIDFILE="$STATE/pid"
PEERS=(vsftpd pure-ftpd pyftpdlib proftpd)

log() { echo "run.sh: $*" >&2; }

pid_alive() { [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null; }
port_busy() { ss -Hltn "sport = :$PORT" | grep -q .; }

stop_server() {
  # Only the PID we recorded: never a process found by name.
  [ -f "$PIDFILE" ] || return 0
  local pid i
  pid=$(cat "$PIDFILE")
  if pid_alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    for i in $(seq 1 100); do pid_alive "$pid" || break; sleep 0.1; done
    if pid_alive "$pid"; then
      log "server pid $pid ignored SIGTERM for 10 s; killing it"
      kill -KILL "$pid" 2>/dev/null || true
      for i in $(seq 1 50); do pid_alive "$pid" || break; sleep 0.1; done
    fi
  fi
  rm -f "$PIDFILE"
}

start_server() {
  local pid i
  if port_busy; then log "port $PORT is in use; not starting our server"; exit 1; fi
  # The settings are rewritten at every start: a real exit saves the window's values into
  # the file, and each run must begin from the same configuration.
  cat > "$STATE/orvanti-ftp.ini" <<INI
[system]
ftpport=$PORT
maxconnections=0
Launch=0
AutoActive=1
codepage=win32

[$BUSER]
userpassw=$BPASS
HomeDir=$STATE/root
INI
  # Headless: no display variables, stdin not a terminal; its own session so that the
  # harness's process-tree figures see only the server.
  env -u DISPLAY -u WAYLAND_DISPLAY setsid "$EXE" < /dev/null >> "$STATE/server.log" 2>&1 &
  pid=$!
  echo "$pid" > "$PIDFILE"
  for i in $(seq 1 100); do
    port_busy && break
    pid_alive "$pid" || break
    sleep 0.1
  done
  if ! pid_alive "$pid" || ! port_busy; then
    log "our server failed to start; its output:"; tail -20 "$STATE/server.log" >&2 || true
    rm -f "$PIDFILE"; exit 1
  fi
  # setsid execs in place (the background job is no group leader), so $! is the server itself.
  if [ "$(readlink "/proc/$pid/exe")" != "$EXE" ]; then
    log "pid $pid is not $EXE"; exit 1
  fi
  log "our server started: pid $pid, ftp://$BUSER@127.0.0.1:$PORT/ root $STATE/root"
}

if [ "${1:-}" = "--restart" ]; then
  stop_server
  start_server
  exit 0
fi

ROUNDS=${1:-3}
OUT=${2:-}
case "$ROUNDS" in ''|*[!0-9]*) echo "usage: $0 [ROUNDS] [OUT-DIR] | --restart" >&2; exit 2 ;; esac
[ "$ROUNDS" -ge 1 ] || { echo "ROUNDS must be at least 1" >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { log "needs root (the peers chroot and drop privileges)"; exit 1; }

BENCH="$REPO/../shared/bench"
if [ ! -x "$BENCH/ftpbench" ] || [ ! -x "$BENCH/peers.sh" ]; then
  BENCH=${ORVANTI_PEERS_DIR:-}
  if [ -z "$BENCH" ] || [ ! -x "$BENCH/ftpbench" ] || [ ! -x "$BENCH/peers.sh" ]; then
    log "no harness: neither $REPO/../shared/bench nor ORVANTI_PEERS_DIR holds ftpbench and peers.sh"
    exit 1
  fi
fi
BENCH=$(cd "$BENCH" && pwd)

# SECURITY: the state folder is wiped and its pidfile trusted; refuse a folder that is not
# ours from an earlier run.
if [ -d "$STATE" ] && [ -n "$(ls -A "$STATE")" ] && [ ! -e "$STATE/orvanti-ftp.ini" ]; then
  log "$STATE exists and is not a state folder of this script; set ORVANTI_BENCH_STATE"; exit 1
fi

if [ -z "$OUT" ]; then OUT=$(mktemp -d -t orvanti-bench-out.XXXXXX); fi
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)

cd "$REPO"
"$REPO/scripts/deps.sh" build-essential cmake ninja-build pkg-config qt6-base-dev curl iperf3 python3 iproute2
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DORVANTI_TESTS=OFF > /dev/null
cmake --build build-release --target orvanti-ftp

# Everything started from here on is stopped on exit, whatever the way out.
PEER_ROOTS=()
cleanup() {
  local rc=$? r p
  trap - EXIT INT TERM
  stop_server
  "$BENCH/peers.sh" stop all || true
  # The harness deletes its fixtures when it ends normally; an interrupted run leaves
  # 1 GiB files behind.
  for r in "$STATE/root" "${PEER_ROOTS[@]}"; do
    [ -d "$r" ] && "$BENCH/ftpbench" clean "$r" > /dev/null 2>&1 || true
  done
  # The upload source of a harness that was killed (its PID is in the name).
  for r in /dev/shm/ftpbench-src-*.bin; do
    [ -e "$r" ] || continue
    p=${r##*-}; p=${p%.bin}
    pid_alive "$p" || rm -f "$r"
  done
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

stop_server
rm -rf "$STATE"
mkdir -p "$STATE/root"
chmod 755 "$STATE" "$STATE/root"
cp build-release/app/orvanti-ftp "$EXE"
start_server

"$BENCH/peers.sh" start all
ours="127.0.0.1 $PORT $BUSER $BPASS $STATE/root --pidfile $PIDFILE --label ours"
ours+=" --restart 'ORVANTI_BENCH_STATE=$(printf '%q' "$STATE") $(printf '%q' "$HERE/run.sh") --restart'"
targets=("$ours")
for p in "${PEERS[@]}"; do
  a=$("$BENCH/peers.sh" args "$p")
  # Every server's idle_mem is measured on a fresh process, the peers' as well as ours.
  targets+=("$a --restart '$(printf '%q' "$BENCH/peers.sh") restart $p'")
  PEER_ROOTS+=("$(echo "$a" | awk '{ print $5 }')")
done

{
  "$BENCH/peers.sh" versions
  echo "ours $(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo '?')$(git -C "$REPO" diff --quiet HEAD 2>/dev/null || echo ' (with uncommitted changes)'), g++ $(g++ -dumpfullversion), Release"
  echo "nproc $(nproc); kernel $(uname -r); cpu $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
  # Other work on the machine shows in every figure.
  echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$OUT/versions.txt"
"$BENCH/ftpbench" limits | tee "$OUT/limits.json"

: > "$OUT/results.jsonl"
# Each workload stops itself after 300 s; this bounds the whole run as well.
limit=${ORVANTI_BENCH_LIMIT:-$((ROUNDS * 1800 + 600))}
set +e
# The JSON lines also go to results.jsonl; the terminal shows the progress lines and the table.
timeout -k 30 "$limit" "$BENCH/ftpbench" compare --rounds "$ROUNDS" --json-out "$OUT/results.jsonl" \
  "${targets[@]}" 2>&1 | tee "$OUT/compare.log" | grep --line-buffered -v '^{' >&2
compare_rc=${PIPESTATUS[0]}
set -e
[ "$compare_rc" -eq 0 ] || log "compare ended with status $compare_rc (a workload failed or the run hit its limit)"

"$BENCH/ftpbench" report "$OUT/results.jsonl" --ratio-to ours | tee "$OUT/table.md"

# Our targets, each against the best peer of this same run.
python3 - "$OUT/results.jsonl" "$OUT/limits.json" <<'PY' | tee "$OUT/targets.md"
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
limits = json.load(open(sys.argv[2]))
def med(label, w, key=None):
    v = [(r["details"].get(key) if key else r["value"]) for r in rows
         if r["label"] == label and r["workload"] == w and r["ok"]]
    v = [x for x in v if x is not None]
    return statistics.median(v) if v else None
peers = sorted({r["label"] for r in rows} - {"ours"})
def f(v):
    return "%.0f" % v if abs(v) >= 100 else "%.3g" % v
# (workload, higher is better, target as a multiple of the best peer)
goals = [("retr_big", True, 1.1), ("stor_big", True, 1.0), ("small_files", True, 1.0),
         ("sessions", True, 1.0), ("list_big", False, 1.0), ("noop_rtt", True, 1.0)]
print("| workload | ours | best peer | ours / best peer | target | met |")
print("|---|---|---|---|---|---|")
for w, up, goal in goals:
    o = med("ours", w)
    p = {l: med(l, w) for l in peers}
    p = {l: v for l, v in p.items() if v is not None}
    if o is None or not p:
        print("| %s | %s | - | - | - | no result |" % (w, "FAILED" if o is None else f(o)))
        continue
    best = (max if up else min)(p, key=p.get)
    ratio = o / p[best] if up else p[best] / o
    print("| %s | %s | %s (%s) | %.2f× | ≥ %.2f× | %s |"
          % (w, f(o), f(p[best]), best, ratio, goal, "yes" if ratio >= goal else "NO"))
o = med("ours", "retr_big")
lim = limits.get("iperf3_MB_s")
if o is not None and lim:
    print("| retr_big / loopback | %s MB/s | %s MB/s (iperf3) | %.0f %% | ≥ 75 %% | %s |"
          % (f(o), lim, 100 * o / lim, "yes" if o >= 0.75 * lim else "NO"))
m = med("ours", "idle_mem")
print("| idle_mem | %s KB/session | - | - | ≤ 32 KB | %s |"
      % ("-" if m is None else f(m), "no result" if m is None else ("yes" if m <= 32 else "NO")))
# The client is one Python process: near 100 % of a core, it and not the server sets the rate.
print()
for label in ["ours"] + peers:
    for r in rows:
        if r["label"] == label and r["workload"] == "sessions" and r["ok"]:
            d = r["details"]
            print("sessions, %s, round %s: client CPU %.2f s in %.2f s wall (%.0f %% of one core), "
                  "%s reconnects" % (label, d.get("round", "?"), d["client_cpu_s"], d["wall_s"],
                                     100 * d["client_cpu_s"] / d["wall_s"], d.get("reconnects", 0)))
PY
log "results in $OUT"
exit "$compare_rc"
