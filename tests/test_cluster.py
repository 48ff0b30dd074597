"""morvane_cluster: shards written with merged statistics and served on a real local Dask
cluster give exactly the results of one engine over the whole corpus, and a lost worker
never yields a partial result."""

import os
import random
import signal
import time
from concurrent.futures import ThreadPoolExecutor

import pytest

if os.environ.get("MORVANE_SANITIZED"):
    pytest.skip("worker processes do not run under the sanitizer build", allow_module_level=True)

from distributed import Client, LocalCluster, get_task_stream  # noqa: E402

import morvane_cluster as mc  # noqa: E402
from morvane_native import BM25Engine  # noqa: E402

VOCABULARY = [f"w{i}" for i in range(60)] + ["parse_header", "os.path", "Straße", "HttpClient"]


def random_corpus(seed, count=400):
    rng = random.Random(seed)
    # Skewed word frequencies, empty documents, and repeated documents whose scores tie.
    weights = [1.0 / (rank + 1) for rank in range(len(VOCABULARY))]
    docs = [" ".join(rng.choices(VOCABULARY, weights, k=rng.randint(0, 25))) for _ in range(count)]
    for _ in range(count // 10):
        docs[rng.randrange(count)] = docs[rng.randrange(count)]
    return docs


def queries(seed):
    rng = random.Random(seed + 1000)
    out = []
    for _ in range(12):
        words = rng.sample(VOCABULARY, rng.randint(1, 3))
        if rng.random() < 0.3:
            words += words[:1] + ["unknownword"]  # a repeated token and a term no shard holds
        out.append((" ".join(words), rng.choice([None, 1, 5, 10, 1000]), rng.choice([0.0, 0.0, -1.0, 2.5])))
    return out


def exact(hits):
    return [(i, float(s).hex()) for i, s in hits]


def start_cluster():
    return LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=":0")


@pytest.fixture(scope="module")
def client():
    with start_cluster() as cluster, Client(cluster) as client:
        yield client


@pytest.mark.parametrize("seed, num_shards", [(1, 2), (2, 3), (3, 5)])
def test_sharded_scores_equal_one_engine(client, tmp_path, seed, num_shards):
    docs = random_corpus(seed)
    single = BM25Engine()
    single.index(docs)
    manifest = mc.write_shards(mc.split(docs, num_shards, seed=seed), tmp_path)
    with mc.ShardedIndex(client, manifest) as index:
        assert index.num_docs == len(docs) and index.num_shards == num_shards
        assert len(set(index.placement().values())) == 2  # the shards are spread over both workers
        with get_task_stream(client) as stream:
            for query, top_k, threshold in queries(seed):
                expected = single.score(query, top_k=top_k, score_threshold=threshold)
                assert exact(index.score(query, top_k=top_k, score_threshold=threshold)) == exact(expected), query
            texts = [query for query, _, _ in queries(seed)]
            for top_k, threshold in [(10, 0.0), (None, -1.0)]:
                expected = [exact(single.score(q, top_k=top_k, score_threshold=threshold)) for q in texts]
                assert [exact(hits) for hits in index.batch_score(texts, top_k, threshold)] == expected
        assert stream.data == []  # with every worker up, queries go to them directly, not as tasks


def test_queries_from_many_threads_equal_serial_ones(client, tmp_path):
    docs = random_corpus(6)
    single = BM25Engine()
    single.index(docs)
    manifest = mc.write_shards(mc.split(docs, 3, seed=6), tmp_path)
    cases = queries(6) * 4
    with mc.ShardedIndex(client, manifest) as index, ThreadPoolExecutor(8) as pool:
        got = list(pool.map(lambda case: exact(index.score(case[0], top_k=case[1], score_threshold=case[2])), cases))
    assert got == [exact(single.score(q, top_k=k, score_threshold=t)) for q, k, t in cases]


def test_bad_queries_are_refused(client, tmp_path):
    manifest = mc.write_shards(mc.split(random_corpus(8, count=40), 2), tmp_path)
    with mc.ShardedIndex(client, manifest) as index:
        assert index.batch_score([]) == []
        for call, error in [
            (lambda: index.score(b"w1"), TypeError),
            (lambda: index.batch_score("w1"), TypeError),
            (lambda: index.batch_score(["w1", 3]), TypeError),
            (lambda: index.score("w1", top_k=-1), ValueError),
            (lambda: index.batch_score([], top_k=-1), ValueError),
        ]:
            with pytest.raises(error):
                call()


def test_contiguous_split_keeps_every_document_once():
    docs = [f"d{i}" for i in range(10)]
    for seed in (None, 5):
        parts = mc.split(docs, 3, seed=seed)
        assert sorted(i for ids, _ in parts for i in ids) == list(range(10))
        assert all(ids == sorted(ids) and part == [docs[i] for i in ids] for ids, part in parts)


@pytest.mark.parametrize(
    "parts, message",
    [
        ([([1, 0], ["a", "b"])], "strictly ascending"),
        ([([0, 0], ["a", "b"])], "strictly ascending"),
        ([([-1], ["a"])], "non-negative"),
        ([([0, 1], ["a"])], "2 positions for 1 documents"),
        ([], "no parts"),
    ],
)
def test_write_shards_refuses_bad_parts(tmp_path, parts, message):
    with pytest.raises(ValueError, match=message):
        mc.write_shards(parts, tmp_path)


def wait_for_departure(client, address, timeout=30.0):
    deadline = time.monotonic() + timeout
    while address in client.scheduler_info(n_workers=-1)["workers"]:
        assert time.monotonic() < deadline, "the scheduler still lists the killed worker"
        time.sleep(0.1)


def kill_worker(client, address):
    """Kills a worker process outright; its nanny starts a new, empty one."""
    pid = client.run(os.getpid, workers=[address])[address]
    os.kill(pid, signal.SIGKILL)
    wait_for_departure(client, address)
    client.wait_for_workers(2, timeout=60)


def test_lost_worker_shards_load_again_elsewhere_or_fail_clearly(tmp_path):
    docs = random_corpus(9)
    single = BM25Engine()
    single.index(docs)
    manifest = mc.write_shards(mc.split(docs, 4, seed=9), tmp_path)
    with start_cluster() as cluster, Client(cluster) as client:
        index = mc.ShardedIndex(client, manifest)
        query = "w0 w3 parse_header"
        expected = exact(single.score(query, top_k=20))
        assert exact(index.score(query, top_k=20)) == expected

        # A worker dies: its shards are loaded from their files on the surviving worker.
        victim = index.placement()[0]
        kill_worker(client, victim)
        both = index.batch_score([query, "w1"], top_k=20)  # the first call after the loss
        assert [exact(hits) for hits in both] == [expected, exact(single.score("w1", top_k=20))]
        assert exact(index.score(query, top_k=20)) == expected
        assert victim not in index.placement().values()

        # The worker holding shard 1 dies and the shard's file is gone: the query fails
        # with an error naming the file, never with the other shards' hits alone.
        os.remove(os.path.join(tmp_path, "shard-00001.bm25"))
        kill_worker(client, index.placement()[1])
        with pytest.raises(mc.ShardError, match="shard-00001.bm25"):
            index.score(query, top_k=20)


@pytest.mark.parametrize("damage", ["replace", "remove_ids"])
def test_shard_files_changed_after_the_manifest_are_refused(client, tmp_path, damage):
    docs = random_corpus(4, count=60)
    manifest = mc.write_shards(mc.split(docs, 2), tmp_path)
    index = mc.ShardedIndex(client, manifest)
    index.close()  # the next query loads the shards from their files again
    if damage == "replace":
        other = BM25Engine()
        other.index(["something else entirely"])
        other.save(os.path.join(tmp_path, "shard-00000.bm25"))
        expected = "has changed since the manifest was written"
    else:
        os.remove(os.path.join(tmp_path, "shard-00000.ids"))
        expected = "shard-00000.ids"
    with pytest.raises(mc.ShardError, match=expected):
        index.score("w1")
