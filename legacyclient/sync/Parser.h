// The response parsers of the older store and account services and the facade over them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "legacyclient/services/LegacyAccountRecord.h"
#include "legacyclient/services/ReturnCodes.h"
#include "legacyclient/store/NumberedStringPair.h"
#include "legacyclient/sync/PaymentRecords.h"
#include "legacyclient/sync/XMLParser.h"

namespace TMClient_1_0 {

// Shared shape of the five answer parsers: the attribute map is refilled on every element and
// each text event replaces the field it belongs to.
class ResponseParserBase : public XMLParser {
 public:
  // Balances the pushPath that each derived startElement makes. A derived class that skips the
  // push would throw off the path for every later isPath test.
  void endElement(const std::string& name) override { popPath(name); }

 protected:
  void readAttributes(const unsigned char** attributes) {
    // Without the clear, an attribute missing from this element would still show the value of an
    // earlier one. It also means a parent's attributes are gone once a child has started.
    attributes_.clear();
    parseAttributes(attributes_, attributes);
  }
  // A missing attribute and an empty one both give an empty string. The lookup uses find, so
  // asking for a name does not add it to the map.
  std::string attribute(const std::string& name) const {
    auto it = attributes_.find(name);
    return it == attributes_.end() ? std::string() : it->second;
  }
  AttributeMap attributes_;
};

// Reads element text only; its startElement leaves the attribute map untouched.
class ResponseXMLParser : public ResponseParserBase {
 public:
  void startElement(const std::string& name, const unsigned char** attributes) override;
  void characters(const char* bytes, int length) override;
  std::string success, resultCode, error;
};

class ResponsesXMLParser : public ResponseParserBase {
 public:
  void startElement(const std::string& name, const unsigned char** attributes) override;
  // Element text is dropped on purpose of the format: every field below comes from attributes.
  void characters(const char*, int) override {}
  std::string type, code, title, message, detailCode, retriable, itemSpecific;
};

// The two targets are optional and belong to the caller. A null one switches off its branch, so
// the same class also serves for reading just the error and the flags.
class EngineResponseXMLParser : public ResponseParserBase {
 public:
  explicit EngineResponseXMLParser(std::vector<NumberedStringPair>* questions = nullptr,
                                   PaymentMethod* payment = nullptr)
      : questions_(questions), payment_(payment) {}
  // Has to be called before parsing, because the payment branches test the pointer as each element
  // starts.
  void setPaymentMethod(PaymentMethod* payment) { payment_ = payment; }
  void startElement(const std::string& name, const unsigned char** attributes) override;
  void characters(const char* bytes, int length) override;
  std::string errorId, errorText, success, signedIn;

 private:
  // Borrowed pointers: the objects must outlive the parse, and they change while it runs.
  std::vector<NumberedStringPair>* questions_;
  PaymentMethod* payment_;
};

class ServiceResponseXMLParser : public ResponseParserBase {
 public:
  // Also serves as the default constructor, leaving both targets null. A bare nullptr argument
  // would be ambiguous with the account overload, so pass a typed pointer or nothing.
  explicit ServiceResponseXMLParser(std::vector<School>* schools = nullptr) : schools_(schools) {}
  explicit ServiceResponseXMLParser(LegacyAccountRecord* account) : account_(account) {}
  void startElement(const std::string& name, const unsigned char** attributes) override;
  void characters(const char* bytes, int length) override;
  std::string success;
  // A list, unlike the single errorId of EngineResponseXMLParser, because one answer may report
  // several errors.
  std::vector<std::string> errorIds;
  std::string linkId, exists, tinyUrl;
  int64_t utc = 0;
  // Tells a received time of 0 from no time at all; utc means something only when this is true.
  bool hasUtc = false;

 private:
  std::vector<School>* schools_ = nullptr;
  LegacyAccountRecord* account_ = nullptr;
};

// Keeps redeem as text, so an absent element (empty) stays distinct from "false".
class RedeemAccesscodeXMLParser : public ResponseParserBase {
 public:
  void startElement(const std::string& name, const unsigned char** attributes) override;
  void characters(const char* bytes, int length) override;
  std::string ean, errorCode, redeem;
};

namespace Parser {

// 1000 with the time, or 1012 when the answer reports failure or carries no time.
ReturnCode parseGetUTCInfo(const std::string& answer, int64_t& utc);
// Has no return code; a malformed answer shows only in the log and in whatever values were not
// reached, which come back false or empty.
void parseEngineResponseXML(const std::string& answer, bool& success, bool& signedIn,
                            std::string& errorId, std::string& errorText);
// This function and the payment, customer and school ones below return 1000 even for a malformed
// answer, so callers must look at the filled object to see whether data came.
ReturnCode parseSecurityQuestions(const std::string& answer,
                                  std::vector<NumberedStringPair>& questions);
ReturnCode parsePaymentInformation(const std::string& answer, PaymentMethod& payment);
ReturnCode parseCustomerInfo(const std::string& answer, LegacyAccountRecord& account);
ReturnCode parseSchoolsInfo(const std::string& answer, std::vector<School>& schools);
// Returns 1000 whatever the answer says; success and errorIds carry the service's verdict.
ReturnCode parseMentovaXML(const std::string& answer, bool& success, std::vector<int32_t>& errorIds,
                           std::string& linkId, int32_t& exists, std::string& tinyUrl);
ReturnCode parseCommunityError(const std::string& answer, std::string& resultCode,
                               std::string& error, bool& success);
ReturnCode parseDownloadAssetErrorCode(const std::string& answer, std::string& code,
                                       std::string& message, std::string& detailCode);
// The ean is filled from the answer even when the returned code reports a failure.
ReturnCode parseRedeemAccessCodeResponse(const std::string& answer, std::string& ean);

}  // namespace Parser

void ParseEngineResponseFromStream(const std::string& accumulated, bool& success, bool& signedIn,
                                   std::string& errorId, std::string& errorText);

}  // namespace TMClient_1_0
