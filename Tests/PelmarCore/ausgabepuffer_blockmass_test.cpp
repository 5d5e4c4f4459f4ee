/*
 * Checks how byte sizes turn into frame counts, and how channels are found and silenced in a list
 * of interleaved or planar float buffers. Blockmass works on plain numbers, with 4 bytes per
 * sample; Ausgabepuffer gets the first record, the number of records and their distance in bytes.
 * Liste builds such lists over memory it owns, so a test can change a record's size or data
 * pointer and then read the samples directly. Unusable input has to give 0 frames, no channel or
 * false.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "PelmarCore/Ausgabepuffer.h"
#include "PelmarCore/Blockmass.h"

namespace {

using pelmar::AudioBuffer;
using pelmar::Ausgabepuffer;
using pelmar::Blockmass;

// In a plain array the records lie one size apart; RecordsAreFoundThroughTheirDistance uses a
// wider step.
constexpr std::size_t kStride = sizeof(AudioBuffer);

TEST(Blockmass, FramesOfOneBuffer) {
  struct Row { std::int64_t bytes, kanaele, rahmen; };
  // Only whole frames count: 4095 bytes of stereo are 4095 / 8, so 511. Zero or negative numbers
  // give 0.
  const Row rows[] = {{4096, 2, 512}, {4095, 2, 511}, {0, 2, 0}, {4096, 0, 0}, {-8, 1, 0}, {8, -1, 0}, {3, 1, 0}};
  for (const auto& r : rows) EXPECT_EQ(Blockmass::rahmen(r.bytes, r.kanaele), r.rahmen) << r.bytes << "/" << r.kanaele;
}

TEST(Blockmass, FramesOfInputAndOutput) {
  struct Row { std::int64_t bytesEin, kanaeleEin, bytesAus, kanaeleAus, rahmen; };
  // The smaller side decides: 2048 bytes of stereo are 256 frames against 512, in either
  // direction. One unusable side makes the result 0.
  const Row rows[] = {
      {2048, 2, 4096, 2, 256}, {4096, 2, 2048, 2, 256}, {4096, 1, 4096, 2, 512},
      {0, 2, 4096, 2, 0},      {-1, 2, 4096, 2, 0},     {4096, 0, 4096, 2, 0},
      {4096, 2, 0, 2, 0},      {4096, 2, 4096, 0, 0},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(Blockmass::rahmen(r.bytesEin, r.kanaeleEin, r.bytesAus, r.kanaeleAus), r.rahmen)
        << r.bytesEin << " " << r.kanaeleEin << " " << r.bytesAus << " " << r.kanaeleAus;
  }
}

// A buffer list over owned storage, `frames` frames per buffer, filled with `fill`.
struct Liste {
  std::vector<std::vector<float>> storage;
  // These records point into storage, so a copied Liste would still point at the samples of the
  // first one.
  std::vector<AudioBuffer> buffers;
  Liste(const std::vector<std::uint32_t>& channels, std::uint32_t frames, float fill) {
    for (const std::uint32_t c : channels) storage.emplace_back(std::size_t{c} * frames, fill);
    std::size_t i = 0;
    for (const std::uint32_t c : channels) {
      auto& s = storage[i++];
      // A buffer with 0 channels gets size 0 and no data, yet keeps its place in the list.
      buffers.push_back({c, static_cast<std::uint32_t>(s.size() * 4), s.empty() ? nullptr : s.data()});
    }
  }
  const AudioBuffer* first() const { return buffers.data(); }
  std::uint32_t count() const { return static_cast<std::uint32_t>(buffers.size()); }
};

TEST(Ausgabepuffer, ChannelsAreNumberedAcrossBuffers) {
  // Buffer 0 holds channels 0 and 1, buffer 1 none, buffer 2 channel 2 and buffer 3 the rest; 6 is
  // past the end.
  Liste l({2, 0, 1, 3}, 4, 0.0f);
  l.buffers[3].data = nullptr;  // a buffer without data holds channels 3..5 but cannot give them
  struct Row { std::uint32_t kanal; int buffer; std::uint32_t offset; std::uint32_t stride; };
  const Row rows[] = {{0, 0, 0, 2}, {1, 0, 1, 2}, {2, 2, 0, 1}, {3, -1, 0, 0}, {5, -1, 0, 0}, {6, -1, 0, 0}};
  for (const auto& r : rows) {
    const auto k = Ausgabepuffer::kanal(l.first(), l.count(), kStride, r.kanal);
    if (r.buffer < 0) {
      EXPECT_FALSE(k.has_value()) << r.kanal;
      continue;
    }
    ASSERT_TRUE(k.has_value()) << r.kanal;
    // Sample f of a channel lies at data[f * stride], the stride being the buffer's channel count.
    EXPECT_EQ(k->data, l.storage[static_cast<std::size_t>(r.buffer)].data() + r.offset) << r.kanal;
    EXPECT_EQ(k->stride, r.stride) << r.kanal;
  }
  EXPECT_FALSE(Ausgabepuffer::kanal(nullptr, 3, kStride, 0));
}

TEST(Ausgabepuffer, RecordsAreFoundThroughTheirDistance) {
  struct Wide { AudioBuffer b; std::uint64_t padding; };
  std::vector<float> a(8), b(8);
  // The padding moves the second record, so channel 1 is found only by stepping sizeof(Wide).
  const Wide list[2] = {{{1, 32, a.data()}, 0}, {{1, 32, b.data()}, 0}};
  const auto k = Ausgabepuffer::kanal(&list[0].b, 2, sizeof(Wide), 1);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->data, b.data());
}

TEST(Ausgabepuffer, VerstummeSilencesOneInterleavedChannel) {
  Liste l({2}, 4, 1.0f);
  // Three of four frames are cleared in channel 1, at indices 1, 3 and 5; index 7 keeps its value.
  EXPECT_TRUE(Ausgabepuffer::verstumme(l.first(), l.count(), kStride, 1, 3));
  EXPECT_EQ(l.storage[0], (std::vector<float>{1, 0, 1, 0, 1, 0, 1, 1}));
  // The result tells whether the channel was found, so zero or negative frames still give true.
  EXPECT_TRUE(Ausgabepuffer::verstumme(l.first(), l.count(), kStride, 0, 0));
  EXPECT_TRUE(Ausgabepuffer::verstumme(l.first(), l.count(), kStride, 0, -4));
  EXPECT_FALSE(Ausgabepuffer::verstumme(l.first(), l.count(), kStride, 2, 4));
  l.buffers[0].data = nullptr;
  EXPECT_FALSE(Ausgabepuffer::verstumme(l.first(), l.count(), kStride, 0, 4));
}

TEST(Ausgabepuffer, FrameCountIsTheSmallestBufferWithChannels) {
  struct Row {
    const char* name;
    std::vector<std::uint32_t> kanaele;
    std::size_t rahmen;
    bool dritterKuerzer;  // the third buffer holds only 200 frames
    std::uint32_t expected;
  } rows[] = {
      {"one stereo buffer", {2}, 256, false, 256},
      {"0-channel buffers are ignored, the smallest decides", {1, 0, 1}, 300, true, 200},
      {"no channel at all", {0}, 64, false, 0},
      {"no buffer", {}, 64, false, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Liste l(r.kanaele, r.rahmen, 0.5f);
    // Only the stated size shrinks, to 800 bytes or 200 mono frames; the storage keeps 300.
    if (r.dritterKuerzer) l.buffers[2].dataByteSize = 200 * 4;
    EXPECT_EQ(Ausgabepuffer::rahmen(l.first(), l.count(), kStride), r.expected);
  }
  Liste zuKurz({0, 2}, 64, 9.0f);
  // The empty buffer is skipped, but this one has channels and counts: 4 / 8 gives 0 frames.
  zuKurz.buffers[1].dataByteSize = 4;  // less than one stereo frame
  EXPECT_EQ(Ausgabepuffer::rahmen(zuKurz.first(), zuKurz.count(), kStride), 0u);
  EXPECT_EQ(Ausgabepuffer::rahmen(nullptr, 3, kStride), 0u);
  EXPECT_EQ(zuKurz.storage[1], std::vector<float>(128, 9.0f)) << "counting writes nothing";
}

TEST(Ausgabepuffer, VerstummeAbClearsEveryBufferFromTheFrameOn) {
  {  // planar buffers: each from frame 256 on
    Liste aus({1, 1}, 512, 9.0f);
    Ausgabepuffer::verstummeAb(aus.first(), aus.count(), kStride, 256);
    for (const auto& s : aus.storage) {
      for (std::size_t f = 0; f < 512; ++f) ASSERT_EQ(s[f], f < 256 ? 9.0f : 0.0f) << f;
    }
  }
  {  // an interleaved buffer: whole frames
    Liste aus({2}, 256, 9.0f);
    Ausgabepuffer::verstummeAb(aus.first(), aus.count(), kStride, 200);
    // Frame 199 ends at index 399 and must stay; clearing starts at index 400.
    EXPECT_EQ(aus.storage[0][2 * 199 + 1], 9.0f);
    EXPECT_EQ(aus.storage[0][2 * 200], 0.0f);
    EXPECT_EQ(aus.storage[0][2 * 255 + 1], 0.0f);
  }
  {  // from frame 0: everything; beyond the end: nothing
    Liste aus({2}, 64, 9.0f);
    // This comes before the call from frame 0, which leaves nothing to compare.
    Ausgabepuffer::verstummeAb(aus.first(), aus.count(), kStride, 64);
    EXPECT_EQ(aus.storage[0], std::vector<float>(128, 9.0f));
    Ausgabepuffer::verstummeAb(aus.first(), aus.count(), kStride, 0);
    EXPECT_EQ(aus.storage[0], std::vector<float>(128, 0.0f));
  }
}

}  // namespace
