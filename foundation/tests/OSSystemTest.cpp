/*
 * Checks adapter address conversion, clock readings, XML escaping and text splitting without
 * depending on the real machine. The address classes take raw bytes from one virtual read, which
 * FixedAddress overrides, then derive the 64-bit and 48-bit forms from the cached result.
 * SystemMACAddress is pointed at adapter folders built in a TempDir, and SystemExtendedTime reads
 * a FakeClock whose time is set first.
 */
#include "foundation/OSSystem.h"

#include <gtest/gtest.h>

#include "testsupport/FakeClock.h"
#include "testsupport/TempDir.h"

namespace {

using Bytes = std::vector<uint8_t>;

// An address source that answers a fixed list and counts its reads.
class FixedAddress : public MACAddress {
 public:
  explicit FixedAddress(Bytes bytes) : bytes_(std::move(bytes)) {}
  int reads = 0;

 protected:
  Bytes ReadAdapterAddress() override {
    ++reads;
    return bytes_;
  }

 private:
  Bytes bytes_;
};

// A six-byte read gets FF FE after its third byte and 0x02 set in its first, so 00 1A 2B becomes
// 02 1A 2B FF FE. Its 48-bit form is the read itself. For the other lengths that bit is cleared
// instead: 06 gives 04, AB gives A9.
TEST(OSSystemTest, Eui64AndEui48Conversions) {
  struct Case {
    Bytes read, eui64, eui48;
  } cases[] = {
      {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E},
       {0x02, 0x1A, 0x2B, 0xFF, 0xFE, 0x3C, 0x4D, 0x5E},
       {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      // The universal/local bit is set, not toggled.
      {{0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E},
       {0x02, 0x1A, 0x2B, 0xFF, 0xFE, 0x3C, 0x4D, 0x5E},
       {0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      // An 8-byte address is the 64-bit form; bytes 3 and 4 are dropped whatever they hold.
      {{0x02, 0x1A, 0x2B, 0xFF, 0xFE, 0x3C, 0x4D, 0x5E},
       {0x02, 0x1A, 0x2B, 0xFF, 0xFE, 0x3C, 0x4D, 0x5E},
       {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {{0x06, 0x01, 0x02, 0x12, 0x34, 0x03, 0x04, 0x05},
       {0x06, 0x01, 0x02, 0x12, 0x34, 0x03, 0x04, 0x05},
       {0x04, 0x01, 0x02, 0x03, 0x04, 0x05}},
      // Other lengths are kept as read.
      {{0xAB, 0xCD, 0xEF, 0x01}, {0xAB, 0xCD, 0xEF, 0x01}, {0xA9, 0xCD, 0xEF, 0x01}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    // Each row needs a new object because an address keeps its first read.
    FixedAddress address(c.read);
    EXPECT_EQ(address.GetEUI64(), c.eui64);
    EXPECT_EQ(address.GetEUI48(), c.eui48);
  }
}

TEST(OSSystemTest, AddressIsReadOnceAndCached) {
  FixedAddress address({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
  address.GetEUI64();
  address.GetEUI64();
  EXPECT_EQ(address.reads, 1);
}

// The interface index decides: zlo (1) is passed over for its zero address, and weth (2) beats
// awlan (3), which would win by name.
TEST(OSSystemTest, SystemAddressIsTheFirstNonZeroAdapterInInterfaceOrder) {
  lumo::test::TempDir net;
  // Names sort in the opposite order to the interface indexes.
  net.Write("zlo/ifindex", "1\n");
  net.Write("zlo/address", "00:00:00:00:00:00\n");
  net.Write("weth/ifindex", "2\n");
  net.Write("weth/address", "00:1a:2b:3c:4d:5e\n");
  net.Write("awlan/ifindex", "3\n");
  net.Write("awlan/address", "aa:bb:cc:dd:ee:ff\n");
  // Index 0 would sort lowest, yet an address that can't be parsed must neither win nor end the
  // search.
  net.Write("broken/ifindex", "0\n");
  net.Write("broken/address", "not an address\n");
  SystemMACAddress address(net.path());
  EXPECT_EQ(address.GetEUI64(), (Bytes{0x02, 0x1A, 0x2B, 0xFF, 0xFE, 0x3C, 0x4D, 0x5E}));
  EXPECT_EQ(address.GetEUI48(), (Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));

  lumo::test::TempDir onlyLoopback;
  onlyLoopback.Write("lo/ifindex", "1\n");
  onlyLoopback.Write("lo/address", "00:00:00:00:00:00\n");
  EXPECT_TRUE(SystemMACAddress(onlyLoopback.path()).GetEUI64().empty());
  EXPECT_TRUE(SystemMACAddress(net.File("missing/")).GetEUI64().empty());
}

// Seconds fill the first eight bytes and milliseconds the last two, both lowest byte first.
TEST(OSSystemTest, TimeBytesAndSecondsComeFromTheClock) {
  lumo::test::FakeClock clock;
  clock.SetWallTime(std::chrono::system_clock::time_point(
      std::chrono::milliseconds(0x0102030405LL * 1000 + 789)));
  SystemExtendedTime time(clock);
  EXPECT_EQ(time.GetTimeBytes(),
            (Bytes{0x05, 0x04, 0x03, 0x02, 0x01, 0x00, 0x00, 0x00, 0x15, 0x03}));  // 789 = 0x315
  EXPECT_DOUBLE_EQ(time.GetTimeSeconds(), 0x0102030405LL + 0.789);
}

// Control characters other than tab, LF and CR turn into spaces, while 0x7F stays. The row with a
// NUL passes its length, or the string would end there.
TEST(OSSystemTest, XmlEscapeText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a<b & \"c\"", "a&#x3c;b &#x26; &#x22;c&#x22;"},
      {"'/>\\", "&#x27;&#x2f;&#x3e;&#x5c;"},
      {"tab\tlf\ncr\r", "tab\tlf\ncr\r"},
      {"form\ffeed", "form feed"},
      {std::string("nul\0x\x1f\x7f", 7), "nul x \x7f"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},  // multi-byte sequences pass through
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(XmlEscapeText(c.in), c.out) << c.in;
}

// The delimiters are a set of characters: "/\\" splits at either one.
TEST(OSSystemTest, SplitTextGivesNoEmptyPieces) {
  struct Case {
    std::string text, delimiters;
    std::vector<std::string> pieces;
  } cases[] = {
      {",,a,,b,", ",", {"a", "b"}},
      {"one two  three", " ", {"one", "two", "three"}},
      {"a/b\\c", "/\\", {"a", "b", "c"}},
      {",,,", ",", {}},
      {"", ",", {}},
      {"whole", ",", {"whole"}},
  };
  for (const Case& c : cases) {
    // The existing entry proves that pieces are appended, not swapped in.
    std::vector<std::string> pieces = {"kept"};
    SplitText(c.text, pieces, c.delimiters);
    std::vector<std::string> expected = {"kept"};
    expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(pieces, expected) << c.text;
  }
}

}  // namespace
