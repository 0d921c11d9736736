/*
 * Runs the client's life cycle and its envelope exchange with the cloud. Initialize loads the
 * settings, opens the log and the store, brings the account's device data up to date, sets up the
 * proxy and finally starts the sync scheduler; Shutdown stops the network and the scheduler before
 * it closes the store and the log. SendToCloud wraps a payload with the stored credentials, posts
 * it, maps error replies to return codes, registers again once when the account token has expired,
 * and passes notifications on to the scheduler or the pending categories. The account service,
 * scheduler and time keeper are set from outside and may be null.
 */
#include "cloud/Client.h"

#include <cstdlib>
#include <random>
#include <sstream>
#include <utility>

#include "cloud/Analytics.h"
#include "cloud/CurlProxy.h"
#include "cloud/WireMessage.h"
#include "cloud/external/envelope/envelope.pb.h"
#include "cloud/external/notification/notification.pb.h"
#include "foundation/ErrorReport.h"
#include "foundation/Log.h"
#include "foundation/Logger.h"
#include "platform/SettingsFile.h"
#include "store/Librarian.h"

// `op` must be a string literal, because it is joined to the prefix at compile time. As a macro it
// logs the caller's file and line.
#define CLIENT_LOG(level, op, ...) \
  ::TMUtil::Log("Client", (level), __FILE__, __LINE__, "TMClient::Client::" op, __VA_ARGS__)

namespace TMClient {

namespace {

using TMUtil::kLogDebug;
using TMUtil::kLogError;
using TMUtil::kLogHex;
using TMUtil::kLogSucc;
using TMUtil::kLogTrace;
using TMUtil::kLogWarn;

// Ties the deviceTypeIndex of the init parameters to the code stored as "modelId": index 2 gives
// deviceType "2" and modelId "MACLSTC".
struct DeviceType {
  int32_t index;
  const char* code;
};
constexpr DeviceType kDeviceTypes[] = {
    {1, "WINLSTC"}, {2, "MACLSTC"}, {3, "WINDLTC"}, {4, "MACLTC"}};

// Datastore flags the notifications ask for.
constexpr uint32_t kDsAnnotation = 1;
// Each flag is a bit of its own, so several fit in one mask: 2 | 4 = 6 asks for bookmarks and read
// positions.
constexpr uint32_t kDsBookmark = 2;
constexpr uint32_t kDsReadPosition = 4;
constexpr uint32_t kDsLibraryObject = 128;
constexpr uint32_t kDsLendRequest = 256;
constexpr uint32_t kDsList = 512;

// An empty folder stays empty, so a file name added to it remains relative instead of landing in
// the root. "data" becomes "data/", while "data/" and "data\" are kept.
std::string WithTrailingSeparator(const std::string& folder) {
  if (folder.empty()) return folder;
  const char last = folder.back();
  return (last == '/' || last == '\\') ? folder : folder + "/";
}

// A random id for a device without a serial number.
std::string GenerateSerial() {
  std::random_device device;
  // One draw from random_device gives 32 bits, so two are joined to fill the 64-bit seed.
  std::mt19937_64 engine((static_cast<uint64_t>(device()) << 32) ^ device());
  static const char* kHex = "0123456789abcdef";
  std::string out;
  // 32 hex digits with a dash before digits 8, 12, 16 and 20 (counted from 0) give the 8-4-4-4-12
  // layout, 36 characters long.
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
    out += kHex[engine() & 15];
  }
  return out;
}

// Leading blanks and a sign allowed; reading stops at the first non-digit; no digits give 0.
int64_t ParseAccountId(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// Called by SendToCloud for each notification of a good reply. It runs no sync of its own: it
// hands a time to the scheduler or adds categories to the client's pending ones.
void ApplyNotification(Client& client, SyncScheduler* sync, const notification::notificationV1& n) {
  using namespace notification;
  if (!n.has_category()) return;  // a value this schema does not know
  switch (n.category()) {
    case SW: CLIENT_LOG(kLogHex, "SendToCloud", "ignoring unused SW notification"); break;
    case SYNC: CLIENT_LOG(kLogHex, "SendToCloud", "ignoring unused SYNC notification"); break;
    case ABC: CLIENT_LOG(kLogHex, "SendToCloud", "ignoring unused ABC notification"); break;
    case REFCR: CLIENT_LOG(kLogHex, "SendToCloud", "ignoring unused REFCR notification"); break;
    case SQFR: CLIENT_LOG(kLogHex, "SendToCloud", "ignoring unused SQFR notification"); break;
    case SYNC_TIME:
      CLIENT_LOG(kLogDebug, "SendToCloud", "detected SYNC_TIME notification");
      if (n.has_description()) {
        // The description is the scheduled time, passed on as text. Without a scheduler the
        // notification has no effect.
        if (sync) sync->SetScheduledSyncTime(n.description(), false);
      } else {
        CLIENT_LOG(kLogError, "SendToCloud", "SYNC_TIME notification has no 'description' field");
      }
      break;
    case SYNC_RP:
      CLIENT_LOG(kLogDebug, "SendToCloud",
                 "detected SYNC_RP notification, queueing up ReadPosition category sync");
      client.AddPendingCategories(kDsReadPosition);
      break;
    case SYNC_BO:
      CLIENT_LOG(kLogDebug, "SendToCloud",
                 "detected SYNC_BO notification, queueing up Bookmark category sync");
      client.AddPendingCategories(kDsBookmark);
      break;
    case SYNC_AN:
      CLIENT_LOG(kLogDebug, "SendToCloud",
                 "detected SYNC_AN notification, queueing up Annotation category sync");
      client.AddPendingCategories(kDsAnnotation);
      break;
    case SYNC_LO:
      CLIENT_LOG(kLogDebug, "SendToCloud",
                 "detected SYNC_LO notification, queueing up LibraryObject category sync");
      client.AddPendingCategories(kDsLibraryObject);
      break;
    case LRFR:
      CLIENT_LOG(kLogHex, "SendToCloud", "ignoring unused LRFR notification");
      client.AddPendingCategories(kDsLendRequest);
      break;
    case LIST:
      CLIENT_LOG(kLogDebug, "SendToCloud", "detected LIST notification");
      client.AddPendingCategories(kDsList);
      break;
    // Known categories not listed above are dropped without a log line.
    default: break;
  }
}

// Initialize installs this in the proxy. The file and line it records are its own, so the
// transport's failure has to be told from the action and the message.
void ReportTransportError(const char* action, const std::string& message) {
  LogAndReportError("Sync", kLogError, "CLIENTAPI", action, __FILE__, __LINE__,
                    "TMClient::Proxy::Report", "%s", message.c_str());
}

// The sink Initialize gives to the error reports. It rebuilds the file and line label, so these
// records look like those of LogAndReportError.
void QueueErrorReport(const TMUtil::ErrorReport& report) {
  QueueAnalyticsError(
      report.category, report.action,
      AnalyticsErrorLabel(report.fileName.c_str(), static_cast<int>(report.lineNumber)),
      report.message);
}

}  // namespace

// --- settings ---

CloudServiceSettings CloudServiceSettings::Load() {
  CloudServiceSettings s;
  // Each row points at a member of `s`, so the loop below writes straight into the result. A new
  // setting needs only a new row.
  const struct {
    const char* name;
    std::string* value;
  } rows[] = {{"ProductionHost", &s.productionHost},
              {"QualityHost", &s.qualityHost},
              {"DevelopmentHost", &s.developmentHost},
              {"SandboxAHost", &s.sandboxAHost},
              {"SandboxBHost", &s.sandboxBHost},
              {"TestHost", &s.testHost},
              {"HttpPort", &s.httpPort},
              {"PortalHost", &s.portalHost},
              {"AnalyticsHost", &s.analyticsHost},
              {"Scheme", &s.scheme}};
  for (const auto& row : rows) {
    // A setting that is absent or empty keeps the value the member started with.
    if (auto v = TMRVP::ReadSetting(kSettingsKey, row.name); v && !v->empty()) *row.value = *v;
  }
  // Only the two schemes the transport speaks.
  if (s.scheme != "http" && s.scheme != "https") s.scheme.clear();
  return s;
}

std::string CloudServiceSettings::ServiceBase(int32_t environment) const {
  std::string base = EnvironmentBase(environment);
  if (!scheme.empty() && !base.empty()) base = scheme + base.substr(base.find("://"));
  return base;
}

// Environments 0 and 5 share a host. An unknown number gives an empty string, which EndpointUrl
// returns as empty too, instead of a path without a host.
std::string CloudServiceSettings::EnvironmentBase(int32_t environment) const {
  switch (environment) {
    case 1: return "https://" + productionHost;
    case 2: return "https://" + qualityHost;
    case 3: return "https://" + developmentHost;
    case 4: return "http://" + sandboxAHost + ":" + httpPort;
    case 0:
    case 5: return "http://" + sandboxBHost + ":" + httpPort;
    case 6: return "http://" + testHost + ":" + httpPort;
    default: return {};
  }
}

// --- instance ---

struct ClientDeleter {
  void operator()(Client* c) const { delete c; }
};

// The mutex makes the first call from several threads create one instance. Shutdown does not
// delete it, so pointers to it stay good and Initialize can be called again.
Client* Client::GetInstance() {
  static std::mutex creation;
  static std::unique_ptr<Client, ClientDeleter> instance;
  std::lock_guard<std::mutex> hold(creation);
  if (!instance) instance.reset(new Client());
  return instance.get();
}

std::string Client::EndpointUrl() const {
  const std::string base = settings_.ServiceBase(params_.environment);
  return base.empty() ? std::string() : base + kEnvelopePath;
}

// Null until Initialize has fetched the holder, so callers have to check.
Proxy* Client::GetProxy() const { return proxyHolder_ ? proxyHolder_->GetProxy() : nullptr; }

// The two events are opposites. This method and StartNetwork clear one before setting the other,
// so a single call never leaves both set in between. IsNetworkEnabled looks only at the stop
// event.
void Client::StopNetwork() {
  networkAllowedEvent_.Reset();
  networkStopEvent_.Set();
}

void Client::StartNetwork() {
  networkStopEvent_.Reset();
  networkAllowedEvent_.Set();
}

// Before the first Initialize the events mean nothing yet, so the network counts as off.
bool Client::IsNetworkEnabled() const { return eventsMade_.load() && !networkStopEvent_.IsSet(); }

// The account service must be set before this call, which fails without one. The scheduler and
// time keeper are optional, but have to be set beforehand to be used here.
ReturnCode Client::Initialize(const ClientInitParams& params) {
  // Checked before any member changes, so a refused call leaves the client as it was.
  if (!params.proxy || params.appVersion.empty() || params.deviceName.empty() ||
      params.sourceId.empty()) {
    return ReturnCode(kReturnCode_IllegalArgumentException, TM_RC_HERE);
  }
  params_ = params;
  settings_ = CloudServiceSettings::Load();

  // Undoes what an earlier Shutdown signalled, so the client can be started again in the same
  // process.
  clientShutdownEvent_.Reset();
  networkStopEvent_.Reset();
  networkAllowedEvent_.Set();
  eventsMade_.store(true);

  dataFolder_ = WithTrailingSeparator(params.dataFolder);
  // Without a log folder of its own the log goes next to the data.
  logFolder_ = params.logFolder.empty() ? dataFolder_ : WithTrailingSeparator(params.logFolder);

  const std::string logPath = logFolder_ + "TMClientLog.txt";
  // The log opens before the store, so that a failure to open the store can be logged.
  TMUtil::Logger::Initialize(logPath.c_str(), params.logLevel, TMUtil::Logger::kModeImmediate);
  InstallProtobufLogHandler();
  TMUtil::SetErrorReportSink(&QueueErrorReport);
  CLIENT_LOG(kLogSucc, "Initialize", "=======================================");
  CLIENT_LOG(kLogSucc, "Initialize", "ClientAPI is being initialized");
  CLIENT_LOG(kLogDebug, "Initialize", "%s", logPath.c_str());

  {
    TMInternal::LibrarianLock lib(TMInternal::LibrarianLock::Mode::Unlocked);
    const std::string dbName = params.databaseName.empty() ? "TMDatabase.db3" : params.databaseName;
    // The folder is joined as given, unlike the data and log folders, so the caller must end it
    // with a separator: "db/" gives "db/TMDatabase.db3".
    ReturnCode rc = lib->init(params.databaseFolder + dbName);
    if (rc.IsError()) {
      CLIENT_LOG(kLogError, "Initialize", "failed to init Lib");
      return rc;
    }
    if (time_) time_->Pulse();
    // Mode 1 allows 1000 rows; every other value gives 200.
    lib->setRowMax(params.rowCacheMode == 1 ? 1000 : 200);

    sourceId_ = params.sourceId;
    std::string stored;
    ReturnCode read = lib->getValue("sourceId", stored);
    // The first source id written to a database wins. If the store holds "A" and the parameters
    // say "B", sourceId_ becomes "A" and the user agent below carries it. An unreadable or empty
    // entry is filled from the parameters.
    if (read.IsError() || stored.empty()) {
      lib->setValue("sourceId", params.sourceId);
    } else if (stored != params.sourceId) {
      sourceId_ = stored;
    }
  }

  const DeviceType* type = nullptr;
  for (const DeviceType& t : kDeviceTypes) {
    if (t.index == params.deviceTypeIndex) type = &t;
  }
  // An index outside the table is refused here, before the account's data is read or changed.
  if (!type) {
    ReturnCode rc(kReturnCode_IllegalArgumentException, TM_RC_HERE);
    rc.SetInfoText("missing parameters in initParams");
    rc.Log("Client", kLogError);
    return rc;
  }
  const std::string modelCode = type->code;
  const std::string typeText = std::to_string(type->index);

  PropertyMap info;
  // Having no account service counts as not registered and ends the start, so account_ cannot be
  // null further down.
  ReturnCode rc = account_ ? account_->GetLocalUserInfo(info)
                           : ReturnCode(kReturnCode_NotRegisteredException, TM_RC_HERE);
  if (rc.IsError()) {
    CLIENT_LOG(kLogError, "Initialize", "can't get localuserinfo");
    return rc;
  }
  std::string serial = params.serialNumber;
  if (serial.empty()) {
    CLIENT_LOG(kLogWarn, "Initialize", "no deviceID specified, so generating one");
    serial = GenerateSerial();
  }
  // The application version is kept under two keys, so both change together on an update.
  const std::pair<const char*, std::string> wanted[] = {
      {"serialNumber", serial},          {"deviceName", params.deviceName},
      {"appVersion", params.appVersion}, {"softwareVersion", params.appVersion},
      {"deviceType", typeText},          {"modelId", modelCode}};
  bool differs = false;
  for (const auto& [key, value] : wanted) {
    // as_const selects the const operator[], so comparing does not go through the one meant for
    // writing.
    if (std::as_const(info)[key] != value) differs = true;
  }
  if (differs) {
    // Only these keys are overwritten. The ids and tokens read into `info` above go back with
    // them, so saving does not lose the registration.
    for (const auto& [key, value] : wanted) info[key] = value;
    account_->SetLocalUserInfo(info);
  }

  proxyHolder_ = ProxyHolder::GetInstance();
  if (!proxyHolder_) return ReturnCode(kReturnCode_GenericErrorException);
  proxyHolder_->SetProxy(params.proxy);
  Proxy* proxy = proxyHolder_->GetProxy();
  // Has to come after the store was read, since sourceId_ may have been replaced by the stored
  // one.
  proxy->setUserAgent(params.userAgentPart, params.deviceName, params.appVersion, sourceId_);
  proxy->setErrorReporter(&ReportTransportError);
  // Only a CurlProxy takes the network check; another kind of Proxy, such as one for tests, runs
  // without it. The lambda holds `this`, so the proxy must not call it once the Client is gone.
  if (auto* curl = dynamic_cast<CurlProxy*>(proxy)) {
    curl->setNetworkCheck([this] { return IsNetworkEnabled(); });
  }

  // Last, so that the scheduler starts with the store, the account data and the proxy in place.
  if (sync_) sync_->Start();
  return ReturnCode(kReturnCode_OK);
}

ReturnCode Client::Shutdown(bool dropDatabase) {
  CLIENT_LOG(kLogSucc, "Shutdown", "---------------------------------------");
  CLIENT_LOG(kLogSucc, "Shutdown", "ClientAPI is shutting down");
  // Signalled before anything is shut down, so that requests which check the network state are
  // refused from here on.
  clientShutdownEvent_.Set();
  networkStopEvent_.Set();
  networkAllowedEvent_.Reset();
  // Both stop before the store closes, so their work does not meet a store that is going away.
  if (sync_) sync_->Shutdown();
  if (time_) time_->Shutdown();

  // The cache is not emptied first: the store's shutdown writes the rows changed in it.
  TMInternal::Librarian* lib = TMInternal::Librarian::getInstance();
  ReturnCode rc = lib->shutdown(dropDatabase);
  if (rc.IsError()) {
    rc.SetInfoText("trying to shutdown Librarian");
    rc.Log("Client", kLogError);
  }
  TMInternal::Librarian::release();
  if (rc.IsError()) {
    rc.SetInfoText("trying to delete Librarian's instance, after shutting it down");
    rc.Log("Client", kLogError);
  }
  CLIENT_LOG(kLogSucc, "Shutdown", "ClientAPI has completed shutting down");
  CLIENT_LOG(kLogSucc, "Shutdown", "=======================================");
  // Closed last, because the steps above still write to the log.
  TMUtil::Logger::Shutdown();
  return rc;
}

// --- the envelope exchange ---

ReturnCode Client::SendToCloud(const std::string& command, int32_t version,
                               const std::string& payload, std::string& responsePayload, bool quiet,
                               bool noReauth, CallbackBase& callback) {
  // Builds the envelope around the payload. The device version set here is a fallback that the
  // stored appVersion replaces further down.
  envelope::EnvelopeRequestV1 request;
  request.set_command(command);
  request.set_version(version);
  request.set_payload(payload);
  request.set_deviceversion(kDeviceVersion);

  PropertyMap info;
  ReturnCode infoRc = account_ ? account_->GetLocalUserInfo(info)
                               : ReturnCode(kReturnCode_NotRegisteredException, TM_RC_HERE);
  if (infoRc.IsError()) {
    CLIENT_LOG(kLogWarn, "SendToCloud", "can't get localuserinfo, continuing");
    // Missing account data is not an error: the request goes out without credentials, so a command
    // can be sent before anything is registered. Resetting the map drops whatever a failed read
    // may have left in it.
    info = PropertyMap();
  }
  const PropertyMap& stored = info;
  // An id counts only together with its token, and account and device are judged separately. A
  // registered device without an account sends just the device check.
  const bool accountCheck =
      !stored["cloudAccountId"].empty() && !stored["accountAuthToken"].empty();
  const bool deviceCheck = !stored["deviceId"].empty() && !stored["deviceAuthToken"].empty();
  // Calling mutable_auth() already makes the submessage present, so it is called only when there
  // is a check to put in it.
  if (accountCheck || deviceCheck) {
    envelope::AuthRequestV1* auth = request.mutable_auth();
    if (accountCheck) {
      auth->mutable_accountcheck()->set_accountid(ParseAccountId(stored["cloudAccountId"]));
      auth->mutable_accountcheck()->set_token(stored["accountAuthToken"]);
    }
    if (deviceCheck) {
      auth->mutable_devicecheck()->set_deviceid(stored["deviceId"]);
      auth->mutable_devicecheck()->set_token(stored["deviceAuthToken"]);
    }
  }
  if (!stored["appVersion"].empty()) request.set_deviceversion(stored["appVersion"]);

  if (!quiet) {
    // The payload's raw bytes would show every field of the request (e-mail, addresses, notes);
    // the operations log their requests' masked text forms themselves.
    envelope::EnvelopeRequestV1 shown(request);
    shown.clear_payload();
    CLIENT_LOG(kLogDebug, "SendToCloud", "EnvelopeRequestV1:\n%s", MaskedTextForm(shown).c_str());
  }

  const std::string endpoint = EndpointUrl();
  Proxy* proxy = GetProxy();
  if (!proxy) return ReturnCode(kReturnCode_NotRegisteredException, TM_RC_HERE);

  // Repeats the command outside the envelope, next to the version and model. Without account data
  // those two are empty.
  ParamMap headers{{"Tm-Swversion", stored["appVersion"]},
                   {"Tm-Model", stored["modelId"]},
                   {"Tm-Command", command}};
  std::ostringstream response;
  ReturnCode rc =
      proxy->post(endpoint, "", headers, response, callback, SerializeWireMessage(request));
  // On this and the other failures before a resend, responsePayload keeps what the caller had in
  // it.
  if (rc.IsError()) {
    CLIENT_LOG(kLogError, "SendToCloud", "can't perform http get");
    return rc;
  }

  const std::string body = response.str();
  envelope::EnvelopeResponseV1 reply;
  // An empty body is a reply without anything; bytes that are no envelope are a failure, never
  // a success without payload.
  if (!body.empty() && !ParseWireMessage(body, &reply)) {
    CLIENT_LOG(kLogError, "SendToCloud", "the reply to %s is not an envelope (%zu bytes)",
               command.c_str(), body.size());
    ReturnCode bad(kReturnCode_GenericErrorException, TM_RC_HERE);
    bad.SetInfoText("reply is not an envelope");
    return bad;
  }
  envelope::EnvelopeResponseV1 shownReply(reply);
  shownReply.clear_payload();
  // Built even for quiet calls, because the error branches below log it regardless.
  const std::string replyText = MaskedTextForm(shownReply);
  if (!quiet) CLIENT_LOG(kLogTrace, "SendToCloud", "EnvelopeResponseV1:\n%s", replyText.c_str());

  // Looked at before the framework error, so it decides when a reply carries both. Neither branch
  // applies the reply's notifications.
  if (reply.has_error()) {
    CLIENT_LOG(kLogError, "SendToCloud", "Tmcloud Error, EnvelopeResponseV1:\n%s",
               replyText.c_str());
    return GetReturnCodeFromCloudError(reply.error(), replyText, kWebserviceError_SERVER_ERROR,
                                       TM_RC_HERE);
  }
  if (reply.has_frameworkerror()) {
    ReturnCode fw = GetReturnCodeFromCloudError(reply.frameworkerror(), "sending message to cloud",
                                                kWebserviceError_SERVER_ERROR, TM_RC_HERE);
    // The code AD1002 stands for an expired account token. noReauth limits a call to one new
    // registration, and excluding the register command keeps a failed registration from starting
    // another.
    if (fw.GetCodeString() == "AD1002" && !noReauth && command != "EndpointRegisterAccount") {
      CLIENT_LOG(kLogWarn, "SendToCloud", "account auth token expired, attempting to re-auth");
      ReturnCode reauth = account_ ? account_->Cloud_RegisterDeviceAccount()
                                   : ReturnCode(kReturnCode_NotRegisteredException, TM_RC_HERE);
      if (reauth.IsError()) {
        CLIENT_LOG(kLogError, "SendToCloud", "re-auth attempt failed");
        reauth.SetInfoText("attempted to re-auth account");
        return reauth;
      }
      CLIENT_LOG(kLogSucc, "SendToCloud", "re-auth attempt successful, resending original message");
      CallbackBase plain;
      // The resend reads the account data again and so picks up the new token. It is quiet and has
      // noReauth set, so a second AD1002 comes back as an error instead of looping. The caller's
      // callback is replaced by a plain one for this second post.
      ReturnCode resend =
          SendToCloud(command, version, payload, responsePayload, true, true, plain);
      if (resend.IsError()) {
        CLIENT_LOG(kLogError, "SendToCloud", "resend of original message failed");
        resend.SetInfoText("attempted to resend message after re-auth");
      }
      return resend;
    }
    CLIENT_LOG(kLogError, "SendToCloud", "Tmcloud Framework Error, EnvelopeResponseV1:\n%s",
               replyText.c_str());
    return fw;
  }

  // Handled in the order of the reply, before the payload is handed over.
  if (reply.has_notifications() && reply.notifications().notifications_size() > 0) {
    const auto& list = reply.notifications().notifications();
    CLIENT_LOG(kLogDebug, "SendToCloud", "detected %d notifications", list.size());
    for (const auto& n : list) {
      CLIENT_LOG(kLogDebug, "SendToCloud", "processing notification:\n%s",
                 MaskedTextForm(n).c_str());
      ApplyNotification(*this, sync_, n);
    }
  }
  // Overwrites the caller's string even when the reply has no payload: an empty body ends here as
  // success with an empty string.
  responsePayload = reply.payload();
  return rc;
}

}  // namespace TMClient
