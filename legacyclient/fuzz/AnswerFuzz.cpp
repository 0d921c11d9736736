// Feeds arbitrary bytes to the older services' answer parsers and to the SyncML answer handling
// of a session over a scratch database: each must read or refuse, never crash or hang.
// ANSWER_FUZZ_SEEDS=<folder> writes seeds there.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "legacyclient/services/LegacyAccountRecord.h"
#include "legacyclient/store/SqliteDatabase.h"
#include "legacyclient/sync/Parser.h"
#include "legacyclient/sync/PaymentRecords.h"
#include "legacyclient/sync/SyncML.h"
#include "testsupport/TempDir.h"

using namespace TMClient_1_0;

namespace {

// Set once at start-up. If the database doesn't open, inputs still reach the parsers and only the
// session step is skipped.
bool g_database = false;

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Under TMPDIR (the test script gives one and removes it); removed at exit.
  static lumo::test::TempDir root;
  // The static folder outlives all the inputs, so the database file stays in place between them.
  g_database = SqliteDatabase::getInstance().openDatabaseFile(root.File("ClientAPI.db")) == 1000;
  if (const char* seeds = std::getenv("ANSWER_FUZZ_SEEDS")) {
    std::filesystem::create_directories(seeds);
    std::string s = seeds;
    WriteFile(
        s + "/response.xml",
        "<response><success>true</success><resultcode>0</resultcode><error>e</error></response>");
    WriteFile(s + "/engine.xml",
              "<engineResponse><errors><error id=\"7\">bad</error></errors></engineResponse>");
    // The fullest seed: a status for an Alert, then an Add whose item carries a product, so
    // mutations start from an answer that goes well beyond the outer tags.
    WriteFile(
        s + "/syncml.xml",
        "<SyncML><SyncHdr><SessionID>1</SessionID></SyncHdr><SyncBody><Status><Cmd>Alert</Cmd>"
        "<Data>200</Data></Status><Sync><Source><LocURI>uri://x/store/1</LocURI></Source><Add><Item>"
        "<Source><LocURI>a|1|b</LocURI></Source><Data><LockerItem Ean=\"978\" DeliveryId=\"1\">"
        "<ProductData><product><ean>978</ean></product></ProductData></LockerItem></Data></Item></Add>"
        "</Sync></SyncBody></SyncML>");
  }
  return 0;
}

// Return codes and parsed values are ignored, as only a crash or hang counts. The strings and
// flags are shared between the parsers, so later ones also meet outputs that are already filled.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built from pointer and length, so zero bytes inside the input are kept.
  std::string answer(reinterpret_cast<const char*>(data), size);
  int64_t utc = 0;
  Parser::parseGetUTCInfo(answer, utc);
  bool success = false, signedIn = false;
  std::string a, b, c;
  Parser::parseEngineResponseXML(answer, success, signedIn, a, b);
  std::vector<NumberedStringPair> questions;
  Parser::parseSecurityQuestions(answer, questions);
  PaymentMethod payment;
  Parser::parsePaymentInformation(answer, payment);
  LegacyAccountRecord account;
  Parser::parseCustomerInfo(answer, account);
  std::vector<School> schools;
  Parser::parseSchoolsInfo(answer, schools);
  std::vector<int32_t> ids;
  int32_t exists = 0;
  Parser::parseMentovaXML(answer, success, ids, a, exists, b);
  Parser::parseCommunityError(answer, a, b, success);
  Parser::parseDownloadAssetErrorCode(answer, a, b, c);
  Parser::parseRedeemAccessCodeResponse(answer, a);
  if (g_database) {
    // Each input gets its own session, while the database stays open across inputs. The abort at
    // the end closes off a session that the answer left half way.
    SyncSession session(nullptr, nullptr, 31);
    session.newRequest();
    session.handleResponse(answer);
    session.abort();
  }
  return 0;
}
