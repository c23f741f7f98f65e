// range_coder_fuzz.cc - the range coder on its own, both ways.
//
// The first byte chooses what the rest means.
//
// Even: a sequence of symbols, six bytes each, mapped into the coder's
// contract (1 <= totFreq <= 65535, freq >= 1, cumFreq + freq <= totFreq).
// They are encoded and the stream decoded again: every symbol must be found
// where it was put, nothing may look damaged, and the decoder must use every
// byte of the stream and none beyond it.
//
// Odd: the rest is a coded stream of arbitrary bytes, decoded against fixed
// and adaptive tables. Every value must stay inside its table and every
// symbol found must be one of the table's; decoding may go on past the end
// of the data, where the reader delivers zeros.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "coder/freq_table.h"
#include "coder/range_coder.h"
#include "fuzz_check.h"
#include "io/byte_stream.h"
#include "literal/nibble_table.h"
#include "vector_sink.h"

namespace {

using vexm::RangeDecoder;
using vexm::RangeEncoder;

struct Symbol {
  std::uint32_t cumFreq;
  std::uint32_t freq;
  std::uint32_t totFreq;
};

std::uint32_t read16(const std::uint8_t* p) { return static_cast<std::uint32_t>(p[0] | (p[1] << 8)); }

// Six bytes to one symbol within the contract; a total of 0 stands for the
// largest one, 65535.
Symbol symbolFrom(const std::uint8_t* p) {
  std::uint32_t tot = read16(p);
  if (tot == 0) tot = 65535;
  const std::uint32_t a = read16(p + 2);
  const std::uint32_t b = read16(p + 4);
  const std::uint32_t cum = a % tot;
  const std::uint32_t freq = 1 + b % (tot - cum);
  return {cum, freq, tot};
}

void encodeThenDecode(const std::uint8_t* data, std::size_t size) {
  std::vector<Symbol> symbols;
  for (std::size_t i = 0; i + 6 <= size; i += 6) symbols.push_back(symbolFrom(data + i));

  std::vector<std::uint8_t> stream;
  vexm::test::VectorSink sink{&stream};
  auto writer = std::make_unique<vexm::io::FileByteWriter>(sink.sink());
  RangeEncoder encoder(*writer);
  for (const Symbol& s : symbols) encoder.encode(s.cumFreq, s.freq, s.totFreq);
  encoder.flush();
  VEXM_FUZZ_CHECK(writer->finish());
  VEXM_FUZZ_CHECK(stream.size() == encoder.bytesOut());
  VEXM_FUZZ_CHECK(stream.size() >= 5);

  vexm::io::MemorySource memory{stream.data(), stream.size()};
  auto reader = std::make_unique<vexm::io::FileByteReader>(memory.source());
  RangeDecoder decoder(*reader);
  VEXM_FUZZ_CHECK(decoder.start(false) == 0);
  for (const Symbol& s : symbols) {
    const std::uint32_t v = decoder.getFreq(s.totFreq);
    VEXM_FUZZ_CHECK(v >= s.cumFreq && v < s.cumFreq + s.freq);
    decoder.decode(s.cumFreq, s.freq);
  }
  VEXM_FUZZ_CHECK(!decoder.damaged());
  VEXM_FUZZ_CHECK(!reader->atEnd());
  VEXM_FUZZ_CHECK(decoder.bytesIn() == encoder.bytesOut());
  reader->get();  // the stream is used up exactly
  VEXM_FUZZ_CHECK(reader->atEnd());
}

// A fixed table of up to 64 symbols with counts taken from the data.
struct FixedTable {
  std::uint32_t counts[64];
  int symbols = 0;
  std::uint32_t total = 0;

  int decode(RangeDecoder& decoder) const {
    const std::uint32_t v = decoder.getFreq(total);
    VEXM_FUZZ_CHECK(v < total);
    std::uint32_t cum = 0;
    int s = 0;
    while (s < symbols - 1 && cum + counts[s] <= v) cum += counts[s++];
    VEXM_FUZZ_CHECK(v >= cum && v < cum + counts[s]);
    decoder.decode(cum, counts[s]);
    return s;
  }
};

void decodeArbitrary(const std::uint8_t* data, std::size_t size) {
  // A symbol count byte, up to 64 count bytes, then the stream. A count byte
  // b gives b + 1, except that the first 0xFF gives the largest count the
  // total still allows, so tables with one dominant symbol and many small
  // ones occur; the total never exceeds 65535.
  constexpr std::uint32_t kDominant = 65535u - 63u * 256u;
  FixedTable fixed;
  std::size_t i = 0;
  fixed.symbols = i < size ? 1 + data[i++] % 64 : 1;
  bool dominantTaken = false;
  for (int s = 0; s < fixed.symbols; ++s) {
    std::uint32_t c = i < size ? data[i++] : 0u;
    if (c == 0xFF && !dominantTaken) {
      dominantTaken = true;
      c = kDominant;
    } else {
      c += 1;
    }
    fixed.counts[s] = c;
    fixed.total += c;
  }

  vexm::io::MemorySource memory{data + i, size - i};
  auto reader = std::make_unique<vexm::io::FileByteReader>(memory.source());
  RangeDecoder decoder(*reader);
  decoder.start(false);

  vexm::FreqTable16 small;
  vexm::FreqTable256 large;
  vexm::NibbleTable nibbles{};
  vexm::NibbleTable skewed{};
  skewed.countsLess1[3] = 127;  // total 16 + 127: one symbol dominates

  // Enough symbols to run well past the end of the data.
  const std::size_t steps = 8 * size + 64;
  for (std::size_t step = 0; step < steps; ++step) {
    switch (step % 5) {
      case 0: VEXM_FUZZ_CHECK(fixed.decode(decoder) < fixed.symbols); break;
      case 1: {
        const int s = small.decode(decoder);
        VEXM_FUZZ_CHECK(s >= 0 && s < 16);
        break;
      }
      case 2: {
        const int s = large.decode(decoder);
        VEXM_FUZZ_CHECK(s >= 0 && s < 256);
        break;
      }
      case 3: {
        const int s = nibbles.decode(decoder);
        VEXM_FUZZ_CHECK(s >= 0 && s < 16);
        nibbles.update(s, 25);
        break;
      }
      default: {
        const int s = skewed.decode(decoder);
        VEXM_FUZZ_CHECK(s >= 0 && s < 16);
        break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    encodeThenDecode(data + 1, size - 1);
  } else {
    decodeArbitrary(data + 1, size - 1);
  }
  return 0;
}
