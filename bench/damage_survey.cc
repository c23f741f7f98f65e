// damage_survey.cc - how often damaged compressed data is restored as sound.
//
//   vexm_damage_survey [--compressed] [--flips N] [--cuts N] FILE...
//
// Each FILE is compressed in memory (at a level that cycles 0..8 over the
// files) or, with --compressed, taken as a compressed file. Every copy is
// then damaged in three ways and decoded: single bit flips (every bit, or N
// seeded ones; those in the slot-count byte apart), truncations (every shorter size, or N seeded ones and the
// last twelve), and appended bytes (1, 2, 3, 4, 8 and 16 random bytes, 1 and
// 8 zero bytes). The table counts the runs that ended as a success, per
// layout (ordinary, and length-stated: byte 0 is zero), and of those the
// ones whose output differs from the undamaged file's.
//
// It uses only the public interface, so the same source measures any
// version of the library.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "vexm/vexm.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

enum Kind { kSlotFlip, kFlip, kCut, kAppend, kKinds };
const char* const kKindNames[] = {"slot-count flips", "other bit flips", "truncations", "appended bytes"};

struct Tally {
  std::uint64_t files = 0;
  std::uint64_t tried[kKinds] = {};
  std::uint64_t accepted[kKinds] = {};
  std::uint64_t wrong[kKinds] = {};  // accepted, with other bytes than the undamaged file gives
};

// Damaged data can describe large outputs; a run beyond this counts as rejected.
constexpr std::uint64_t kOutputBound = 1ull << 30;

// One context per thread, reused for every run: each run starts afresh.
bool restores(vexm::Decompressor& decompressor, const Bytes& data, Bytes* out) {
  return decompressor.decompress(data, *out).ok();
}

void survey(vexm::Decompressor& decompressor, const Bytes& packed, const Bytes& original, std::size_t flips,
            std::size_t cuts, std::uint32_t seed, Tally* tally) {
  std::mt19937_64 rng(seed);
  const std::size_t size = packed.size();
  Bytes out;
  auto count = [&](Kind kind, const Bytes& data) {
    ++tally->tried[kind];
    if (restores(decompressor, data, &out)) {
      ++tally->accepted[kind];
      if (out != original) ++tally->wrong[kind];
    }
  };

  Bytes bad = packed;
  const std::size_t bits = size * 8;
  for (std::size_t i = 0; i < (bits <= flips ? bits : flips); ++i) {
    std::size_t bit = bits <= flips ? i : rng() % bits;
    bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    // The byte that holds the slot count: a file whose lists never fill
    // decodes alike under many counts, which no check can see.
    count(bit / 8 == (packed[0] == 0 ? 1u : 0u) ? kSlotFlip : kFlip, bad);
    bad[bit / 8] = packed[bit / 8];
  }

  std::vector<std::size_t> lengths;
  if (size <= cuts) {
    for (std::size_t n = 0; n < size; ++n) lengths.push_back(n);
  } else {
    for (std::size_t i = 0; i < cuts; ++i) lengths.push_back(rng() % size);
    for (std::size_t k = 1; k <= 12; ++k) lengths.push_back(size - k);
  }
  for (std::size_t n : lengths) count(kCut, Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(n)));

  for (int extra : {1, 2, 3, 4, 8, 16, -1, -8}) {
    Bytes longer = packed;
    for (int i = 0; i < (extra < 0 ? -extra : extra); ++i) {
      longer.push_back(extra < 0 ? 0 : static_cast<std::uint8_t>(rng()));
    }
    count(kAppend, longer);
  }
}

bool readFile(const char* path, Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  bool compressed = false;
  std::size_t flips = 2000;
  std::size_t cuts = 200;
  std::vector<const char*> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--compressed") == 0) {
      compressed = true;
    } else if (std::strcmp(argv[i], "--flips") == 0 && i + 1 < argc) {
      flips = std::strtoull(argv[++i], nullptr, 10);
    } else if (std::strcmp(argv[i], "--cuts") == 0 && i + 1 < argc) {
      cuts = std::strtoull(argv[++i], nullptr, 10);
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "usage: %s [--compressed] [--flips N] [--cuts N] FILE...\n", argv[0]);
      return 1;
    } else {
      files.push_back(argv[i]);
    }
  }

  Tally tallies[2];  // ordinary, length-stated
  std::mutex lock;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    vexm::Decompressor decompressor;
    // The worker's own context, on which no other call runs: the bound is set.
    (void)decompressor.setMaxOutput(kOutputBound);
    for (std::size_t i; (i = next++) < files.size();) {
      Bytes data;
      if (!readFile(files[i], &data)) {
        std::fprintf(stderr, "damage_survey: %s: cannot read\n", files[i]);
        failed = true;
        continue;
      }
      Bytes packed;
      if (compressed) {
        packed = std::move(data);
      } else if (!vexm::compressBuffer(data.data(), data.size(), packed, static_cast<int>(i % 9)).ok()) {
        std::fprintf(stderr, "damage_survey: %s: cannot compress\n", files[i]);
        failed = true;
        continue;
      }
      Bytes original;
      if (packed.empty() || !restores(decompressor, packed, &original)) {
        std::fprintf(stderr, "damage_survey: %s: does not restore undamaged\n", files[i]);
        failed = true;
        continue;
      }
      Tally t;
      t.files = 1;
      survey(decompressor, packed, original, flips, cuts, static_cast<std::uint32_t>(i), &t);
      std::lock_guard<std::mutex> guard(lock);
      Tally& sum = tallies[packed[0] == 0 ? 1 : 0];
      sum.files += t.files;
      for (int k = 0; k < kKinds; ++k) {
        sum.tried[k] += t.tried[k];
        sum.accepted[k] += t.accepted[k];
        sum.wrong[k] += t.wrong[k];
      }
    }
  };
  std::vector<std::thread> threads;
  unsigned count = std::thread::hardware_concurrency();
  for (unsigned t = 0; t < (count == 0 ? 1 : count); ++t) threads.emplace_back(worker);
  for (auto& t : threads) t.join();

  std::printf("%-14s %6s %-17s %10s %10s %8s %8s\n", "form", "files", "damage", "tried", "restored", "share",
              "wrong");
  const char* const forms[] = {"ordinary", "length-stated"};
  for (int f = 0; f < 2; ++f) {
    for (int k = 0; k < kKinds; ++k) {
      const Tally& t = tallies[f];
      double share = t.tried[k] == 0 ? 0.0 : 100.0 * static_cast<double>(t.accepted[k]) / static_cast<double>(t.tried[k]);
      std::printf("%-14s %6llu %-17s %10llu %10llu %7.3f%% %8llu\n", forms[f],
                  static_cast<unsigned long long>(t.files), kKindNames[k], static_cast<unsigned long long>(t.tried[k]),
                  static_cast<unsigned long long>(t.accepted[k]), share, static_cast<unsigned long long>(t.wrong[k]));
    }
  }
  return failed ? 2 : 0;
}
