"""Python code that walks the collector's objects, as memory and leak tools
do, run while a call of the module runs: as a signal handler every
millisecond, as a gc.callbacks callback or a finalizer of a collection at
every allocation. The walker reads every item of every list, tuple and dict
it meets (an empty slot of a container still being filled crashes it) and
notes each new container's length when first met, so that a container met
before it was whole shows."""

import gc
import time

from alarms import run_under_alarm
from fixtures.collections_inside import CollectionHooks


def containers(result, found):
    """The lists, tuples and dicts of `result` at any depth, into `found`."""
    if isinstance(result, (list, tuple)):
        found.append(result)
        for item in result:
            containers(item, found)
    elif isinstance(result, dict):
        found.append(result)
        for item in result.values():
            containers(item, found)
    return found


class Walker:
    """Reads every item of every list, tuple and dict that the collector
    lists (and of their referrers), noting the length of each container
    made after `start` the first time it is met (never holding a container
    of its own making, which later walks would read again)."""

    def __init__(self):
        self.met = {}  # id: container
        self.lengths = {}  # id: its length when first met
        self.own = set()
        self.before = set()
        self.walks = 0

    def start(self):
        self.met.clear()
        self.lengths.clear()
        self.before = {id(o) for o in gc.get_objects()}
        self.walks = 0

    def read(self, objects):
        for o in objects:
            kind = type(o)
            if kind is list or kind is tuple:
                for item in o:
                    pass
            elif kind is dict:
                for key, item in o.items():
                    pass
            else:
                continue
            key = id(o)
            if key not in self.before and key not in self.own and key not in self.met:
                self.met[key] = o
                self.lengths[key] = len(o)

    def walk(self, objects, referrers=True):
        self.walks += 1
        self.own = {id(objects)}
        self.read(objects)
        if referrers:
            found = gc.get_referrers(*objects[-20:])
            self.own.add(id(found))
            self.read(found)
        self.own = set()

    def check(self, *results):
        """The containers of the results that the walks met before they
        were whole."""
        partial = []
        for c in (c for result in results for c in containers(result, [])):
            if self.met.get(id(c)) is c and self.lengths[id(c)] != len(c):
                partial.append((type(c).__name__, self.lengths[id(c)], len(c)))
        self.met.clear()
        return partial


def run_with_handler(call, args, walker):
    """`call(*args)` with a walker of all objects as a handler of a signal
    every millisecond. A walk takes longer than that: the handler walks
    again once the call has run for 3 ms more."""
    next_walk = [0.0]

    def walk():
        if time.monotonic() < next_walk[0]:
            return
        try:
            walker.walk(gc.get_objects())
        finally:
            next_walk[0] = time.monotonic() + 0.003

    return run_under_alarm(call, args, walk)


def run_with_callback(call, args, walker):
    """`call(*args)` with a walker of the young objects as a gc.callbacks
    callback, and a collection at every allocation."""
    def walk(phase, info):
        if phase == "start":
            walker.walk(gc.get_objects(0) + gc.get_objects(1), referrers=False)

    thresholds = gc.get_threshold()
    gc.callbacks.append(walk)
    gc.set_threshold(1, 1, 1_000_000)
    try:
        return call(*args)
    finally:
        gc.set_threshold(*thresholds)
        gc.callbacks.remove(walk)


def run_with_finalizer(call, args, walker):
    """`call(*args)` with a walker of the young objects run by a finalizer
    at every collection, and a collection at every allocation."""
    def walk():
        walker.walk(gc.get_objects(0) + gc.get_objects(1), referrers=False)

    with CollectionHooks(walk, ("finalizer",)):
        return call(*args)
