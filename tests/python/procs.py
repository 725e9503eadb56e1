"""Test code run in a fresh interpreter: stopped by Ctrl-C, or loading crafted files."""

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


def load_in_child(cls, tmp_path, cases):
    """Loads every case in a child process (a crash would fail it) and returns name -> outcome."""
    for name, data in cases.items():
        (tmp_path / f"{name}.bin").write_bytes(data)
    script = f"""
import sys
import _morvel
for name in {list(cases)!r}:
    try:
        m = _morvel.{cls}.load(sys.argv[1] + "/" + name + ".bin")
        print(name, "loaded", repr(m))
    except ValueError as e:
        print(name, "ValueError", e)
"""
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True, timeout=120)
    lines = dict(line.split(" ", 1) for line in out.stdout.splitlines())
    assert set(lines) == set(cases), out.stderr
    return lines
