"""Measurements shared by the benchmarks."""
import resource
import time


def peak_mb():
    """This process's peak resident size in MB. VmHWM belongs to the process image; ru_maxrss
    would carry the parent's peak over fork and exec into every benchmark child."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def rss_mb():
    """This process's current resident size in MB (0 where /proc is missing)."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


def reset_peak():
    """Sets the peak resident size (VmHWM) back to the current size, so that peak_mb() reports the
    peak of what follows (Linux)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def best_of(repeat, fn):
    """The least wall time in seconds of `repeat` calls of fn()."""
    out = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        out = min(out, time.perf_counter() - t0)
    return out


def best_of_clocks(repeat, fn):
    """The least wall time and the least CPU time of this process, in seconds, over `repeat`
    calls of fn()."""
    wall = cpu = float("inf")
    for _ in range(repeat):
        t0, c0 = time.perf_counter(), time.process_time()
        fn()
        wall = min(wall, time.perf_counter() - t0)
        cpu = min(cpu, time.process_time() - c0)
    return wall, cpu


def tomotopy_lda_sweep(docs, k, warm, timed, with_cpu=False):
    """Seconds per sweep of tomotopy's LDAModel(k) (alpha 0.1, eta 0.01, no optimisation) on one
    thread: train(warm), then train(timed) timed; with `with_cpu`, (wall, CPU) seconds."""
    import tomotopy as tp

    m = tp.LDAModel(k=k, alpha=0.1, eta=0.01, seed=1)
    for d in docs:
        m.add_doc(d)
    m.optim_interval = 0
    m.train(warm, workers=1)
    t0, c0 = time.perf_counter(), time.process_time()
    m.train(timed, workers=1)
    wall, cpu = (time.perf_counter() - t0) / timed, (time.process_time() - c0) / timed
    return (wall, cpu) if with_cpu else wall

