"""Test code run in a fresh interpreter and stopped by Ctrl-C."""

import subprocess
import sys
import textwrap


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
