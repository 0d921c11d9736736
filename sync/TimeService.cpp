/*
 * Estimates how far the local clock is from a time server's and how fast that error grows, and
 * hands out the local clock corrected by both. The pulse thread runs RefreshNtpInfo, which turns a
 * server reply into offset, skew and drift samples in state_; AdjustedNtpTime extrapolates from
 * the same state. Saved figures are loaded before the thread starts and written back after each
 * successful measurement and at Shutdown. refreshLock_ lets one measurement run at a time, while
 * stateLock_ covers only short copies and updates and is free during network and store calls.
 */
#include "sync/TimeService.h"

#include "platform/SettingsFile.h"

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "foundation/Log.h"
#include "sync/LibrarianStores.h"

namespace TMClient {

namespace {

constexpr const char* kChannel = "Time";

constinit TMUtil::Mutex gInstanceLock;
TimeService* gInstance = nullptr;
lumo::Clock* gClock = nullptr;
InternalValueStore* gStore = nullptr;
TimeServiceSettings* gSettings = nullptr;
// Tells a Configure call with a null store, which means keep nothing, from no Configure call at
// all.
bool gConfigured = false;

// Seventeen significant digits are enough for a double to be read back as exactly the same value.
std::string DoubleText(double v) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%.17g", v);
  return buffer;
}

// A value with its top bit set comes out as a negative number; the cast in ReadTime restores the
// same bits.
std::string TimeText(const CNtpTime& t) { return std::to_string(static_cast<int64_t>(t.Value())); }

double ReadDouble(const InternalValueStore::Values& values, const std::string& key) {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return 0;
  double v = std::strtod(it->second.c_str(), nullptr);
  return std::isfinite(v) ? v : 0;
}

// Written as signed 64-bit integer text. A store column of real affinity hands it back as real
// text ("-1.36972064212345e+18"): read that as a number too rather than stopping at the point.
CNtpTime ReadTime(const InternalValueStore::Values& values, const std::string& key) {
  auto it = values.find(key);
  if (it == values.end() || it->second.empty()) return CNtpTime();
  const char* text = it->second.c_str();
  char* end = nullptr;
  errno = 0;
  long long whole = std::strtoll(text, &end, 10);
  if (errno == 0 && *end == '\0') return CNtpTime(static_cast<uint64_t>(whole));
  long double real = std::strtold(text, nullptr);
  // Rounding a value outside the signed 64-bit range has no defined result, so such text, like
  // infinity or NaN, gives the default time.
  if (!std::isfinite(real) || real < -9.2233720368547758e18L || real >= 9.2233720368547758e18L)
    return CNtpTime();
  return CNtpTime(static_cast<uint64_t>(std::llroundl(real)));
}

// Gives keys such as TimeService_skew0_value. Index 0 is the newest sample, so an entry moves to
// the next key whenever a new one is pushed.
std::string HistoryKey(const char* history, size_t index, const char* part) {
  char buffer[96];
  std::snprintf(buffer, sizeof buffer, "TimeService_%s%zu_%s", history, index, part);
  return buffer;
}

// The order must match the histories arrays in SaveMetrics and LoadMetrics, which are indexed
// together with this one. The words are part of the stored keys, so changing one makes the saved
// samples unreachable.
constexpr const char* kHistories[] = {"offset", "skew", "drift"};

void PushFront(std::deque<TimeSample>& history, const TimeSample& sample, size_t historySize) {
  history.push_front(sample);
  while (history.size() > historySize) history.pop_back();
}

}  // namespace

double TrimmedMean(const std::deque<TimeSample>& samples, size_t historySize) {
  size_t k = std::min(samples.size(), historySize);
  if (k == 0) return 0;
  double sum = 0, maximum = 0, minimum = 0;
  for (size_t i = 0; i < k; ++i) {
    double v = samples[i].value;
    sum += v;
    if (v > maximum)
      maximum = v;
    else if (v < minimum)
      minimum = v;
  }
  // For -1, 2 and 5 the sum is 6, and leaving out 5 and -1 gives 2 / 1 = 2. One or two samples get
  // the plain mean, since the divisor k - 2 would not be positive.
  if (k > 2) return (sum - maximum - minimum) / static_cast<double>(k - 2);
  return sum / static_cast<double>(k);
}

TimeServiceSettings TimeServiceSettings::FromSettingsFile() {
  TimeServiceSettings s;
  if (auto host = TMRVP::ReadSetting(kSettingsKey, "ServerHost"); host && !host->empty())
    s.serverHost = *host;
  // The range is checked before narrowing to 16 bits, where 65536 would turn into 0. A port
  // outside it leaves the default in place.
  if (auto port = TMRVP::ReadSettingNumber(kSettingsKey, "ServerPort");
      port && *port > 0 && *port <= 65535)
    s.serverPort = static_cast<uint16_t>(*port);
  return s;
}

// With the defaults, 5 samples give 60 seconds, 6 to 12 give 600, and 13 or more give 3600.
int32_t TimeServiceSettings::QueryIntervalSeconds(size_t n) const {
  if (n >= highThreshold) return intervalManySamples;
  if (n < lowThreshold) return intervalFewSamples;
  return intervalMediumSamples;
}

int32_t TimeServiceSettings::PulseSleepSeconds(size_t n) const {
  if (n >= highThreshold) return sleepManySamples;
  if (n < lowThreshold) return sleepFewSamples;
  return sleepMediumSamples;
}

// The settings are copied, but clock and store are kept as plain pointers and must outlive the
// instance. A call after the instance exists does not change it.
void TimeService::Configure(lumo::Clock* clock, InternalValueStore* store,
                            const TimeServiceSettings& settings) {
  TMUtil::MutexLock lock(gInstanceLock);
  gClock = clock;
  gStore = store;
  gConfigured = true;
  delete gSettings;
  gSettings = new TimeServiceSettings(settings);
}

TimeService* TimeService::GetInstance() {
  TMUtil::MutexLock lock(gInstanceLock);
  if (!gInstance) {
    // Unless told otherwise the figures live in the Librarian's key-value rows.
    if (!gConfigured) gStore = new LibrarianValueStore;
    gInstance = new TimeService(gSettings ? *gSettings : TimeServiceSettings::FromSettingsFile(),
                                gClock ? *gClock : lumo::SystemClock(), gStore);
  }
  return gInstance;
}

// The thread starts last, so its first refresh already sees the loaded history and last sync time
// and can be held back by the query interval.
TimeService::TimeService(const TimeServiceSettings& settings, lumo::Clock& clock,
                         InternalValueStore* store, bool startPulseThread)
    : clock_(clock),
      store_(store),
      m_sntp(clock, CSNTPClient::kDefaultTimeoutMs),
      settings_(settings) {
  LoadMetrics();
  if (startPulseThread) thread_ = std::thread([this] { PulseThread(); });
}

TimeService::~TimeService() { StopThread(); }

void TimeService::StopThread() {
  ThreadExitEvent.Set();
  if (thread_.joinable()) thread_.join();
}

int64_t TimeService::GetAdjustedTime() { return AdjustedNtpTime().ToUnixSeconds(); }

CNtpTime TimeService::AdjustedNtpTime() {
  CNtpTime now = CNtpTime::Now(clock_);
  {
    TMUtil::MutexLock lock(stateLock_);
    // Before the first measurement the local clock is returned as it is. Afterwards, with an
    // offset of 2 s, an average skew of 0.00001 and 1000 s since the last sync, 2.01 s are added.
    if (state_.lastSyncTime.Value() != 0)
      now = now + (state_.offset + state_.averageSkew * (now - state_.lastSyncTime));
  }
  return now;
}

void TimeService::Pulse() {
  TM_LOG(kChannel, TMUtil::kLogInfo, "Pulsing TimeService");
  RecheckEvent.Set();
}

TimeServiceSettings TimeService::GetSettings() {
  TMUtil::MutexLock lock(stateLock_);
  return settings_;
}

void TimeService::SetSettings(const TimeServiceSettings& settings) {
  TMUtil::MutexLock lock(stateLock_);
  settings_ = settings;
}

TimeServiceState TimeService::GetState() {
  TMUtil::MutexLock lock(stateLock_);
  return state_;
}

void TimeService::RefreshNtpInfo() {
  // Held through the server exchange: a second caller waits, then reads the new lastSyncTime and
  // normally stops at the interval check.
  TMUtil::MutexLock refresh(refreshLock_);
  TimeServiceSettings settings;
  size_t skewSamples;
  CNtpTime lastSync;
  {
    TMUtil::MutexLock lock(stateLock_);
    settings = settings_;
    skewSamples = state_.skews.size();
    lastSync = state_.lastSyncTime;
  }
  // Not cut to whole seconds, and less than a second behind is rounding and extrapolation
  // noise: either would read as a clock gone backwards and defeat the interval.
  CNtpTime now = AdjustedNtpTime();
  int32_t interval = settings.QueryIntervalSeconds(skewSamples);
  double elapsed = now - lastSync;
  // With an interval of 60, an elapsed time of -5 goes on to ask the server, while -0.4 counts as
  // too early and returns.
  if (elapsed <= -1.0) {
    TM_LOG(kChannel, TMUtil::kLogInfo,
           "looks like clock has been adjusted backwards (currTime < m_lastSyncTime), so "
           "resynching with NTP");
  } else if (elapsed < interval) {
    TM_LOG(kChannel, TMUtil::kLogInfo,
           "not enough time elapsed (%f versus %d), so not contacting NTP server", elapsed,
           interval);
    return;
  }

  NtpServerResponse reply;
  // A failed query leaves state_ untouched, so the old estimate stays in use and lastSyncTime does
  // not hold back the next attempt.
  if (!m_sntp.GetServerTime(settings.serverHost, reply, settings.serverPort)) {
    TM_LOG(kChannel, TMUtil::kLogError, "ERROR: can't call m_sntp.GetServerTime(), err: %s",
           SntpErrorText(m_sntp.GetLastError()).c_str());
    return;
  }

  const double offset = reply.offset;
  // The sample is stamped with corrected time, the scale that lastSyncTime and the stored samples
  // use.
  const CNtpTime t = reply.destinationTime + offset;
  TM_LOG(kChannel, TMUtil::kLogDebug, "%f seconds since last sync",
         reply.destinationTime - lastSync);
  TM_LOG(kChannel, TMUtil::kLogDebug, "offset: %f sec", offset);
  {
    TMUtil::MutexLock lock(stateLock_);
    const size_t historySize = settings.historySize;
    double timespan = 0, skew = 0, drift = 0;
    double skewSpan = 0, driftSpan = 0;
    if (!state_.offsets.empty()) {
      timespan = t - state_.offsets.front().time;
      // Two samples at the same instant give no rate (and must not divide by zero).
      if (timespan != 0) {
        // If the offset went from 1.0 to 1.5 over 1000 s, the skew is 0.0005. With a previous skew
        // of 0.0003 the drift is 0.0002 / 1000 = 0.0000002.
        skew = (offset - state_.offsets.front().value) / timespan;
        skewSpan = timespan;
        TM_LOG(kChannel, TMUtil::kLogDebug, "skew: %f per sec", skew);
        if (!state_.skews.empty()) {
          drift = (skew - state_.skews.front().value) / timespan;
          driftSpan = timespan;
          TM_LOG(kChannel, TMUtil::kLogDebug, "drift: %f", drift);
        }
      }
    }
    // A drift of 100 times the average or more is taken for an outlier. An average of 0 offers
    // nothing to compare with, so it accepts. After maxSkips rejections in a row the next sample
    // is accepted regardless, so a lasting change in the clock's rate gets through.
    bool accept = 100 * std::fabs(state_.averageDrift) > std::fabs(drift) ||
                  state_.averageDrift == 0 || state_.skipCount >= settings.maxSkips;
    if (accept) {
      state_.skipCount = 0;
      // A negative span, from a sample stamped earlier than the previous one, adds no rate. The
      // loops below trim even when nothing was pushed, because SetSettings may have lowered
      // historySize.
      if (skewSpan > 0) PushFront(state_.skews, {t, skewSpan, skew}, historySize);
      if (driftSpan > 0) PushFront(state_.drifts, {t, driftSpan, drift}, historySize);
      while (state_.skews.size() > historySize) state_.skews.pop_back();
      while (state_.drifts.size() > historySize) state_.drifts.pop_back();
      state_.averageSkew = TrimmedMean(state_.skews, historySize);
      state_.averageDrift = TrimmedMean(state_.drifts, historySize);
    } else {
      TM_LOG(kChannel, TMUtil::kLogSucc,
             "skipping skew and drift calculations for too-large drift value %lf", drift);
      ++state_.skipCount;
    }
    // The offset is taken even when skew and drift were skipped. It changes together with
    // lastSyncTime under one lock, so AdjustedNtpTime cannot pair a new offset with an old time.
    PushFront(state_.offsets, {t, timespan, offset}, historySize);
    state_.lastSyncTime = t;
    state_.offset = offset;
    TM_LOG(kChannel, TMUtil::kLogDebug,
           "offset: %lf, skew: %lf, drift: %lf . . . avgSkew: %lf, avgDrift: %lf", offset, skew,
           drift, state_.averageSkew, state_.averageDrift);
  }
  // SaveMetrics must be entered with neither lock held: it takes stateLock_ itself and may wait on
  // the store.
  refresh.Unlock();
  SaveMetrics();
}

void TimeService::SaveMetrics() {
  TM_LOG(kChannel, TMUtil::kLogDebug, "persisting metrics data to database");
  if (!store_) return;
  std::vector<std::pair<std::string, std::string>> values;
  {
    TMUtil::MutexLock lock(stateLock_);
    values.emplace_back("TimeService_lastoffset", DoubleText(state_.offset));
    values.emplace_back("TimeService_avgskew", DoubleText(state_.averageSkew));
    values.emplace_back("TimeService_avgdrift", DoubleText(state_.averageDrift));
    values.emplace_back("TimeService_lastSyncTime", TimeText(state_.lastSyncTime));
    const std::deque<TimeSample>* histories[] = {&state_.offsets, &state_.skews, &state_.drifts};
    for (size_t h = 0; h < 3; ++h)
      for (size_t i = 0; i < histories[h]->size(); ++i) {
        const TimeSample& s = (*histories[h])[i];
        values.emplace_back(HistoryKey(kHistories[h], i, "time"), TimeText(s.time));
        values.emplace_back(HistoryKey(kHistories[h], i, "timespan"), DoubleText(s.timespan));
        values.emplace_back(HistoryKey(kHistories[h], i, "value"), DoubleText(s.value));
      }
  }
  // No lock of ours is held here: code that holds the store's lock asks us for the time.
  ReturnCode rc = store_->WriteValues(values);
  if (rc.IsError()) rc.Log(kChannel, TMUtil::kLogError);
}

void TimeService::LoadMetrics() {
  if (!store_) return;
  size_t historySize;
  {
    TMUtil::MutexLock lock(stateLock_);
    historySize = settings_.historySize;
  }
  // All keys are read in one call: 4 single figures plus 3 histories of historySize samples with 3
  // parts each, 184 for a size of 20.
  std::vector<std::string> keys = {"TimeService_lastoffset", "TimeService_avgskew",
                                   "TimeService_avgdrift", "TimeService_lastSyncTime"};
  for (const char* history : kHistories)
    for (size_t i = 0; i < historySize; ++i)
      for (const char* part : {"time", "timespan", "value"})
        keys.push_back(HistoryKey(history, i, part));
  InternalValueStore::Values values;
  ReturnCode rc = store_->ReadValues(keys, values);
  // On a failed read state_ keeps what it held, which at construction means no correction.
  if (rc.IsError()) {
    rc.Log(kChannel, TMUtil::kLogError);
    return;
  }

  TMUtil::MutexLock lock(stateLock_);
  state_.offset = ReadDouble(values, "TimeService_lastoffset");
  state_.averageSkew = ReadDouble(values, "TimeService_avgskew");
  state_.averageDrift = ReadDouble(values, "TimeService_avgdrift");
  state_.lastSyncTime = ReadTime(values, "TimeService_lastSyncTime");
  std::deque<TimeSample>* histories[] = {&state_.offsets, &state_.skews, &state_.drifts};
  for (size_t h = 0; h < 3; ++h) {
    histories[h]->clear();
    for (size_t i = 0; i < historySize; ++i) {
      TimeSample s;
      s.timespan = ReadDouble(values, HistoryKey(kHistories[h], i, "timespan"));
      if (s.timespan == 0) continue;  // missing, or the very first sample
      s.time = ReadTime(values, HistoryKey(kHistories[h], i, "time"));
      s.value = ReadDouble(values, HistoryKey(kHistories[h], i, "value"));
      histories[h]->push_back(s);
    }
  }
}

// The thread is joined before saving, so its last refresh is included. A failed write is only
// logged, and the result is still OK.
ReturnCode TimeService::Shutdown() {
  TM_LOG(kChannel, TMUtil::kLogInfo, "Shutting down...");
  ThreadExitEvent.Set();
  TM_LOG(kChannel, TMUtil::kLogDebug, "...waiting for PulseThread to exit...");
  if (thread_.joinable()) thread_.join();
  SaveMetrics();
  TM_LOG(kChannel, TMUtil::kLogSucc, "Completed shutting down.");
  return ReturnCode(kReturnCode_OK);
}

void TimeService::PulseThread() {
  TM_LOG(kChannel, TMUtil::kLogInfo, "Starting thread");
  // The zero wait makes the first refresh happen at once unless exit is already signalled. Result
  // 0 means exit, 1 a Pulse, and other values the timeout.
  int woke =
      lumo::Event::WaitAny({&ThreadExitEvent, &RecheckEvent}, lumo::Clock::Duration(0), clock_);
  while (woke != 0) {
    TM_LOG(kChannel, TMUtil::kLogInfo,
           woke == 1 ? "recheck_event signalled" : "timer event detected");
    // Reset before the refresh, so a Pulse that arrives while it runs ends the next wait
    // immediately instead of being lost.
    RecheckEvent.Reset();
    TM_LOG(kChannel, TMUtil::kLogInfo, "Pulsing service");
    RefreshNtpInfo();
    TM_LOG(kChannel, TMUtil::kLogInfo, "Sleeping...");
    // Settings and sample count are read anew each round, so a SetSettings call or a newly added
    // skew sample affects the coming wait. With the defaults, the sixth sample lengthens it from
    // 600 to 3600 seconds.
    TimeServiceSettings settings = GetSettings();
    size_t skewSamples = GetState().skews.size();
    auto sleep = std::chrono::seconds(settings.PulseSleepSeconds(skewSamples));
    woke = lumo::Event::WaitAny({&ThreadExitEvent, &RecheckEvent},
                                std::chrono::duration_cast<lumo::Clock::Duration>(sleep), clock_);
  }
  TM_LOG(kChannel, TMUtil::kLogSucc, "ThreadExitEvent detected, so terminating self");
}

}  // namespace TMClient
