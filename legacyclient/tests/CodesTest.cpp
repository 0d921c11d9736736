#include <gtest/gtest.h>

#include "legacyclient/services/ReturnCodes.h"
#include "legacyclient/sync/CodeTables.h"
#include "legacyclient/sync/PaymentRecords.h"

using namespace TMClient_1_0;

TEST(LegacyReturnCodes, NamesTakeTheFirstRowAndMarkUnknownCodes) {
  EXPECT_EQ(ReturnCodeName(1017), "kReturnCode_1_0_NetworkException (1017)");
  EXPECT_EQ(ReturnCodeName(1023), "kReturnCode_1_0_CancelPassword (1023)");
  EXPECT_EQ(ReturnCodeName(2168), "kWebserviceError_1_0_EmailAlreadyInUse (2168)");
  EXPECT_EQ(ReturnCodeName(1036), "***UNKNOWN ReturnCode_1_0*** (1036)");
  EXPECT_EQ(ReturnCodeName(1032), "***UNKNOWN ReturnCode_1_0*** (1032)");
  EXPECT_EQ(ReturnCodeName(-1), "***UNKNOWN ReturnCode_1_0*** (-1)");
}

TEST(LegacyReturnCodes, DownloadAssetAndRedeemTables) {
  struct Case {
    const char* detail;
    const char* result;
    ReturnCode expected;
  } cases[] = {
      {"16536", "1605", 2081}, {"", "1605", 2081}, {"16521", "1605", 2137}, {"16544", "1605", 2154},
      {"", "-1141", 2080},     {"", "abc", 1000},  {"", "0", 1000},         {"", "112", 2073},
      {"", "1609", 2003},      {"", "42", 2001},   {"16521", "1604", 2081},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MapDownloadAssetError(c.detail, c.result), c.expected) << c.result << "/" << c.detail;
  }
  EXPECT_EQ(MapRedeemAccessCodeError(""), 1000);
  EXPECT_EQ(MapRedeemAccessCodeError("0899"), 2008);
  EXPECT_EQ(MapRedeemAccessCodeError("9999"), 2000);
  EXPECT_EQ(MapRedeemAccessCodeError("-5052"), 2134);
  EXPECT_EQ(MapRedeemAccessCodeError("810"), 2121);
}

TEST(LegacyReturnCodes, EngineCommunityAndEducationAnswers) {
  EXPECT_EQ(MapEngineErrorCode(""), 1000);
  EXPECT_EQ(MapEngineErrorCode("1184_FEEngine"), 2040);
  EXPECT_EQ(MapEngineErrorCode("1184_TaskService"), 2029);
  EXPECT_EQ(MapEngineErrorCode("1184_taskservice"), 2000);
  EXPECT_EQ(MapEngineErrorCode("2216_TaskService"), 1000);
  EXPECT_EQ(MapEngineErrorCode("cds_10000"), 2060);

  EXPECT_EQ(MapLendProductErrorCode("taf_13", true), 1000);
  EXPECT_EQ(MapLendProductErrorCode("taf_13", false), 2066);
  EXPECT_EQ(MapTellAFriendErrorCode("taf_13", false), 2001);
  EXPECT_EQ(MapDecideLendErrorCode("diglib_15", false), 2070);
  EXPECT_EQ(MapViewLendErrorCode("comm_200", false), 2003);
  EXPECT_EQ(MapReturnLendErrorCode("diglib_15", false), 2001);
  EXPECT_EQ(MapAddSampleErrorCode("diglib_8", false), 2045);
  EXPECT_EQ(MapCommunityPortalErrorCode("x", false), 2000);

  MentovaResult values{"link", 7, "tiny"};
  std::string a, c;
  int32_t b = 0;
  EXPECT_EQ(MapMentovaStatuses(false, {2001, 2011}, values, &a, &b, &c), 2164);
  EXPECT_EQ(MapMentovaStatuses(true, {2001}, values, &a, &b, &c), 1009);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(MapMentovaStatuses(true, {}, values, &a, nullptr, &c), 1000);
  EXPECT_EQ(a, "link");
  EXPECT_EQ(c, "tiny");
  EXPECT_EQ(MapMentovaStatuses(false, {}, values, nullptr, nullptr, nullptr), 1009);
}

TEST(LegacyReturnCodes, EndpointTableFromSettings) {
  ServiceEndpointSettings settings;
  settings.communityHost = "127.0.0.1:8080";
  settings.schemeOverride = "http";
  ApplyServiceEndpointSettings(settings);
  std::string url = "stale", host = "stale";
  EXPECT_EQ(GetServiceEndpoint(3, url, host), 1000);
  EXPECT_EQ(url, "http://127.0.0.1:8080/ebooks/lendingoffers/");
  EXPECT_EQ(host, "127.0.0.1:8080");
  EXPECT_EQ(GetServiceEndpoint(14, url, host), 1007);
  EXPECT_TRUE(url.empty());
  EXPECT_TRUE(host.empty());
  EXPECT_EQ(SetServiceEndpoint(0, "", "h"), 1007);
  EXPECT_EQ(SetServiceEndpoint(-1, "u", "h"), 1007);
  EXPECT_EQ(SetServiceEndpoint(13, "https://x/t", "x"), 1000);
  EXPECT_EQ(GetServiceEndpoint(13, url, host), 1000);
  EXPECT_EQ(url, "https://x/t");

  ApplyServiceEndpointSettings(ServiceEndpointSettings{});
  EXPECT_EQ(GetServiceEndpoint(0, url, host), 1000);
  EXPECT_EQ(url.rfind("https://", 0), 0u);
  EXPECT_EQ(GetServiceEndpoint(1, url, host), 1000);
  EXPECT_EQ(url.rfind("http://", 0), 0u);
}

TEST(LegacyCodeTables, TextsAndCodesWithRowsOutsideTheTables) {
  EXPECT_EQ(LendingStateFromText("Nullified"), 1);
  EXPECT_EQ(LendingStateText(1), "None");
  EXPECT_EQ(LendingStateFromText("lent"), 9);
  EXPECT_EQ(LendingStateFromText("Lent"), 5);
  EXPECT_EQ(LendingStateText(0), "Expired");
  EXPECT_EQ(RentalStatusFromText("Expired"), 60);
  EXPECT_EQ(RentalStatusText(61), "None");
  EXPECT_EQ(RentalTypeFromText("FreeTrial"), 5);
  EXPECT_EQ(RentalTypeFromText("freetrial"), 0);
  EXPECT_EQ(RentalTypeText(7), "None");
  EXPECT_EQ(ProductTypeName(1), "ebook");
  EXPECT_EQ(ProductTypeName(7), "ebook");
  EXPECT_EQ(ProductTypeName(4), "webpub");
  EXPECT_EQ(FormatCodeText(5), "epub");
  EXPECT_EQ(FormatCodeText(0), "pdb");
  EXPECT_EQ(OrderCodeText(9), "DD");
  EXPECT_EQ(OrderCodeText(1), "R");
  EXPECT_EQ(OrderCodeText(10), "R");
  EXPECT_EQ(DigitCodeText(2), "0");
  EXPECT_EQ(DigitCodeText(7), "9");
  EXPECT_EQ(SyncOperationName(1), "");
  EXPECT_EQ(SyncOperationName(4), "Replace");
  EXPECT_EQ(MainTextCode("MAIN"), 1);
  EXPECT_EQ(MainTextCode("main"), 3);
  EXPECT_EQ(DigitTextCode("2"), 2);
  EXPECT_EQ(DigitTextCode("02"), 3);
  EXPECT_EQ(TextToInt("12x"), 12);
}

TEST(LegacyPaymentRecords, CardCodesAndComparisons) {
  EXPECT_EQ(CreditCardTypeFromCode("VI"), 3);
  EXPECT_EQ(CreditCardTypeFromCode(""), -1);
  EXPECT_EQ(CreditCardTypeFromCode("mc"), -1);
  EXPECT_EQ(CreditCardTypeCode(6), "");
  EXPECT_EQ(CreditCardTypeCode(-1), "");
  EXPECT_EQ(CreditCardTypeCode(5), "JB");

  CreditCard a;
  a.setType(0);
  a.setNumber("xxxx1111");
  a.setExpiryMonth(4);
  a.setExpiryYear(2030);
  CreditCard b = a;
  b.setSecurityCode("123");
  EXPECT_TRUE(a.isSameCard(b));
  CreditCard untyped = a;
  untyped.setType(-1);
  EXPECT_FALSE(untyped.isSameCard(untyped));
  CreditCard noNumber = a;
  noNumber.setNumber("");
  EXPECT_FALSE(noNumber.isSameCard(noNumber));

  BillingAddress address;
  address.setCountry("US");
  address.setId(9);
  EXPECT_TRUE(address.isEmpty());
  BillingAddress zipOnly;
  zipOnly.setPostalCode("10001");
  EXPECT_FALSE(zipOnly.isEmpty());
  BillingAddress other = address;
  other.setId(10);
  EXPECT_TRUE(address.isSameAddress(other));
  other.setCity("X");
  EXPECT_FALSE(address.isSameAddress(other));

  PaymentMethod method;
  EXPECT_EQ(method.setCreditCard(b), 1000);
  CreditCard out;
  EXPECT_EQ(method.getCreditCard(out), 1000);
  EXPECT_EQ(out.getSecurityCode(), "123");
  EXPECT_EQ(out.getNumber(), "xxxx1111");
  EXPECT_EQ(out.getExpiryYear(), 2030);
}
