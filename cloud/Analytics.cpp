/*
 * Turns error, event and log reports into JSON objects, keeps them in the local store and later
 * posts them as one document. The queueing functions build an AnalyticRecord and pass its JSON to
 * the Librarian. UploadAnalyticsErrors reads the rows back, puts the identity in front of them,
 * sends the document through the client's proxy and removes the rows on success. The identity is
 * shared by the process and has its own mutex, while an atomic flag keeps uploads from
 * overlapping.
 */
#include "cloud/Analytics.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <sstream>

#include "cloud/Client.h"
#include "foundation/Log.h"
#include "port/System.h"
#include "port/Text.h"
#include "store/Librarian.h"

namespace TMClient {

namespace {

struct Identity {
  std::string id, email, appVersion, partnerCode;
};

// Guards the identity only. It is never held while the store is used: a report made by a
// thread inside a store transaction would otherwise wait on an upload that waits on the store.
std::mutex& AnalyticsLock() {
  // Never deleted, so a thread or a static destructor that still reports during process exit finds
  // a live mutex.
  static std::mutex* m = new std::mutex;
  return *m;
}

// Hold AnalyticsLock() for as long as the returned reference is used.
Identity& TheIdentity() {
  static Identity* identity = new Identity;
  return *identity;
}

std::atomic<bool>& UploadRunning() {
  static std::atomic<bool> running{false};
  return running;
}

// ToJson drops "type", so in the stored text a log record differs from the others only by its
// action "log".
void Store(const AnalyticRecord& record) {
  TMInternal::LibrarianLock lib(TMInternal::LibrarianLock::Mode::Unlocked);
  lib->addAnalyticsValue(record.ToJson());
}

std::string Quote(const std::string& text) { return TMRVU_JsonQuote(text, true); }

}  // namespace

AnalyticRecord::AnalyticRecord(const std::string& category, const std::string& action,
                               const std::string& label, const std::string& data) {
  Set(category, action, label, data, 1);
}

AnalyticRecord::AnalyticRecord(const std::string& category, const std::string& action,
                               const std::string& label, int32_t number) {
  Set(category, action, label, std::to_string(number), 1);
}

// With three strings the second is the label, not the action; a fourth argument selects one of the
// constructors above.
AnalyticRecord::AnalyticRecord(const std::string& category, const std::string& label,
                               const std::string& data) {
  Set(category, "log", label, data, 0);
}

// "created" is not set here: it gets into a record only through fromMap.
void AnalyticRecord::Set(const std::string& category, const std::string& action,
                         const std::string& label, const std::string& data, int type) {
  fields_["category"] = category;
  fields_["action"] = action;
  fields_["label"] = label;
  fields_["data"] = data;
  fields_["type"] = std::to_string(type);
}

void AnalyticRecord::toMap(FieldMap& out) const {
  if (&out != &fields_) out = fields_;
}

// Replaces the whole map, so a field missing from the input is gone afterwards, even one given to
// the constructor.
void AnalyticRecord::fromMap(const FieldMap& fields) {
  if (&fields != &fields_) fields_ = fields;
}

// A log record with category "Sync", label "a" and data "b" gives
// {"action":"log","category":"Sync","data":"b","label":"a"}.
std::string AnalyticRecord::ToJson() const {
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : fields_) {
    if (name == "id" || name == "modified" || name == "type") continue;
    if (!first) out += ",";
    first = false;
    if (name == "created") {
      struct tm t {};
      // If the conversion fails, only the raw "created" value is written. Text without digits
      // reads as 0, the start of 1970.
      if (lumo::port::LocalTime(std::strtoll(value.c_str(), nullptr, 10), &t)) {
        char text[64];
        std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900,
                      t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        // The comma can be fixed here because "created" itself follows directly.
        out += Quote("createdString") + ":" + Quote(text) + ",";
      }
    }
    out += Quote(name) + ":" + Quote(value);
  }
  return out + "}";
}

// All four values change under one lock, so an upload never mixes an old identity with a new one.
void SetAnalyticsIdentity(const std::string& id, const std::string& email,
                          const std::string& appVersion, const std::string& partnerCode) {
  std::lock_guard<std::mutex> hold(AnalyticsLock());
  TheIdentity() = Identity{id, email, appVersion, partnerCode};
}

void QueueAnalyticsError(const std::string& category, const std::string& action,
                         const std::string& label, const std::string& data) {
  Store(AnalyticRecord(category, action, label, data));
}

void QueueAnalyticsValue(const std::string& category, const std::string& action,
                         const std::string& label, int32_t number) {
  Store(AnalyticRecord(category, action, label, number));
}

void QueueAnalyticsLog(const std::string& category, const std::string& label,
                       const std::string& data) {
  Store(AnalyticRecord(category, label, data));
}

// The count starts at 0, so a query that leaves it untouched reads as nothing queued.
bool HasQueuedAnalytics() {
  TMInternal::LibrarianLock lib(TMInternal::LibrarianLock::Mode::Unlocked);
  int32_t count = 0;
  lib->getAnalyticsCount(count);
  return count > 0;
}

std::string AnalyticsErrorLabel(const char* file, int line) {
  return std::string("file:\"") + (file ? file : "") + "\" line:" + std::to_string(line);
}

// Members only, without braces: UploadAnalyticsErrors opens the object and appends the "Analytics"
// array.
std::string AnalyticsIdentityText() {
  std::lock_guard<std::mutex> hold(AnalyticsLock());
  const Identity& i = TheIdentity();
  return "\"ID\":" + Quote(i.id) + ", \"email\":" + Quote(i.email) +
         ", \"appVersion\":" + Quote(i.appVersion) + ", \"partnerCode\":" + Quote(i.partnerCode) +
         " ";
}

std::string AnalyticsEndpointUrl() {
  return "http://" + Client::GetInstance()->serviceSettings().analyticsHost +
         "/DeviceAnalyticsService/errors";
}

// Every early return leaves the rows in the store, where a later call finds them again.
void UploadAnalyticsErrors() {
  // One upload at a time, so that no record is sent twice by overlapping uploads.
  if (UploadRunning().exchange(true)) return;
  // Clears the flag on every way out, exceptions included. It is declared after the exchange, so a
  // call that was turned away cannot clear the flag of the one still running.
  struct Done {
    ~Done() { UploadRunning().store(false); }
  } done;

  if (!HasQueuedAnalytics()) return;
  std::map<std::string, TMInternal::ColumnMap> rows;
  std::string document = "{" + AnalyticsIdentityText() + ", \"Analytics\":[";
  {
    // A snapshot: records queued while the document is sent stay for the next upload.
    TMInternal::LibrarianLock lib(TMInternal::LibrarianLock::Mode::Unlocked);
    lib->readAnalytics(rows);
  }
  bool any = false;
  for (const auto& [uid, row] : rows) {
    auto value = row.find("value");
    if (value == row.end()) continue;
    if (any) document += ",";
    // The value is already a JSON object made by ToJson, so it goes in without quoting.
    document += value->second;
    any = true;
  }
  document += "]}";
  if (!any) return;

  Client* client = Client::GetInstance();
  Proxy* proxy = client->GetProxy();
  if (!proxy) return;
  std::ostringstream response;
  ReturnCode rc = proxy->sendData(AnalyticsEndpointUrl(), client->serviceSettings().analyticsHost,
                                  document, "text/plain", response);
  // Any other code keeps all the rows for another attempt.
  if (!rc.IsCode(kReturnCode_OK)) return;
  // Exactly the rows sent.
  TMInternal::LibrarianLock lib(TMInternal::LibrarianLock::Mode::Unlocked);
  lib->removeAnalytics(rows);
}

void LogAndReportError(const char* channel, int level, const char* category, const char* action,
                       const char* file, int line, const char* function, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Formatted once into a string, since both the record and the log line need it and a va_list
  // cannot be walked twice.
  const std::string message = TMRVU_FormatString(format, args);
  va_end(args);
  QueueAnalyticsError(category ? category : "", action ? action : "",
                      AnalyticsErrorLabel(file, line), message);
  // The message goes in as a %s argument, so a percent sign in it is not read as a format.
  TMUtil::Log(channel, level, file, line, function, "Category:%s, Action:%s, Message:%s",
              category ? category : "", action ? action : "", message.c_str());
}

}  // namespace TMClient
