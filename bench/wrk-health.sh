#!/usr/bin/env bash
# Load on /health at 1, 10 and 100 connections with wrk, against a helper
# already serving on the given port (default 17654).
#   bench/wrk-health.sh [PORT] [DURATION]
set -euo pipefail
port=${1:-17654}
duration=${2:-10s}
for c in 1 10 100; do
  threads=$(( c < 2 ? 1 : 2 ))
  echo "== $c connection(s), $duration"
  wrk -t"$threads" -c"$c" -d"$duration" --latency "http://127.0.0.1:$port/health" | \
    grep -E 'Requests/sec|Latency|50%|99%|Socket errors|Non-2xx' || true
done
