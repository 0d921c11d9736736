/*
 * Turns XML answers of the store and account services into plain values and return codes. Each
 * function in the Parser namespace builds one parser on the stack, runs it over the complete
 * answer through Run, then copies or interprets the fields its callbacks filled. Start callbacks
 * push the element onto the path before any isPath test, since those tests compare the path from
 * the root down. Some parsers write straight into the caller's objects through pointers, so these
 * may be partly filled when an answer breaks off.
 */
#include "legacyclient/sync/Parser.h"

#include <cstdio>
#include <cstdlib>

#include "legacyclient/services/Logger.h"
#include "legacyclient/services/TextHelpers.h"

namespace TMClient_1_0 {

namespace {
constexpr const char kSource[] = "Parser";

// Relies on atoi: empty or non-numeric text gives 0 and trailing text is ignored, so "12abc" gives
// 12. A missing attribute therefore reads as 0, the same as a real "0".
int ReadInt(const std::string& text) { return std::atoi(text.c_str()); }

std::string TrimTrailingBlanks(const std::string& text) {
  // For "1234  " the last non-blank is at index 3, so the first 4 characters stay. Text that is
  // empty or all blanks has no such position and comes back unchanged. Tabs and line ends count as
  // text.
  const size_t last = text.find_last_not_of(' ');
  return last == std::string::npos ? text : text.substr(0, last + 1);
}

// Creates, feeds and checks one parser; a malformed answer is logged, what was read is kept.
template <typename P>
void Run(P& parser, const std::string& answer, const char* action) {
  // The callbacks run inside this call, so the parser's fields are ready to read when it returns.
  parser.parseString(answer);
  if (parser.hasError()) {
    LogEvent(kLogError, "CLIENTAPI", action, kSource, __LINE__,
             "Parsing error: %s:", answer.c_str());
  }
}
}  // namespace

void ResponseXMLParser::startElement(const std::string& name, const unsigned char**) {
  pushPath(name);
}

void ResponseXMLParser::characters(const char* bytes, int length) {
  // The text is built from pointer and length because the bytes need not end in a zero.
  const std::string t(bytes, static_cast<size_t>(length));
  if (isPath("/response/success"))
    success = t;
  else if (isPath("/response/resultcode"))
    resultCode = t;
  else if (isPath("/response/error"))
    error = t;
}

// All values of this answer sit in attributes of one element. A further response element
// overwrites all seven fields, and an attribute it lacks becomes empty instead of keeping the
// earlier value.
void ResponsesXMLParser::startElement(const std::string& name, const unsigned char** attributes) {
  pushPath(name);
  readAttributes(attributes);
  if (isPath("/responses/response")) {
    type = attribute("type");
    code = attribute("code");
    title = attribute("title");
    message = attribute("message");
    detailCode = attribute("detailcode");
    retriable = attribute("retriable");
    itemSpecific = attribute("itemspecific");
  }
}

void EngineResponseXMLParser::startElement(const std::string& name,
                                           const unsigned char** attributes) {
  pushPath(name);
  // Has to come before any attribute() call, which would otherwise still see the previous
  // element's values.
  readAttributes(attributes);
  if (isPath("/engineResponse/errors/error")) {
    // With several errors the last id wins; its text follows in characters().
    errorId = attribute("id");
  } else if (isPath("/engineResponse/payMethod") && payment_) {
    // Starts blank for each payMethod element, so nothing of an earlier card carries over.
    CreditCard card;
    card.setNumber(TrimTrailingBlanks(attribute("displayNum")));
    int year = 0, month = 0, day = 0;
    // Needs all three numbers: "2027-04-30" gives year 2027 and month 4, while "2027-04" converts
    // only two and leaves both expiry fields at 0. The day is read to demand a full date, then
    // dropped. Months here count from 1, unlike CalendarDate.
    if (std::sscanf(attribute("expDate").c_str(), "%04d-%02d-%02d", &year, &month, &day) == 3) {
      card.setExpiryMonth(month);
      card.setExpiryYear(year);
    }
    // An unknown or missing code gives type -1, which isSameCard refuses to match.
    card.setType(CreditCardTypeFromCode(attribute("payCode")));
    // The setter copies the card, so it must be filled completely first.
    payment_->setCreditCard(card);
    payment_->setId(ReadInt(attribute("payID")));
  } else if (isPath("/engineResponse/address") && payment_) {
    BillingAddress address;
    address.setFirstName(attribute("fName"));
    address.setLastName(attribute("lName"));
    address.setCompanyName(attribute("cName"));
    address.setAddress1(attribute("addr1"));
    address.setAddress2(attribute("addr2"));
    address.setCity(attribute("city"));
    address.setState(attribute("state"));
    address.setPostalCode(attribute("zip"));
    address.setCountry(attribute("country"));
    address.setPhone(attribute("phone"));
    // This is the address's own id; the payment method's id comes from payID above.
    address.setId(ReadInt(attribute("addrID")));
    payment_->setBillingAddress(address);
  }
}

void EngineResponseXMLParser::characters(const char* bytes, int length) {
  const std::string t(bytes, static_cast<size_t>(length));
  if (isPath("/engineResponse/errors/error")) {
    errorText = t;
  } else if (isPath("/engineResponse/stateData/data")) {
    // attributes_ still holds the start tag of this data element, so its name tells which flag the
    // text belongs to: name "signedIn" with text "1" sets signedIn to "1". Other names are
    // ignored.
    const std::string name = attribute("name");
    if (name == "signedIn")
      signedIn = t;
    else if (name == "success")
      success = t;
  } else if (isPath("/engineResponse/hintquestions/question") && questions_) {
    // Appends a pair instead of replacing a field, pairing the text with the id from the
    // question's start tag.
    questions_->emplace_back(ReadInt(attribute("id")), t);
  }
}

// Serves several kinds of answers. The school and account branches act only if the matching target
// was passed to the constructor; state data and errors are gathered in every case.
void ServiceResponseXMLParser::startElement(const std::string& name,
                                            const unsigned char** attributes) {
  pushPath(name);
  readAttributes(attributes);
  if (isPath("/ServiceResponse/statedata")) {
    success = attribute("success");
  } else if (isPath("/ServiceResponse/errors/error")) {
    // Keeps the ids of all errors in document order. An error without an id adds an empty string,
    // which later reads as 0.
    errorIds.push_back(attribute("id"));
  } else if (isPath("/ServiceResponse/schools/school") && schools_) {
    schools_->emplace_back(attribute("name"), attribute("id"), attribute("state"),
                           attribute("country"));
  } else if (isPath("/ServiceResponse/profile") && account_) {
    account_->setEmail(attribute("email"));
    account_->setFirstName(attribute("firstName"));
    account_->setLastName(attribute("lastName"));
    account_->setLinkId(attribute("adobeLinkId"));
  } else if (isPath("/ServiceResponse/profile/institution") && account_) {
    // The institution's attributes have replaced those of the enclosing profile by now, so "id"
    // and "name" here mean the school's.
    account_->setSchoolCode(attribute("id"));
    account_->setSchoolName(attribute("name"));
    account_->setStateCode(attribute("state"));
    account_->setCountryCode(attribute("country"));
  }
}

void ServiceResponseXMLParser::characters(const char* bytes, int length) {
  const std::string t(bytes, static_cast<size_t>(length));
  if (isPath("/ServiceResponse/statedata/linkid")) {
    linkId = t;
  } else if (isPath("/ServiceResponse/statedata/exists")) {
    exists = t;
  } else if (isPath("/ServiceResponse/statedata/UTC")) {
    utc = StringToInt64(t.c_str());
    // Records that a time was present at all, which the number alone cannot tell.
    hasUtc = true;
  } else if (isPath("/ServiceResponse/statedata/TinyURL")) {
    tinyUrl = t;
  }
}

void RedeemAccesscodeXMLParser::startElement(const std::string& name, const unsigned char**) {
  pushPath(name);
}

void RedeemAccesscodeXMLParser::characters(const char* bytes, int length) {
  const std::string t(bytes, static_cast<size_t>(length));
  if (isPath("/RedeemAccesscode/Ean"))
    ean = t;
  else if (isPath("/RedeemAccesscode/ErrorCode"))
    errorCode = t;
  else if (isPath("/RedeemAccesscode/Redeem"))
    redeem = t;
}

namespace Parser {

// A nonzero success outweighs any error id, and an answer without success still counts if the
// first error id is missing or reads as 0. Success "0" with error "7" gives 1012. On failure utc
// is left as the caller had it.
ReturnCode parseGetUTCInfo(const std::string& answer, int64_t& utc) {
  ServiceResponseXMLParser parser;
  Run(parser, answer, "Parser::parseGetUTCInfo");
  const int success = ReadInt(parser.success);
  const int firstError = parser.errorIds.empty() ? 0 : ReadInt(parser.errorIds.front());
  // An answer without a time is no time: 0 would be taken for 1970.
  if ((success != 0 || firstError == 0) && parser.hasUtc) {
    utc = parser.utc;
    return 1000;
  }
  return 1012;
}

void parseEngineResponseXML(const std::string& answer, bool& success, bool& signedIn,
                            std::string& errorId, std::string& errorText) {
  EngineResponseXMLParser parser;
  Run(parser, answer, "Parser::parseEngineResponseXML");
  // Flags count as true only when they read as a nonzero number: "1" is true, while an empty text
  // or a word is false.
  success = ReadInt(parser.success) != 0;
  signedIn = ReadInt(parser.signedIn) != 0;
  errorId = parser.errorId;
  errorText = parser.errorText;
}

ReturnCode parseSecurityQuestions(const std::string& answer,
                                  std::vector<NumberedStringPair>& questions) {
  // The parser appends to the caller's vector, so entries already there stay in front.
  EngineResponseXMLParser parser(&questions);
  Run(parser, answer, "Parser::parseSecurityQuestions");
  return 1000;
}

ReturnCode parsePaymentInformation(const std::string& answer, PaymentMethod& payment) {
  // Card, address and id are each replaced only when their element occurs; otherwise the payment
  // method keeps what it held.
  EngineResponseXMLParser parser(nullptr, &payment);
  Run(parser, answer, "Parser::parsePaymentInformation");
  return 1000;
}

ReturnCode parseCustomerInfo(const std::string& answer, LegacyAccountRecord& account) {
  // The pointer's type picks the account constructor, which leaves the school target null.
  ServiceResponseXMLParser parser(&account);
  Run(parser, answer, "Parser::parseCustomerInfo");
  return 1000;
}

ReturnCode parseSchoolsInfo(const std::string& answer, std::vector<School>& schools) {
  ServiceResponseXMLParser parser(&schools);
  Run(parser, answer, "Parser::parseSchoolsInfo");
  return 1000;
}

ReturnCode parseMentovaXML(const std::string& answer, bool& success, std::vector<int32_t>& errorIds,
                           std::string& linkId, int32_t& exists, std::string& tinyUrl) {
  ServiceResponseXMLParser parser;
  Run(parser, answer, "Parser::parseMentovaXML");
  success = ReadInt(parser.success) != 0;
  // Adds to the caller's ids without clearing them, whereas the other outputs are overwritten.
  for (const auto& id : parser.errorIds) errorIds.push_back(ReadInt(id));
  exists = ReadInt(parser.exists);
  tinyUrl = parser.tinyUrl;
  linkId = parser.linkId;
  return 1000;
}

ReturnCode parseCommunityError(const std::string& answer, std::string& resultCode,
                               std::string& error, bool& success) {
  ResponseXMLParser parser;
  Run(parser, answer, "Parser::parseCommunityError");
  // Falls back to the error text when no result code came, so an answer with only the error "E5"
  // returns "E5" in both outputs.
  resultCode = parser.resultCode.empty() ? parser.error : parser.resultCode;
  error = parser.error;
  // This answer says yes with a letter, not a number, so ReadInt would turn every answer into
  // false.
  success = parser.success == "y" || parser.success == "Y";
  return 1000;
}

ReturnCode parseDownloadAssetErrorCode(const std::string& answer, std::string& code,
                                       std::string& message, std::string& detailCode) {
  ResponsesXMLParser parser;
  Run(parser, answer, "Parser::parseDownloadAssetErrorCode");
  // Only three of the seven parsed fields are passed on.
  code = parser.code;
  message = parser.message;
  detailCode = parser.detailCode;
  return 1000;
}

ReturnCode parseRedeemAccessCodeResponse(const std::string& answer, std::string& ean) {
  RedeemAccesscodeXMLParser parser;
  Run(parser, answer, "Parser::parseRedeemAccessCodeResponse");
  // Set before the outcome is known, so callers must go by the return code and not by a filled
  // ean.
  ean = parser.ean;
  const ReturnCode rc = MapRedeemAccessCodeError(parser.errorCode);
  // A mapped error takes precedence; 1009 is given only when the code maps to 1000 but redeem is
  // exactly "false". A missing redeem element leaves the mapped code as it is.
  return (rc == 1000 && parser.redeem == "false") ? 1009 : rc;
}

}  // namespace Parser

void ParseEngineResponseFromStream(const std::string& accumulated, bool& success, bool& signedIn,
                                   std::string& errorId, std::string& errorText) {
  // Expects the whole answer gathered beforehand, since every call parses from the beginning.
  Parser::parseEngineResponseXML(accumulated, success, signedIn, errorId, errorText);
}

}  // namespace TMClient_1_0
