"""Ctrl-C sent to this interpreter's main thread while a block runs.

A busy machine can swallow one interrupt (one that lands while a finalizer runs Python code is
reported and dropped), so the sender repeats it every `every` seconds until the block ends. Only
the block sees KeyboardInterrupt: the handler raises it while the block runs and ignores a late
one that arrives after it."""

import _thread
import contextlib
import signal
import threading


@contextlib.contextmanager
def ctrl_c_during(after=0.2, every=0.5):
    armed = [True]
    done = threading.Event()

    def on_sigint(signum, frame):
        if armed[0]:
            raise KeyboardInterrupt

    def send():
        wait = after
        while not done.wait(wait):
            _thread.interrupt_main()
            wait = every

    old = signal.signal(signal.SIGINT, on_sigint)
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    try:
        yield
    finally:
        armed[0] = False  # first, with no call before it: from here on an interrupt is ignored
        done.set()
        sender.join()
        signal.signal(signal.SIGINT, old)  # runs the handler for a pending one before it swaps
