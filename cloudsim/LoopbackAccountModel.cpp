/*
 * Answers the registration, sign-in and profile commands of the simulated cloud service from maps
 * held in memory, with an optional state file behind them. A device first asks for a pass phrase,
 * proves that it has it with a hash, and is given a device id and token. It then signs in to an
 * account or creates one with a second hash of the same form, and receives the account token that
 * later commands are checked against. One mutex guards the maps and counters; helpers that take no
 * lock themselves, such as CheckDevice and IssueAccountToken, rely on their caller holding it. A
 * change is written to the state file first and to the maps after it, so a transaction that throws
 * stops the change before memory takes it on.
 */
#include "cloudsim/LoopbackAccountModel.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

#include "cloud/external/accounts/Account.pb.h"
#include "cloud/external/accounts/Device.pb.h"

namespace lumo::cloudsim {

namespace {

// Returns the 16 raw digest bytes, not hex text: ExpectedDeviceHash feeds them to a second round
// and then uses them directly as an AES-128 key.
std::string Md5(const std::string& in) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(in.data(), in.size(), out, &size, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), size);
}

std::string Base64(const std::string& in) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends: 5 input bytes need 4 * 2 + 1 = 9. The returned length n leaves the
  // NUL out, so the string holds 8 characters.
  std::vector<unsigned char> out(4 * ((in.size() + 2) / 3) + 1);
  const int n = EVP_EncodeBlock(out.data(), reinterpret_cast<const unsigned char*>(in.data()),
                                static_cast<int>(in.size()));
  return std::string(reinterpret_cast<char*>(out.data()), n);
}

// The key must hold at least 16 bytes, because OpenSSL reads that many from the pointer without
// knowing the string's length.
std::string AesEcb(const std::string& key, const std::string& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds 1 to 16 bytes, so the spare 32 cover it for an input of any length.
  std::vector<unsigned char> out(in.size() + 32);
  int a = 0, b = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                     reinterpret_cast<const unsigned char*>(key.data()), nullptr);
  EVP_EncryptUpdate(ctx, out.data(), &a, reinterpret_cast<const unsigned char*>(in.data()),
                    static_cast<int>(in.size()));
  // Writes the padded last block behind what the update produced. For 20 input bytes the update
  // gives a = 16 and this call b = 16, 32 bytes in all.
  EVP_EncryptFinal_ex(ctx, out.data() + a, &b);
  EVP_CIPHER_CTX_free(ctx);
  return std::string(reinterpret_cast<char*>(out.data()), a + b);
}

std::string Hex(const std::string& in) {
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: with a signed char, bytes from 0x80 up would give a negative index
  // into kHex.
  for (unsigned char c : in) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string Sha256Hex(const std::string& in) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(in.data(), in.size(), out, &size, EVP_sha256(), nullptr);
  return Hex(std::string(reinterpret_cast<char*>(out), size));
}

// Applies to newly made hashes only. Each stored password carries its own round count, so a change
// here leaves the existing ones verifiable.
constexpr int kPbkdf2Rounds = 10000;

// Derives 32 bytes and returns them as 64 hex characters. The salt is used as the text it is
// stored as, without turning its hex back into bytes, so hashing and checking must both pass the
// same text.
std::string Pbkdf2Hex(const std::string& password, const std::string& salt, int rounds) {
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), rounds, EVP_sha256(), sizeof out, out);
  return Hex(std::string(reinterpret_cast<char*>(out), sizeof out));
}

// "pbkdf2-sha256$<rounds>$<salt>$<hash>"
std::string HashPassword(const std::string& password) {
  const std::string salt = RandomHex(16);
  return "pbkdf2-sha256$" + std::to_string(kPbkdf2Rounds) + "$" + salt + "$" +
         Pbkdf2Hex(password, salt, kPbkdf2Rounds);
}

// Splits the stored text at its first three dollar signs and derives the hash again with the salt
// and rounds found there. The scheme name in front is not compared; text with a separator missing,
// or a round count that does not parse to a positive number, matches no password.
bool PasswordMatches(const std::string& stored, const std::string& password) {
  // For "pbkdf2-sha256$10000$ab$cd" this gives a = 13, b = 19 and c = 22, so the rounds are the 5
  // characters from 14, the salt the 2 from 20 and the hash starts at 23. A failed search wraps
  // npos + 1 to 0 and the next one starts over, which is why all three results are tested.
  const size_t a = stored.find('$'), b = stored.find('$', a + 1), c = stored.find('$', b + 1);
  if (a == std::string::npos || b == std::string::npos || c == std::string::npos) return false;
  const int rounds = std::atoi(stored.substr(a + 1, b - a - 1).c_str());
  if (rounds <= 0) return false;
  const std::string expected = stored.substr(c + 1);
  const std::string got = Pbkdf2Hex(password, stored.substr(b + 1, c - b - 1), rounds);
  // The lengths must agree before CRYPTO_memcmp, which reads the same number of bytes from both
  // sides. Its running time does not depend on where they differ.
  return got.size() == expected.size() &&
         CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0;
}

// Copies the fields a client may see; the password hash stays behind.
void FillAccount(const LoopbackAccountModel::AccountRecord& a, commons::AccountV1* out) {
  out->set_email(a.email);
  out->set_custid(a.custId);
  out->set_firstname(a.firstName);
  out->set_lastname(a.lastName);
  out->set_accountid(a.accountId);
}

}  // namespace

// The text is twice as long as the count asked for: 16 bytes give 32 characters.
std::string RandomHex(int bytes) {
  std::vector<unsigned char> raw(static_cast<size_t>(bytes));
  RAND_bytes(raw.data(), bytes);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string LoopbackAccountModel::ExpectedDeviceHash(const std::string& passPhrase,
                                                     const std::string& uniqueId,
                                                     const std::string& model,
                                                     const std::string& deviceRand) {
  // The three parts are joined in this fixed order with "|" between them. A client that orders or
  // separates them differently gets another hash and is refused by CheckDevice.
  return Base64(AesEcb(Md5(Md5(passPhrase)), uniqueId + "|" + model + "|" + deviceRand));
}

LoopbackAccountModel::LoopbackAccountModel(LoopbackCloudService& cloud, ServiceState* state)
    : cloud_(cloud), state_(state) {
  // Runs before any handler is installed, so that the first command already sees the saved
  // accounts, devices and tokens.
  Load();
  // The commands installed with plain On are those a client sends before it has an account token;
  // they check the device or the password themselves where needed.
  cloud_.On("EndpointGetPassPhrase", [this](const CloudRequest& r) { return GetPassPhrase(r); });
  cloud_.On("EndpointRegister", [this](const CloudRequest& r) { return RegisterDevice(r); });
  cloud_.On("EndpointRegisterAccount",
            [this](const CloudRequest& r) { return RegisterAccount(r); });
  cloud_.On("EndpointCreateAccount", [this](const CloudRequest& r) { return CreateAccount(r); });
  cloud_.On("IsEmailAvailable", [this](const CloudRequest& r) {
    account::IsEmailAvailableRequestV1 req;
    r.PayloadAs(&req);
    account::IsEmailAvailableResponseV1 reply;
    // The reply carries a number, 1 for free and 0 for taken. The match is exact, so two spellings
    // that differ in case count as different addresses.
    reply.set_isavailable(FindAccount(req.email()) ? 0 : 1);
    return CloudReply::WithPayload(reply);
  });
  // Signing out ends the account token it was sent with.
  ServeSignedIn("UnRegisterAccountDevice", [this](const CloudRequest& r) {
    // The hash is dropped, not moved to expiredTokens_, so a later command with this token is
    // answered with kNotSignedIn and not with kExpiredToken.
    const std::string hash = Sha256Hex(r.envelope.auth().accountcheck().token());
    Keep([&](ServiceState::Tx& tx) {
      tx.Exec("DELETE FROM account_tokens WHERE token_hash = ?", {hash});
    });
    {
      std::lock_guard<std::mutex> hold(m_);
      liveTokens_.erase(hash);
    }
    account::UnRegisterAccountDeviceResponseV1 reply;
    reply.set_status(1);
    return CloudReply::WithPayload(reply);
  });
  ServeSignedIn("VerifyAccount", [this](const CloudRequest& r) {
    account::VerifyAccountRequestV1 req;
    r.PayloadAs(&req);
    AccountRecord a;
    // ServeSignedIn has already checked the token but passes no record on, so the check is run
    // once more to fetch the account.
    CheckSignedIn(r, &a);
    account::VerifyAccountResponseV1 reply;
    // A wrong password is a normal reply with valid set to false, not an error.
    reply.set_valid(PasswordMatches(a.passwordHash, req.password()));
    return CloudReply::WithPayload(reply);
  });
  ServeSignedIn("UpdatePassword", [this](const CloudRequest& r) {
    account::UpdatePasswordRequestV1 req;
    r.PayloadAs(&req);
    AccountRecord a;
    CheckSignedIn(r, &a);
    // Hashed before the lock is taken, since the many PBKDF2 rounds would hold up every other
    // command that needs the mutex.
    a.passwordHash = HashPassword(req.newpassword());
    Keep([&](ServiceState::Tx& tx) { KeepAccount(tx, a); });
    {
      std::lock_guard<std::mutex> hold(m_);
      accounts_[a.email].passwordHash = a.passwordHash;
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
    // Another account's address is refused; the account's own is a change to nothing.
    if (req.newemail().empty() || (req.newemail() != a.email && FindAccount(req.newemail()))) {
      return CloudReply::WithError(kEmailTaken, "e-mail is taken");
    }
    {
      std::lock_guard<std::mutex> hold(m_);
      // A copy, because the map entry is destroyed below. The account id stays the same, so live
      // tokens, which point to the id, remain valid under the new address.
      AccountRecord moved = accounts_[a.email];
      moved.email = req.newemail();
      Keep([&](ServiceState::Tx& tx) { KeepAccount(tx, moved); });
      // The map is keyed by e-mail, so a new address means a new entry. The erase has to come
      // first: when the new address equals the old one, the opposite order would remove the
      // account just stored.
      accounts_.erase(a.email);
      accounts_[moved.email] = moved;
    }
    account::UpdateEmailResponseV1 reply;
    reply.set_status(1);
    return CloudReply::WithPayload(reply);
  });
}

// Expects an e-mail that no account has yet, since the map entry under it is overwritten without a
// look-up.
int64_t LoopbackAccountModel::AddAccount(const std::string& email, const std::string& password,
                                         const std::string& firstName,
                                         const std::string& lastName) {
  std::lock_guard<std::mutex> hold(m_);
  AccountRecord a;
  a.accountId = nextAccountId_;
  a.email = email;
  a.passwordHash = HashPassword(password);
  a.firstName = firstName;
  a.lastName = lastName;
  a.custId = "cust-" + std::to_string(a.accountId);
  // The account and the raised counter go into one transaction. With the first id, 9000000001, the
  // row and the counter value 9000000002 are stored together, so a restart cannot hand out the
  // same id again.
  Keep([&](ServiceState::Tx& tx) {
    KeepAccount(tx, a);
    ServiceState::SetCounter(tx, "nextAccountId", a.accountId + 1);
  });
  // Raised only after the transaction has returned, so a failed one does not use up the id.
  ++nextAccountId_;
  accounts_[email] = a;
  return a.accountId;
}

bool LoopbackAccountModel::PasswordIs(const std::string& email, const std::string& password) const {
  // Works on a copy, so the slow hash runs after FindAccount has released the mutex.
  auto a = FindAccount(email);
  return a && PasswordMatches(a->passwordHash, password);
}

bool LoopbackAccountModel::DeviceTokenIs(const std::string& uniqueId,
                                         const std::string& token) const {
  auto d = FindDevice(uniqueId);
  return d && !token.empty() && d->tokenHash == Sha256Hex(token);
}

int64_t LoopbackAccountModel::SignedInAccount(const CloudRequest& request) {
  AccountRecord a;
  // A returned value is the refusal to send, so its presence means not signed in.
  if (CheckSignedIn(request, &a)) return 0;
  return a.accountId;
}

// Without a state file fn is not run at all. Changes to the maps and counters therefore belong
// outside it, or a model held in memory only would miss them.
void LoopbackAccountModel::Keep(const std::function<void(ServiceState::Tx&)>& fn) {
  if (state_) state_->Transaction(fn);
}

// Inserts or updates by account id, so a changed e-mail rewrites the account's row and does not
// add a second one.
void LoopbackAccountModel::KeepAccount(ServiceState::Tx& tx, const AccountRecord& a) {
  tx.Exec("INSERT INTO accounts(account_id, email, password_hash, first_name, last_name, cust_id) "
          "VALUES(?, ?, ?, ?, ?, ?) ON CONFLICT(account_id) DO UPDATE SET email = excluded.email, "
          "password_hash = excluded.password_hash, first_name = excluded.first_name, "
          "last_name = excluded.last_name, cust_id = excluded.cust_id",
          {a.accountId, a.email, a.passwordHash, a.firstName, a.lastName, a.custId});
}

// Fills the maps from the state file. Columns are read by position, so the order in each SELECT
// and the indexes below it have to change together.
void LoopbackAccountModel::Load() {
  if (!state_) return;
  std::lock_guard<std::mutex> hold(m_);
  state_->Transaction([&](ServiceState::Tx& tx) {
    for (
        const auto& r : tx.Query(
            "SELECT account_id, email, password_hash, first_name, last_name, cust_id FROM accounts")) {
      AccountRecord a;
      a.accountId = std::stoll(r[0]);
      a.email = r[1];
      a.passwordHash = r[2];
      a.firstName = r[3];
      a.lastName = r[4];
      a.custId = r[5];
      accounts_[a.email] = a;
    }
    for (const auto& r : tx.Query("SELECT device_key, phrase FROM pass_phrases"))
      passPhrases_[r[0]] = r[1];
    for (
        const auto& r : tx.Query(
            "SELECT unique_id, model, device_id, device_rand, device_hash, token_hash FROM devices")) {
      DeviceRecord d;
      d.uniqueId = r[0];
      d.model = r[1];
      d.deviceId = std::stoll(r[2]);
      d.deviceRand = r[3];
      d.deviceHash = r[4];
      d.tokenHash = r[5];
      devices_[d.uniqueId] = d;
    }
    for (const auto& r : tx.Query("SELECT token_hash, account_id, expired FROM account_tokens")) {
      // Expired tokens are kept across a restart in a set of their own, so that they still get the
      // expired answer and not the one for an unknown token.
      if (r[2] == "1") {
        expiredTokens_.insert(r[0]);
      } else {
        liveTokens_[r[0]] = std::stoll(r[1]);
      }
    }
    // The counters carry on from their saved values, so ids given out in earlier runs are not
    // reused.
    nextAccountId_ = ServiceState::Counter(tx, "nextAccountId", kFirstAccountId);
    nextDeviceId_ = ServiceState::Counter(tx, "nextDeviceId", kFirstDeviceId);
  });
}

std::optional<LoopbackAccountModel::AccountRecord> LoopbackAccountModel::FindAccount(
    const std::string& email) const {
  std::lock_guard<std::mutex> hold(m_);
  auto it = accounts_.find(email);
  if (it == accounts_.end()) return std::nullopt;
  return it->second;
}

std::optional<LoopbackAccountModel::DeviceRecord> LoopbackAccountModel::FindDevice(
    const std::string& uniqueId) const {
  std::lock_guard<std::mutex> hold(m_);
  auto it = devices_.find(uniqueId);
  if (it == devices_.end()) return std::nullopt;
  return it->second;
}

std::string LoopbackAccountModel::PassPhraseOf(const std::string& uniqueId,
                                               const std::string& model) const {
  std::lock_guard<std::mutex> hold(m_);
  // Uses find, not the index operator, which would add an empty entry for a device that never
  // asked.
  auto it = passPhrases_.find(uniqueId + "|" + model);
  return it == passPhrases_.end() ? std::string() : it->second;
}

void LoopbackAccountModel::ExpireAccountTokens() {
  std::lock_guard<std::mutex> hold(m_);
  Keep([](ServiceState::Tx& tx) { tx.Exec("UPDATE account_tokens SET expired = 1"); });
  // The keys here are already token hashes, so they move over as they are. Remembering them is
  // what lets CheckSignedIn tell an expired token from an unknown one.
  for (const auto& [token, id] : liveTokens_) expiredTokens_.insert(token);
  liveTokens_.clear();
}

int LoopbackAccountModel::AccountTokensIssued() const {
  std::lock_guard<std::mutex> hold(m_);
  // Counts the tokens issued by this object; the number is neither saved nor loaded, so tokens
  // from an earlier run are not in it.
  return tokensIssued_;
}

// Wraps the handler so that it runs only after the check has passed. The check has released the
// mutex by then, so a handler may lock it or call the finders.
void LoopbackAccountModel::ServeSignedIn(const std::string& command,
                                         LoopbackCloudService::CommandHandler handler) {
  cloud_.On(command, [this, handler](const CloudRequest& r) {
    if (auto refusal = CheckSignedIn(r, nullptr)) return *refusal;
    return handler(r);
  });
}

// Returns nothing when the request is accepted. It locks the mutex, which is not recursive, so it
// must not be called with the lock held.
std::optional<CloudReply> LoopbackAccountModel::CheckSignedIn(const CloudRequest& request,
                                                              AccountRecord* account) {
  const auto& auth = request.envelope.auth();
  if (!request.envelope.has_auth() || !auth.has_accountcheck()) {
    return CloudReply::WithError(kNotSignedIn, "no account check in the envelope");
  }
  std::lock_guard<std::mutex> hold(m_);
  const std::string token = Sha256Hex(auth.accountcheck().token());
  // Tested before the live tokens: an expired hash is no longer among those and would otherwise be
  // answered as unknown.
  if (expiredTokens_.count(token))
    return CloudReply::WithFrameworkError(kExpiredToken, "account token expired");
  auto live = liveTokens_.find(token);
  // A live token is accepted only together with the account id it was issued for.
  if (live == liveTokens_.end() || live->second != auth.accountcheck().accountid()) {
    return CloudReply::WithError(kNotSignedIn, "unknown account token");
  }
  // The device part is optional, but once sent it has to match a registered device by both id and
  // token.
  if (auth.has_devicecheck()) {
    bool known = false;
    // The map is keyed by unique id while the envelope carries the device id as text, hence the
    // walk over all devices.
    for (const auto& [id, d] : devices_) {
      if (std::to_string(d.deviceId) == auth.devicecheck().deviceid() && !d.tokenHash.empty() &&
          d.tokenHash == Sha256Hex(auth.devicecheck().token())) {
        known = true;
      }
    }
    if (!known) return CloudReply::WithError(kUnknownDevice, "unknown device token");
  }
  if (account) {
    // The token leads to an account id and the map is keyed by e-mail, so the record is found by a
    // scan. Without a match the caller's record stays unchanged.
    for (const auto& [email, a] : accounts_) {
      if (a.accountId == live->second) *account = a;
    }
  }
  return std::nullopt;
}

// Asking again returns the phrase handed out before, so a hash the client has already computed
// from it still matches.
CloudReply LoopbackAccountModel::GetPassPhrase(const CloudRequest& request) {
  device::EndpointGetPassPhraseRequestV1 req;
  request.PayloadAs(&req);
  if (req.uniqueid().empty() || req.modelid().empty()) {
    return CloudReply::WithError(kUnknownDevice, "unique id and model are needed");
  }
  std::lock_guard<std::mutex> hold(m_);
  const std::string key = req.uniqueid() + "|" + req.modelid();
  // The index operator gives an empty string for a device not seen before, and that marks a phrase
  // still to be made.
  std::string phrase = passPhrases_[key];
  if (phrase.empty()) {
    phrase = RandomHex(16);
    Keep([&](ServiceState::Tx& tx) {
      tx.Exec("INSERT OR REPLACE INTO pass_phrases(device_key, phrase) VALUES(?, ?)",
              {key, phrase});
    });
    passPhrases_[key] = phrase;
  }
  device::EndpointGetPassPhraseResponseV1 reply;
  reply.set_passphrase(phrase);
  return CloudReply::WithPayload(reply);
}

// Recomputes the hash from the phrase handed out for this device and model, and returns nothing
// when it matches. The phrase is stored under "uniqueId|model", so the right id with another model
// is refused as an unknown device. The caller must hold the mutex.
std::optional<CloudReply> LoopbackAccountModel::CheckDevice(const std::string& uniqueId,
                                                            const std::string& model,
                                                            const std::string& rand,
                                                            const std::string& hash) {
  auto phrase = passPhrases_.find(uniqueId + "|" + model);
  if (phrase == passPhrases_.end())
    return CloudReply::WithError(kUnknownDevice, "no pass phrase was handed out");
  // An empty random part is refused even if the hash computed with it would match.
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
  if (auto refusal =
          CheckDevice(uniqueId, req.device().model(), req.devicerand(), req.devicehash())) {
    return *refusal;
  }
  // Starts from the known record, or from a blank one with device id 0. A device that registers
  // again thus keeps its id and gets a new token, and its old token no longer matches.
  DeviceRecord d = devices_[uniqueId];
  d.uniqueId = uniqueId;
  d.model = req.device().model();
  d.deviceRand = req.devicerand();
  d.deviceHash = req.devicehash();
  const bool fresh = d.deviceId == 0;
  if (fresh) d.deviceId = nextDeviceId_;
  // The plain token exists only here and in the reply; the record and the state file get its hash.
  const std::string token = "device-token-" + RandomHex(16);
  d.tokenHash = Sha256Hex(token);
  Keep([&](ServiceState::Tx& tx) {
    tx.Exec(
        "INSERT OR REPLACE INTO devices(unique_id, model, device_id, device_rand, device_hash, token_hash) "
        "VALUES(?, ?, ?, ?, ?, ?)",
        {d.uniqueId, d.model, d.deviceId, d.deviceRand, d.deviceHash, d.tokenHash});
    if (fresh) ServiceState::SetCounter(tx, "nextDeviceId", d.deviceId + 1);
  });
  if (fresh) ++nextDeviceId_;
  devices_[uniqueId] = d;
  device::DeviceAuthResponseV1 reply;
  reply.set_deviceid(d.deviceId);
  reply.mutable_devicetoken()->set_token(token);
  return CloudReply::WithPayload(reply);
}

// Stores the hash under the account and returns the plain token, which cannot be recovered from it
// later. Earlier tokens of the account stay live, so several devices can be signed in at once. The
// caller must hold the mutex.
std::string LoopbackAccountModel::IssueAccountToken(int64_t accountId) {
  std::string token = "account-token-" + RandomHex(16);
  const std::string hash = Sha256Hex(token);
  Keep([&](ServiceState::Tx& tx) {
    tx.Exec("INSERT INTO account_tokens(token_hash, account_id, expired) VALUES(?, ?, 0)",
            {hash, accountId});
  });
  liveTokens_[hash] = accountId;
  ++tokensIssued_;
  return token;
}

// Signs a device in to an existing account. The checks run from device to hash to password, so the
// costly password hash is computed only for a registered device with a valid device hash.
CloudReply LoopbackAccountModel::RegisterAccount(const CloudRequest& request) {
  account::RegisterAccountDeviceRequestV1 req;
  request.PayloadAs(&req);
  std::lock_guard<std::mutex> hold(m_);
  auto device = devices_.find(req.device().serialnum());
  // The device must have completed RegisterDevice with the same model; having a pass phrase is not
  // enough.
  if (device == devices_.end() || device->second.model != req.device().model()) {
    return CloudReply::WithError(kUnknownDevice, "device is not registered");
  }
  if (auto refusal = CheckDevice(req.device().serialnum(), req.device().model(), req.userrand(),
                                 req.userhash())) {
    return *refusal;
  }
  auto a = accounts_.find(req.account().email());
  // An unknown e-mail and a wrong password share one answer, which does not tell the client which
  // of them was wrong.
  if (a == accounts_.end() || !PasswordMatches(a->second.passwordHash, req.password())) {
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
  if (!devices_.count(req.device().serialnum()))
    return CloudReply::WithError(kUnknownDevice, "device is not registered");
  // The same computation as for registering a device, here with the random part and hash sent for
  // the user.
  if (auto refusal = CheckDevice(req.device().serialnum(), req.device().model(), req.userrand(),
                                 req.userhash())) {
    return *refusal;
  }
  if (req.account().email().empty() || req.password().empty()) {
    return CloudReply::WithError(kBadCredentials, "an e-mail and a password are needed");
  }
  // Tested under the same lock that covers the insertion below, so two requests for one address
  // cannot both succeed.
  if (accounts_.count(req.account().email()))
    return CloudReply::WithError(kEmailTaken, "e-mail is taken");
  AccountRecord a;
  a.accountId = nextAccountId_;
  a.email = req.account().email();
  a.passwordHash = HashPassword(req.password());
  a.firstName = req.account().firstname();
  a.lastName = req.account().lastname();
  a.custId = "cust-" + std::to_string(a.accountId);
  Keep([&](ServiceState::Tx& tx) {
    KeepAccount(tx, a);
    ServiceState::SetCounter(tx, "nextAccountId", a.accountId + 1);
  });
  ++nextAccountId_;
  accounts_[a.email] = a;
  account::CreateAccountResponseV1 reply;
  // The service answers without the names; the client keeps the ones it sent.
  reply.mutable_account()->set_accountid(a.accountId);
  reply.mutable_account()->set_custid(a.custId);
  // The new account is signed in at once, with no separate sign-in command. This is a second
  // transaction and comes after the account has been stored.
  reply.mutable_accounttoken()->set_token(IssueAccountToken(a.accountId));
  return CloudReply::WithPayload(reply);
}

}  // namespace lumo::cloudsim
