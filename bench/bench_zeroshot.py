"""ZeroShotTM alone against contextualized-topic-models' ZeroShotTM: the data and sizes of
bench_combined_tm.py with batch 200 on one thread (seconds per epoch, peak memory, transform
documents per second). The peer runs when it can be imported; bench_combined_tm.py says how to
install it.

    python bench/bench_zeroshot.py [--epochs 20] [--skip-peer]
"""
import sys

import bench_combined_tm

if __name__ == "__main__":
    bench_combined_tm.main(["--classes", "ZeroShotTM", "--batch", "200", "--cpus", "1", *sys.argv[1:]])
