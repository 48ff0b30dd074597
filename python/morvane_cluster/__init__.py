"""A sharded BM25Engine index served on a Dask cluster.

A corpus too large for one process is split into shards. `write_shards` indexes them one
at a time, merges their corpus statistics, makes every shard score with the merged
statistics and saves each shard to its own file beside a manifest. `ShardedIndex` then
loads the shard files on the workers of a `distributed.Client` (the workers never index),
fans every query out to all shards (straight to the workers that hold them, with scheduler
tasks only as the fallback) and merges their top hits by score, then by global document
position. Because every shard scores with the statistics of the whole corpus and
keeps its documents in ascending global order, the merged result is exactly what one
engine over the whole corpus returns: the same positions and the same float values.

If a worker is lost, its shards are loaded again from their files on another worker, by
the scheduler's retry of the query task or by the next query; if a shard cannot be
loaded anywhere, the query fails with `ShardError`. A query never returns the hits of only
some of the shards.

    from distributed import Client, LocalCluster
    import morvane_cluster as mc

    manifest = mc.write_shards(mc.split(documents, 4), "index_dir")
    with LocalCluster(n_workers=2) as cluster, Client(cluster) as client:
        with mc.ShardedIndex(client, manifest) as index:
            index.score("parse header", top_k=10)   # [(global position, score), ...]
            index.batch_score(["parse header", "read body"], top_k=10)   # one list per query
"""

from __future__ import annotations

import array
import heapq
import itertools
import json
import os
import random
import sys
import tempfile
import threading
import zlib
from dataclasses import dataclass
from typing import Any, Iterable, Sequence, cast

from morvane_native import BM25Engine

__all__ = ["ShardError", "ShardedIndex", "split", "write_shards"]

MANIFEST_FORMAT = "morvane-bm25-shards"
MANIFEST_VERSION = 1
_IDS_MAGIC = b"\x89MNIDS1\n"
_IDS_HEADER = 24  # magic, count (u64), crc32 of the ids (u32), reserved (u32)

Hit = tuple[int, float]


class ShardError(RuntimeError):
    """A shard could not be loaded or scored, so the query has no complete result."""


# ---------------------------------------------------------------------------------------
# Building


def split(documents: Sequence[str], num_shards: int, *, seed: int | None = None) -> list[tuple[list[int], list[str]]]:
    """Splits `documents` into `num_shards` parts of (global positions, documents).

    Without `seed` the parts are contiguous ranges of nearly equal size; with a seed every
    document goes to a shard drawn at random. Either way each part keeps its documents in
    ascending global order, which `write_shards` requires."""
    if num_shards < 1:
        raise ValueError("num_shards must be at least 1")
    ids: list[list[int]] = [[] for _ in range(num_shards)]
    if seed is None:
        n = len(documents)
        for shard in range(num_shards):
            ids[shard] = list(range(n * shard // num_shards, n * (shard + 1) // num_shards))
    else:
        rng = random.Random(seed)
        for position in range(len(documents)):
            ids[rng.randrange(num_shards)].append(position)
    return [(shard_ids, [documents[i] for i in shard_ids]) for shard_ids in ids]


def write_shards(
    parts: Iterable[tuple[Sequence[int], Sequence[str]]],
    directory: str | os.PathLike[str],
    *,
    k1: float = 1.5,
    b: float = 0.75,
    delta: float = 1.0,
) -> str:
    """Indexes each part (global positions, documents), gives every shard the statistics of
    all parts together, saves the shards in `directory` and returns the manifest's path.

    Parts are consumed one at a time, so only one shard is in memory at once. The positions
    of a part must be strictly ascending and no position may appear in two parts; the
    parameters are those of `BM25Engine`."""
    directory = os.fspath(directory)
    os.makedirs(directory, exist_ok=True)
    shards: list[dict[str, Any]] = []
    merged = None
    # First pass: index and save each shard with its own statistics.
    for number, (ids, documents) in enumerate(parts):
        ids = [int(i) for i in ids]
        if len(ids) != len(documents):
            raise ValueError(f"part {number}: {len(ids)} positions for {len(documents)} documents")
        if any(i < 0 for i in ids[:1]) or any(left >= right for left, right in zip(ids, ids[1:])):
            raise ValueError(f"part {number}: positions must be non-negative and strictly ascending")
        engine = BM25Engine(k1=k1, b=b, delta=delta)
        engine.index(documents)
        merged = engine.corpus_stats() if merged is None else merged + engine.corpus_stats()
        name = f"shard-{number:05d}"
        engine.save(os.path.join(directory, name + ".bm25"))
        _write_ids(os.path.join(directory, name + ".ids"), ids)
        shards.append({"index": name + ".bm25", "ids": name + ".ids", "num_docs": len(ids)})
        del engine
    if merged is None:
        raise ValueError("no parts to write")
    # Second pass: every shard scores with the statistics of the whole corpus.
    for shard in shards:
        path = os.path.join(directory, shard["index"])
        engine = BM25Engine.load(path)
        engine.use_corpus_stats(merged)
        engine.save(path)
        shard["checksum"] = _file_checksum(path)
    manifest = {
        "format": MANIFEST_FORMAT,
        "version": MANIFEST_VERSION,
        "num_docs": merged.num_docs,
        "shards": shards,
    }
    manifest_path = os.path.join(directory, "manifest.json")
    _atomic_write(manifest_path, json.dumps(manifest, indent=1).encode())
    return manifest_path


def _atomic_write(path: str, data: bytes) -> None:
    fd, temporary = tempfile.mkstemp(dir=os.path.dirname(path) or ".", prefix=".tmp-")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise


def _write_ids(path: str, ids: list[int]) -> None:
    values = array.array("Q", ids)
    if sys.byteorder != "little":
        values.byteswap()
    body = values.tobytes()
    header = _IDS_MAGIC + len(ids).to_bytes(8, "little") + zlib.crc32(body).to_bytes(4, "little") + bytes(4)
    _atomic_write(path, header + body)


def _read_ids(path: str, expected: int) -> array.array[int]:
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < _IDS_HEADER or data[:8] != _IDS_MAGIC:
        raise ValueError(f"{path}: not a shard positions file")
    count = int.from_bytes(data[8:16], "little")
    body = data[_IDS_HEADER:]
    if count != expected or len(body) != 8 * count:
        raise ValueError(f"{path}: {len(body) // 8} positions, the manifest says {expected}")
    if zlib.crc32(body) != int.from_bytes(data[16:20], "little"):
        raise ValueError(f"{path}: checksum mismatch: the file is corrupted")
    values = array.array("Q")
    values.frombytes(body)
    if sys.byteorder != "little":
        values.byteswap()
    return values


def _file_checksum(path: str) -> str:
    """The checksum an index file ends with: it names the file's exact content."""
    with open(path, "rb") as f:
        f.seek(-8, os.SEEK_END)
        return f.read(8).hex()


# ---------------------------------------------------------------------------------------
# Worker side: shards loaded from their files, kept per worker process.


@dataclass(frozen=True)
class _ShardSpec:
    number: int
    index_path: str
    ids_path: str
    num_docs: int
    checksum: str


_loaded: dict[tuple[str, str], tuple[BM25Engine, array.array[int]]] = {}
_loading = threading.Lock()


def _shard(spec: _ShardSpec) -> tuple[BM25Engine, array.array[int]]:
    key = (spec.index_path, spec.checksum)
    with _loading:  # one load per shard even when tasks of one worker run side by side
        shard = _loaded.get(key)
        if shard is None:
            if _file_checksum(spec.index_path) != spec.checksum:
                raise ValueError(f"{spec.index_path} has changed since the manifest was written")
            engine = BM25Engine.load(spec.index_path)
            ids = _read_ids(spec.ids_path, spec.num_docs)
            if engine.corpus_stats().num_docs != len(ids):
                raise ValueError(f"{spec.index_path} holds a different number of documents than its positions file")
            shard = _loaded[key] = (engine, ids)
    return shard


def _worker_address() -> str:
    from distributed import get_worker

    return get_worker().address


def _load_task(specs: list[_ShardSpec]) -> tuple[str, list[tuple[int, None]]]:
    for spec in specs:
        _shard(spec)
    return _worker_address(), [(spec.number, None) for spec in specs]


def _shard_hits(
    specs: Iterable[_ShardSpec], queries: list[str], top_k: int | None, threshold: float
) -> list[tuple[int, list[list[Hit]]]]:
    """Per shard, the hits of every query, with global document positions."""
    out = []
    for spec in specs:
        engine, ids = _shard(spec)
        per_query = []
        for query in queries:
            hits = engine.score(query, top_k=top_k, score_threshold=threshold)
            per_query.append([(ids[i], score) for i, score in hits])
        out.append((spec.number, per_query))
    return out


def _score_task(
    specs: list[_ShardSpec], queries: list[str], top_k: int | None, threshold: float
) -> tuple[str, list[tuple[int, list[list[Hit]]]]]:
    return _worker_address(), _shard_hits(specs, queries, top_k, threshold)


def _score_here(
    groups: dict[str, list[_ShardSpec]], queries: list[str], top_k: int | None, threshold: float,
    dask_worker: Any = None
) -> list[tuple[int, list[list[Hit]]]]:
    """The hits of the shards `groups` places on this worker (run through the worker's
    control channel, on its event loop: a query takes microseconds to milliseconds)."""
    return _shard_hits(groups.get(dask_worker.address, ()), queries, top_k, threshold)


def _drop_shards(keys: list[tuple[str, str]]) -> None:
    with _loading:
        for key in keys:
            _loaded.pop(key, None)


# ---------------------------------------------------------------------------------------
# Client side


class ShardedIndex:
    """The shards listed in a manifest, loaded on the workers of `client`.

    `score` has the arguments and the result of `BM25Engine.score`, with global document
    positions; `batch_score` gives the same for many queries in one call. `timeout`
    (seconds) bounds each call and the initial load; a call that runs out of time raises
    `ShardError`."""

    def __init__(self, client: Any, manifest: str | os.PathLike[str], *, timeout: float = 60.0) -> None:
        manifest = os.path.abspath(os.fspath(manifest))
        with open(manifest, encoding="utf-8") as f:
            description = json.load(f)
        if description.get("format") != MANIFEST_FORMAT:
            raise ValueError(f"{manifest}: not a shard manifest")
        if description.get("version") != MANIFEST_VERSION:
            raise ValueError(f"{manifest}: manifest version {description.get('version')} is not supported")
        base = os.path.dirname(manifest)
        self._specs = [
            _ShardSpec(number, os.path.join(base, s["index"]), os.path.join(base, s["ids"]), int(s["num_docs"]),
                       str(s["checksum"]))
            for number, s in enumerate(description["shards"])
        ]
        self.num_docs: int = int(description["num_docs"])
        self._client = client
        self._timeout = timeout
        self._placement: dict[int, str] = {}
        self._run(_load_task, ())

    @property
    def num_shards(self) -> int:
        return len(self._specs)

    def placement(self) -> dict[int, str]:
        """Which worker holds each shard (shard number -> worker address)."""
        return dict(self._placement)

    def score(self, query: str, top_k: int | None = None, score_threshold: float = 0.0) -> list[Hit]:
        if not isinstance(query, str):
            raise TypeError(f"query must be a str, not {type(query).__name__}")
        return self._score_all([query], top_k, score_threshold)[0]

    def batch_score(
        self, queries: Sequence[str], top_k: int | None = None, score_threshold: float = 0.0
    ) -> list[list[Hit]]:
        """`score` of every query, with the same `top_k` and `score_threshold`, in one round
        trip to the workers: the cluster's cost per call is paid once for the batch."""
        if isinstance(queries, str):
            raise TypeError("queries must be a sequence of str, not a str")
        queries = list(queries)
        for query in queries:
            if not isinstance(query, str):
                raise TypeError(f"every query must be a str, not {type(query).__name__}")
        return self._score_all(queries, top_k, score_threshold)

    def _score_all(self, queries: list[str], top_k: int | None, score_threshold: float) -> list[list[Hit]]:
        if top_k is not None and (not isinstance(top_k, int) or top_k < 0):
            raise ValueError("top_k must be None or a non-negative integer")
        args = (queries, top_k, float(score_threshold))
        if not queries:
            return []
        results = self._score_direct(*args)
        if results is None:
            results = self._run(_score_task, args)
        out = []
        for q in range(len(queries)):
            # Each shard's hits are sorted by score, then by ascending global position.
            merged = heapq.merge(*(results[number][q] for number in range(len(self._specs))),
                                 key=lambda hit: (-hit[1], hit[0]))
            out.append(list(merged if top_k is None else itertools.islice(merged, top_k)))
        return out

    def close(self) -> None:
        """Drops the shards from the workers' memory."""
        keys = [(spec.index_path, spec.checksum) for spec in self._specs]
        try:
            self._client.run(_drop_shards, keys)
        except Exception:  # workers that are gone hold nothing
            pass

    def __enter__(self) -> ShardedIndex:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    # A query goes straight to the workers that hold the shards, over the channel the
    # client uses to run functions on workers: one round trip, about a tenth of the time
    # of a task through the scheduler. Anything short of every shard's hits (a worker
    # gone, a shard that cannot be loaded, no reply within the timeout) gives None, and
    # the query then runs as tasks, which move shards off lost workers, or fail with the
    # reason. Also None before every shard has a place, and for a client without that
    # channel. The workers are checked first: the scheduler would try to reach one that
    # has left for its whole connection timeout.
    def _score_direct(
        self, queries: list[str], top_k: int | None, threshold: float
    ) -> dict[int, list[list[Hit]]] | None:
        run = getattr(self._client, "_run", None)
        placement = dict(self._placement)  # one copy: a fallback in another thread may move shards
        if run is None or len(placement) < len(self._specs):
            return None
        groups: dict[str, list[_ShardSpec]] = {}
        for number, address in placement.items():
            groups.setdefault(address, []).append(self._specs[number])
        try:
            if not set(groups) <= set(self._live_workers()):
                return None
            replies = self._client.sync(run, _score_here, groups, queries, top_k, threshold, workers=list(groups),
                                        on_error="return", callback_timeout=self._timeout)
        except Exception:
            return None
        results: dict[int, list[list[Hit]]] = {}
        for reply in replies.values():
            if isinstance(reply, BaseException):
                return None
            for number, hits in reply:
                results[number] = hits
        return results if len(results) == len(self._specs) else None

    # One task per worker with all of that worker's shards; a task whose worker dies is
    # retried elsewhere by the scheduler, and the shards then load there from their files.
    def _run(self, task: Any, args: tuple[Any, ...]) -> dict[int, Any]:
        from distributed import wait

        groups = self._assign()
        futures = [
            self._client.submit(task, [self._specs[n] for n in numbers], *args, workers=[address],
                                allow_other_workers=True, pure=False)
            for address, numbers in groups.items()
        ]
        try:
            cast(Any, wait)(futures, timeout=self._timeout)  # untyped in distributed
            replies = [future.result() for future in futures]
        except Exception as error:
            for future in futures:
                future.cancel()
            raise ShardError(f"the sharded query failed: {type(error).__name__}: {error}") from error
        results: dict[int, Any] = {}
        for address, items in replies:
            for number, result in items:
                results[number] = result
                self._placement[number] = address
        missing = sorted(set(range(len(self._specs))) - set(results))
        if missing:
            raise ShardError(f"no result from shards {missing}")
        return results

    def _live_workers(self) -> list[str]:
        try:
            info = self._client.scheduler_info(n_workers=-1)
        except TypeError:  # versions that always list every worker
            info = self._client.scheduler_info()
        return sorted(info["workers"])

    def _assign(self) -> dict[str, list[int]]:
        """Groups the shards by worker, moving shards of workers that have left to the least
        loaded live ones."""
        live = self._live_workers()
        if not live:
            # A cluster that is starting, or whose workers are being replaced.
            try:
                self._client.wait_for_workers(1, timeout=self._timeout)
            except Exception as error:
                raise ShardError("the cluster has no workers") from error
            live = self._live_workers()
        if not live:
            raise ShardError("the cluster has no workers")
        groups: dict[str, list[int]] = {address: [] for address in live}
        homeless = []
        for number in range(len(self._specs)):
            address = self._placement.get(number)
            if address in groups:
                groups[address].append(number)
            else:
                homeless.append(number)
        for number in homeless:
            address = min(live, key=lambda a: len(groups[a]))
            groups[address].append(number)
            self._placement[number] = address
        return {address: numbers for address, numbers in groups.items() if numbers}
