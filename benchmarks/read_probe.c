/* The machine's read bandwidth over a caller's buffer: every byte is loaded once, split
 * into one contiguous share per thread, as the module's worker pool splits a matrix.
 * Built by benchmarks/_common.py with the system C compiler and called through ctypes,
 * which releases the interpreter lock for the call. */
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

typedef struct {
  const uint64_t* words;
  size_t count;
  uint64_t folded;
} Share;

/* Eight independent accumulators so that the loop is bound by loads, not by a chain of
 * dependent operations; the compiler turns it into wide vector loads. */
static void* read_share(void* arg) {
  Share* share = (Share*)arg;
  uint64_t acc[8] = {0};
  size_t i = 0;
  for (; i + 8 <= share->count; i += 8) {
    for (int k = 0; k < 8; ++k) acc[k] ^= share->words[i + k];
  }
  for (; i < share->count; ++i) acc[0] ^= share->words[i];
  uint64_t folded = 0;
  for (int k = 0; k < 8; ++k) folded ^= acc[k];
  share->folded = folded;
  return NULL;
}

/* Reads `bytes` bytes (a multiple of 8) from `data` with `threads` threads (at most 64);
 * returns a value that depends on every word so that no load can be left out. */
uint64_t read_all(const void* data, size_t bytes, int threads) {
  Share shares[64];
  pthread_t ids[64];
  if (threads < 1) threads = 1;
  if (threads > 64) threads = 64;
  size_t words = bytes / 8, per = (words + (size_t)threads - 1) / (size_t)threads;
  for (int t = 0; t < threads; ++t) {
    size_t begin = per * (size_t)t < words ? per * (size_t)t : words;
    size_t end = begin + per < words ? begin + per : words;
    shares[t].words = (const uint64_t*)data + begin;
    shares[t].count = end - begin;
  }
  for (int t = 1; t < threads; ++t) pthread_create(&ids[t], NULL, read_share, &shares[t]);
  read_share(&shares[0]);
  uint64_t folded = shares[0].folded;
  for (int t = 1; t < threads; ++t) {
    pthread_join(ids[t], NULL);
    folded ^= shares[t].folded;
  }
  return folded;
}
