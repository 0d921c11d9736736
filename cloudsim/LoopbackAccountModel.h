// The account side of the cloud service: pass phrases per device, device registration with a
// real device-hash check, accounts with passwords, and account tokens that a test can make
// expire. It answers the registration, sign-in, sign-out and profile commands itself; commands
// of a signed-in account served through ServeSignedIn get the same token check.
//
// With a state file everything is kept there, each change in one transaction before the reply;
// passwords are kept as salted PBKDF2 hashes and tokens as SHA-256 hashes, never as they are.
//
// The device hash is checked with OpenSSL directly (MD5 of MD5 of the pass phrase as the key,
// AES-128-ECB with PKCS#7 padding of "uniqueId|model|deviceRand", Base64), independent of the
// client's own code.
//
//   lumo::cloudsim::LoopbackCloudService cloud;
//   lumo::cloudsim::LoopbackAccountModel accounts(cloud);
//   accounts.AddAccount("reader@example.org", "secret", "Ada", "Lovelace");
//   ... register and sign in ...
//   accounts.ExpireAccountTokens();  // the next command is answered with "AD1002"
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "cloudsim/LoopbackCloudService.h"
#include "cloudsim/ServiceState.h"

namespace lumo::cloudsim {

// Hexadecimal text of `bytes` random bytes from the system's generator: tokens, salts, tickets.
std::string RandomHex(int bytes);

class LoopbackAccountModel {
 public:
  struct AccountRecord {
    int64_t accountId = 0;
    std::string email, passwordHash, firstName, lastName, custId;
  };
  struct DeviceRecord {
    std::string uniqueId, model, deviceRand, deviceHash, tokenHash;
    int64_t deviceId = 0;
  };

  // Error codes of the model's refusals.
  static constexpr const char* kExpiredToken = "AD1002";
  static constexpr const char* kHashRefused = "SIM1101";
  static constexpr const char* kBadCredentials = "SIM1102";
  static constexpr const char* kNotSignedIn = "SIM1103";
  static constexpr const char* kUnknownDevice = "SIM1104";
  static constexpr const char* kEmailTaken = "SIM1105";
  static constexpr const char* kStateFailed = "SIM500";

  // Installs its command handlers on cloud (which must outlive it); with state (which must
  // outlive it too) loads what it holds and keeps every change there.
  explicit LoopbackAccountModel(LoopbackCloudService& cloud, ServiceState* state = nullptr);

  // Device ids and account ids are handed out from these numbers up (both above 32 bits).
  static constexpr int64_t kFirstDeviceId = 7'000'000'001;
  static constexpr int64_t kFirstAccountId = 9'000'000'001;

  int64_t AddAccount(const std::string& email, const std::string& password,
                     const std::string& firstName, const std::string& lastName);
  std::optional<AccountRecord> FindAccount(const std::string& email) const;
  bool PasswordIs(const std::string& email, const std::string& password) const;
  bool DeviceTokenIs(const std::string& uniqueId, const std::string& token) const;
  // The account of a request's current account token (0 when it has none).
  int64_t SignedInAccount(const CloudRequest& request);
  std::optional<DeviceRecord> FindDevice(const std::string& uniqueId) const;
  // The pass phrase handed out for a device, empty before it was asked for.
  std::string PassPhraseOf(const std::string& uniqueId, const std::string& model) const;

  // Every account token handed out so far answers kExpiredToken from now on.
  void ExpireAccountTokens();
  int AccountTokensIssued() const;

  // Serves command only for a current account token (and a matching device token when the
  // envelope carries one); an expired token is answered with the framework error "AD1002".
  void ServeSignedIn(const std::string& command, LoopbackCloudService::CommandHandler handler);

  // The device hash the service expects.
  static std::string ExpectedDeviceHash(const std::string& passPhrase, const std::string& uniqueId,
                                        const std::string& model, const std::string& deviceRand);

 private:
  // The signed-in account of the envelope, or the refusal to send.
  std::optional<CloudReply> CheckSignedIn(const CloudRequest& request, AccountRecord* account);
  CloudReply GetPassPhrase(const CloudRequest& request);
  CloudReply RegisterDevice(const CloudRequest& request);
  CloudReply RegisterAccount(const CloudRequest& request);
  CloudReply CreateAccount(const CloudRequest& request);
  std::string IssueAccountToken(int64_t accountId);
  std::optional<CloudReply> CheckDevice(const std::string& uniqueId, const std::string& model,
                                        const std::string& rand, const std::string& hash);
  void Load();
  // Runs fn in one transaction of the state file (nothing without one).
  void Keep(const std::function<void(ServiceState::Tx&)>& fn);
  void KeepAccount(ServiceState::Tx& tx, const AccountRecord& a);

  LoopbackCloudService& cloud_;
  ServiceState* state_;
  mutable std::mutex m_;
  std::map<std::string, AccountRecord> accounts_;   // by e-mail
  std::map<std::string, DeviceRecord> devices_;     // by unique id
  std::map<std::string, std::string> passPhrases_;  // "uniqueId|model" -> phrase
  std::map<std::string, int64_t> liveTokens_;       // token hash -> account id
  std::set<std::string> expiredTokens_;             // token hashes
  int64_t nextDeviceId_ = kFirstDeviceId;
  int64_t nextAccountId_ = kFirstAccountId;
  int tokensIssued_ = 0;
};

}  // namespace lumo::cloudsim
