// A private home for each test (data, config, cache and runtime folders in a temp folder) and
// an in-memory stand-in for the client library's key-value store.
#pragma once

#include <optional>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/AppDataLayout.h"
#include "platform/ClientServices.h"
#include "platform/IndexerStatus.h"
#include "platform/Platform.h"
#include "testsupport/PrivateHome.h"
#include "testsupport/TempDir.h"

namespace lumo::test {

// Keeps a list of texts per key. SetValue replaces the whole list, SetValueWithExtra appends to
// it, and GetValue answers its first entry, so single values and lists share one map. The flag
// that ends several signatures is ignored.
class FakeClientServices : public TMRVU_ClientServices {
 public:
  ReturnCode GetValue(const std::string& key, std::string& value, bool) override {
    std::lock_guard<std::mutex> g(m);
    auto it = values.find(key);
    // A key whose list has been emptied counts as missing, the same as one never written.
    if (it == values.end() || it->second.empty()) return ReturnCode(kReturnCode_NotFoundException);
    value = it->second.front();
    return ReturnCode(kReturnCode_OK);
  }
  ReturnCode SetValue(const std::string& key, const std::string& value, bool) override {
    std::lock_guard<std::mutex> g(m);
    values[key] = {value};
    return ReturnCode(kReturnCode_OK);
  }
  ReturnCode GetValues(const std::string& key, std::vector<std::string>& list, bool) override {
    std::lock_guard<std::mutex> g(m);
    // A missing key gives an empty list and success, unlike GetValue, which reports it as not
    // found.
    list = values[key];
    return ReturnCode(kReturnCode_OK);
  }
  ReturnCode SetValueWithExtra(const std::string& key, const std::string& value, bool) override {
    std::lock_guard<std::mutex> g(m);
    // Lets a test make appending fail; SetValue and DeleteValueField go on working.
    if (failWrites) return ReturnCode(kReturnCode_DataStoreException);
    values[key].push_back(value);
    return ReturnCode(kReturnCode_OK);
  }
  ReturnCode DeleteValueField(const std::string& key, const std::string& value) override {
    std::lock_guard<std::mutex> g(m);
    auto& list = values[key];
    for (auto it = list.begin(); it != list.end(); ++it) {
      // Removes the first equal entry only, and succeeds when there is none. The loop must end
      // after the erase, which makes the iterator invalid.
      if (*it == value) {
        list.erase(it);
        break;
      }
    }
    return ReturnCode(kReturnCode_OK);
  }
  ReturnCode ReadLocalUserEmail(std::string& out) override {
    std::lock_guard<std::mutex> g(m);
    // An empty address stands for nobody signed in.
    if (email.empty()) return ReturnCode(kReturnCode_NotFoundException);
    out = email;
    return ReturnCode(kReturnCode_OK);
  }
  void CommitLibrary() override { ++commits; }
  void SetAnalyticsIdentity() override { calls.push_back("identity"); }
  void RunLibraryUpgrades() override { calls.push_back("upgrades"); }
  void ShutdownExternalComponents() override { calls.push_back("shutdown"); }
  void LogAndReportError(const std::string& category, const std::string& action, const char*, int,
                         const char* function, const std::string& message) override {
    // The source file and line number are left out of the recorded text, so expectations do not
    // change when code moves.
    std::lock_guard<std::mutex> g(m);
    errors.push_back("Category:" + category + ", Action:" + action + ", Message:" + message + " @" +
                     function);
  }
  void DispatchIndexerStatus(int code, const std::string& ean) override {
    // Recorded as "code:ean", for example "3:9781234567897", in order of arrival.
    std::lock_guard<std::mutex> g(m);
    events.push_back(std::to_string(code) + ":" + ean);
  }

  // Returns a copy taken under the lock, so a test can compare it while other threads use the
  // store.
  std::vector<std::string> List(const std::string& key) {
    std::lock_guard<std::mutex> g(m);
    return values[key];
  }

  std::mutex m;
  std::map<std::string, std::vector<std::string>> values;
  std::string email;
  bool failWrites = false;
  int commits = 0;
  std::vector<std::string> calls;
  std::vector<std::string> errors;
  std::vector<std::string> events;
};

class PlatformFixture : public ::testing::Test {
 protected:
  // The private home comes first, so paths worked out from then on lie inside it; forgetting the
  // remembered layout discards paths from the test before. The fake store is installed last, on a
  // clean state.
  void SetUp() override {
    privateHome_.emplace(home_);
    TMRVU_ForgetRememberedLayout();
    TMRVU_ResetIndexerCurrentEan();
    TMRVU_SetClientServices(&client_);
  }
  // These hooks are global to the process and would reach into the next test. The client goes
  // first, as client_ dies with the fixture, and the private home is given up last, after
  // everything that works out paths from it has been reset.
  void TearDown() override {
    TMRVU_SetClientServices(nullptr);
    TMRVP_SetClock(nullptr);
    TMRVP_SetTreeRemover(nullptr);
    TMRVP_SetUriLauncher(nullptr);
    TMRVP_SetIndexerProgramPath("");
    TMRVP_SetProgramFolder("");
    TMRVU_ForgetRememberedLayout();
    TMRVU_ResetIndexerCurrentEan();
    privateHome_.reset();
  }

  std::string Home() const { return home_.File("home/"); }
  std::string AppData() const { return home_.File("home/.local/share/Tallmark/Pagewell/"); }

  // Declared before privateHome_, which is built from it, and therefore destroyed after it.
  TempDir home_;
  FakeClientServices client_;
  std::optional<lumo::test::PrivateHome> privateHome_;
};

}  // namespace lumo::test
