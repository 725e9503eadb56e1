"""Test code run in fresh interpreters: pinned to a number of CPUs, or stopped by Ctrl-C."""

import os
import subprocess
import sys
import textwrap


def outputs_for_pool_sizes(script):
    """The standard output of `script` run pinned to 1 CPU and to 4 (or all there are): a result
    that does not depend on the pool size gives one distinct output."""
    cpus = sorted(os.sched_getaffinity(0))
    outs = set()
    for n in {1, min(4, len(cpus))}:
        out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                             preexec_fn=lambda n=n: os.sched_setaffinity(0, cpus[:n]))
        outs.add(out.stdout.strip())
    return outs


def interrupt_each(setup, calls, kept):
    """Runs `setup`, then every call of `calls` (name -> expression) with a SIGINT sent to the
    process 0.3 s in. Returns one line per call: "<name> stopped <within 10 s> <kept>" with the
    value of the expression `kept` after the KeyboardInterrupt, or "<name> ran to the end"."""
    code = textwrap.dedent(setup) + textwrap.dedent(f"""
        import os, signal, threading, time
        for name, call in {calls!r}.items():
            threading.Timer(0.3, os.kill, (os.getpid(), signal.SIGINT)).start()
            start = time.monotonic()
            try:
                eval(call)
                print(name, "ran to the end", flush=True)
            except KeyboardInterrupt:
                print(name, "stopped", time.monotonic() - start < 10, {kept}, flush=True)
    """)
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=300)
    return r.stdout.splitlines(), r.stderr
