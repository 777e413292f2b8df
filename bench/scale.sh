#!/usr/bin/env bash
# Runs vordex at scale, outside the test suite, and prints time and peak memory of each run:
# a tree of 1,000,000 files and its list checked back, a 5,000-level tree, and a sparse file
# over 4 GiB. Needs python3 and GNU time; takes a few minutes and a few GiB of disk.
#   bench/scale.sh [VORDEX] [DATA_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
vordex=$(realpath "${1:-$here/../build/default/src/vordex}")
data=$(realpath -m "${2:-$here/../build/scale-data}")
mkdir -p "$data"
cd "$data"

python3 - <<'PY'
import os
if not os.path.isdir("million"):
    for d in range(1000):
        sub = "million/d%03d" % d
        os.makedirs(sub)
        for f in range(1000):
            with open("%s/f%03d" % (sub, f), "wb") as out:
                out.write(b"%d/%d\n" % (d, f))
if not os.path.isdir("deep"):
    os.mkdir("deep")
    fd = os.open("deep", os.O_RDONLY)
    for level in range(5000):
        os.mkdir("level", dir_fd=fd)
        with open(os.open("f", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd), "wb") as out:
            out.write(b"%d\n" % level)
        below = os.open("level", os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = below
    os.close(fd)
if not os.path.exists("sparse.bin"):
    with open("sparse.bin", "wb") as out:
        out.truncate((5 << 30) + 12345)
PY
printf '%08x sparse.bin\n' 0 > sparse.crc

measure() {  # name, command...; prints seconds and peak memory, and the output's last line
  local name=$1
  shift
  /usr/bin/time -f "%e %M" -o time.txt "$@" > out.txt || true
  read -r secs kib < time.txt
  printf '%-30s %8.2f s  %7.1f MiB  lines %-9s %s\n' "$name" "$secs" "$(echo "$kib / 1024" | bc -l)" \
    "$(wc -l < out.txt)" "$(grep -c ' OK$' out.txt || true) OK"
}

measure "build 1,000,000 files" "$vordex" -b million million.crc
measure "check 1,000,000 entries" "$vordex" million.crc
measure "build 5,000 levels" "$vordex" -b deep deep.crc
measure "check 5,000 levels" "$vordex" deep.crc
measure "check a 5 GiB sparse file" "$vordex" sparse.crc
echo "open-file limit during these runs: $(ulimit -n)"
