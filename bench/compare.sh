#!/usr/bin/env bash
# Times vordex against plain reading of the same data, side by side in one run, and prints
# the ratios (vordex time / baseline time), and vordex's peak memory. Needs hyperfine,
# python3 and GNU time (Debian: apt-get install hyperfine time).
#   bench/compare.sh [VORDEX] [DATA_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vordex=$(realpath "${1:-$here/../build/bench/src/vordex}")
data=$(realpath -m "${2:-$here/../build/bench-data}")
python3 "$here/make_fixtures.py" "$data" >/dev/null
cd "$data"
printf '%08x big.bin\n' 0 > big.crc   # the checksum does not matter: the whole file is read
"$vordex" -b tree tree.crc > /dev/null
cat big.bin tree/*/* > /dev/null      # into the page cache

run() {  # name, vordex command, baseline command
  hyperfine --style none --warmup 2 --runs "${RUNS:-10}" --export-json "$1.json" \
    -n vordex "$2" -n baseline "$3" > /dev/null
  local peak
  peak=$(/usr/bin/time -f %M sh -c "$2" 2>&1 >/dev/null | tail -n 1)
  python3 - "$1" "$peak" <<'PY'
import json, sys
name, peak = sys.argv[1], int(sys.argv[2])
r = {x["command"]: x for x in json.load(open(name + ".json"))["results"]}
v, b = r["vordex"], r["baseline"]
print(f"{name:<24} vordex {v['median']*1e3:8.1f} ms  baseline {b['median']*1e3:8.1f} ms  "
      f"ratio {v['median']/b['median']:.2f}  vordex peak memory {peak / 1024:.1f} MiB")
PY
}

run check-1GiB-vs-cat "$vordex big.crc > report.txt" "cat big.bin > /dev/null"
run build-tree-vs-find-cat "$vordex -b tree out.crc > report.txt" \
  "find tree -type f -print0 | xargs -0 cat > /dev/null"
run check-tree-vs-find-cat "$vordex tree.crc > report.txt" \
  "find tree -type f -print0 | xargs -0 cat > /dev/null"
