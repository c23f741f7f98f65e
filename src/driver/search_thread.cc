// search_thread.cc - the helper thread's loop and the chunk ring.
#include "driver/search_thread.h"

#include <pthread.h>
#include <signal.h>

#include <cassert>
#include <utility>

namespace vexm {

namespace {

// The helper takes no signals: a handler of the caller's that removes
// files must run on a thread that the library holds signals back on while
// it creates them, and the helper is never one of those.
template <typename Body>
std::thread startWithSignalsBlocked(Body&& body) {
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &saved);
  struct Restore {
    sigset_t* mask;
    ~Restore() { pthread_sigmask(SIG_SETMASK, mask, nullptr); }
  } restore{&saved};
  return std::thread(std::forward<Body>(body));
}

}  // namespace

SearchThread::SearchThread(TokenSearch& search)
    : search_(search), chunks_(new Chunk[kChunks]), thread_(startWithSignalsBlocked([this] { serve(); })) {}

SearchThread::~SearchThread() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
    stopRequested_ = true;
  }
  toHelper_.notify_one();
  thread_.join();
}

void SearchThread::start(std::int32_t stop) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    assert(!busy_);
    filled_ = released_ = 0;
    stopRequested_ = false;
    stop_ = stop;
    spanPending_ = true;
    busy_ = true;
  }
  toHelper_.notify_one();
}

const SearchThread::Chunk& SearchThread::next() {
  std::unique_lock<std::mutex> lock(mutex_);
  toCaller_.wait(lock, [this] { return filled_ > released_; });
  return chunks_[released_ % kChunks];
}

void SearchThread::release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++released_;
  }
  toHelper_.notify_one();
}

void SearchThread::stop() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopRequested_ = true;
  toHelper_.notify_one();
  toCaller_.wait(lock, [this] { return !busy_; });
}

void SearchThread::serve() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    toHelper_.wait(lock, [this] { return quit_ || spanPending_; });
    if (quit_) return;
    spanPending_ = false;
    const std::int32_t stop = stop_;
    lock.unlock();
    searchSpan(stop);
    lock.lock();
  }
}

void SearchThread::searchSpan(std::int32_t stop) {
  for (std::uint64_t index = 0;; ++index) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      toHelper_.wait(lock, [&] { return stopRequested_ || index - released_ < kChunks; });
      if (stopRequested_) {
        busy_ = false;
        toCaller_.notify_one();
        return;
      }
    }
    // The caller reads this chunk only once filled_ has passed it, and
    // gave it back before index - released_ fell below kChunks.
    Chunk& chunk = chunks_[index % kChunks];
    chunk.count = search_.fill(chunk.tokens, kChunkTokens, stop);
    chunk.endsSpan = search_.position() > stop;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      filled_ = index + 1;
      // After the span's last chunk the helper touches nothing the caller
      // uses: the caller may load more input as soon as it has it.
      if (chunk.endsSpan) busy_ = false;
    }
    toCaller_.notify_one();
    if (chunk.endsSpan) return;
  }
}

}  // namespace vexm
