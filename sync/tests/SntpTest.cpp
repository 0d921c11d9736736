/*
 * Checks the 64-bit NTP time type by exact values, then runs the SNTP client against a server on
 * the loopback address. Client and server share one manual clock, so offsets and delays are set by
 * the test and can be compared closely; only the test of a silent server waits in real time. Each
 * exchange first configures the server, then makes one request and looks at the response and, on
 * failure, at the client's last error.
 */
#include "sync/Sntp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "testsupport/FakeClock.h"
#include "cloudsim/LoopbackSntpServer.h"

using lumo::test::FakeClock;
using lumo::cloudsim::LoopbackSntpServer;
using namespace std::chrono_literals;

namespace {

// One unit of the 32-bit fraction, 2^-32 s.
constexpr double kTick = 1.0 / 4294967296.0;

TEST(NtpTime, CalendarConversions) {
  EXPECT_EQ(CNtpTime(1900, 1, 1, 0, 0, 0, 0).Value(), 0u);
  // Whole seconds since 1900 sit in the upper 32 bits and the fraction of a second in the lower
  // 32.
  EXPECT_EQ(CNtpTime(1970, 1, 1, 0, 0, 0, 0).Value(), 2208988800ULL << 32);
  EXPECT_EQ(CNtpTime(1970, 1, 1, 0, 0, 0, 0), CNtpTime::FromUnixSeconds(0));
  // A leap day and the last second of a day.
  CNtpTime t(2024, 2, 29, 23, 59, 59, 500);
  EXPECT_EQ(t.ToUnixSeconds(), 1709251199);
  EXPECT_EQ(t.Fraction(), 1u << 31);
  auto wall = std::chrono::system_clock::time_point(std::chrono::milliseconds(1709251199500LL));
  EXPECT_EQ(CNtpTime::FromWallTime(wall), t);
}

TEST(NtpTime, Fractions) {
  EXPECT_EQ(CNtpTime::MsToNtpFraction(0), 0u);
  EXPECT_EQ(CNtpTime::MsToNtpFraction(500), 2147483648u);
  // 0.999 * 2^32 is 4290672328.704, so the result is rounded to the nearest unit and not cut off.
  EXPECT_EQ(CNtpTime::MsToNtpFraction(999), 4290672329u);
  EXPECT_EQ(CNtpTime::MsToNtpFraction(1000), 4290672329u);  // logged, read as 999
  for (int ms : {0, 1, 250, 999})
    EXPECT_EQ(CNtpTime::NtpFractionToMs(CNtpTime::MsToNtpFraction(ms)), ms);
  EXPECT_DOUBLE_EQ(CNtpTime::NtpFractionToSecond(1u << 31), 0.5);
}

TEST(NtpTime, DifferenceAndAddition) {
  CNtpTime a(uint64_t(5) << 32), b((uint64_t(5) << 32) + 1);
  EXPECT_DOUBLE_EQ(b - a, kTick);
  EXPECT_DOUBLE_EQ(a - b, -kTick);
  // Borrow across the seconds word.
  CNtpTime c((uint64_t(7) << 32) + 0x40000000u), d((uint64_t(6) << 32) + 0xC0000000u);
  // c is 7.25 s and d is 6.75 s: the fraction of c is the smaller one, so subtracting the two
  // words separately would go wrong.
  EXPECT_DOUBLE_EQ(c - d, 0.5);
  CNtpTime base(uint64_t(100) << 32);
  EXPECT_EQ((base + 2.5).Seconds(), 102u);
  EXPECT_EQ((base + 2.5).Fraction(), 2147483647u);  // half of 2^32 - 1, truncated
  // 100 - 2.5 is 97.5, so the seconds word has to go down by three and not by two.
  EXPECT_EQ((base + -2.5).Seconds(), 97u);
  EXPECT_NEAR((base + -2.5) - base, -2.5, 1e-9);

  uint8_t bytes[8];
  CNtpTime e(0x0102030405060708ULL);
  e.ToNetwork(bytes);
  // The most significant byte comes first, whatever the byte order of the machine.
  EXPECT_EQ(bytes[0], 1);
  EXPECT_EQ(bytes[7], 8);
  EXPECT_EQ(CNtpTime::FromNetwork(bytes), e);
}

// The clock is declared first because the server and the client are both built on it and must be
// destroyed before it.
class SntpExchange : public ::testing::Test {
 protected:
  FakeClock clock{FakeClock::Mode::kManual};
  LoopbackSntpServer server{&clock};
  CSNTPClient client{clock};
};

TEST_F(SntpExchange, MeasuresOffsetThroughDelay) {
  server.SetOffset(2.5);
  server.SetLegDelay(40ms);
  server.SetProcessingTime(5ms);
  NtpServerResponse r;
  ASSERT_TRUE(client.GetServerTime("127.0.0.1", r, server.Port())) << client.GetLastError();
  // The delay is the same in both directions and so cancels out of the offset. Of the 85 ms that
  // pass in total, 5 ms are the server's own, which leaves 80 ms of round trip.
  EXPECT_NEAR(r.offset, 2.5, 1e-6);
  // The server's own time between receive and transmit is not part of the delay.
  EXPECT_NEAR(r.roundTripDelay, 0.080, 1e-6);
  EXPECT_EQ(r.stratum, 2);
  EXPECT_EQ(r.leapIndicator, 0);

  LoopbackSntpServer::Bytes request = server.LastRequest();
  ASSERT_EQ(request.size(), 48u);
  EXPECT_EQ(request[0], 0x1B);
  for (size_t i = 1; i < 40; ++i) EXPECT_EQ(request[i], 0) << i;
  // The request carries its send time in the last eight bytes, and the client reports that same
  // value as the originate time.
  EXPECT_EQ(CNtpTime::FromNetwork(request.data() + 40), r.originateTime);
}

TEST_F(SntpExchange, NegativeOffset) {
  server.SetOffset(-3600.25);
  NtpServerResponse r;
  ASSERT_TRUE(client.GetServerTime("127.0.0.1", r, server.Port()));
  EXPECT_NEAR(r.offset, -3600.25, 1e-6);
  EXPECT_NEAR(r.roundTripDelay, 0, 1e-6);
}

TEST_F(SntpExchange, SilenceTimesOut) {
  server.SetSilent(true);
  client.SetTimeout(50);  // a real wait: keep it short
  NtpServerResponse r;
  // A recognisable value, to show that a failed exchange leaves the caller's response as it was.
  r.offset = 42;
  EXPECT_FALSE(client.GetServerTime("127.0.0.1", r, server.Port()));
  EXPECT_EQ(client.GetLastError(), 10060);
  EXPECT_EQ(r.offset, 42);
  // One request only: the client does not try again by itself after a timeout.
  EXPECT_EQ(server.RequestCount(), 1u);
}

TEST_F(SntpExchange, MalformedRepliesAreRejected) {
  struct Case {
    const char* name;
    std::function<void(LoopbackSntpServer::Bytes&)> edit;
  };
  // Each edit spoils one thing in a reply that is otherwise good. Byte 31 is the lowest byte of
  // the echoed originate time, so a single wrong bit there must be enough for rejection.
  const Case cases[] = {
      {"empty datagram", [](auto& b) { b.clear(); }},
      {"short: timestamps missing", [](auto& b) { b.resize(40); }},
      {"one byte short", [](auto& b) { b.resize(47); }},
      {"client mode", [](auto& b) { b[0] = 0x23; }},
      {"broadcast mode", [](auto& b) { b[0] = 0x25; }},
      {"stratum 0 (kiss of death)", [](auto& b) { b[1] = 0; }},
      {"stratum 16 (unsynchronised)", [](auto& b) { b[1] = 16; }},
      {"zero transmit time", [](auto& b) { std::fill(b.begin() + 40, b.begin() + 48, 0); }},
      {"originate not echoed", [](auto& b) { b[31] ^= 1; }},
      {"originate zero", [](auto& b) { std::fill(b.begin() + 24, b.begin() + 32, 0); }},
  };
  server.SetOffset(-1e9);  // decades: must never be taken from a bad reply
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetReplyEditor(c.edit);
    NtpServerResponse r;
    EXPECT_FALSE(client.GetServerTime("127.0.0.1", r, server.Port()));
    EXPECT_EQ(r.offset, 0);
    EXPECT_NE(client.GetLastError(), 0);
    // A bad reply has to be reported as something other than the timeout code, since an answer did
    // arrive.
    EXPECT_NE(client.GetLastError(), 10060);
  }
  // Longer replies (extension fields) and the other stratum bounds are fine.
  for (auto edit : std::vector<std::function<void(LoopbackSntpServer::Bytes&)>>{
           [](auto& b) { b.resize(68, 0xAB); }, [](auto& b) { b[1] = 1; },
           [](auto& b) { b[1] = 15; }}) {
    server.SetReplyEditor(edit);
    NtpServerResponse r;
    EXPECT_TRUE(client.GetServerTime("127.0.0.1", r, server.Port()));
    // The same huge offset is accepted once the reply is well formed, so its size alone is no
    // ground for rejection.
    EXPECT_NEAR(r.offset, -1e9, 1e-3);
  }
}

TEST_F(SntpExchange, UnresolvableAndEmptyHosts) {
  NtpServerResponse r;
  EXPECT_FALSE(client.GetServerTime("", r, server.Port()));
  EXPECT_EQ(client.GetLastError(), 11001);
  EXPECT_FALSE(client.GetServerTime("no-such-host.invalid", r, server.Port()));
  EXPECT_EQ(client.GetLastError(), 11001);
  // Both names fail before anything is sent.
  EXPECT_EQ(server.RequestCount(), 0u);
  EXPECT_FALSE(SntpErrorText(10060).empty());
}

}  // namespace
