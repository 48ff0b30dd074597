import threading
import time

import pytest


def _ran_other_threads_during(call):
    """Runs call() while a Python thread keeps time-stamping; True when the stamps leave no
    gap of half the call or more. A call that holds the interpreter lock stops the stamps
    for as long as its native work lasts, which is nearly all of it; one that releases the
    lock lets them go on. (A stamp merely inside the call is no proof: under load the
    caller may wait for the lock before its native work starts, while the stamps go on.)"""
    stamps = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            stamps.append(time.perf_counter())

    spinner = threading.Thread(target=spin)
    spinner.start()
    time.sleep(0.01)
    start = time.perf_counter()
    call()
    end = time.perf_counter()
    stop.set()
    spinner.join()
    inside = [start] + [t for t in stamps if start < t < end] + [end]
    longest_gap = max(b - a for a, b in zip(inside, inside[1:]))
    return longest_gap < (end - start) * 0.5, end - start


@pytest.fixture
def releases_gil():
    """releases_gil(call_with, prepare=None) -> bool: whether other Python threads ran
    during call_with(argument). The answer means something only for a call that lasts a
    while, so scale (the input's size) doubles from 1 until the call takes about 100 ms; a
    faster machine or build then only means a larger input. The argument is
    prepare(scale), built before the timed call so that building it (which other threads
    may interleave with) is not taken for the call; without prepare it is scale itself."""

    def check(call_with, prepare=None):
        scale = 1
        while True:
            argument = prepare(scale) if prepare else scale
            ran, duration = _ran_other_threads_during(lambda: call_with(argument))
            if duration > 0.1 or scale >= 1024:
                break
            scale *= 2
        assert duration > 0.05, f"call too short ({duration:.3f}s) to judge the interpreter lock"
        return ran

    return check
