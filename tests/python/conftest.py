import os
import subprocess
import sys

import pytest


@pytest.fixture
def outputs_on_1_and_4_cpus():
    """Runs a Python script in subprocesses pinned to 1 and to 4 CPUs (fewer when the machine has
    fewer); returns the set of their standard outputs, so one element means the same result."""
    if not hasattr(os, "sched_setaffinity"):
        pytest.skip("needs CPU affinity")
    cpus = sorted(os.sched_getaffinity(0))

    def run(script):
        outputs = set()
        for n in {1, min(4, len(cpus))}:
            out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                                 preexec_fn=lambda n=n: os.sched_setaffinity(0, cpus[:n]))
            outputs.add(out.stdout)
        return outputs

    return run


@pytest.fixture
def experimental_open():
    """The experimental classes' gate open for one test, then as it was."""
    import _morvel

    before = _morvel.experimental_is_enabled()
    _morvel.set_experimental(True)
    yield
    _morvel.set_experimental(before)
