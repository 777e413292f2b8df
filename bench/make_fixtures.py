#!/usr/bin/env python3
"""Makes the fixtures the whole-program comparison reads: DIR/big.bin (1 GiB of random bytes)
and DIR/tree (20,000 files of 0 to 16 KiB in 200 directories)."""
import os
import random
import sys

def main():
    top = sys.argv[1] if len(sys.argv) > 1 else "bench-data"
    big_size = int(os.environ.get("BIG_MIB", "1024")) << 20
    os.makedirs(top, exist_ok=True)
    rng = random.Random(2026)
    big = os.path.join(top, "big.bin")
    if not os.path.exists(big) or os.path.getsize(big) != big_size:
        with open(big, "wb") as f:
            chunk = rng.randbytes(1 << 20)
            for i in range(big_size >> 20):
                f.write(chunk[i:] + chunk[:i])
    tree = os.path.join(top, "tree")
    if not os.path.isdir(tree):
        for d in range(200):
            sub = os.path.join(tree, "d%03d" % d)
            os.makedirs(sub)
            for n in range(100):
                with open(os.path.join(sub, "f%03d.dat" % n), "wb") as f:
                    f.write(rng.randbytes(rng.randint(0, 16384)))
    print(top)

main()
