// bench.cc - throughput of the hot kernels, for A/B work on one function.
//
//   vexm_bench [--input=FILE] [benchmark flags, e.g. --benchmark_filter=Match]
//
// Every kernel runs over the same input: FILE (its first block) or, without
// it, 4 MiB of seeded data, half word-like text and half structured binary.
// Each benchmark reports bytes of input per second. The kernels:
//   RangeEncode/RangeDecode  the coder alone, on a fixed symbol sequence
//   LiteralEncode/Decode     every byte of the input as a literal
//   TableAdvance/N           entering every position into the candidate lists
//   MatchSearch/N            the search, the index symbol, the match update
//                            and the advance of every token, as the
//                            compressor makes them, without entropy coding
//   TableReplay/N            the decompressor's table work: the tokens the
//                            search chose, replayed (list, candidate, match
//                            update, advance) without search or decoding
//   Compress/L, Decompress/L the whole buffer functions at level L (one
//                            thread)
//   CompressThreads/L        Compress/L with the search on a second thread
//                            (wall time)
//   SmallBuffers/R           1,000 compressions of 1 KiB at level 6, through
//                            one reused context (R = 1) or a new context
//                            each (R = 0); time per 1,000
// N is the slot count (64 is level 6, 255 level 8).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "coder/range_coder.h"
#include "common/zeroed_array.h"
#include "literal/literal_coder.h"
#include "rolz/block_window.h"
#include "rolz/candidate_table.h"
#include "rolz/index_coding.h"
#include "rolz/match_finder.h"
#include "vector_sink.h"
#include "vexm/vexm.hpp"

namespace vexm {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string gInputPath;

Bytes generatedInput() {
  static const char* const kWords[] = {"the", "range", "coder", "keeps", "a", "list", "for", "every",
                                       "two", "byte", "context", "and", "sends", "match", "index",
                                       "plus", "length", "literal", "window", "block", "table"};
  std::mt19937 gen(12345);
  auto rng = [&gen] { return static_cast<std::uint32_t>(gen()); };
  Bytes out;
  const std::size_t half = std::size_t{2} << 20;
  while (out.size() < half) {
    const char* w = kWords[rng() % std::size(kWords)];
    out.insert(out.end(), w, w + std::strlen(w));
    out.push_back(rng() % 11 == 0 ? '\n' : ' ');
  }
  // Records of little-endian fields with small values and a few repeats,
  // roughly like tables in an executable.
  while (out.size() < 2 * half) {
    std::uint32_t rec[4] = {static_cast<std::uint32_t>(out.size() / 16), rng() % 300, rng() % 7,
                            rng() % 4 == 0 ? 0xFFFFFFFFu : rng() % 65536};
    const auto* p = reinterpret_cast<const std::uint8_t*>(rec);
    out.insert(out.end(), p, p + sizeof rec);
  }
  return out;
}

const Bytes& input() {
  static const Bytes data = [] {
    if (gInputPath.empty()) return generatedInput();
    Bytes d;
    if (std::FILE* f = std::fopen(gInputPath.c_str(), "rb")) {
      d.resize(format::kBlockSize);
      d.resize(std::fread(d.data(), 1, d.size(), f));
      std::fclose(f);
    }
    if (d.empty()) {
      std::fprintf(stderr, "vexm_bench: cannot read %s\n", gInputPath.c_str());
      std::exit(1);
    }
    return d;
  }();
  return data;
}

// Output that goes nowhere, and a source that repeats one buffer.
io::ByteSink nullSink() {
  io::ByteSink s;
  s.write = [](void*, const std::uint8_t*, std::size_t) { return true; };
  s.patch = [](void*, std::uint64_t, std::uint8_t) { return true; };
  return s;
}

// A window holding the input as one block.
struct LoadedWindow {
  ZeroedArray<std::uint8_t> storage = allocateZeroed<std::uint8_t>(kWindowBytes);
  BlockWindow window{storage.get()};
  explicit LoadedWindow(const Bytes& data) {
    window.reset();
    std::memcpy(window.buffer + kFirstPosition, data.data(), data.size());
    window.limit = static_cast<std::int32_t>(data.size()) + 1;
  }
};

struct Symbol {
  std::uint16_t cum, freq, total;
};

std::vector<Symbol> symbolSequence(std::size_t count) {
  std::mt19937 gen(7);
  auto rng = [&gen] { return static_cast<std::uint32_t>(gen()); };
  std::vector<Symbol> out(count);
  for (auto& s : out) {
    std::uint16_t total = static_cast<std::uint16_t>(16 + rng() % 4000);
    std::uint16_t freq = static_cast<std::uint16_t>(1 + rng() % (total / 2));
    std::uint16_t cum = static_cast<std::uint16_t>(rng() % (total - freq + 1));
    s = {cum, freq, total};
  }
  return out;
}

void RangeEncode(benchmark::State& state) {
  const auto symbols = symbolSequence(1 << 20);
  for (auto _ : state) {
    auto writer = std::make_unique<io::FileByteWriter>(nullSink());
    RangeEncoder encoder(*writer);
    for (const Symbol& s : symbols) encoder.encode(s.cum, s.freq, s.total);
    encoder.flush();
    benchmark::DoNotOptimize(encoder.bytesOut());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * symbols.size()));
}

void RangeDecode(benchmark::State& state) {
  const auto symbols = symbolSequence(1 << 20);
  Bytes coded;
  {
    test::VectorSink sink{&coded};
    auto writer = std::make_unique<io::FileByteWriter>(sink.sink());
    RangeEncoder encoder(*writer);
    for (const Symbol& s : symbols) encoder.encode(s.cum, s.freq, s.total);
    encoder.flush();
    writer->finish();
  }
  for (auto _ : state) {
    io::MemorySource memory{coded.data(), coded.size()};
    auto reader = std::make_unique<io::FileByteReader>(memory.source());
    RangeDecoder decoder(*reader);
    decoder.start(false);
    std::uint32_t sum = 0;
    for (const Symbol& s : symbols) {
      sum += decoder.getFreq(s.total);
      decoder.decode(s.cum, s.freq);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * symbols.size()));
}

void LiteralEncode(benchmark::State& state) {
  const Bytes& data = input();
  LoadedWindow w(data);
  auto coder = std::make_unique<LiteralCoder>();
  for (auto _ : state) {
    auto writer = std::make_unique<io::FileByteWriter>(nullSink());
    RangeEncoder encoder(*writer);
    for (std::int32_t p = kFirstPosition; p <= w.window.limit; ++p) coder->encodeLiteral(encoder, w.window, p);
    benchmark::DoNotOptimize(encoder.bytesOut());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void LiteralDecode(benchmark::State& state) {
  const Bytes& data = input();
  LoadedWindow w(data);
  Bytes coded;
  {
    auto coder = std::make_unique<LiteralCoder>();
    test::VectorSink sink{&coded};
    auto writer = std::make_unique<io::FileByteWriter>(sink.sink());
    RangeEncoder encoder(*writer);
    for (std::int32_t p = kFirstPosition; p <= w.window.limit; ++p) coder->encodeLiteral(encoder, w.window, p);
    encoder.flush();
    writer->finish();
  }
  LoadedWindow out(data);
  for (auto _ : state) {
    // Fresh models each time, as the coded stream expects.
    state.PauseTiming();
    auto coder = std::make_unique<LiteralCoder>();
    state.ResumeTiming();
    io::MemorySource memory{coded.data(), coded.size()};
    auto reader = std::make_unique<io::FileByteReader>(memory.source());
    RangeDecoder decoder(*reader);
    decoder.start(false);
    for (std::int32_t p = kFirstPosition; p <= out.window.limit; ++p) {
      out.window.buffer[p] = coder->decodeLiteral(decoder, out.window, p);
    }
    state.PauseTiming();
    coder.reset();
    state.ResumeTiming();
  }
  if (std::memcmp(out.window.buffer + kFirstPosition, data.data(), data.size()) != 0) {
    state.SkipWithError("literal decoding did not restore the input");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void TableAdvance(benchmark::State& state) {
  const Bytes& data = input();
  LoadedWindow w(data);
  auto table = std::make_unique<CandidateTable>(w.window, static_cast<int>(state.range(0)), true);
  for (auto _ : state) {
    std::int32_t limit = w.window.limit;
    w.window.reset();
    table->resetForBlock();
    w.window.limit = limit;
    while (!w.window.blockDone) table->takeLiteral();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void MatchSearch(benchmark::State& state) {
  const Bytes& data = input();
  LoadedWindow w(data);
  auto table = std::make_unique<CandidateTable>(w.window, static_cast<int>(state.range(0)), true);
  MatchFinder finder(w.window, *table);
  std::int64_t matches = 0;
  for (auto _ : state) {
    std::int32_t limit = w.window.limit;
    w.window.reset();
    table->resetForBlock();
    w.window.limit = limit;
    while (!w.window.blockDone) {
      const MatchChoice choice = finder.find();
      if (choice.isMatch()) {
        ++matches;
        const int context = contextAt(w.window.buffer, w.window.position);
        if (indexIsCoded(table->insertionCount(context))) {
          benchmark::DoNotOptimize(indexSymbol(table->currentList(), choice.candidate));
        }
        table->takeMatch(context, choice.candidate, choice.copyCount);
      } else {
        table->takeLiteral();
      }
    }
  }
  state.counters["matches/iter"] = benchmark::Counter(static_cast<double>(matches) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// The tokens the search chooses over the input: a copy count (0 for a
// literal) and the index in the list in use.
struct Token {
  std::uint8_t copyCount;
  std::uint8_t listIndex;
};

std::vector<Token> searchedTokens(LoadedWindow& w, int slotCount) {
  auto table = std::make_unique<CandidateTable>(w.window, slotCount, true);
  MatchFinder finder(w.window, *table);
  std::vector<Token> tokens;
  while (!w.window.blockDone) {
    const MatchChoice choice = finder.find();
    if (choice.isMatch()) {
      tokens.push_back({static_cast<std::uint8_t>(choice.copyCount), static_cast<std::uint8_t>(choice.candidate.listIndex)});
      table->takeMatch(contextAt(w.window.buffer, w.window.position), choice.candidate, choice.copyCount);
    } else {
      tokens.push_back({0, 0});
      table->takeLiteral();
    }
  }
  return tokens;
}

void TableReplay(benchmark::State& state) {
  const Bytes& data = input();
  LoadedWindow w(data);
  const int slotCount = static_cast<int>(state.range(0));
  const std::int32_t limit = w.window.limit;
  const std::vector<Token> tokens = searchedTokens(w, slotCount);
  // As the decompressor builds it: no tags.
  auto table = std::make_unique<CandidateTable>(w.window, slotCount, false);
  for (auto _ : state) {
    w.window.reset();
    table->resetForRun();  // as new, as the search's table was
    w.window.limit = limit;
    for (const Token& t : tokens) {
      if (t.copyCount != 0) {
        const int context = contextAt(w.window.buffer, w.window.position);
        table->selectList(context);
        const Candidate chosen = table->currentList().candidateAt(t.listIndex);
        if (chosen.source < 0) {
          state.SkipWithError("the replay left the searched tokens");
          return;
        }
        table->takeMatch(context, chosen, t.copyCount);
      } else {
        table->takeLiteral();
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// A new context per run, as compressBuffer makes, with the given threads.
void compressWith(benchmark::State& state, int threads) {
  const Bytes& data = input();
  Bytes out;
  for (auto _ : state) {
    Compressor compressor(static_cast<int>(state.range(0)));
    compressor.setThreads(threads);
    Result r = compressor.compress(data, out);
    if (!r.ok()) state.SkipWithError(statusMessage(r.status));
  }
  state.SetLabel("ratio " + std::to_string(static_cast<double>(data.size()) / static_cast<double>(out.size())));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void Compress(benchmark::State& state) { compressWith(state, 1); }
void CompressThreads(benchmark::State& state) { compressWith(state, 2); }

void Decompress(benchmark::State& state) {
  const Bytes& data = input();
  Bytes packed, out;
  compressBuffer(data.data(), data.size(), packed, static_cast<int>(state.range(0)));
  for (auto _ : state) {
    Result r = decompressBuffer(packed.data(), packed.size(), out);
    if (!r.ok()) state.SkipWithError(statusMessage(r.status));
  }
  if (out != data) state.SkipWithError("decompression did not restore the input");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// What keeping a context saves: a new one sets up its tables (and faults in
// their first pages) every time, a reused one clears only what the last
// input touched.
void SmallBuffers(benchmark::State& state) {
  const Bytes& data = input();
  const Bytes piece(data.begin(), data.begin() + std::min<std::size_t>(1024, data.size()));
  const bool reuse = state.range(0) != 0;
  constexpr int kCalls = 1000;
  constexpr int kLevel = 6;
  Bytes out(vexm_compress_bound(piece.size()));
  std::size_t size = 0;
  for (auto _ : state) {
    vexm_cctx* kept = nullptr;
    if (reuse && vexm_cctx_create(&kept, kLevel) != VEXM_OK) state.SkipWithError("no context");
    for (int i = 0; i < kCalls; ++i) {
      vexm_cctx* ctx = kept;
      if (!reuse && vexm_cctx_create(&ctx, kLevel) != VEXM_OK) state.SkipWithError("no context");
      if (vexm_compress(ctx, out.data(), out.size(), &size, piece.data(), piece.size()) != VEXM_OK) {
        state.SkipWithError("compression failed");
      }
      if (!reuse) vexm_cctx_free(ctx);
    }
    vexm_cctx_free(kept);
  }
  state.counters["calls/s"] = benchmark::Counter(static_cast<double>(kCalls) * static_cast<double>(state.iterations()),
                                                 benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kCalls * piece.size()));
}

BENCHMARK(RangeEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(RangeDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(LiteralEncode)->Unit(benchmark::kMillisecond);
BENCHMARK(LiteralDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(TableAdvance)->Arg(64)->Arg(255)->Unit(benchmark::kMillisecond);
BENCHMARK(MatchSearch)->Arg(64)->Arg(255)->Unit(benchmark::kMillisecond);
BENCHMARK(TableReplay)->Arg(64)->Arg(255)->Unit(benchmark::kMillisecond);
BENCHMARK(Compress)->Arg(6)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(CompressThreads)->Arg(6)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Decompress)->Arg(6)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(SmallBuffers)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vexm

int main(int argc, char** argv) {
  // Takes --input=FILE out of the arguments before the library sees them.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--input=", 8) == 0) {
      vexm::gInputPath = argv[i] + 8;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
