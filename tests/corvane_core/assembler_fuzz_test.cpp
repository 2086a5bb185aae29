// A million seeded bytes (good replies, noise, wrong checksums, cut frames, start bytes as
// addresses and data) fed to the controller between ticks and clicks, and compared after
// every byte and tick with the rule written out independently here.
#include "corvane_core.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "fakes.h"

namespace corvane {
namespace {

using corvanetest::FakePort;
using corvanetest::FakeView;

// What the window must show, from the rule: since the last write, a reply is eight bytes from
// a 0x22 on with a matching checksum; the search resumes behind a reply, or one byte further
// on. A reply reloads the link countdown; a status reply (command below 0x30) paints all
// sixteen channels; an address reply (0x40) selects its address.
class Reference {
 public:
  explicit Reference(int address) : address_(address) { colour_.fill(COLOUR_UNKNOWN); }

  void Write() {
    since_write_.clear();
    pos_ = 0;
  }
  void Tick() {
    if (countdown_ > 0) --countdown_;
    Write();  // the port is open: every tick writes a frame
    if (countdown_ == 0) colour_.fill(COLOUR_UNKNOWN);
  }
  void Byte(std::uint8_t b) {
    since_write_.push_back(b);
    while (pos_ + 8 <= since_write_.size()) {
      if (since_write_[pos_] != 0x22) {
        ++pos_;
        continue;
      }
      unsigned sum = 0;
      for (std::size_t i = 0; i < 7; ++i) sum += since_write_[pos_ + i];
      if ((sum & 0xFF) != since_write_[pos_ + 7]) {
        ++pos_;
        continue;
      }
      Reply(pos_);
      pos_ += 8;
    }
  }

  int address() const { return address_; }
  int countdown() const { return countdown_; }
  std::uint8_t state(int channel) const { return state_[static_cast<std::size_t>(channel)]; }
  Rgb colour(int channel) const { return colour_[static_cast<std::size_t>(channel)]; }
  int replies = 0, statuses = 0, addresses = 0;

 private:
  void Reply(std::size_t at) {
    ++replies;
    countdown_ = 5;
    const std::uint8_t command = since_write_[at + 2];
    if (command < 0x30) {
      ++statuses;
      const unsigned mask = static_cast<unsigned>(since_write_[at + 5]) << 8 | since_write_[at + 6];
      for (std::size_t c = 0; c < 16; ++c) {
        const bool on = ((mask >> c) & 1u) != 0;
        state_[c] = on ? 2 : 1;
        colour_[c] = on ? COLOUR_ON : COLOUR_OFF;
      }
    } else if (command == 0x40) {
      ++addresses;
      address_ = since_write_[at + 1];
    }
  }

  std::vector<std::uint8_t> since_write_;
  std::size_t pos_ = 0;
  int address_;
  int countdown_ = 0;
  std::array<std::uint8_t, 16> state_{};
  std::array<Rgb, 16> colour_{};
};

TEST(AssemblerFuzz, AMillionBytesShowExactlyWhatTheRuleSays) {
  FakeView view;
  auto* port = new FakePort;
  CCorvaneCore core(view, std::unique_ptr<CCorvanePort>(port));
  core.InitController();
  core.OnPortButton();
  core.OnTimer(TIMER_POLL);
  ASSERT_EQ(core.m_bPortOpen, 1);
  Reference ref(view.address);

  std::mt19937 rng(20240601);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto byte = [&] { return static_cast<std::uint8_t>(pick(256)); };
  std::vector<std::uint8_t> stream;
  stream.reserve(1'100'000);
  while (stream.size() < 1'000'000) {
    // Addresses and data lean towards 0x22, where misalignment hides.
    auto field = [&] { return pick(4) == 0 ? std::uint8_t{0x22} : byte(); };
    relay::RelayFrame f = relay::BuildReplyFrame(field(), static_cast<std::uint8_t>(pick(4) == 0 ? 0x40 : pick(0x50)),
                                                 field(), field(), field(), field());
    switch (pick(7)) {
      case 0:  // noise
        for (int i = pick(20); i > 0; --i) stream.push_back(byte());
        break;
      case 1:  // wrong checksum
        f[7] = static_cast<std::uint8_t>(f[7] ^ (1 + pick(255)));
        stream.insert(stream.end(), f.begin(), f.end());
        break;
      case 2:  // a lost byte
        for (int i = 0, lost = pick(8); i < 8; ++i)
          if (i != lost) stream.push_back(f[static_cast<std::size_t>(i)]);
        break;
      case 3:  // start bytes
        stream.insert(stream.end(), static_cast<std::size_t>(pick(12)), relay::FRAME_START_REPLY);
        break;
      default:
        stream.insert(stream.end(), f.begin(), f.end());
    }
  }

  auto compare = [&](std::size_t i) {
    ASSERT_EQ(core.m_nLinkCountdown, ref.countdown()) << "byte " << i;
    ASSERT_EQ(view.address, ref.address()) << "byte " << i;
    for (int c = 0; c < kChannelButtons; ++c) {
      ASSERT_EQ(view.buttons[static_cast<std::size_t>(c)].state, ref.state(c)) << "byte " << i << " channel " << c + 1;
      ASSERT_EQ(view.Background(c), ref.colour(c)) << "byte " << i << " channel " << c + 1;
    }
  };
  std::size_t ticks = 0;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    // Ticks at uneven distances, so that they fall anywhere inside frames.
    if (pick(60) == 0) {
      if (pick(8) == 0) core.OnChannelButton(1 + pick(16));
      core.OnTimer(TIMER_POLL);
      ref.Tick();
      ++ticks;
      ASSERT_NO_FATAL_FAILURE(compare(i));
    }
    core.OnPortReceived(stream[i], 1);
    ref.Byte(stream[i]);
    ASSERT_NO_FATAL_FAILURE(compare(i));
  }
  // The stream really exercised both kinds of reply, and the link going down.
  EXPECT_GT(ref.statuses, 10000);
  EXPECT_GT(ref.addresses, 5000);
  EXPECT_EQ(port->writes.size(), ticks) << "one frame per tick";
  for (unsigned len : port->lengths) EXPECT_EQ(len, 8u);
}

}  // namespace
}  // namespace corvane
