// search_thread.h - a helper thread that runs the token search of a block
// while the caller's thread codes the tokens it hands over.
//
// The tokens travel in chunks through a ring of fixed size: the helper
// fills a free chunk, the caller codes a full one and gives it back. The
// helper touches only the window's position and the candidate table, and
// only between start() and the chunk that ends the span (or stop()); the
// caller keeps the input, the output, the models and every callback, and
// loads more input or the next block only once the helper is idle again.
// One thread lives as long as the object and serves any number of spans,
// blocks and runs.
#ifndef VEXM_DRIVER_SEARCH_THREAD_H
#define VEXM_DRIVER_SEARCH_THREAD_H

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "driver/token_pipeline.h"

namespace vexm {

class SearchThread {
 public:
  static constexpr int kChunkTokens = 4096;
  static constexpr int kChunks = 16;  // 512 KiB of tokens in flight at most

  struct Chunk {
    SearchedToken tokens[kChunkTokens];
    int count = 0;
    bool endsSpan = false;  // its last token is the span's: the helper is idle after it
  };

  // Starts the thread; throws std::bad_alloc or std::system_error.
  explicit SearchThread(TokenSearch& search);
  ~SearchThread();
  SearchThread(const SearchThread&) = delete;
  SearchThread& operator=(const SearchThread&) = delete;

  // Searches the tokens of the block now in the window from its position on
  // that start at `stop` or before (TokenSearch::fill). The helper must be
  // idle: a new object, or the last span's final chunk taken, or stop()
  // returned.
  void start(std::int32_t stop);

  // The next chunk, once the helper has filled it; valid until release().
  const Chunk& next();
  void release();

  // Stops the search where it is and waits until the helper is idle; the
  // table is then left as the search had it (the next run resets it).
  void stop();

 private:
  void serve();
  void searchSpan(std::int32_t stop);

  TokenSearch& search_;
  std::unique_ptr<Chunk[]> chunks_;

  std::mutex mutex_;
  std::condition_variable toHelper_;  // a block to search, a free chunk, stop or quit
  std::condition_variable toCaller_;  // a full chunk, or idle
  // Chunks filled and chunks given back since start(); their difference is
  // the number the caller has yet to take.
  std::uint64_t filled_ = 0;
  std::uint64_t released_ = 0;
  std::int32_t stop_ = 0;
  bool spanPending_ = false;
  bool busy_ = false;
  bool stopRequested_ = false;
  bool quit_ = false;

  std::thread thread_;  // last: starts once everything above is built
};

}  // namespace vexm

#endif  // VEXM_DRIVER_SEARCH_THREAD_H
