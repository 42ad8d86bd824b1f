#!/usr/bin/env bash
# The helper measured end to end, next to references, in one run of a few
# minutes; a table at the end:
#   1. /health requests per second, helper against nginx serving the same
#      JSON as a static file, with wrk at 1, 10 and 100 connections;
#   2. the sealed identity read's median round trip against the same read as
#      bare PKCS#11 calls on the demo card;
#   3. the helper's idle resident memory;
#   4. threads and memory while 2,000 GET /status wait behind a signature
#      the card never makes (the fake module with FAKEP11_BLOCK_SIGN=1), and
#      /health's p99 meanwhile; then 300 GET /status behind such a signature
#      (a PIN prompt up for 1.5 s), each to be answered within 1.5 s (200 with
#      "card_busy");
#   5. /health's p99 with 5,000 idle kept-alive connections open.
#
#   bench/compare.sh
#
# Builds what it needs (Release, in build-bench/), installs nginx-light and
# wrk, and sends traffic to 127.0.0.1 only. Every helper, nginx and client it
# starts is stopped on the way out, whatever happens. Knobs:
#   BENCH_DURATION      seconds of each wrk run (default 5)
#   BENCH_READS         timed identity reads on each side (default 2000)
#   BENCH_HELPER_NOFILE soft descriptor limit the helper starts with (default
#                       1024, a desktop session's; the helper may raise it)
#   BENCH_WORKER_CAP    the helper's worker cap, when its log does not say it
#   VELORA_JOBS         the build's parallelism (default: every core)
# Targets are printed beside the figures, not enforced: the exit status
# says only whether the run itself worked.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib.sh

duration=${BENCH_DURATION:-5}
reads=${BENCH_READS:-2000}
helper_nofile=${BENCH_HELPER_NOFILE:-1024}
pileup_requests=2000
busy_requests=300
busy_limit_ms=1500
idle_connections=5000

say() { printf '%s\n' "$*"; }
die() { printf 'compare.sh: %s\n' "$*" >&2; exit 1; }

ensure_packages "${NATIVE_PACKAGES[@]}" nginx-light wrk

# ---- Build ---------------------------------------------------------------------

build=build-bench
say "== building (Release) in $build"
mkdir -p "$build"
if ! { cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DVELORA_BUILD_TESTS=OFF -DVELORA_BUILD_BENCH=ON &&
       cmake --build "$build" -j"${VELORA_JOBS:-$(nproc)}" --target velora-helper velora-p11import fakep11 \
         velora-bench-sealed velora-bench-bare-read velora-bench-load; } >"$build/compare-build.log" 2>&1; then
  tail -n 30 "$build/compare-build.log" >&2
  die "build failed (whole log: $build/compare-build.log)"
fi
bin="$PWD/$build/bin"
helper_bin="$bin/velora-helper"
fakep11="$bin/fakep11.so"
[ -x "$helper_bin" ] && [ -f "$fakep11" ] || die "build left no $helper_bin or $fakep11"

card="$build/demo-card"
if [ ! -f "$card/softhsm2.conf" ]; then
  say "== making the demo card"
  rm -rf "$card"
  tools/softhsm/make-card.sh "$card" --key-type rsa --importer "$bin/velora-p11import"
fi
export SOFTHSM2_CONF="$PWD/$card/softhsm2.conf"
softhsm=$(ls /usr/lib/softhsm/libsofthsm2.so /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so 2>/dev/null | head -n 1)
[ -n "$softhsm" ] || die "SoftHSM2 module not found"

# ---- Processes and their cleanup ---------------------------------------------------

work=$(mktemp -d /tmp/velora-bench.XXXXXX)
# nginx's workers run as nobody when started as root: they must reach its files.
chmod 755 "$work"
helper_pid=""
nginx_pid=""
client_pid=""

# Ends one process of ours: TERM, up to `grace` seconds, then KILL.
stop_pid() {  # pid grace
  local pid=$1 grace=$2 i
  [ -n "$pid" ] || return 0
  kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null || true; return 0; }
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < grace * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    return 1
  fi
  wait "$pid" 2>/dev/null || true
  return 0
}

cleanup() {
  stop_pid "$client_pid" 1 || true
  stop_pid "$helper_pid" 3 || true
  stop_pid "$nginx_pid" 3 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits up to 20 s for a 200 from http://127.0.0.1:PORT/health while PID lives.
wait_health() {  # port pid
  local i
  for ((i = 0; i < 100; i++)); do
    kill -0 "$2" 2>/dev/null || return 1
    [ "$(curl -s -o /dev/null -w '%{http_code}' --max-time 1 "http://127.0.0.1:$1/health")" = 200 ] && return 0
    sleep 0.2
  done
  return 1
}

vm_kib() {  # pid field
  awk -v f="$2:" '$1 == f { print $2 }' "/proc/$1/status"
}

# The client may hold far more descriptors than a session's default.
client_nofile=$(ulimit -Hn)
[ "$client_nofile" = unlimited ] && client_nofile=1048576
[ "$client_nofile" -gt 65536 ] && client_nofile=65536
if [ "$client_nofile" -lt $((idle_connections + 100)) ]; then
  say "note: the hard descriptor limit ($client_nofile) is below $((idle_connections + 100)): the client will run short"
fi
if [ "$helper_nofile" != unlimited ] && [ "$(ulimit -Hn)" != unlimited ] && [ "$helper_nofile" -gt "$(ulimit -Hn)" ]; then
  helper_nofile=$(ulimit -Hn)
fi

# A fresh shared key for this run only; never written to disk.
key_b64=$(openssl rand -base64 32)
export VELORA_HELPER_AES_KEY_B64="$key_b64"

# start_helper NAME MODULE [VAR=VALUE...]: the helper in tray mode (no
# NOTIFY_SOCKET) with a home, configuration, state and runtime folder of its
# own, on a free port; sets helper_pid, helper_port, helper_log. The
# single-instance lock (/tmp/velora-helper-singleton.lock, else in
# XDG_RUNTIME_DIR) may be held by another helper for a while: up to 30 s of
# retries.
start_helper() {
  local name=$1 module=$2 home try
  shift 2
  home="$work/$name"
  mkdir -p "$home/config" "$home/state" "$home/data" "$home/cache" "$home/runtime"
  chmod 700 "$home/runtime"
  helper_log="$home/state/velora-helper/logs/velora-helper.log"
  for ((try = 0; try < 15; try++)); do
    helper_port=$(free_port)
    (
      ulimit -Sn "$helper_nofile"
      exec env -u NOTIFY_SOCKET HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_STATE_HOME="$home/state" \
        XDG_DATA_HOME="$home/data" XDG_CACHE_HOME="$home/cache" XDG_RUNTIME_DIR="$home/runtime" \
        VELORA_HELPER_AES_KEY_B64="$key_b64" "$@" \
        "$helper_bin" -port "$helper_port" -module-path "$module"
    ) </dev/null >"$home/output.txt" 2>&1 &
    helper_pid=$!
    wait_health "$helper_port" "$helper_pid" && return 0
    if grep -q "already running" "$home/output.txt" 2>/dev/null; then
      stop_pid "$helper_pid" 1 || true
      helper_pid=""
      [ "$try" -eq 0 ] && say "   another velora-helper holds the single-instance lock; waiting for it (up to 30 s)"
      sleep 2
      continue
    fi
    cat "$home/output.txt" >&2
    [ -f "$helper_log" ] && tail -n 20 "$helper_log" >&2
    die "helper ($name) did not answer /health"
  done
  die "another velora-helper kept the single-instance lock; stop it and run again"
}

# Stops the helper; says so when TERM was not enough.
stop_helper() {
  stop_pid "$helper_pid" "${1:-5}" || say "   helper still running ${1:-5} s after SIGTERM: killed"
  helper_pid=""
}

# A few plain requests, then a rest: what a helper between page loads does.
few_requests() {  # port
  local i
  for ((i = 0; i < 5; i++)); do curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$1/health"; done
  curl -s -o /dev/null --max-time 5 "http://127.0.0.1:$1/status"
}

# kv FILE KEY: the value of KEY= in a key=value file, or "" when absent.
kv() { sed -n "s/^$2=//p" "$1" | head -n 1; }
# num FILE KEY: the same as a number, 0 when absent.
num() { local v; v=$(kv "$1" "$2"); echo "${v:-0}"; }

# wrk's latency ("812.00us", "1.23ms", "2.01s") in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0
    if (v ~ /us$/) n /= 1000; else if (v ~ /ms$/) n = n; else if (v ~ /s$/) n *= 1000
    printf "%.2f", n }'
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0 && a != "") printf "%.2f", a / b; else printf "-" }'; }
# meets VALUE OP LIMIT: "yes" or "no" (OP is <= or >=); "?" without a value.
meets() {
  awk -v v="$1" -v op="$2" -v l="$3" 'BEGIN {
    if (v == "" || v == "-") { print "?"; exit }
    ok = (op == "<=") ? (v + 0 <= l + 0) : (v + 0 >= l + 0)
    print ok ? "yes" : "no" }'
}
mib() { awk -v k="$1" 'BEGIN { if (k == "" || k < 0) print "-"; else printf "%.1f", k / 1024 }'; }

# ---- 1. /health: helper against nginx -----------------------------------------------

say "== starting the helper on the demo card (SoftHSM2), soft descriptor limit $helper_nofile"
start_helper demo "$softhsm"
few_requests "$helper_port"
"$bin/velora-bench-sealed" --port "$helper_port" --count 3 --warmup 0 >/dev/null ||
  die "a sealed identity read failed"
sleep 2
idle_rss_demo=$(vm_kib "$helper_pid" VmRSS)
idle_threads_demo=$(vm_kib "$helper_pid" Threads)
say "   idle: VmRSS $(mib "$idle_rss_demo") MiB, $idle_threads_demo threads"

ngx="$work/nginx"
mkdir -p "$ngx/www" "$ngx/tmp"
# The helper's own /health reply, with the version from the project's CMake.
version=$(sed -n 's/^project(velora_helper VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
printf '{"status":"ok","version":"%s"}\n' "$version" >"$ngx/www/health"
chmod 755 "$ngx" "$ngx/www" "$ngx/tmp"
chmod 644 "$ngx/www/health"
nginx_port=$(free_port)
nginx_user=""
[ "$(id -u)" -eq 0 ] && nginx_user="user nobody nogroup;"
# One worker process, as the helper is one process; no access log (the
# helper logs nothing per /health); kept-alive connections never capped by a
# request count, as the helper's are not.
nginx_settings="worker_processes 1, access_log off, keepalive_requests 1000000, keepalive_timeout 120s"
cat >"$ngx/nginx.conf" <<EOF
$nginx_user
worker_processes 1;
daemon off;
pid $ngx/nginx.pid;
error_log $ngx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $ngx/tmp/body;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  types { }
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $ngx/www;
    location = /health { }
  }
}
EOF
nginx -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/error.log" </dev/null >"$ngx/output.txt" 2>&1 &
nginx_pid=$!
wait_health "$nginx_port" "$nginx_pid" || { cat "$ngx/output.txt" "$ngx/error.log" >&2; die "nginx did not start"; }
nginx_body=$(curl -s "http://127.0.0.1:$nginx_port/health")
helper_body=$(curl -s "http://127.0.0.1:$helper_port/health")
[ "$nginx_body" = "$helper_body" ] || die "nginx serves \"$nginx_body\", the helper \"$helper_body\""
nginx_version=$(nginx -v 2>&1 | sed 's/.*nginx\///')
say "== /health with wrk, ${duration}s a run: helper :$helper_port, nginx $nginx_version :$nginx_port ($nginx_settings)"

declare -A rps p99 errs
run_wrk() {  # who port connections
  local who=$1 port=$2 c=$3 threads=2 out
  [ "$c" -lt 2 ] && threads=1
  out=$(wrk -t"$threads" -c"$c" -d"${duration}s" --latency "http://127.0.0.1:$port/health" 2>&1) ||
    { say "$out"; die "wrk failed against $who"; }
  rps[$who,$c]=$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' <<<"$out")
  p99[$who,$c]=$(to_ms "$(awk '$1 == "99%" { print $2 }' <<<"$out")")
  errs[$who,$c]=$(awk '/Socket errors|Non-2xx/ { sub(/^ +/, ""); printf "%s; ", $0 }' <<<"$out")
  printf '   %-6s %3d conn: %8s req/s  p99 %7s ms  %s\n' "$who" "$c" "${rps[$who,$c]}" "${p99[$who,$c]}" "${errs[$who,$c]}"
}
for c in 1 10 100; do
  run_wrk helper "$helper_port" "$c"
  run_wrk nginx "$nginx_port" "$c"
done
stop_pid "$nginx_pid" 3 || true
nginx_pid=""

# ---- 2. Sealed identity read against bare PKCS#11 ------------------------------------

say "== identity read, $reads timed after 100 warm-up: sealed round trip vs bare PKCS#11 calls"
"$bin/velora-bench-bare-read" --module "$softhsm" --count "$reads" --warmup 100 >"$work/bare.txt" ||
  die "bare read failed"
"$bin/velora-bench-sealed" --port "$helper_port" --count "$reads" --warmup 100 >"$work/sealed.txt" ||
  die "sealed read failed"
sealed_median=$(kv "$work/sealed.txt" sealed_median_ms)
bare_median=$(kv "$work/bare.txt" bare_median_ms)
say "   sealed: median $sealed_median ms, p99 $(kv "$work/sealed.txt" sealed_p99_ms) ms, reconnects $(kv "$work/sealed.txt" reconnects)"
say "   bare:   median $bare_median ms, p99 $(kv "$work/bare.txt" bare_p99_ms) ms ($(kv "$work/bare.txt" value_bytes) bytes)"
after_load_rss_demo=$(vm_kib "$helper_pid" VmRSS)
stop_helper 5

# ---- 4. Pile-up behind a signature that never ends -------------------------------

say "== pile-up: one /enc/sign blocked on the card, then $pileup_requests concurrent GET /status (fake module)"
start_helper pileup "$fakep11" FAKEP11_PRESET=card FAKEP11_BLOCK_SIGN=1
few_requests "$helper_port"
sleep 2
idle_rss_fake=$(vm_kib "$helper_pid" VmRSS)
idle_threads_fake=$(vm_kib "$helper_pid" Threads)
say "   idle on the fake module: VmRSS $(mib "$idle_rss_fake") MiB, $idle_threads_fake threads"
(
  ulimit -n "$client_nofile"
  exec "$bin/velora-bench-load" pileup --port "$helper_port" --pid "$helper_pid" --requests "$pileup_requests" \
    --hold-ms 6000 --probes 200
) >"$work/pileup.txt" 2>"$work/pileup.err" &
client_pid=$!
wait "$client_pid" || { cat "$work/pileup.err" >&2; die "pile-up client failed"; }
client_pid=""
pileup_log="$work/pileup-helper.log"
cp "$helper_log" "$pileup_log" 2>/dev/null || : >"$pileup_log"
f="$work/pileup.txt"
say "   client descriptor limit $(kv "$f" client_nofile); sign answered early: $(kv "$f" sign_answered_early), still waiting at the end: $(kv "$f" sign_still_waiting)"
say "   /status outcomes: replies $(kv "$f" status_replies); waiting $(kv "$f" status_waiting);" \
  "connecting $(kv "$f" status_connecting); connect failed $(kv "$f" status_connect_failed);" \
  "closed without reply $(kv "$f" status_closed_without_reply)"
say "   helper: threads $(kv "$f" before_peak_threads) before, peak $(kv "$f" during_peak_threads);" \
  "VmRSS peak $(mib "$(kv "$f" during_peak_rss_kib)") MiB, VmHWM $(mib "$(kv "$f" during_hwm_kib)") MiB"
say "   /health meanwhile: $(kv "$f" health_count) of $(kv "$f" health_attempts) answered," \
  "median $(kv "$f" health_median_ms) ms, p99 $(kv "$f" health_p99_ms) ms, failed $(kv "$f" health_failed)"
accept_errors=$(grep -c "Accept error" "$pileup_log" || true)
[ "$accept_errors" -gt 0 ] && say "   helper log: $accept_errors accept errors, e.g. $(grep -m1 -o 'Accept error.*' "$pileup_log")"

# The worker cap, as the helper logs it (or as given).
worker_cap=${BENCH_WORKER_CAP:-$(grep -oE 'maxWorkers = [0-9]+' src/httpserver/transport.hpp | grep -oE '[0-9]+$' || true)}
cap_line=$(grep -m1 -iE '(worker|pool)[^0-9]{0,40}[0-9]+' "$pileup_log" || true)
if [ -z "$worker_cap" ] && [ -n "$cap_line" ]; then
  worker_cap=$(grep -oiE '(worker|pool)[^0-9]{0,40}[0-9]+' <<<"$cap_line" | grep -oE '[0-9]+$' | head -n 1)
fi
say "   worker cap: ${worker_cap:-not logged by this helper}${cap_line:+ (log: ${cap_line##*] })}"
# Its signature never ends: the stop gives up on it after its 5 s deadline.
stop_started=$SECONDS
stop_helper 10
say "   SIGTERM during the blocked signature: ended after about $((SECONDS - stop_started)) s"

# ---- 4b. /status bounded behind a busy card -------------------------------------------

say "== busy card: one /enc/sign blocked on the card, 0.5 s later $busy_requests concurrent GET /status (fake module)"
start_helper busy "$fakep11" FAKEP11_PRESET=card FAKEP11_BLOCK_SIGN=1
few_requests "$helper_port"
(
  ulimit -n "$client_nofile"
  exec "$bin/velora-bench-load" pileup --port "$helper_port" --pid "$helper_pid" --requests "$busy_requests" \
    --lead-ms 500 --hold-ms 3000 --probes 200 --status-limit-ms "$busy_limit_ms"
) >"$work/busy.txt" 2>"$work/busy.err" &
client_pid=$!
wait "$client_pid" || { cat "$work/busy.err" >&2; die "busy-card client failed"; }
client_pid=""
f="$work/busy.txt"
say "   /status outcomes: replies $(kv "$f" status_replies); $(kv "$f" status_card_busy_within_limit) answered 200" \
  "with card_busy within $busy_limit_ms ms; time median $(kv "$f" status_time_median_ms) ms," \
  "p99 $(kv "$f" status_time_p99_ms) ms, max $(kv "$f" status_time_max_ms) ms"
say "   /health meanwhile: $(kv "$f" health_count) of $(kv "$f" health_attempts) answered," \
  "median $(kv "$f" health_median_ms) ms, p99 $(kv "$f" health_p99_ms) ms, failed $(kv "$f" health_failed)"
stop_helper 10

# ---- 5. /health with 5,000 idle connections -----------------------------------------

say "== $idle_connections idle kept-alive connections (each after one GET /health), then /health probed"
start_helper idle "$fakep11" FAKEP11_PRESET=card
(
  ulimit -n "$client_nofile"
  exec "$bin/velora-bench-load" idle --port "$helper_port" --pid "$helper_pid" --connections "$idle_connections" \
    --probes 1000
) >"$work/idle.txt" 2>"$work/idle.err" &
client_pid=$!
wait "$client_pid" || { cat "$work/idle.err" >&2; die "idle-connection client failed"; }
client_pid=""
idle_log="$work/idle-helper.log"
cp "$helper_log" "$idle_log" 2>/dev/null || : >"$idle_log"
helper_alive=yes
kill -0 "$helper_pid" 2>/dev/null || helper_alive="no (exited)"
stop_helper 5
f="$work/idle.txt"
say "   answered $(kv "$f" idle_answered) of $(kv "$f" idle_attempted) in $(kv "$f" open_seconds) s" \
  "(replies $(kv "$f" idle_replies); no reply in 3 s $(kv "$f" idle_reply_timeouts);" \
  "connect timeouts $(kv "$f" idle_connect_timeouts); connect failed $(kv "$f" idle_connect_failed);" \
  "closed $(kv "$f" idle_closed_without_reply)); still open after probing: $(kv "$f" idle_still_open)"
say "   helper: threads peak $(kv "$f" during_peak_threads), VmRSS peak $(mib "$(kv "$f" during_peak_rss_kib)") MiB; alive at the end: $helper_alive"
say "   /health: $(kv "$f" health_count) of $(kv "$f" health_attempts) answered," \
  "median $(kv "$f" health_median_ms) ms, p99 $(kv "$f" health_p99_ms) ms, failed $(kv "$f" health_failed)"
idle_accept_errors=$(grep -c "Accept error" "$idle_log" || true)
[ "$idle_accept_errors" -gt 0 ] && say "   helper log: $idle_accept_errors accept errors, e.g. $(grep -m1 -o 'Accept error.*' "$idle_log")"

# ---- The table -------------------------------------------------------------------------

row() { printf '%-42s %-22s %-12s %-6s %-19s %s\n' "$@"; }
# /health's p99 during a phase; probes that failed count as the 1 s timeout,
# and when more than 1% failed the p99 is only known to be above it.
p99_cell() {  # file
  local failed attempts
  failed=$(kv "$1" health_failed)
  attempts=$(num "$1" health_attempts)
  if [ -z "$failed" ]; then
    echo "-"
  elif [ "$((failed * 100))" -gt "$attempts" ]; then
    echo "> 1000 ($failed/$attempts failed)"
  elif [ "$failed" -gt 0 ]; then
    echo "$(kv "$1" health_p99_with_failures_ms) ($failed failed)"
  else
    kv "$1" health_p99_ms
  fi
}
p99_met() {  # file limit
  local failed
  failed=$(kv "$1" health_failed)
  if [ -z "$failed" ] || [ "$failed" -gt 0 ]; then echo no; else meets "$(kv "$1" health_p99_ms)" "<=" "$2"; fi
}
# How many replies with CODE ("other" for the rest) a "200:5,503:7" list holds.
replies_with() {  # list code
  tr ',' '\n' <<<"$1" | awk -F: -v c="$2" '
    $2 != "" { if (c == "other" ? ($1 != 200 && $1 != 503) : ($1 == c)) n += $2 }
    END { print n + 0 }'
}

say ""
say "== Results ($(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) cores, wrk ${duration}s a run, helper soft descriptor limit $helper_nofile)"
row "metric" "helper" "reference" "ratio" "target" "met?"
row "------" "------" "---------" "-----" "------" "----"
for c in 1 10 100; do
  r=$(ratio "${rps[helper,$c]}" "${rps[nginx,$c]}")
  target="-" met="-"
  if [ "$c" -lt 100 ]; then target=">= 0.90x nginx"; met=$(meets "$r" ">=" 0.9); fi
  row "/health req/s, $c conn (ref: nginx)" "${rps[helper,$c]}" "${rps[nginx,$c]}" "$r" "$target" "$met"
done
for c in 1 10 100; do
  row "/health p99 ms under wrk, $c conn" "${p99[helper,$c]}" "${p99[nginx,$c]}" "$(ratio "${p99[helper,$c]}" "${p99[nginx,$c]}")" "-" "-"
done
r=$(ratio "$sealed_median" "$bare_median")
row "identity read median ms (ref: bare p11)" "$sealed_median" "$bare_median" "$r" "<= 1.15x bare" "$(meets "$r" "<=" 1.15)"
row "idle VmRSS MiB, demo card (SoftHSM2)" "$(mib "$idle_rss_demo")" "-" "-" "<= 8 MiB" "$(meets "$(mib "$idle_rss_demo")" "<=" 8)"
row "idle VmRSS MiB, fake module" "$(mib "$idle_rss_fake")" "-" "-" "<= 8 MiB" "$(meets "$(mib "$idle_rss_fake")" "<=" 8)"
row "VmRSS MiB after the wrk runs and reads" "$(mib "$after_load_rss_demo")" "-" "-" "-" "-"
f="$work/pileup.txt"
if [ -n "$worker_cap" ]; then
  row "pile-up peak threads" "$(kv "$f" during_peak_threads)" "cap $worker_cap" "-" "<= cap + 8" \
    "$(meets "$(kv "$f" during_peak_threads)" "<=" $((worker_cap + 8)))"
else
  row "pile-up peak threads" "$(kv "$f" during_peak_threads)" "cap unknown" "-" "<= cap + a few" "?"
fi
row "pile-up peak VmRSS MiB (VmHWM)" "$(mib "$(kv "$f" during_peak_rss_kib)") ($(mib "$(kv "$f" during_hwm_kib)"))" "-" "-" "-" "-"
row "pile-up /health p99 ms" "$(p99_cell "$f")" "-" "-" "<= 20 ms" "$(p99_met "$f" 20)"
list=$(kv "$f" status_replies)
row "pile-up /status of $pileup_requests: 200" "$(replies_with "$list" 200)" "-" "-" "-" "-"
row "pile-up /status of $pileup_requests: 503" "$(replies_with "$list" 503)" "-" "-" "expected once full" "-"
row "pile-up /status of $pileup_requests: other reply" "$(replies_with "$list" other)" "-" "-" "-" "-"
row "pile-up /status of $pileup_requests: no reply yet" \
  "$(( $(num "$f" status_waiting) + $(num "$f" status_connecting) ))" "-" "-" "-" "-"
row "pile-up /status of $pileup_requests: failed" \
  "$(( $(num "$f" status_connect_failed) + $(num "$f" status_closed_without_reply) ))" "-" "-" "-" "-"
f="$work/busy.txt"
row "busy card: /status of $busy_requests, card_busy in time" "$(num "$f" status_card_busy_within_limit)" "-" "-" \
  "all, <= $busy_limit_ms ms" "$(meets "$(num "$f" status_card_busy_within_limit)" ">=" "$busy_requests")"
row "busy card: /status max ms" "$(kv "$f" status_time_max_ms)" "-" "-" "<= $busy_limit_ms ms" \
  "$(meets "$(kv "$f" status_time_max_ms)" "<=" "$busy_limit_ms")"
row "busy card: /health p99 ms" "$(p99_cell "$f")" "-" "-" "<= 20 ms" "$(p99_met "$f" 20)"
f="$work/idle.txt"
row "/health p99 ms, $idle_connections idle conns open" "$(p99_cell "$f")" "-" "-" "-" "-"
row "idle conns answered / still open" "$(kv "$f" idle_answered) / $(kv "$f" idle_still_open)" "of $idle_connections" "-" "-" "-"
say ""
say "nginx: $nginx_version, $nginx_settings. wrk threads: 1 at 1 connection, 2 otherwise."
say "Sealed read: one kept-alive connection; each round trip seals, posts, reads and opens. Bare read: the"
say "client's calls for one read (slot list, read-only session, token info, find, value twice, close)."
say "/health probes during the pile-up and with the idle connections: 1 s timeout each, stopped after 5 failures in a row."
exit 0
