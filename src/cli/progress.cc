// progress.cc - about ten redraws a second of one line: the name, the share
// done, both sizes, the rate and, where the input's size is known, the time
// left.
#include "cli/progress.h"

#include <algorithm>
#include <cstdio>

#include "cli/messages.h"

namespace vexm::cli {

std::string humanSize(std::uint64_t bytes) {
  static const char* const kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  int unit = 0;
  while (value >= 1024.0 && unit < 4) {
    value /= 1024.0;
    ++unit;
  }
  char text[32];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  }
  return text;
}

namespace {

std::string duration(double seconds) {
  const auto whole = static_cast<unsigned long long>(seconds + 0.5);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
  } else {
    std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
  }
  return text;
}

}  // namespace

int Progress::report(void* user, std::uint64_t uncompressed, std::uint64_t compressed) {
  auto* self = static_cast<Progress*>(user);
  self->uncompressed = uncompressed;
  self->compressed = compressed;
  if (self->shown) {
    // The first line after a tenth of a second, so a small file shows none.
    const auto now = std::chrono::steady_clock::now();
    if (self->started_ == std::chrono::steady_clock::time_point{}) {
      self->started_ = self->lastShown_ = now;
    } else if (now - self->lastShown_ >= std::chrono::milliseconds(100)) {
      self->lastShown_ = now;
      self->show(now);
    }
  }
  return self->stop != nullptr && self->stop->load(std::memory_order_relaxed) ? 1 : 0;
}

void Progress::show(std::chrono::steady_clock::time_point now) {
  std::string line = printableName(name) + ": ";
  // The side that is read: its share of the input's size is the share done.
  const std::uint64_t done = compressing ? uncompressed : compressed;
  if (inputSize > 0) {
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3u%% ",
                  static_cast<unsigned>(std::min<std::uint64_t>(100, done * 100 / inputSize)));
    line += percent;
  }
  line += compressing ? humanSize(uncompressed) + " -> " + humanSize(compressed)
                      : humanSize(compressed) + " -> " + humanSize(uncompressed);
  const double seconds = std::chrono::duration<double>(now - started_).count();
  if (seconds > 0) {
    const double rate = static_cast<double>(done) / seconds;
    char speed[32];
    std::snprintf(speed, sizeof speed, ", %.1f MB/s", rate / 1e6);
    line += speed;
    if (inputSize > done && rate > 0) line += ", " + duration(static_cast<double>(inputSize - done) / rate) + " left";
  }
  const std::size_t length = line.size();
  if (length < width_) line.append(width_ - length, ' ');
  width_ = length;
  std::fprintf(stderr, "\r%s", line.c_str());
  std::fflush(stderr);
}

void Progress::clear() {
  if (width_ == 0) return;
  std::fprintf(stderr, "\r%*s\r", static_cast<int>(width_), "");
  std::fflush(stderr);
  width_ = 0;
}

}  // namespace vexm::cli
