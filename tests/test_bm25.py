"""BM25Engine: statistics, its word tokenizer, BM25+ scores against a float32 model of the
formula, bad input, and the borrow rules under real threads."""

import hashlib
import copy
import math
import os
import pickle
import random
import resource
import signal
import threading
import time

import numpy as np
import pytest

import morvane_native
from morvane_native import BM25Engine

F32 = np.float32


# ---------------------------------------------------------------------------------------
# A plain float32 model of the engine, over token lists the test knows in advance.


def model_idf(num_docs, doc_freq):
    ratio = (F32(num_docs) - F32(doc_freq) + F32(0.5)) / (F32(doc_freq) + F32(0.5))
    return F32(math.log(float(ratio + F32(1.0))))


def model_score(docs_tokens, query_tokens, k1, b, delta, top_k=None, threshold=0.0):
    k1, b, delta, threshold = F32(k1), F32(b), F32(delta), F32(threshold)
    n = len(docs_tokens)
    if n == 0:
        return []
    total = sum(len(tokens) for tokens in docs_tokens)
    avg = F32(total) / F32(n)
    doc_freq = {}
    for tokens in docs_tokens:
        for term in set(tokens):
            doc_freq[term] = doc_freq.get(term, 0) + 1
    idf = {term: model_idf(n, df) for term, df in doc_freq.items()}
    hits = []
    with np.errstate(all="ignore"):
        for i, tokens in enumerate(docs_tokens):
            score = F32(0.0)
            if query_tokens and tokens:
                avgdl = avg if avg > F32(0.0) else F32(1.0)
                norm = ((F32(len(tokens)) / avgdl) * b + (F32(1.0) - b)) * k1
                counts = {}
                for term in tokens:
                    counts[term] = counts.get(term, 0) + 1
                for q in query_tokens:
                    if q in counts:
                        f = F32(counts[q])
                        score = score + ((k1 + F32(1.0)) * f / (f + norm) + delta) * idf[q]
            if score > threshold:
                hits.append((i, float(score)))
    hits.sort(key=lambda hit: -hit[1])
    return hits if top_k is None else hits[:top_k]


def exact(hits):
    """Hits with scores as bit patterns, so that -0.0 and 0.0 differ."""
    return [(i, float(s).hex()) for i, s in hits]


# ---------------------------------------------------------------------------------------
# Statistics


@pytest.mark.parametrize(
    "params, documents, expected",
    [
        ({}, None, dict(num_docs=0.0, avg_doc_length=0.0, vocab_size=0.0, k1=1.5, b=0.75, delta=1.0)),
        ({}, [], dict(num_docs=0.0, avg_doc_length=0.0, vocab_size=0.0)),
        ({}, ["", "!!!"], dict(num_docs=2.0, avg_doc_length=0.0, vocab_size=0.0)),
        ({}, ["a b", "a"], dict(num_docs=2.0, avg_doc_length=1.5, vocab_size=2.0)),
        ({}, ("x x x",), dict(num_docs=1.0, avg_doc_length=3.0, vocab_size=1.0)),
        ({"k1": 1.2}, None, dict(k1=1.2000000476837158)),
        ({"k1": -5, "b": 2, "delta": 0}, None, dict(k1=-5.0, b=2.0, delta=0.0)),
        ({"k1": 1e39, "delta": float("-inf")}, None, dict(k1=math.inf, delta=-math.inf)),
    ],
)
def test_get_stats(params, documents, expected):
    engine = BM25Engine(**params)
    if documents is not None:
        engine.index(documents)
    stats = engine.get_stats()
    assert set(stats) == {"num_docs", "avg_doc_length", "vocab_size", "k1", "b", "delta"}
    assert {key: stats[key] for key in expected} == expected


def test_nan_parameter_is_kept():
    assert math.isnan(BM25Engine(b=float("nan")).get_stats()["b"])


def test_index_replaces_the_whole_corpus():
    engine = BM25Engine()
    engine.index(["Hello World"])
    engine.index(["foo", "bar", "baz"])
    assert engine.get_stats()["num_docs"] == 3.0
    assert engine.get_stats()["vocab_size"] == 3.0
    assert engine.score("hello") == []
    assert engine.score("bar") == engine.score("bar", top_k=1) and engine.score("bar")[0][0] == 1


# ---------------------------------------------------------------------------------------
# The word tokenizer, seen through the index: the vocabulary is exactly the expected
# set of terms, each term matches, and the document length is the token count.


@pytest.mark.parametrize(
    "text, tokens",
    [
        ("Hello, World! os.path e-mail 3.14 ΣΑΣ", ["hello", "world", "os.path", "e", "mail", "3.14", "σας"]),
        ("snake_case_name abc123 can't 1,000 getUserName", ["snake_case_name", "abc123", "can't", "1,000", "getusername"]),
        ("STRASSE Straße", ["strasse", "straße"]),
        ("İstanbul ὈΔΥΣΣΕΎΣ", ["i̇stanbul", "ὀδυσσεύς"]),
        ("日本 カタカナ", ["日", "本", "カタカナ"]),
        ("a.b. 1. .5 x_ _y", ["a.b", "1", "5", "x_", "_y"]),
        ("👍🏽 ... --- \t\n !!! ¿? ", []),
        ("word word\r\nword", ["word", "word", "word"]),
    ],
)
def test_tokenizer(text, tokens):
    engine = BM25Engine()
    engine.index([text])
    stats = engine.get_stats()
    assert stats["vocab_size"] == len(set(tokens))
    assert stats["avg_doc_length"] == len(tokens)
    for token in set(tokens):
        assert [i for i, _ in engine.score(token)] == [0], token


@pytest.mark.parametrize("query", ["os", "path", "OS.PATH"])
def test_query_matches_whole_words_case_insensitively(query):
    engine = BM25Engine()
    engine.index(["os.path", "os path"])
    assert [i for i, _ in engine.score(query)] == ([0] if query == "OS.PATH" else [1])


# ---------------------------------------------------------------------------------------
# Scores


@pytest.mark.parametrize(
    "documents, query, kwargs, expected",
    [
        (["a b", "a"], "a", {}, [(1, 0.396818), (0, 0.340862)]),
        (["a b", "a"], "b", {}, [(0, 1.295884)]),
        (["a b", "a"], "a a", {}, [(1, 0.793635), (0, 0.681724)]),
        (["a", "zzz"], "a", {"score_threshold": -1.0}, [(0, 1.386294), (1, 0.0)]),
        (["a", "zzz"], "...", {}, []),
        (["a", "zzz"], "...", {"score_threshold": -1.0}, [(0, 0.0), (1, 0.0)]),
        (["a b", "a"], "a", {"top_k": 0}, []),
        (["a b", "a"], "a", {"top_k": 1}, [(1, 0.396818)]),
        (["a b", "a"], "a", {"top_k": 10**9}, [(1, 0.396818), (0, 0.340862)]),
        (["a b", "a"], "a", {"top_k": None, "score_threshold": 0.35}, [(1, 0.396818)]),
        (["a b", "a"], "a", {"score_threshold": math.nan}, []),
        (["same", "x", "same", "same"], "same", {}, [(0, 0.713350), (2, 0.713350), (3, 0.713350)]),
        ([], "a", {"score_threshold": -1.0}, []),
        (None, "a", {"score_threshold": -1.0}, []),
    ],
)
def test_score_cases(documents, query, kwargs, expected):
    engine = BM25Engine()
    if documents is not None:
        engine.index(documents)
    hits = engine.score(query, **kwargs)
    assert [i for i, _ in hits] == [i for i, _ in expected]
    assert [s for _, s in hits] == pytest.approx([s for _, s in expected], abs=1e-6)
    assert all(type(i) is int and type(s) is float for i, s in hits)


# Each generated word comes with the tokens it must give, so the model needs no tokenizer.
WORDS = [
    ("alpha", ["alpha"]), ("Alpha", ["alpha"]), ("ALPHA", ["alpha"]), ("beta", ["beta"]),
    ("beta", ["beta"]), ("gamma_delta", ["gamma_delta"]), ("os.path", ["os.path"]), ("x2", ["x2"]),
    ("42", ["42"]), ("3.14", ["3.14"]), ("can't", ["can't"]), ("e-mail", ["e", "mail"]),
    ("café", ["café"]), ("Straße", ["straße"]), ("ΣΑΣ", ["σας"]), ("日本", ["日", "本"]),
    ("getUserName", ["getusername"]), ("İx", ["i̇x"]), ("!!!", []), ("...", []),
]
SEPARATORS = [" ", "  ", "\n", ", ", "! ", " (", ") ", "\t", " - ", "? "]


def random_text(rng, max_words):
    words = [rng.choice(WORDS) for _ in range(rng.randint(0, max_words))]
    text = "".join(surface + rng.choice(SEPARATORS) for surface, _ in words)
    return text, [token for _, tokens in words for token in tokens]


def random_param(rng, usual, specials):
    return rng.choice(specials) if rng.random() < 0.15 else rng.choice([usual, rng.uniform(-3.0, 3.0)])


@pytest.mark.parametrize("seed", range(25))
def test_scores_equal_the_float32_model(seed):
    rng = random.Random(seed)
    k1 = random_param(rng, 1.5, [0.0, -5.0, math.inf, math.nan, 1e-30])
    b = random_param(rng, 0.75, [0.0, 1.0, 2.0, -0.5, math.nan])
    delta = random_param(rng, 1.0, [0.0, -1.0, math.inf])
    corpus = [random_text(rng, 12) for _ in range(rng.randint(0, 30))]
    if corpus and rng.random() < 0.5:
        corpus += corpus[: rng.randint(1, len(corpus))]  # identical documents tie
    engine = BM25Engine(k1, b, delta)
    engine.index([text for text, _ in corpus])
    docs_tokens = [tokens for _, tokens in corpus]
    for _ in range(8):
        query, query_tokens = random_text(rng, 5)
        if rng.random() < 0.3:
            query += " zzz " + query  # an unknown term, and every token repeated
            query_tokens = query_tokens * 2
        top_k = rng.choice([None, None, 0, 1, rng.randint(0, 12), 10**6])
        threshold = rng.choice([0.0, -0.0, -1.0, rng.uniform(-2.0, 3.0), math.nan, -math.inf, math.inf])
        expected = model_score(docs_tokens, query_tokens, k1, b, delta, top_k, threshold)
        assert exact(engine.score(query, top_k=top_k, score_threshold=threshold)) == exact(expected)


@pytest.mark.parametrize(
    "documents, query, params, threshold",
    [
        # 17 documents all holding the term: an idf where a less accurate logf is one unit off.
        (["t"] * 17, "t", (1.5, 0.75, 1.0), 0.0),
        # Contributions of -0.0 (k1 = -1, delta = -0.0) still sum to +0.0 from a +0.0 start.
        (["a b", "a", "b b a"], "a a", (-1.0, 0.75, -0.0), -1.0),
    ],
)
def test_fixed_corpora_equal_the_float32_model(documents, query, params, threshold):
    engine = BM25Engine(*params)
    engine.index(documents)
    expected = model_score([d.split() for d in documents], query.split(), *params, threshold=threshold)
    assert exact(engine.score(query, score_threshold=threshold)) == exact(expected)


@pytest.mark.parametrize("threshold, top_k", [(0.0, None), (0.0, 7), (-1.0, None), (-1.0, 40)])
def test_scores_of_a_large_query_equal_the_float32_model(threshold, top_k):
    # Enough postings that scoring is split across the worker pool by document range.
    rng = random.Random(7)
    vocabulary = ["w", "x", "y", "z", "v"]
    docs_tokens = [[rng.choice(vocabulary) for _ in range(rng.randint(0, 9))] for _ in range(3000)]
    engine = BM25Engine()
    engine.index([" ".join(tokens) for tokens in docs_tokens])
    query_tokens = [rng.choice(vocabulary) for _ in range(60)]
    expected = model_score(docs_tokens, query_tokens, 1.5, 0.75, 1.0, top_k, threshold)
    assert exact(engine.score(" ".join(query_tokens), top_k, threshold)) == exact(expected)


def test_large_corpora_and_documents():
    engine = BM25Engine()
    engine.index([""] * 500_000 + ["needle"] + ["hay"] * 499_999)
    norm = (F32(1.0) / F32(0.5) * F32(0.75) + F32(0.25)) * F32(1.5)
    needle = (F32(2.5) / (F32(1.0) + norm) + F32(1.0)) * model_idf(1_000_000, 1)
    assert engine.score("needle") == [(500_000, float(needle))]
    assert len(engine.score("needle", score_threshold=-1.0)) == 1_000_000
    engine.index(["needle " * 4_000_000 + "end"])  # 28 MB in one document
    assert engine.get_stats()["avg_doc_length"] == 4_000_001.0
    assert [i for i, _ in engine.score("END")] == [0]


# ---------------------------------------------------------------------------------------
# Bad input


@pytest.mark.parametrize(
    "documents, error, message",
    [
        ("abc", TypeError, "argument 'documents': "),
        ({"a": 1}, TypeError, "argument 'documents': 'dict' object cannot be cast as 'Sequence'"),
        (["a", 5], TypeError, "argument 'documents': 'int' object cannot be cast as 'str'"),
        ([b"bytes"], TypeError, "argument 'documents': 'bytes' object cannot be cast as 'str'"),
        (["fine", "\ud800"], UnicodeEncodeError, ""),
        ((x for x in ["a"]), TypeError, "argument 'documents': 'generator' object cannot be cast as 'Sequence'"),
    ],
)
def test_failed_index_keeps_the_previous_corpus(documents, error, message):
    engine = BM25Engine()
    engine.index(["keep me", "me too"])
    stats, hits = engine.get_stats(), engine.score("me")
    with pytest.raises(error) as info:
        engine.index(documents)
    assert str(info.value).startswith(message)
    assert engine.get_stats() == stats
    assert engine.score("me") == hits


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda e: e.score(5), TypeError, "argument 'query': 'int' object cannot be cast as 'str'"),
        (lambda e: e.score("q", top_k=-1), OverflowError, ""),
        (lambda e: e.score("q", top_k=2.0), TypeError, "argument 'top_k': "),
        (lambda e: e.score("q", score_threshold="x"), TypeError, "argument 'score_threshold': "),
        (lambda e: e.score("q", 1, 0.0, 4), TypeError, "BM25Engine.score() takes from 1 to 3 positional arguments"),
        (lambda e: e.index(), TypeError, "BM25Engine.index() missing 1 required positional argument: 'documents'"),
        (lambda e: BM25Engine(1, 2, 3, 4), TypeError, "BM25Engine.__new__() takes from 0 to 3 positional arguments"),
        (lambda e: BM25Engine(k=1.0), TypeError, "BM25Engine.__new__() got an unexpected keyword argument 'k'"),
        (lambda e: BM25Engine(b="x"), TypeError, "argument 'b': must be real number, not str"),
        (lambda e: BM25Engine.score(object(), "q"), TypeError, ""),
    ],
)
def test_bad_arguments(call, error, message):
    engine = BM25Engine()
    engine.index(["q"])
    with pytest.raises(error) as info:
        call(engine)
    assert str(info.value).startswith(message)
    if error is OverflowError:
        assert "argument" not in str(info.value)


def test_top_k_none_and_subclass_are_accepted():
    class Engine(BM25Engine):
        pass

    engine = Engine(k1=1.2)
    engine.index(["q"])
    assert engine.score("q", top_k=None) == engine.score("q")
    assert engine.get_stats()["k1"] == BM25Engine(k1=1.2).get_stats()["k1"]


# ---------------------------------------------------------------------------------------
# Borrow rules with real threads


def test_index_during_a_running_score_is_refused():
    engine = BM25Engine()
    documents = ["w"] * 20_000
    engine.index(documents)
    slow_query = "w " * 4_000  # about 10^8 additions, scored without the interpreter lock
    expected = engine.score(slow_query, top_k=3)
    results, errors = [], []
    scoring = threading.Event()

    def score_repeatedly():
        for _ in range(4):
            scoring.set()
            results.append(engine.score(slow_query, top_k=3))

    thread = threading.Thread(target=score_repeatedly)
    thread.start()
    scoring.wait()
    time.sleep(0.05)
    side_by_side = []
    while thread.is_alive():
        try:
            engine.index(documents)  # same corpus, so a score that slipped through is unchanged
        except RuntimeError as error:
            errors.append(str(error))
            side_by_side.append((engine.get_stats()["num_docs"], engine.score("w", top_k=1)))
        time.sleep(0.005)
    thread.join()
    assert errors and set(errors) == {"Already borrowed"}
    assert all(stats == 20_000.0 and hits[0][0] == 0 for stats, hits in side_by_side)
    assert [i for i, _ in expected] == [0, 1, 2]
    assert results == [expected] * 4


def test_module_registers_the_class():
    assert morvane_native.BM25Engine.__module__ == "builtins"
    assert BM25Engine.index.__text_signature__ == "($self, documents)"


# ---------------------------------------------------------------------------------------
# Pruned top-k: asking for the best k returns exactly the first k of the exhaustive
# ranking, bit for bit, whatever the parameters make of the contributions.


def skewed_corpus(rng, count, vocabulary_size=40, max_length=30):
    """Documents over a vocabulary with Zipf-like frequencies, so that common terms have
    long postings lists and rare terms short ones; some documents repeat, so scores tie."""
    vocabulary = [f"t{i}" for i in range(vocabulary_size)]
    weights = [1.0 / (rank + 1) for rank in range(vocabulary_size)]
    docs = [rng.choices(vocabulary, weights, k=rng.randint(0, max_length)) for _ in range(count)]
    for _ in range(count // 20):
        docs[rng.randrange(count)] = list(docs[rng.randrange(count)])
    return vocabulary, docs


PRUNING_PARAMS = [
    (1.5, 0.75, 1.0), (1.2, 0.3, 0.5), (0.0, 0.75, 1.0), (1.5, 0.0, 0.0), (-0.5, 0.75, 1.0),
    (-1.0, 0.75, -0.0), (1.5, 0.75, -2.0), (math.inf, 0.75, 1.0), (1.5, 0.75, math.inf),
    (1.5, math.nan, 1.0), (1.5, 2.0, 1.0), (-3.0, 1.0, 1.0),
]


@pytest.mark.parametrize("params", PRUNING_PARAMS)
def test_top_k_equals_the_head_of_the_full_ranking(params):
    rng = random.Random(str(params))
    vocabulary, docs = skewed_corpus(rng, 1500)
    engine = BM25Engine(*params)
    engine.index([" ".join(tokens) for tokens in docs])
    for _ in range(30):
        words = rng.sample(vocabulary[:8], rng.randint(1, 2)) + rng.sample(vocabulary, rng.randint(0, 3))
        if rng.random() < 0.3:
            words += words[: rng.randint(1, len(words))]  # repeated tokens count again
        query = " ".join(rng.sample(words, len(words)))
        threshold = rng.choice([0.0, 0.0, -0.0, 1.0, 5.0, -1.0, math.nan, math.inf])
        full = engine.score(query, score_threshold=threshold)
        for k in (0, 1, 3, 10, 57, 2000):
            assert exact(engine.score(query, top_k=k, score_threshold=threshold)) == exact(full[:k]), (query, k)


def test_top_k_on_a_large_corpus_equals_the_float32_model():
    rng = random.Random(11)
    vocabulary, docs = skewed_corpus(rng, 4000, vocabulary_size=300, max_length=60)
    engine = BM25Engine()
    engine.index([" ".join(tokens) for tokens in docs])
    for query_tokens in (["t0", "t1", "t150"], ["t0", "t2", "t2"], ["t5"], ["t299", "t1"]):
        expected = model_score(docs, query_tokens, 1.5, 0.75, 1.0, top_k=10)
        assert exact(engine.score(" ".join(query_tokens), top_k=10)) == exact(expected)


# ---------------------------------------------------------------------------------------
# Corpus statistics: exact scores over shards


def test_corpus_stats_describe_the_own_corpus():
    engine = BM25Engine()
    engine.index(["a b", "a", ""])
    stats = engine.corpus_stats()
    assert (stats.num_docs, stats.total_tokens, stats.vocab_size) == (3, 3, 2)
    assert stats.doc_freqs() == {"a": 2, "b": 1}
    assert BM25Engine().corpus_stats() == morvane_native.CorpusStats()
    assert morvane_native.CorpusStats().doc_freqs() == {}


def test_corpus_stats_merge_with_plus_and_sum():
    parts = [["a b", "a"], ["b c c"], [], ["a"]]
    stats = []
    for part in parts:
        engine = BM25Engine()
        engine.index(part)
        stats.append(engine.corpus_stats())
    whole = BM25Engine()
    whole.index([doc for part in parts for doc in part])
    assert sum(stats) == stats[0] + stats[1] + stats[2] + stats[3] == whole.corpus_stats()
    merged = sum(stats)
    assert (merged.num_docs, merged.total_tokens, merged.doc_freqs()) == (4, 7, {"a": 3, "b": 2, "c": 1})
    assert stats[0].doc_freqs() == {"a": 2, "b": 1}  # operands are left as they were
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(merged, protocol)) == merged
    assert copy.deepcopy(merged) == merged and merged != stats[0]


@pytest.mark.parametrize("other", [1, "x", None, 0.0, {"a": 1}])
def test_corpus_stats_add_only_corpus_stats(other):
    stats = morvane_native.CorpusStats()
    with pytest.raises(TypeError):
        stats + other
    with pytest.raises(TypeError):
        other + stats


def random_partition(rng, count, shards):
    """Each position goes to a random shard; every shard keeps ascending positions."""
    ids = [[] for _ in range(shards)]
    for position in range(count):
        ids[rng.randrange(shards)].append(position)
    return ids


@pytest.mark.parametrize("seed", range(8))
def test_shards_with_merged_stats_give_the_single_engine_top_k(seed):
    rng = random.Random(seed)
    params = rng.choice(PRUNING_PARAMS[:7])
    vocabulary, docs = skewed_corpus(rng, rng.choice([5, 60, 900]))
    texts = [" ".join(tokens) for tokens in docs]
    single = BM25Engine(*params)
    single.index(texts)
    shards = []
    for ids in random_partition(rng, len(texts), rng.randint(1, 5)):
        shard = BM25Engine(*params)
        shard.index([texts[i] for i in ids])
        shards.append((shard, ids))
    merged = sum(shard.corpus_stats() for shard, _ in shards)
    for shard, _ in shards:
        shard.use_corpus_stats(merged)
        stats = shard.get_stats()
        assert (stats["num_docs"], stats["vocab_size"]) == (single.get_stats()["num_docs"], single.get_stats()["vocab_size"])
        assert stats["avg_doc_length"] == single.get_stats()["avg_doc_length"]
    for _ in range(10):
        query = " ".join(rng.sample(vocabulary, rng.randint(1, 4)) + ["unknown"])
        k = rng.choice([1, 5, 10, 100])
        threshold = rng.choice([0.0, -1.0, 1.5])
        hits = [(ids[i], s) for shard, ids in shards for i, s in shard.score(query, top_k=k, score_threshold=threshold)]
        hits.sort(key=lambda hit: (-hit[1], hit[0]))
        assert exact(hits[:k]) == exact(single.score(query, top_k=k, score_threshold=threshold)), query


def test_use_corpus_stats_of_the_own_corpus_changes_nothing_and_index_resets():
    rng = random.Random(3)
    _, docs = skewed_corpus(rng, 300)
    engine = BM25Engine()
    engine.index([" ".join(tokens) for tokens in docs])
    before, stats_before = engine.score("t1 t7 t20"), engine.get_stats()
    engine.use_corpus_stats(engine.corpus_stats())
    assert exact(engine.score("t1 t7 t20")) == exact(before) and engine.get_stats() == stats_before
    bigger = engine.corpus_stats() + engine.corpus_stats()
    engine.use_corpus_stats(bigger)
    assert engine.get_stats()["num_docs"] == 600.0 and exact(engine.score("t1 t7 t20")) != exact(before)
    assert engine.corpus_stats().num_docs == 300  # still the own corpus
    engine.index(["x y", "y"])
    assert engine.get_stats()["num_docs"] == 2.0 and engine.corpus_stats().num_docs == 2


def stats_of(documents):
    engine = BM25Engine()
    engine.index(documents)
    return engine.corpus_stats()


@pytest.mark.parametrize(
    "stats, message",
    [
        (stats_of(["a b"]), "documents"),  # fewer documents
        (stats_of(["a", "b", "c"]), "tokens"),  # fewer tokens
        (stats_of(["a c", "a c c"]), "'b'"),  # a term missing
        (stats_of(["a b a", "a b b", "x y z"]), "'c'"),  # missing again, with more of everything else
        (stats_of(["a b", "c c", "x y"]), "'a'"),  # 'a' in fewer documents than here
    ],
)
def test_use_corpus_stats_refuses_stats_that_cannot_contain_the_corpus(stats, message):
    engine = BM25Engine()
    engine.index(["a b", "a c"])
    before, stats_before = engine.score("a b c"), engine.get_stats()
    with pytest.raises(ValueError, match=message):
        engine.use_corpus_stats(stats)
    assert engine.score("a b c") == before and engine.get_stats() == stats_before


@pytest.mark.parametrize("bad", [None, {"num_docs": 3}, 5, BM25Engine()])
def test_use_corpus_stats_needs_a_stats_object(bad):
    engine = BM25Engine()
    engine.index(["a"])
    with pytest.raises(TypeError, match="argument 'stats': "):
        engine.use_corpus_stats(bad)


# ---------------------------------------------------------------------------------------
# Saving, loading, pickling and copying


def indexed(documents, params=(), stats=None):
    engine = BM25Engine(*params)
    if documents is not None:
        engine.index(documents)
    if stats is not None:
        engine.use_corpus_stats(engine.corpus_stats() + stats_of(stats))
    return engine


ENGINES = {
    "new": lambda: indexed(None),
    "empty corpus": lambda: indexed([]),
    "no tokens": lambda: indexed(["", "!!!"]),
    "small": lambda: indexed(["Hello, World! os.path e-mail 3.14 ΣΑΣ", "hello again", "x " * 300]),
    "odd parameters": lambda: indexed(["a b", "a", "b b a"], (math.nan, -0.0, math.inf)),
    "merged statistics": lambda: indexed(["a b", "a c"], (1.2, 0.5, 0.25), stats=["a", "d d e", "f"]),
    "skewed": lambda: indexed([" ".join(t) for t in skewed_corpus(random.Random(5), 800, 200)[1]]),
}
QUERIES = [("hello", None, 0.0), ("a b c t1 t2", 3, 0.0), ("t0 t0 t3", 10, -1.0), ("...", None, -1.0), ("x e", 1, 0.5)]


def same_engine(a, b):
    assert type(a) is type(b)
    assert repr(sorted(a.get_stats().items())) == repr(sorted(b.get_stats().items()))  # NaN-safe
    assert a.corpus_stats() == b.corpus_stats()
    for query, top_k, threshold in QUERIES:
        assert exact(a.score(query, top_k, threshold)) == exact(b.score(query, top_k, threshold))


@pytest.mark.parametrize("name", ENGINES)
def test_save_and_load_give_the_same_engine(tmp_path, name):
    engine = ENGINES[name]()
    path = tmp_path / "engine.bm25"
    engine.save(path)
    same_engine(engine, BM25Engine.load(str(path)))
    engine.save(str(path))  # over the existing file
    same_engine(engine, BM25Engine.load(path))
    assert os.listdir(tmp_path) == ["engine.bm25"]  # no temporary file left behind
    assert path.read_bytes() == engine.__getstate__()  # pickle carries the file's bytes


@pytest.mark.parametrize("name", ENGINES)
def test_pickle_and_copy_give_the_same_engine(name):
    engine = ENGINES[name]()
    for protocol in range(2, pickle.HIGHEST_PROTOCOL + 1):
        same_engine(engine, pickle.loads(pickle.dumps(engine, protocol)))
    same_engine(engine, copy.copy(engine))
    same_engine(engine, copy.deepcopy(engine))


class SubEngine(BM25Engine):
    pass


def test_subclass_round_trips_as_the_subclass(tmp_path):
    engine = SubEngine()
    engine.index(["a b"])
    engine.save(tmp_path / "e")
    same_engine(engine, SubEngine.load(tmp_path / "e"))
    same_engine(engine, pickle.loads(pickle.dumps(engine)))
    same_engine(engine, copy.deepcopy(engine))


# Header fields of the file, for damage that keeps the checksum right.
VERSION, FILE_SIZE, FLAGS, NUM_DOCS, RESERVED, SECTIONS = 8, 16, 36, 40, 104, 128


# The file's checksum, written out plainly: 1 MiB chunks hashed with the module's 64-bit
# string hash under consecutive seeds, then their hashes hashed under the seed and the size.
MASK = (1 << 64) - 1
K0, K1, K2 = 0xA0761D6478BD642F, 0xE7037ED1A0B428DB, 0x8EBC6AF09C88C6E3
CHECKSUM_SEED = 0x6D6E626D32357631
CHECKSUM_CHUNK = 1 << 20


def fold_multiply(a, b):
    product = a * b
    return (product & MASK) ^ (product >> 64)


def short_key(b):
    n = len(b)
    if n >= 8:
        return int.from_bytes(b[:8], "little"), int.from_bytes(b[-8:], "little")
    if n >= 4:
        return int.from_bytes(b[:4], "little"), int.from_bytes(b[-4:], "little")
    if n > 0:
        return b[0] << 16 | b[n >> 1] << 8 | b[n - 1], 0
    return 0, 0


def string_hash(b, seed):
    n = len(b)
    state = seed ^ (n * K2 & MASK)
    if n > 16:
        p = 0
        while n - p > 16:
            state = fold_multiply(int.from_bytes(b[p:p + 8], "little") ^ K1 ^ state,
                                  int.from_bytes(b[p + 8:p + 16], "little") ^ K0 ^ state)
            p += 16
        b = b[n - 16:]
    a, c = short_key(b)
    return fold_multiply(K0 ^ n, fold_multiply(a ^ K1 ^ state, c ^ K2 ^ state))


def checksum(data):
    chunks = [data[i:i + CHECKSUM_CHUNK] for i in range(0, len(data), CHECKSUM_CHUNK)] or [b""]
    hashes = b"".join(string_hash(c, (CHECKSUM_SEED + i) & MASK).to_bytes(8, "little") for i, c in enumerate(chunks))
    return string_hash(hashes, CHECKSUM_SEED ^ len(data))


def with_checksum(data):
    data = bytes(data)
    return data[:-8] + checksum(data[:-8]).to_bytes(8, "little")


def patched(data, offset, value, size=8):
    data = bytearray(data)
    data[offset:offset + size] = value.to_bytes(size, "little")
    return bytes(data)


@pytest.fixture
def saved():
    engine = BM25Engine()
    engine.index(["alpha beta", "beta gamma gamma", "", "delta"])
    return engine.__getstate__()


@pytest.mark.parametrize(
    "damage, message",
    [
        (lambda d: b"", "empty"),
        (lambda d: b"PK\x03\x04" + d[4:], "not a BM25Engine index"),
        (lambda d: b"hello, world\n" * 40, "not a BM25Engine index"),
        (lambda d: d[:5], "truncated"),
        (lambda d: d[:100], "truncated"),
        (lambda d: d[:-1], "truncated"),
        (lambda d: d[: len(d) // 2], "truncated"),
        (lambda d: d + b"\0", "trailing"),
        (lambda d: patched(d, VERSION, 3, 4), "newer"),
        (lambda d: patched(d, VERSION, 0, 4), "version 0"),
        (lambda d: d[:200] + bytes([d[200] ^ 1]) + d[201:], "checksum"),
        (lambda d: with_checksum(patched(d, FLAGS, 4, 4)), "corrupted"),
        (lambda d: with_checksum(patched(d, RESERVED, 1, 1)), "corrupted"),
        (lambda d: with_checksum(patched(d, NUM_DOCS, 5)), "corrupted"),
        (lambda d: with_checksum(patched(d, SECTIONS, 3, 4)), "corrupted"),  # a document length
        (lambda d: with_checksum(d[:-8].replace(b"gammadelta", b"gammagamma") + d[-8:]), "a term appears twice"),
        (lambda d: with_checksum(d[:-8].replace(b"alpha", b"alph\xff") + d[-8:]), "corrupted"),  # not UTF-8
    ],
)
def test_damaged_data_is_refused(tmp_path, saved, damage, message):
    data = damage(saved)
    path = tmp_path / "damaged.bm25"
    path.write_bytes(data)
    with pytest.raises(ValueError, match=message):
        BM25Engine.load(path)
    engine = indexed(["keep"])
    with pytest.raises(ValueError, match=message):
        engine.__setstate__(data)
    assert engine.score("keep") == indexed(["keep"]).score("keep")


def test_checksum_spans_chunks_and_stays_readable_in_version_1(tmp_path):
    # A file of several checksum chunks, whose last chunk is partial.
    rng = random.Random(3)
    docs = [" ".join(f"w{rng.randrange(20000)}" for _ in range(60)) for _ in range(6000)]
    engine = indexed(docs)
    path = tmp_path / "big.bm25"
    engine.save(path)
    data = path.read_bytes()
    assert len(data) > CHECKSUM_CHUNK and len(data) % CHECKSUM_CHUNK
    assert int.from_bytes(data[-8:], "little") == checksum(data[:-8])
    # Files of the first format version carry the first 8 bytes of a SHA-256 instead.
    old = patched(data, VERSION, 1, 4)[:-8]
    path.write_bytes(old + hashlib.sha256(old).digest()[:8])
    loaded = BM25Engine.load(path)
    assert loaded.score("w5 w77 w1234", top_k=20) == engine.score("w5 w77 w1234", top_k=20)
    assert loaded.__getstate__() == data  # written again in the current version
    path.write_bytes(old + bytes(8))
    with pytest.raises(ValueError, match="checksum"):
        BM25Engine.load(path)


def test_every_changed_byte_is_refused(saved):
    engine = BM25Engine()
    for i in range(len(saved)):
        for flip in (0x01, 0x80):
            damaged = saved[:i] + bytes([saved[i] ^ flip]) + saved[i + 1:]
            with pytest.raises(ValueError):
                engine.__setstate__(damaged)
    assert engine.get_stats()["num_docs"] == 0.0


def test_files_with_a_valid_checksum_but_changed_content_never_break_the_engine(saved):
    # Every byte after the header changed in turn, with the checksum made right again: the
    # data is either refused or gives an engine that answers like any other.
    engine = BM25Engine()
    for i in range(SECTIONS, len(saved) - 8):
        for value in (saved[i] ^ 0x01, saved[i] ^ 0x80, 0x00, 0xFF):
            crafted = with_checksum(saved[:i] + bytes([value]) + saved[i + 1:])
            try:
                engine.__setstate__(crafted)
            except ValueError as error:
                assert "corrupted" in str(error)
                continue
            stats = engine.get_stats()
            hits = engine.score("alpha beta gamma delta", top_k=2) + engine.score("gamma", score_threshold=-1.0)
            assert all(0 <= i < stats["num_docs"] for i, _ in hits)
            assert engine.__getstate__() == crafted


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda p: BM25Engine.load(p / "missing.bm25"), FileNotFoundError, "missing.bm25"),
        (lambda p: BM25Engine.load(p), OSError, ""),  # a directory
        (lambda p: BM25Engine.load(5), TypeError, "argument 'path': "),
        (lambda p: BM25Engine().save(p / "no" / "such" / "dir"), FileNotFoundError, ""),
        (lambda p: BM25Engine().save(None), TypeError, "argument 'path': "),
        (lambda p: BM25Engine().__setstate__("text"), TypeError, ""),
    ],
)
def test_load_and_save_errors(tmp_path, call, error, message):
    with pytest.raises(error) as info:
        call(tmp_path)
    assert message in str(info.value)
    assert not [name for name in os.listdir(tmp_path) if name != "no"]


def test_failed_save_leaves_the_existing_file_untouched(tmp_path):
    path = tmp_path / "engine.bm25"
    indexed(["small"]).save(path)
    before = path.read_bytes()
    big = indexed([f"word{i} " * 50 for i in range(2000)])
    previous_handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    soft, hard = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (len(before) + 4096, hard))
    try:
        with pytest.raises(OSError):
            big.save(path)  # the write of the temporary file fails part-way
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, (soft, hard))
        signal.signal(signal.SIGXFSZ, previous_handler)
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["engine.bm25"]


def test_pickling_while_other_threads_score():
    engine = indexed([" ".join(t) for t in skewed_corpus(random.Random(2), 3000, 50)[1]])
    expected = engine.score("t0 t1 t2 " * 30)
    reference = engine.__getstate__()
    stop = threading.Event()
    results = []

    def score_repeatedly():
        while not stop.is_set():
            results.append(engine.score("t0 t1 t2 " * 30))

    threads = [threading.Thread(target=score_repeatedly) for _ in range(2)]
    for thread in threads:
        thread.start()
    try:
        for _ in range(20):
            assert pickle.dumps(engine) == pickle.dumps(pickle.loads(pickle.dumps(engine)))
            assert engine.__getstate__() == reference
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    assert results and all(r == expected for r in results)
