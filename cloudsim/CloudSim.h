// The whole cloud service over one data folder: the envelope endpoint with the account, sync,
// product, lending, payment and time commands; the content (ranged, so downloads resume),
// covers, product pages and the log and analytics uploads over the same HTTP(S) port (with TLS,
// the two the client asks for over plain http also on a plain port); SNTP on a UDP port. Its state lives in "cloudsim.db3" of the data folder, its CA and server key in
// "tls/" (made once, mode 0600), the catalogue's files in "content/".
//
// A new data folder gets a demo account (e-mail kDemoEmail, a random password kept in
// "demo-account", mode 0600) that owns the demo books as store books: its first sync brings
// them, and they download through GetUrlsAndLicense and the content path.
//
//   lumo::cloudsim::CloudSimOptions options;
//   options.dataFolder = dir;
//   lumo::cloudsim::CloudSim service(options);
//   settings: ProductionHost = service.Host(), CaFile = service.CaFile(),
//             PortalHost = AnalyticsHost = service.PlainHost()
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloudsim/LoopbackAccountModel.h"
#include "cloudsim/LoopbackCloudService.h"
#include "cloudsim/LoopbackSntpServer.h"
#include "cloudsim/LoopbackSyncModel.h"
#include "cloudsim/ServiceState.h"
#include "port/Clock.h"

namespace lumo::cloudsim {

struct CatalogueBook {
  std::string ean;
  std::string title, author, publisher;
  std::string file;  // the book's file; a name ending in ".gz" is unpacked into the catalogue
};

struct CloudSimOptions {
  std::string dataFolder;
  std::uint16_t port = 0;  // 0: an ephemeral one
  bool tls = false;
  // With tls: the port of the plain-http listener beside it, which serves only what the client
  // asks for over plain http (the product-data page and the analytics errors); 0: an ephemeral one.
  std::uint16_t plainPort = 0;
  bool sntp = true;
  std::uint16_t sntpPort = 0;
  Clock* clock = nullptr;  // service time (GetUTCTime, SNTP); null: the system clock
  std::function<void(const std::string&)> log;
  // How long each "sync" request is held before it is answered (a slow service).
  std::chrono::milliseconds syncDelay{0};
  // At most this many records of a category in one "sync" answer; 0: the model's own.
  int syncPageSize = 0;
  // The catalogue of a new data folder, owned by the demo account.
  std::vector<CatalogueBook> demoBooks;
};

class CloudSim {
 public:
  static constexpr const char* kDemoEmail = "demo@example.org";
  static constexpr const char* kStateFile = "cloudsim.db3";

  // Opens or makes the data folder's state and starts listening; throws std::runtime_error
  // (StateError for the state file) when it cannot.
  explicit CloudSim(CloudSimOptions options);
  ~CloudSim();
  CloudSim(const CloudSim&) = delete;
  CloudSim& operator=(const CloudSim&) = delete;

  std::uint16_t Port() const { return cloud_->server().port(); }
  std::uint16_t SntpPort() const { return sntp_ ? sntp_->Port() : 0; }
  // "127.0.0.1:<port>", the form of the host settings.
  std::string Host() const;
  // The host of the plain-http requests (PortalHost, AnalyticsHost): the plain listener with
  // tls, else Host().
  std::string PlainHost() const;
  std::string Scheme() const { return options_.tls ? "https" : "http"; }
  std::string BaseUrl() const { return cloud_->server().BaseUrl(); }
  std::string EndpointUrl() const { return cloud_->EndpointUrl(); }
  const std::string& CaFile() const { return cloud_->server().CaFile(); }
  const std::string& DemoPassword() const { return demoPassword_; }

  LoopbackCloudService& cloud() { return *cloud_; }
  LoopbackAccountModel& accounts() { return *accounts_; }
  LoopbackSyncModel& sync() { return *sync_; }
  ServiceState& state() { return *state_; }

  // Adds a book to the catalogue; its file is copied into the data folder.
  void AddToCatalogue(const CatalogueBook& book);
  // Gives an account a catalogue book: a delivery, and the library record and reading position
  // its next sync brings. Returns the delivery id (the existing one when the account has the book).
  int64_t GiveBook(int64_t accountId, const std::string& ean);

 private:
  struct Book {
    std::string ean, title, author, publisher, format, file;
    int64_t size = 0;
  };
  void Seed();
  // The records of every delivery, or of one.
  void RepairLibraryRecords(std::optional<int64_t> onlyDelivery = std::nullopt);
  void InstallCommands();
  std::optional<Book> FindBook(const std::string& ean);
  HttpResponse ServeHttp(const HttpRequest& request);
  HttpResponse ServePlainHttp(const HttpRequest& request);
  HttpResponse ServeContent(const HttpRequest& request, const std::string& ticket);
  HttpResponse KeepUpload(const HttpRequest& request, const std::string& kind);
  CloudReply DownloadUrls(const CloudRequest& request);
  CloudReply ProductDetails(const CloudRequest& request);
  CloudReply Purchase(const CloudRequest& request);
  void Log(const std::string& line) const;
  int64_t NowSeconds() const;

  CloudSimOptions options_;
  Clock* clock_;
  std::string demoPassword_;
  std::unique_ptr<ServiceState> state_;
  std::unique_ptr<LoopbackCloudService> cloud_;
  std::unique_ptr<LoopbackHttpServer> plain_;
  std::unique_ptr<LoopbackAccountModel> accounts_;
  std::unique_ptr<LoopbackSyncModel> sync_;
  std::unique_ptr<LoopbackSntpServer> sntp_;
};

}  // namespace lumo::cloudsim
