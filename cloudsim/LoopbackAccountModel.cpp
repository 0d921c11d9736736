#include "cloudsim/LoopbackAccountModel.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <vector>

#include "cloud/external/accounts/Account.pb.h"
#include "cloud/external/accounts/Device.pb.h"

namespace lumo::cloudsim {

namespace {

std::string Md5(const std::string& in) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(in.data(), in.size(), out, &size, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), size);
}

std::string Base64(const std::string& in) {
  std::vector<unsigned char> out(4 * ((in.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  return std::string(reinterpret_cast<char*>(out.data()), n);
}

std::string AesEcb(const std::string& key, const std::string& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::vector<unsigned char> out(in.size() + 32);
  int a = 0, b = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     nullptr);
  EVP_EncryptUpdate(ctx, out.data(), &a, reinterpret_cast<const unsigned char*>(in.data()),
                    static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + a, &b);
  EVP_CIPHER_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out.data()), a + b);
}

std::string RandomHex(int bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), bytes);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

void FillAccount(const LoopbackAccountModel::AccountRecord& a, commons::AccountV1* out) {
  out->set_email(a.email);
  out->set_custid(a.custId);
  out->set_firstname(a.firstName);
  out->set_lastname(a.lastName);
  out->set_accountid(a.accountId);
}

}  // namespace

std::string LoopbackAccountModel::ExpectedDeviceHash(const std::string& passPhrase, const std::string& uniqueId,
                                                     const std::string& model, const std::string& deviceRand) {
  return Base64(AesEcb(Md5(Md5(passPhrase)), uniqueId + "|" + model + "|" + deviceRand));
}

LoopbackAccountModel::LoopbackAccountModel(LoopbackCloudService& cloud) : cloud_(cloud) {
  cloud_.On("EndpointGetPassPhrase", [this](const CloudRequest& r) { return GetPassPhrase(r); });
  cloud_.On("EndpointRegister", [this](const CloudRequest& r) { return RegisterDevice(r); });
  cloud_.On("EndpointRegisterAccount", [this](const CloudRequest& r) { return RegisterAccount(r); });
  cloud_.On("EndpointCreateAccount", [this](const CloudRequest& r) { return CreateAccount(r); });
  cloud_.On("IsEmailAvailable", [this](const CloudRequest& r) {
    account::IsEmailAvailableRequestV1 req;
    r.PayloadAs(&req);
    account::IsEmailAvailableResponseV1 reply;
    reply.set_isavailable(FindAccount(req.email()) ? 0 : 1);
    return CloudReply::WithPayload(reply);
  });
  ServeSignedIn("UnRegisterAccountDevice", [](const CloudRequest&) { return CloudReply(); });
  ServeSignedIn("VerifyAccount", [this](const CloudRequest& r) {
    account::VerifyAccountRequestV1 req;
    r.PayloadAs(&req);
    AccountRecord a;
    CheckSignedIn(r, &a);
    account::VerifyAccountResponseV1 reply;
    reply.set_valid(req.password() == a.password);
    return CloudReply::WithPayload(reply);
  });
  ServeSignedIn("UpdatePassword", [this](const CloudRequest& r) {
    account::UpdatePasswordRequestV1 req;
    r.PayloadAs(&req);
    AccountRecord a;
    CheckSignedIn(r, &a);
    {
      std::lock_guard<std::mutex> hold(m_);
      accounts_[a.email].password = req.newpassword();
    }
    account::UpdatePasswordResponseV1 reply;
    reply.set_status(1);
    return CloudReply::WithPayload(reply);
  });
  ServeSignedIn("UpdateEmail", [this](const CloudRequest& r) {
    account::UpdateEmailRequestV1 req;
    r.PayloadAs(&req);
    AccountRecord a;
    CheckSignedIn(r, &a);
    {
      std::lock_guard<std::mutex> hold(m_);
      AccountRecord moved = accounts_[a.email];
      accounts_.erase(a.email);
      moved.email = req.newemail();
      accounts_[moved.email] = moved;
    }
    account::UpdateEmailResponseV1 reply;
    reply.set_status(1);
    return CloudReply::WithPayload(reply);
  });
}

int64_t LoopbackAccountModel::AddAccount(const std::string& email, const std::string& password,
                                         const std::string& firstName, const std::string& lastName) {
  std::lock_guard<std::mutex> hold(m_);
  AccountRecord& a = accounts_[email];
  a.accountId = nextAccountId_++;
  a.email = email;
  a.password = password;
  a.firstName = firstName;
  a.lastName = lastName;
  a.custId = "cust-" + std::to_string(a.accountId);
  return a.accountId;
}

std::optional<LoopbackAccountModel::AccountRecord> LoopbackAccountModel::FindAccount(const std::string& email) const {
  std::lock_guard<std::mutex> hold(m_);
  auto it = accounts_.find(email);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

std::optional<LoopbackAccountModel::DeviceRecord> LoopbackAccountModel::FindDevice(const std::string& uniqueId) const {
  std::lock_guard<std::mutex> hold(m_);
  auto it = devices_.find(uniqueId);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::string LoopbackAccountModel::PassPhraseOf(const std::string& uniqueId, const std::string& model) const {
  std::lock_guard<std::mutex> hold(m_);
  auto it = passPhrases_.find(uniqueId + "|" + model);
  return it == passPhrases_.end() ? std::string() : it->second;
}

void LoopbackAccountModel::ExpireAccountTokens() {
  std::lock_guard<std::mutex> hold(m_);
  for (const auto& [token, id] : liveTokens_) expiredTokens_.insert(token);
  liveTokens_.clear();
}

int LoopbackAccountModel::AccountTokensIssued() const {
  std::lock_guard<std::mutex> hold(m_);
  return tokensIssued_;
}

void LoopbackAccountModel::ServeSignedIn(const std::string& command,
                                         LoopbackCloudService::CommandHandler handler) {
  cloud_.On(command, [this, handler](const CloudRequest& r) {
    if (auto refusal = CheckSignedIn(r, nullptr)) return *refusal;
    return handler(r);
  });
}

std::optional<CloudReply> LoopbackAccountModel::CheckSignedIn(const CloudRequest& request, AccountRecord* account) {
  const auto& auth = request.envelope.auth();
  if (!request.envelope.has_auth() || !auth.has_accountcheck()) {
    return CloudReply::WithError(kNotSignedIn, "no account check in the envelope");
  }
  std::lock_guard<std::mutex> hold(m_);
  const std::string& token = auth.accountcheck().token();
  if (expiredTokens_.count(token)) return CloudReply::WithFrameworkError(kExpiredToken, "account token expired");
  auto live = liveTokens_.find(token);
  if (live == liveTokens_.end() || live->second != auth.accountcheck().accountid()) {
    return CloudReply::WithError(kNotSignedIn, "unknown account token");
  }
  if (auth.has_devicecheck()) {
    bool known = false;
    for (const auto& [id, d] : devices_) {
      if (std::to_string(d.deviceId) == auth.devicecheck().deviceid() && d.token == auth.devicecheck().token()) {
        known = true;
      }
    }
    if (!known) return CloudReply::WithError(kUnknownDevice, "unknown device token");
  }
  if (account) {
    for (const auto& [email, a] : accounts_) {
      if (a.accountId == live->second) *account = a;
    }
  }
  return std::nullopt;
}

CloudReply LoopbackAccountModel::GetPassPhrase(const CloudRequest& request) {
  device::EndpointGetPassPhraseRequestV1 req;
  request.PayloadAs(&req);
  if (req.uniqueid().empty() || req.modelid().empty()) {
    return CloudReply::WithError(kUnknownDevice, "unique id and model are needed");
  }
  std::lock_guard<std::mutex> hold(m_);
  std::string& phrase = passPhrases_[req.uniqueid() + "|" + req.modelid()];
  if (phrase.empty()) phrase = RandomHex(16);
  device::EndpointGetPassPhraseResponseV1 reply;
  reply.set_passphrase(phrase);
  return CloudReply::WithPayload(reply);
}

std::optional<CloudReply> LoopbackAccountModel::CheckDevice(const std::string& uniqueId, const std::string& model,
                                                            const std::string& rand, const std::string& hash) {
  auto phrase = passPhrases_.find(uniqueId + "|" + model);
  if (phrase == passPhrases_.end()) return CloudReply::WithError(kUnknownDevice, "no pass phrase was handed out");
  if (rand.empty() || hash != ExpectedDeviceHash(phrase->second, uniqueId, model, rand)) {
    return CloudReply::WithError(kHashRefused, "device hash does not match");
  }
  return std::nullopt;
}

CloudReply LoopbackAccountModel::RegisterDevice(const CloudRequest& request) {
  device::DeviceAuthRequestV1 req;
  request.PayloadAs(&req);
  std::lock_guard<std::mutex> hold(m_);
  const std::string& uniqueId = req.device().serialnum();
  if (auto refusal = CheckDevice(uniqueId, req.device().model(), req.devicerand(), req.devicehash())) {
    return *refusal;
  }
  DeviceRecord& d = devices_[uniqueId];
  d.uniqueId = uniqueId;
  d.model = req.device().model();
  d.deviceRand = req.devicerand();
  d.deviceHash = req.devicehash();
  if (d.deviceId == 0) d.deviceId = nextDeviceId_++;
  d.token = "device-token-" + RandomHex(8);
  device::DeviceAuthResponseV1 reply;
  reply.set_deviceid(d.deviceId);
  reply.mutable_devicetoken()->set_token(d.token);
  return CloudReply::WithPayload(reply);
}

std::string LoopbackAccountModel::IssueAccountToken(int64_t accountId) {
  std::string token = "account-token-" + RandomHex(8);
  liveTokens_[token] = accountId;
  ++tokensIssued_;
  return token;
}

CloudReply LoopbackAccountModel::RegisterAccount(const CloudRequest& request) {
  account::RegisterAccountDeviceRequestV1 req;
  request.PayloadAs(&req);
  std::lock_guard<std::mutex> hold(m_);
  auto device = devices_.find(req.device().serialnum());
  if (device == devices_.end() || device->second.model != req.device().model()) {
    return CloudReply::WithError(kUnknownDevice, "device is not registered");
  }
  if (auto refusal = CheckDevice(req.device().serialnum(), req.device().model(), req.userrand(), req.userhash())) {
    return *refusal;
  }
  auto a = accounts_.find(req.account().email());
  if (a == accounts_.end() || a->second.password != req.password()) {
    return CloudReply::WithError(kBadCredentials, "wrong e-mail or password");
  }
  account::RegisterAccountDeviceResponseV1 reply;
  FillAccount(a->second, reply.mutable_account());
  reply.mutable_accounttoken()->set_token(IssueAccountToken(a->second.accountId));
  return CloudReply::WithPayload(reply);
}

CloudReply LoopbackAccountModel::CreateAccount(const CloudRequest& request) {
  account::CreateAccountRequestV1 req;
  request.PayloadAs(&req);
  std::lock_guard<std::mutex> hold(m_);
  if (!devices_.count(req.device().serialnum())) return CloudReply::WithError(kUnknownDevice, "device is not registered");
  if (auto refusal = CheckDevice(req.device().serialnum(), req.device().model(), req.userrand(), req.userhash())) {
    return *refusal;
  }
  if (accounts_.count(req.account().email())) return CloudReply::WithError(kEmailTaken, "e-mail is taken");
  AccountRecord& a = accounts_[req.account().email()];
  a.accountId = nextAccountId_++;
  a.email = req.account().email();
  a.password = req.password();
  a.firstName = req.account().firstname();
  a.lastName = req.account().lastname();
  a.custId = "cust-" + std::to_string(a.accountId);
  account::CreateAccountResponseV1 reply;
  // The service answers without the names; the client keeps the ones it sent.
  reply.mutable_account()->set_accountid(a.accountId);
  reply.mutable_account()->set_custid(a.custId);
  reply.mutable_accounttoken()->set_token(IssueAccountToken(a.accountId));
  return CloudReply::WithPayload(reply);
}

}  // namespace lumo::cloudsim
