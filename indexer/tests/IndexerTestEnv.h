// What the indexer program's tests share: a private home with its XDG folders, a stand-in main
// program receiving status reports over the real channel, and a client library double.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Config.h"
#include "indexer/IndexerComponents.h"
#include "indexer/IndexerStatusReport.h"
#include "indexer/IndexingWorker.h"
#include "indexfile/IndexWriter.h"
#include "platform/AppDataLayout.h"
#include "platform/MessageChannel.h"
#include "platform/Platform.h"
#include "testsupport/TempDir.h"

namespace TmIndexer::test {

class IndexerHome {
 public:
  IndexerHome() {
    setenv("HOME", dir.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (dir.path() + "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.path() + "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir.path() + "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir.path() + "run").c_str(), 1);
    for (const char* f : {"data", "config", "cache", "run"})
      dir.Write(std::string(f) + "/.keep", "");
    TMRVP_ForgetRememberedFolders();
    TMRVU_ForgetRememberedLayout();
    TMRVU_ResetConfig();
    TMRVU_ParseConfig();  // as the shell does first; later calls answer true
    ClearCurrentIndexing();
    // Each test starts as a new indexer process does: not stopped.
    IndexerStopFlag() = 0;
    WriterState().abort = 0;
  }
  ~IndexerHome() {
    TMRVP_ForgetRememberedFolders();
    TMRVU_ForgetRememberedLayout();
  }
  std::string Indices() { return TMRVU_GetIndicesFolder(); }

  lumo::test::TempDir dir;
};

struct Received {
  uint32_t code;
  std::string bytes;
  bool operator==(const Received& o) const { return code == o.code && bytes == o.bytes; }
};

inline std::ostream& operator<<(std::ostream& os, const Received& r) {
  return os << "{" << r.code << ", \"" << r.bytes.substr(0, r.bytes.find('\0')) << "\""
            << (r.bytes.empty() ? "" : "+0") << "}";
}

inline Received WithEan(uint32_t code, const std::string& ean) {
  return {code, ean + std::string(1, '\0')};
}

// The main program's window as the indexer sees it: records every report.
class StandInMain {
 public:
  StandInMain() {
    EXPECT_EQ(endpoint_.Open(MainWindowName(),
                             [this](const TMRVP::ChannelMessage& m) {
                               std::lock_guard<std::mutex> lock(m_);
                               got_.push_back({m.code, m.bytes});
                               cv_.notify_all();
                               return 0;
                             }),
              TMRVP::ChannelEndpoint::OpenResult::kOpened);
  }
  ~StandInMain() { endpoint_.Close(); }
  std::vector<Received> Codes() {
    std::lock_guard<std::mutex> lock(m_);
    return got_;
  }
  std::vector<uint32_t> CodeList() {
    std::vector<uint32_t> out;
    for (auto& r : Codes()) out.push_back(r.code);
    return out;
  }

 private:
  TMRVP::ChannelEndpoint endpoint_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Received> got_;
};

// The client library on the database copy, as far as the indexer uses it.
class FakeClientLibrary : public IndexerClientLibrary {
 public:
  std::string tabs;  // the stored "JSON.tabs" value; empty: none
  std::vector<std::string> products;
  std::map<std::string, std::string> assets;  // EAN -> book file
  int initCode = 1000;
  std::vector<IndexerClientInitParams> inits;
  std::vector<std::string> calls;

  ReturnCode InitializeClient(const IndexerClientInitParams& params) override {
    inits.push_back(params);
    calls.push_back("init");
    return ReturnCode(initCode);
  }
  void ShutdownClient(bool flag) override { calls.push_back(flag ? "shutdown(true)" : "shutdown"); }
  std::string GetValueOr(const std::string& key, bool encrypted,
                         const std::string& defaultValue) override {
    calls.push_back("get " + key + (encrypted ? " encrypted" : ""));
    return tabs.empty() ? defaultValue : tabs;
  }
  std::vector<std::string> FetchAllProducts(const std::string& table, const std::string& field,
                                            bool descending) override {
    calls.push_back("fetch " + table + " " + field + (descending ? " desc" : " asc"));
    return products;
  }
  bool AssetFileExists(const std::string& ean) override {
    auto it = assets.find(ean);
    return it != assets.end() && TMUtil_FileExists(it->second);
  }
  std::string AssetPath(const std::string& ean) override {
    auto it = assets.find(ean);
    return it == assets.end() ? std::string() : it->second;
  }

 private:
  static bool TMUtil_FileExists(const std::string& path) {
    return !lumo::test::TempDir::Read(path).empty();
  }
};

// Installs a library for one test.
class LibraryScope {
 public:
  explicit LibraryScope(IndexerClientLibrary* library) { SetIndexerClientLibrary(library); }
  ~LibraryScope() { SetIndexerClientLibrary(nullptr); }
};

}  // namespace TmIndexer::test
