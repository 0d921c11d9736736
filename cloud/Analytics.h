// Error and event records for the device-analytics service: each is stored at once as one JSON
// object in the local store's analytics table, and UploadAnalyticsErrors sends them all in one
// document and deletes the ones the service accepted.
//
// Never report from inside a store transaction: the record would be rolled back with it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace TMClient {

class AnalyticRecord {
 public:
  using FieldMap = std::map<std::string, std::string>;

  // Error and event records (type 1).
  AnalyticRecord(const std::string& category, const std::string& action, const std::string& label,
                 const std::string& data);
  AnalyticRecord(const std::string& category, const std::string& action, const std::string& label,
                 int32_t number);
  // Log records: action "log", type 0.
  AnalyticRecord(const std::string& category, const std::string& label, const std::string& data);
  virtual ~AnalyticRecord() = default;

  virtual void toMap(FieldMap& out) const;
  virtual void fromMap(const FieldMap& fields);

  // {"name":"value",...} in name order without "id", "modified" and "type"; a "created" field
  // (seconds since 1970) is preceded by its local time as "createdString".
  std::string ToJson() const;

  const FieldMap& fields() const { return fields_; }

 private:
  void Set(const std::string& category, const std::string& action, const std::string& label,
           const std::string& data, int type);
  FieldMap fields_;
};

void SetAnalyticsIdentity(const std::string& id, const std::string& email,
                          const std::string& appVersion, const std::string& partnerCode);
void QueueAnalyticsError(const std::string& category, const std::string& action,
                         const std::string& label, const std::string& data);
void QueueAnalyticsValue(const std::string& category, const std::string& action,
                         const std::string& label, int32_t number);
void QueueAnalyticsLog(const std::string& category, const std::string& label,
                       const std::string& data);
bool HasQueuedAnalytics();
// Sends every stored record; the rows sent are deleted once the service answered 200. A second
// call while one is sending returns at once.
void UploadAnalyticsErrors();

// `file:"<file>" line:<n>`.
std::string AnalyticsErrorLabel(const char* file, int line);
// The upload document's head: the identity members, ending in a blank.
std::string AnalyticsIdentityText();
// The error endpoint on the configured analytics host.
std::string AnalyticsEndpointUrl();

void LogAndReportError(const char* channel, int level, const char* category, const char* action,
                       const char* file, int line, const char* function, const char* format, ...)
    __attribute__((format(printf, 8, 9)));

}  // namespace TMClient
