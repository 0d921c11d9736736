/*
 * Checks how bytes are encoded as id text and how the generator makes ids and numbers. Most
 * generator tests build their own generator from a fixed address, a clock set by hand and a salt,
 * so that one input can change while the others stand still. The static calls are tried as well,
 * from several threads at once. The generator reads the clock again on later calls, so the fakes
 * are declared before it and outlive it.
 */
#include "store/UidGenerator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

namespace {

using TMClient::UidGenerator;

class FixedAddress : public MACAddress {
 protected:
  std::vector<uint8_t> ReadAdapterAddress() override {
    return {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  }
};

// A clock the test sets; it may stand still or step back.
class SetClock : public ExtendedTime {
 public:
  // Ten bytes: the seconds in eight and the milliseconds in two, lowest byte first. For example,
  // 999 ms is 0x03E7 and is written as E7, 03.
  std::vector<uint8_t> GetTimeBytes() override {
    int64_t s = seconds.load();
    int ms = millis.load();
    std::vector<uint8_t> out;
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(uint64_t(s) >> (8 * i)));
    out.push_back(uint8_t(ms));
    out.push_back(uint8_t(ms >> 8));
    return out;
  }
  double GetTimeSeconds() override { return double(seconds.load()) + millis.load() / 1000.0; }
  std::atomic<int64_t> seconds{1766000000};
  std::atomic<int> millis{0};
};

// An empty string passes too, so the callers check the length separately.
bool InAlphabet(const std::string& id) {
  return id.find_first_not_of(TMClient::kUidAlphabet) == std::string::npos;
}

TEST(UidEncodingTest, SixBitGroupsUseTheUnderscoreBeforeTheMinus) {
  // 11111011 11111111 → 111110 111111 1111(00): indices 62, 63, 60.
  EXPECT_EQ(TMClient::EncodeUidBytes({0xFB, 0xFF}), "_-8");
  // The 24 bits split into 0, 1, 2 and 3, the first four letters. Input that doesn't fill a group,
  // like the two bytes above, gets no padding sign.
  EXPECT_EQ(TMClient::EncodeUidBytes({0x00, 0x10, 0x83}), "ABCD");
  EXPECT_EQ(TMClient::EncodeUidBytes({}), "");
  EXPECT_EQ(std::string(TMClient::kUidAlphabet).size(), 64u);
}

TEST(UidGeneratorTest, IdsAreTwentySixAlphabetCharactersWithTheAddressInFront) {
  FixedAddress address;
  SetClock clock;
  UidGenerator generator(address, clock, 0x123456);
  std::string first = generator.NewId();
  std::string second = generator.NewId();
  ASSERT_EQ(first.size(), 26u);
  EXPECT_TRUE(InAlphabet(first));
  EXPECT_NE(first, second);
  // The EUI-64 form of the address: 02 1A 2B FF FE 3C 4D 5E.
  EXPECT_EQ(
      first.substr(0, 10),
      TMClient::EncodeUidBytes({0x02, 0x1A, 0x2B, 0xFF, 0xFE, 0x3C, 0x4D, 0x5E}).substr(0, 10));
  // Ten characters carry 60 of the address's 64 bits. The eleventh would mix its last four bits
  // with the data that follows, so it is left out of the comparison.
  EXPECT_EQ(first.substr(0, 10), second.substr(0, 10));

  std::string global = UidGenerator::Generate();
  EXPECT_EQ(global.size(), 26u);
  EXPECT_TRUE(InAlphabet(global));
  EXPECT_EQ(global.find('='), std::string::npos);
}

TEST(UidGeneratorTest, HundredThousandIdsOnSeveralThreadsAreDistinct) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25000;
  // Each thread writes only to its own slot, and the outer vectors are sized before the threads
  // start, so no lock is needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::vector<int64_t>> numbers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ids[t].reserve(kEach);
      for (int i = 0; i < kEach; ++i) {
        ids[t].push_back(UidGenerator::Generate());
        // Every tenth round also takes a number, which makes 2,500 per thread and 10,000 in all.
        if (i % 10 == 0) numbers[t].push_back(UidGenerator::GenerateNumber());
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<std::string> all;
  std::set<int64_t> allNumbers;
  for (int t = 0; t < kThreads; ++t) {
    for (const std::string& id : ids[t]) {
      ASSERT_EQ(id.size(), 26u);
      ASSERT_TRUE(InAlphabet(id)) << id;
      all.insert(id);
    }
    for (int64_t n : numbers[t]) {
      ASSERT_GT(n, 0);
      allNumbers.insert(n);
    }
  }
  // A set drops duplicates, so a full count proves that no two threads got the same id.
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
  EXPECT_EQ(allNumbers.size(), size_t(kThreads * (kEach / 10)));
}

TEST(UidGeneratorTest, AStoppedOrBackwardClockStillGivesNewIdsAndRisingNumbers) {
  FixedAddress address;
  SetClock clock;
  UidGenerator generator(address, clock, 7);
  std::set<std::string> ids;
  int64_t last = 0;
  // More than the 16-bit counter holds within one millisecond.
  for (int i = 0; i < 70000; ++i) {
    // The step back of an hour comes while ids are still being made, and the numbers must go on
    // rising across it.
    if (i == 50000) clock.seconds -= 3600;
    ids.insert(generator.NewId());
    if (i % 7 == 0) {
      int64_t n = generator.NewNumber();
      ASSERT_GT(n, last);
      last = n;
    }
  }
  EXPECT_EQ(ids.size(), 70000u);
}

TEST(UidGeneratorTest, ProcessesDifferInTheirSaltAtTheSameInstant) {
  FixedAddress address;
  SetClock clock;
  // Address, clock and call count are equal for both generators, so only the last bit of the salt
  // can tell their results apart.
  UidGenerator before(address, clock, 0x00A1B2);
  UidGenerator after(address, clock, 0x00A1B3);
  EXPECT_NE(before.NewId(), after.NewId());
  EXPECT_NE(before.NewNumber(), after.NewNumber());
}

TEST(UidGeneratorTest, NumbersKeepMillisecondsAndStayPositiveLongAfter2038) {
  FixedAddress address;
  SetClock clock;
  UidGenerator generator(address, clock, 0);
  clock.seconds = 2000000000;
  int64_t a = generator.NewNumber();
  clock.millis = 1;
  int64_t b = generator.NewNumber();
  // The milliseconds sit above the low 20 bits, so one millisecond more raises the shifted value
  // by exactly one.
  EXPECT_EQ(b >> 20, (a >> 20) + 1);
  clock.seconds = 4102444800;  // 2100-01-01
  clock.millis = 0;
  int64_t c = generator.NewNumber();
  EXPECT_GT(c, b);
  // 4102444800000 ms shifted left by 20 bits is about 4.3e18, below the int64_t limit of about
  // 9.2e18, so the number stays positive.
  EXPECT_EQ(c >> 20, int64_t{4102444800} * 1000);
}

}  // namespace
