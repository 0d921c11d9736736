// The corrected UTC clock of the whole program: the local clock plus the offset measured against
// a network time server, extrapolated between measurements by the measured skew. A pulse thread
// measures at intervals that grow as the estimate settles; the figures persist in the store.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "foundation/ReturnCode.h"
#include "port/Clock.h"
#include "port/Event.h"
#include "port/Locks.h"
#include "sync/InternalValueStore.h"
#include "sync/Sntp.h"

namespace TMClient {

struct TimeServiceSettings {
  static constexpr const char* kSettingsKey = "Software/Tallmark/Time";

  std::string serverHost = "time.lumostudy.com";
  uint16_t serverPort = 123;
  uint16_t historySize = 20;
  uint16_t maxSkips = 2;
  // Pulse-thread wait and shortest query interval (seconds) by the number of skew samples held:
  // below lowThreshold, from there to below highThreshold, and from highThreshold on.
  int32_t sleepFewSamples = 600;
  int32_t intervalFewSamples = 60;
  uint16_t lowThreshold = 6;
  int32_t sleepMediumSamples = 3600;
  int32_t intervalMediumSamples = 600;
  uint16_t highThreshold = 13;
  int32_t sleepManySamples = 28800;
  int32_t intervalManySamples = 3600;

  // The defaults with the "ServerHost" and "ServerPort" settings of kSettingsKey.
  static TimeServiceSettings FromSettingsFile();

  int32_t QueryIntervalSeconds(size_t skewSamples) const;
  int32_t PulseSleepSeconds(size_t skewSamples) const;
};

struct TimeSample {
  CNtpTime time;        // corrected time of the sample
  double timespan = 0;  // seconds since the previous offset sample
  double value = 0;
};

// Mean of the first min(size, limit) values without their maximum and minimum; both start at 0
// rather than at the first value, so all-positive samples keep their smallest.
double TrimmedMean(const std::deque<TimeSample>& samples, size_t limit);

// The measured figures, as one copy.
struct TimeServiceState {
  CNtpTime lastSyncTime;
  double offset = 0;
  double averageSkew = 0;
  double averageDrift = 0;
  uint16_t skipCount = 0;
  std::deque<TimeSample> offsets, skews, drifts;  // newest first
};

class TimeService {
 public:
  // What the single instance is made with; set before the first GetInstance (client start-up).
  // A null store keeps nothing across runs. Without it: the system clock, the Librarian's
  // key-value rows and the default settings.
  static void Configure(lumo::Clock* clock, InternalValueStore* store,
                        const TimeServiceSettings& settings);
  static TimeService* GetInstance();

  // Loads the persisted figures; starts the pulse thread when asked.
  TimeService(const TimeServiceSettings& settings, lumo::Clock& clock, InternalValueStore* store,
              bool startPulseThread = true);
  ~TimeService();
  TimeService(const TimeService&) = delete;
  TimeService& operator=(const TimeService&) = delete;

  // Corrected UTC seconds since 1970.
  int64_t GetAdjustedTime();
  // Asks the pulse thread to refresh now (still held back by the shortest query interval).
  void Pulse();
  // One measurement when due.
  void RefreshNtpInfo();
  void SaveMetrics();
  void LoadMetrics();
  TimeServiceSettings GetSettings();
  void SetSettings(const TimeServiceSettings& settings);
  // Ends the pulse thread and persists the figures.
  ReturnCode Shutdown();

  TimeServiceState GetState();
  CSNTPClient& Sntp() { return m_sntp; }

 private:
  CNtpTime AdjustedNtpTime();
  void PulseThread();
  void StopThread();

  lumo::Clock& clock_;
  InternalValueStore* store_;
  CSNTPClient m_sntp;
  TimeServiceSettings settings_;
  TimeServiceState state_;
  lumo::Event RecheckEvent{true};
  lumo::Event ThreadExitEvent{true};
  TMUtil::Mutex refreshLock_;
  TMUtil::Mutex stateLock_;
  std::thread thread_;
};

}  // namespace TMClient
