#include "sync/TimeService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "sync/tests/MemoryValueStore.h"
#include "testsupport/FakeClock.h"
#include "cloudsim/LoopbackSntpServer.h"

using lumo::test::FakeClock;
using lumo::cloudsim::LoopbackSntpServer;
using lumo::test::MemoryValueStore;
using TMClient::TimeService;
using TMClient::TimeServiceSettings;
using namespace std::chrono_literals;

namespace {

class TimeServiceTest : public ::testing::Test {
 protected:
  TimeServiceTest() {
    settings.serverHost = "127.0.0.1";
    settings.serverPort = server.Port();
  }

  std::unique_ptr<TimeService> Make(bool thread = false) {
    return std::make_unique<TimeService>(settings, clock, &store, thread);
  }

  int64_t WallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(clock.WallNow().time_since_epoch())
        .count();
  }

  // One refresh against the server at the given offset; true when it queried.
  bool Measure(TimeService& service, double offset) {
    server.SetOffset(offset);
    size_t before = server.RequestCount();
    service.RefreshNtpInfo();
    return server.RequestCount() > before;
  }

  FakeClock clock{FakeClock::Mode::kManual};
  LoopbackSntpServer server{&clock};
  MemoryValueStore store;
  TimeServiceSettings settings;
};

TEST_F(TimeServiceTest, FirstStartMeasuresAtOnce) {
  auto service = Make();
  EXPECT_EQ(service->GetAdjustedTime(), WallSeconds());
  server.SetLegDelay(40ms);
  ASSERT_TRUE(Measure(*service, 2.5));
  auto state = service->GetState();
  EXPECT_NEAR(state.offset, 2.5, 1e-6);
  ASSERT_EQ(state.offsets.size(), 1u);
  EXPECT_EQ(state.offsets[0].timespan, 0);
  EXPECT_TRUE(state.skews.empty());
  EXPECT_TRUE(state.drifts.empty());
  EXPECT_EQ(state.averageSkew, 0);
  EXPECT_EQ(state.averageDrift, 0);
  // The sample's time is corrected time: arrival (80 ms after sending) plus the offset.
  EXPECT_NEAR(state.lastSyncTime - CNtpTime::Now(clock), 2.5, 1e-6);
  // The fake wall clock stands on a whole second plus the 80 ms of the exchange.
  EXPECT_EQ(service->GetAdjustedTime(), WallSeconds() + 2);
  EXPECT_TRUE(store.Has("TimeService_lastSyncTime"));
}

TEST_F(TimeServiceTest, SkewThenDrift) {
  auto service = Make();
  ASSERT_TRUE(Measure(*service, 1.0));
  clock.Advance(100s);
  ASSERT_TRUE(Measure(*service, 1.1));
  auto state = service->GetState();
  ASSERT_EQ(state.skews.size(), 1u);
  EXPECT_TRUE(state.drifts.empty());
  EXPECT_NEAR(state.skews[0].value, 0.1 / 100.1, 1e-9);
  EXPECT_NEAR(state.skews[0].timespan, 100.1, 1e-6);
  EXPECT_NEAR(state.averageSkew, 0.1 / 100.1, 1e-9);

  clock.Advance(100s);
  ASSERT_TRUE(Measure(*service, 1.3));
  state = service->GetState();
  ASSERT_EQ(state.skews.size(), 2u);
  ASSERT_EQ(state.drifts.size(), 1u);
  double skew2 = 0.2 / 100.2;
  EXPECT_NEAR(state.skews[0].value, skew2, 1e-9);  // newest first
  EXPECT_NEAR(state.drifts[0].value, (skew2 - 0.1 / 100.1) / 100.2, 1e-9);
  EXPECT_EQ(state.offsets.size(), 3u);
}

TEST_F(TimeServiceTest, BandsBySkewSamples) {
  struct Row {
    size_t samples;
    int32_t interval, sleep;
  };
  for (Row r : {Row{0, 60, 600}, Row{5, 60, 600}, Row{6, 600, 3600}, Row{12, 600, 3600},
                Row{13, 3600, 28800}, Row{20, 3600, 28800}}) {
    EXPECT_EQ(settings.QueryIntervalSeconds(r.samples), r.interval) << r.samples;
    EXPECT_EQ(settings.PulseSleepSeconds(r.samples), r.sleep) << r.samples;
  }
}

TEST_F(TimeServiceTest, QueryIntervalHoldsBackAndClockGoingBackMeasuresAtOnce) {
  auto service = Make();
  ASSERT_TRUE(Measure(*service, 0.5));
  clock.Advance(30s);
  EXPECT_FALSE(Measure(*service, 0.5));  // "not enough time elapsed"
  clock.Advance(31s);
  EXPECT_TRUE(Measure(*service, 0.5));
  // Six skew samples need a longer interval: 600 s.
  for (int i = 0; i < 5; ++i) {
    clock.Advance(61s);
    ASSERT_TRUE(Measure(*service, 0.5));
  }
  ASSERT_EQ(service->GetState().skews.size(), 6u);
  clock.Advance(61s);
  EXPECT_FALSE(Measure(*service, 0.5));
  // The local clock set back behind the last measurement.
  clock.SetWallTime(clock.WallNow() - std::chrono::hours(1));
  EXPECT_TRUE(Measure(*service, 0.5));
}

TEST_F(TimeServiceTest, ImplausibleDriftRejectedAtMostTwice) {
  auto service = Make();
  const double offsets[] = {0, 1e-3, 3e-3};  // skews 1e-6, 2e-6: drift 1e-9
  for (double o : offsets) {
    ASSERT_TRUE(Measure(*service, o));
    clock.Advance(1000s);
  }
  auto state = service->GetState();
  ASSERT_NEAR(state.averageDrift, 1e-9, 1e-11);
  const double skewsBefore = state.averageSkew;

  // Each jump gives a drift of about 1e-6, a thousand times the average.
  ASSERT_TRUE(Measure(*service, 1.005));
  state = service->GetState();
  EXPECT_EQ(state.skipCount, 1);
  EXPECT_EQ(state.averageSkew, skewsBefore);
  EXPECT_EQ(state.skews.size(), 2u);
  EXPECT_NEAR(state.offset, 1.005, 1e-6);  // the offset itself is always taken
  EXPECT_EQ(state.offsets.size(), 4u);

  clock.Advance(1000s);
  ASSERT_TRUE(Measure(*service, 2.007));
  EXPECT_EQ(service->GetState().skipCount, 2);
  EXPECT_EQ(service->GetState().skews.size(), 2u);

  clock.Advance(1000s);
  ASSERT_TRUE(Measure(*service, 3.009));
  state = service->GetState();
  EXPECT_EQ(state.skipCount, 0);
  EXPECT_EQ(state.skews.size(), 3u);
  EXPECT_EQ(state.drifts.size(), 2u);
}

TEST(TimeServiceMath, TrimmedMean) {
  auto samples = [](std::initializer_list<double> values) {
    std::deque<TMClient::TimeSample> d;
    for (double v : values) d.push_back({CNtpTime(), 1, v});
    return d;
  };
  EXPECT_EQ(TMClient::TrimmedMean(samples({}), 20), 0);
  EXPECT_EQ(TMClient::TrimmedMean(samples({1, 2, 3}), 20), 3);  // the minimum stays 0
  EXPECT_EQ(TMClient::TrimmedMean(samples({-1, -2, 5, 4}), 20), 1.5);
  EXPECT_EQ(TMClient::TrimmedMean(samples({4, 6}), 20), 5);
  EXPECT_EQ(TMClient::TrimmedMean(samples({4, 6, 100}), 2), 5);  // only the first two count
}

TEST_F(TimeServiceTest, FiguresSurviveARestart) {
  {
    auto service = Make();
    for (double o : {0.25, 0.5, 0.625}) {
      ASSERT_TRUE(Measure(*service, o));
      clock.Advance(100s);
    }
  }
  auto before = Make();
  auto a = before->GetState();
  before.reset();
  ASSERT_EQ(a.offsets.size(), 2u);  // the first sample ever (timespan 0) is not kept
  EXPECT_EQ(a.skews.size(), 2u);
  EXPECT_EQ(a.drifts.size(), 1u);
  EXPECT_NEAR(a.offset, 0.625, 1e-6);

  // Written by one instance, read by the next, figure for figure.
  auto service = Make();
  auto b = service->GetState();
  EXPECT_EQ(b.lastSyncTime, a.lastSyncTime);
  EXPECT_EQ(b.offset, a.offset);
  EXPECT_EQ(b.averageSkew, a.averageSkew);
  EXPECT_EQ(b.averageDrift, a.averageDrift);
  ASSERT_EQ(b.skews.size(), a.skews.size());
  for (size_t i = 0; i < a.skews.size(); ++i) {
    EXPECT_EQ(b.skews[i].time, a.skews[i].time);
    EXPECT_EQ(b.skews[i].timespan, a.skews[i].timespan);
    EXPECT_EQ(b.skews[i].value, a.skews[i].value);
  }
  // The corrected clock runs from the loaded figures; the interval counts from the stored time.
  EXPECT_EQ(
      service->GetAdjustedTime(),
      (CNtpTime::Now(clock) + (b.offset + b.averageSkew * (CNtpTime::Now(clock) - b.lastSyncTime)))
          .ToUnixSeconds());
  EXPECT_TRUE(Measure(*service, 0.7));  // 100 s after the last one
  EXPECT_FALSE(Measure(*service, 0.7));
}

TEST_F(TimeServiceTest, HistoriesAreCutToTheirSize) {
  auto service = Make();
  for (int i = 0; i < 25; ++i) {
    ASSERT_TRUE(Measure(*service, 0.5));
    clock.Advance(4000s);
  }
  auto state = service->GetState();
  EXPECT_EQ(state.offsets.size(), 20u);
  EXPECT_EQ(state.skews.size(), 20u);
  EXPECT_EQ(state.drifts.size(), 20u);
  EXPECT_EQ(state.skipCount, 0);
  for (const char* h : {"offset", "skew", "drift"}) {
    std::string prefix = std::string("TimeService_") + h;
    EXPECT_TRUE(store.Has(prefix + "0_value"));
    EXPECT_TRUE(store.Has(prefix + "19_time"));
    EXPECT_FALSE(store.Has(prefix + "20_value"));
  }
}

TEST_F(TimeServiceTest, FailedExchangeChangesNothing) {
  auto service = Make();
  ASSERT_TRUE(Measure(*service, 0.5));
  auto before = service->GetState();
  clock.Advance(100s);
  server.SetSilent(true);
  service->Sntp().SetTimeout(20);
  EXPECT_TRUE(Measure(*service, 9.0));  // asked, never answered
  auto after = service->GetState();
  EXPECT_EQ(after.lastSyncTime, before.lastSyncTime);
  EXPECT_EQ(after.offset, before.offset);
  EXPECT_EQ(after.offsets.size(), 1u);

  // A malformed answer is no measurement either.
  server.SetSilent(false);
  server.SetReplyEditor([](LoopbackSntpServer::Bytes& b) { b[1] = 0; });
  EXPECT_TRUE(Measure(*service, 9.0));
  EXPECT_EQ(service->GetState().offset, before.offset);
}

// Real-time bound on waiting for the pulse thread; only a guard against hanging.
template <typename Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST_F(TimeServiceTest, PulseThreadMeasuresAndShutdownPersists) {
  server.SetOffset(2.5);
  auto service = Make(/*thread=*/true);
  auto measured = [&](size_t n) {
    return [&, n] { return service->GetState().offsets.size() >= n; };
  };
  ASSERT_TRUE(WaitFor(measured(1)));  // the first refresh runs at once
  // The thread sleeps 600 s while it holds few skew samples; keep moving time until it wakes.
  ASSERT_TRUE(WaitFor([&] {
    clock.Advance(600s);
    return WaitFor(measured(2), 20ms);
  }));
  EXPECT_EQ(server.RequestCount(), 2u);
  // Past the 60 s query interval but inside the sleep: a pulse refreshes at once.
  clock.Advance(100s);
  service->Pulse();
  ASSERT_TRUE(WaitFor(measured(3)));
  store.Clear();
  EXPECT_FALSE(service->Shutdown().IsError());
  EXPECT_TRUE(store.Has("TimeService_lastSyncTime"));
  EXPECT_TRUE(store.Has("TimeService_skew0_value"));
  EXPECT_NEAR(service->GetState().offset, 2.5, 1e-6);
}

}  // namespace
