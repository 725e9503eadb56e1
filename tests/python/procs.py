"""Test code run in a fresh interpreter: stopped by Ctrl-C, or loading crafted files."""

import subprocess
import sys
import textwrap


def interrupt_each(setup, calls, kept):
    """Runs `setup`, then every call of `calls` (name -> expression) with a SIGINT sent to the
    process 0.3 s in (and again every second while the call runs: a busy machine can swallow one).
    Returns one line per call: "<name> stopped <within 10 s> <kept>" with the value of the
    expression `kept` after the KeyboardInterrupt, or "<name> ran to the end". Only a running call
    sees KeyboardInterrupt; a SIGINT that arrives after it is ignored."""
    code = textwrap.dedent(setup) + textwrap.dedent(f"""
        import os, signal, threading, time
        armed = [False]
        def on_sigint(signum, frame):
            if armed[0]:
                raise KeyboardInterrupt
        signal.signal(signal.SIGINT, on_sigint)
        def send(done):
            wait = 0.3
            while not done.wait(wait):
                os.kill(os.getpid(), signal.SIGINT)
                wait = 1.0
        for name, call in {calls!r}.items():
            done = threading.Event()
            sender = threading.Thread(target=send, args=(done,), daemon=True)
            start = time.monotonic()
            armed[0] = True
            sender.start()
            try:
                eval(call)
                armed[0] = False
                stopped = None
            except KeyboardInterrupt:
                armed[0] = False
                stopped = time.monotonic() - start < 10
            done.set()
            sender.join()
            signal.signal(signal.SIGINT, on_sigint)  # runs the handler for a pending SIGINT first
            if stopped is None:
                print(name, "ran to the end", flush=True)
            else:
                print(name, "stopped", stopped, {kept}, flush=True)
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
