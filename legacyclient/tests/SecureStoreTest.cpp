/*
 * Tests how small secrets are kept as rows of tm_local_key_value: value_1 holds the encoded text,
 * value_2 the name of the cipher and value_3 the mark "encrypted". The fixture installs crypto
 * settings and opens a fresh database, then a test plants rows with WriteRow, works through a
 * store, and looks at the result with ReadRow. SecureRegistryStore::create() chooses the cipher
 * from the settings of that moment, so a test changes the key file or pass phrase before it calls
 * create(). Rows of the older cipher come from the openssl tool, so they do not depend on the code
 * being tested.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>

#include "legacyclient/services/Crypto.h"
#include "legacyclient/services/SecureDataStore.h"
#include "legacyclient/services/SecureRegistryStore.h"
#include "legacyclient/store/LocalKeyValue.h"
#include "legacyclient/store/SqliteDatabase.h"
#include "testsupport/TempDir.h"

using namespace TMClient_1_0;
using lumo::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Keeps the settings in memory. The fixture holds on to the same object it hands to
// SetCryptoSettings, so a test can change a field later and can also read back what the store code
// recorded in classic.
class TestCryptoSettings : public CryptoSettings {
 public:
  bool useClassicCrypto() override { return classic; }
  void setUseClassicCrypto(bool value) override { classic = value; }
  std::string keyFilePath() override { return keyFile; }
  std::string classicPassphrase() override { return passphrase; }
  bool classic = false;
  std::string keyFile;
  std::string passphrase = kDefaultClassicPassphrase;
};

// found tells a missing row from one whose columns are empty or NULL, since both of those read as
// empty strings here.
struct Row {
  bool found = false;
  std::string value1, value2, value3;
};

class SecureStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings = std::make_shared<TestCryptoSettings>();
    settings->keyFile = dir.File("keys/legacy.key");
    SetCryptoSettings(settings);
    dbPath = dir.File("ClientAPI.db");
    // The open also creates tm_local_key_value, which the helpers and the stores need.
    ASSERT_EQ(SqliteDatabase::getInstance().openDatabaseFile(dbPath), 1000);
  }
  void TearDown() override {
    SecureDataStoreHolder::SetStore(nullptr);
    SqliteDatabase::getInstance().close();
    SetCryptoSettings(nullptr);
  }

  // Reads and writes rows with a connection of its own, independent of the code under test.
  Row ReadRow(const std::string& key) {
    sqlite3* db = nullptr;
    sqlite3_open(dbPath.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT value_1, value_2, value_3 FROM tm_local_key_value WHERE keyname = ?",
                       -1, &st, nullptr);
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the bound text need not outlive the
    // call.
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    Row row;
    if (sqlite3_step(st) == SQLITE_ROW) {
      auto text = [&](int i) {
        const unsigned char* t = sqlite3_column_text(st, i);
        return t ? std::string(reinterpret_cast<const char*>(t)) : std::string();
      };
      row = Row{true, text(0), text(1), text(2)};
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return row;
  }
  void WriteRow(const std::string& key, const std::string& v1, const std::string& v2,
                const std::string& v3) {
    sqlite3* db = nullptr;
    sqlite3_open(dbPath.c_str(), &db);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(
        db, "INSERT INTO tm_local_key_value (keyname, value_1, value_2, value_3) VALUES (?,?,?,?)",
        -1, &st, nullptr);
    sqlite3_bind_text(st, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, v1.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, v2.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, v3.c_str(), -1, SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(db);
  }

  // The classic cipher text of a value, made with the openssl command-line tool: RC4 keyed
  // with the MD5 digest of the pass phrase.
  std::vector<uint8_t> OpensslClassic(const std::string& plain, const std::string& passphrase) {
    const std::string phrase = dir.Write("phrase", passphrase);
    const std::string in = dir.Write("plain", plain);
    const std::string digest = dir.File("digest");
    const std::string out = dir.File("cipher");
    const std::string tool = LUMO_OPENSSL_TOOL;
    EXPECT_EQ(std::system((tool + " dgst -md5 -binary -out " + digest + " " + phrase).c_str()), 0);
    std::string hex;
    // unsigned char keeps bytes from 0x80 up from being sign-extended, which would print as
    // ffffff80 instead of 80. The buffer takes two digits and the terminating zero.
    for (unsigned char c : TempDir::Read(digest)) {
      char buf[3];
      std::snprintf(buf, sizeof buf, "%02x", c);
      hex += buf;
    }
    // An MD5 digest has 16 bytes, so the key that -K takes has 32 hex digits.
    EXPECT_EQ(hex.size(), 32u);
    // OpenSSL keeps RC4 in its legacy provider, and naming one provider stops the default one from
    // loading by itself, so both are named. With -nosalt the output is bare cipher text without a
    // salt header.
    EXPECT_EQ(std::system((tool + " enc -rc4 -provider legacy -provider default -nosalt -K " + hex +
                           " -in " + in + " -out " + out)
                              .c_str()),
              0);
    const std::string bytes = TempDir::Read(out);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }

  TempDir dir;
  std::shared_ptr<TestCryptoSettings> settings;
  std::string dbPath;
};

}  // namespace

TEST(LegacyStoreText, EncodingLengthsAndRejectedCharacters) {
  auto bytes = [](const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(EncodeStoreText(bytes("abc")), "YWJj");
  EXPECT_EQ(EncodeStoreText(bytes("a")).size(), 2u);
  EXPECT_EQ(EncodeStoreText(bytes("ab")).size(), 3u);
  // The bits 11111011 11111111 split into 111110, 111111 and 1111 padded with two zeros: digits
  // 62, 63 and 60, written "_", "-" and "8". Digits 62 and 63 are swapped against the usual
  // URL-safe Base64, so a stock decoder would misread them.
  EXPECT_EQ(EncodeStoreText({0xFB, 0xFF}), "_-8");  // "_" is digit 62, "-" digit 63
  EXPECT_EQ(DecodeStoreText("_-8"), (std::vector<uint8_t>{0xFB, 0xFF}));
  // No bytes at all become "A", which lets a stored empty value differ from an empty column.
  EXPECT_EQ(SecureRegistryStore::encodeBytes({}), "A");
  EXPECT_TRUE(SecureRegistryStore::decodeText("A").empty());
  // Padding, the standard Base64 signs and blanks each make the whole text decode to nothing, not
  // just to the part before them.
  for (const char* text : {"YWJj=", "YW+j", "YW/j", "YW j"})
    EXPECT_TRUE(DecodeStoreText(text).empty()) << text;
}

TEST_F(SecureStoreTest, StubReadsEncodedRowsButRefusesToStoreSecrets) {
  WriteRow("email", "YWJj", "", "");
  WriteRow("padded", "YWJj=", "", "");
  SecureDataStoreBase* stub = SecureDataStoreHolder::GetStore();
  EXPECT_FALSE(stub->isEncrypted());
  EXPECT_EQ(stub->getString("email"), "abc");
  // A row with no cipher name exists for the stub even when its text cannot be decoded; the value
  // then reads as empty, just as for a missing key.
  EXPECT_TRUE(stub->exists("padded"));
  EXPECT_EQ(stub->getString("padded"), "");
  EXPECT_FALSE(stub->exists("missing"));
  EXPECT_EQ(stub->getString("missing"), "");

  // The stub has no cipher, so it turns down every non-empty value in this test, numbers included,
  // and leaves no row behind.
  EXPECT_FALSE(stub->setString("password", "hunter2"));
  EXPECT_FALSE(stub->setInt64("anchor", -5));
  EXPECT_FALSE(ReadRow("password").found);
  EXPECT_TRUE(stub->setString("email", ""));  // nothing to write; the old value stays
  EXPECT_EQ(ReadRow("email").value1, "YWJj");
  EXPECT_TRUE(stub->remove("email"));
  EXPECT_FALSE(stub->remove("email"));
}

TEST_F(SecureStoreTest, HolderInstallsAndReplacesStores) {
  SecureDataStoreBase* first = SecureDataStoreHolder::GetStore();
  EXPECT_EQ(first, SecureDataStoreHolder::GetStore());
  auto* store = SecureRegistryStore::create();
  EXPECT_TRUE(SecureDataStoreHolder::SetStore(store));
  EXPECT_EQ(SecureDataStoreHolder::GetStore(), store);
  EXPECT_TRUE(SecureDataStoreHolder::SetStore(store));  // the same object stays alive
  // The result tells whether a store is now installed, so clearing it gives false. The next
  // GetStore() still returns an object, the unencrypted stub, and callers need no null check.
  EXPECT_FALSE(SecureDataStoreHolder::SetStore(nullptr));
  EXPECT_NE(SecureDataStoreHolder::GetStore(), nullptr);
  EXPECT_FALSE(SecureDataStoreHolder::GetStore()->isEncrypted());
}

TEST_F(SecureStoreTest, RsaCipherRoundTripsWithAPrivateKeyFile) {
  settings->classic = true;  // recorded by an older run; the RSA cipher is still preferred
  // A store that is not given to the holder belongs to the test, hence the unique_ptr.
  std::unique_ptr<SecureRegistryStore> store(SecureRegistryStore::create());
  EXPECT_EQ(store->cipher().Name(), "Crypto CNG");
  EXPECT_TRUE(settings->classic);  // left for the settings ciphers, which read their values by it
  // create() has made the key file by now. The mask picks out the group and other bits, and none
  // may be set on a private key.
  const auto perms = fs::status(settings->keyFile).permissions();
  EXPECT_EQ(perms & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  ASSERT_TRUE(store->setString("password", "s3cret!"));
  Row row = ReadRow("password");
  EXPECT_EQ(row.value2, "Crypto CNG");
  EXPECT_EQ(row.value3, "encrypted");
  EXPECT_EQ(row.value1.find("s3cret"), std::string::npos);
  EXPECT_EQ(store->getString("password"), "s3cret!");
  ASSERT_TRUE(store->setString("password", "s3cret!"));
  EXPECT_NE(ReadRow("password").value1, row.value1);  // fresh padding each time

  // Numbers are kept as decimal text, so getString can read them too.
  ASSERT_TRUE(store->setInt64("anchor", -5));
  EXPECT_EQ(store->getString("anchor"), "-5");
  ASSERT_TRUE(store->setString("empty", ""));
  // An empty value is stored as the "A" marker without a cipher block. This is how exists() can be
  // true while getString gives an empty string.
  EXPECT_EQ(ReadRow("empty").value1, "A");
  EXPECT_TRUE(store->exists("empty"));
  EXPECT_EQ(store->getString("empty"), "");

  // A second store loads the same key file.
  std::unique_ptr<SecureRegistryStore> again(SecureRegistryStore::create());
  EXPECT_EQ(again->getString("password"), "s3cret!");
}

TEST_F(SecureStoreTest, FailedEncryptionStoresNothing) {
  std::unique_ptr<SecureRegistryStore> store(SecureRegistryStore::create());
  ASSERT_TRUE(store->setString("note", "short"));
  const Row before = ReadRow("note");
  // One RSA block cannot carry this; neither plain text nor a half value may be written.
  EXPECT_FALSE(store->setString("note", std::string(400, 'x')));
  EXPECT_FALSE(store->setString("fresh", std::string(400, 'y')));
  // The old row must still be there unchanged, which means the encryption has to succeed before
  // the row is touched.
  const Row after = ReadRow("note");
  EXPECT_EQ(after.value1, before.value1);
  EXPECT_EQ(store->getString("note"), "short");
  EXPECT_FALSE(ReadRow("fresh").found);
}

TEST_F(SecureStoreTest, ClassicRowsFromTheOpensslToolMoveToTheRsaCipherOnFirstRead) {
  const std::string secret = "older-password";
  WriteRow("password",
           SecureRegistryStore::encodeBytes(OpensslClassic(secret, kDefaultClassicPassphrase)),
           "Crypto API", "encrypted");
  WriteRow(
      "email",
      SecureRegistryStore::encodeBytes(OpensslClassic("me@example.org", kDefaultClassicPassphrase)),
      "Crypto API", "encrypted");
  // A cipher name the store does not know makes the row count as absent, even though its text
  // decodes.
  WriteRow("foreign", "YWJj", "Other Cipher", "encrypted");

  std::unique_ptr<SecureRegistryStore> store(SecureRegistryStore::create());
  ASSERT_EQ(store->cipher().Name(), "Crypto CNG");
  // The read decrypts with the old cipher and writes the value back under the current one, so a
  // plain read changes the row. The second read below then goes through the RSA cipher.
  EXPECT_EQ(store->getString("password"), secret);
  const Row moved = ReadRow("password");
  EXPECT_EQ(moved.value2, "Crypto CNG");
  EXPECT_EQ(moved.value3, "encrypted");
  EXPECT_EQ(store->getString("password"), secret);
  // Each value has its own key stream.
  EXPECT_TRUE(store->exists("email"));
  // Decrypting starts afresh for this value; going on with the key stream left from "password"
  // would give garbage.
  EXPECT_EQ(store->getString("email"), "me@example.org");
  EXPECT_FALSE(store->exists("foreign"));
  EXPECT_EQ(store->getString("foreign"), "");
}

TEST_F(SecureStoreTest, ClassicPassphraseIsASetting) {
  // Set before create() and used for the planted row too. With the default phrase the key would
  // differ and the text would not come back.
  settings->passphrase = "0123456789abcdef0123456789ABCDEF";
  WriteRow("token", SecureRegistryStore::encodeBytes(OpensslClassic("t0k3n", settings->passphrase)),
           "Crypto API", "encrypted");
  std::unique_ptr<SecureRegistryStore> store(SecureRegistryStore::create());
  EXPECT_EQ(store->getString("token"), "t0k3n");
}

TEST_F(SecureStoreTest, WithoutAnRsaKeyTheClassicCipherOnlyReads) {
  dir.Write("blocker", "a file where a folder should be");
  // The parent of this path is a regular file, so a key can be neither loaded nor created there,
  // and create() falls back to the classic cipher.
  settings->keyFile = dir.File("blocker/legacy.key");
  WriteRow(
      "email",
      SecureRegistryStore::encodeBytes(OpensslClassic("me@example.org", kDefaultClassicPassphrase)),
      "Crypto API", "encrypted");
  WriteRow("rsa", "YWJj", "Crypto CNG", "encrypted");

  std::unique_ptr<SecureRegistryStore> store(SecureRegistryStore::create());
  EXPECT_EQ(store->cipher().Name(), "Crypto API");
  // Set by create() itself, as the fixture starts with false.
  EXPECT_TRUE(settings->classic);
  EXPECT_EQ(store->getString("email"), "me@example.org");
  // With no RSA cipher to move to, reading leaves the row as it was.
  EXPECT_EQ(ReadRow("email").value2, "Crypto API");
  EXPECT_FALSE(store->exists("rsa"));
  EXPECT_FALSE(store->setString("password", "new"));
  EXPECT_FALSE(ReadRow("password").found);
}

TEST_F(SecureStoreTest, DamagedRsaRowsReadAsAbsent) {
  std::unique_ptr<SecureRegistryStore> store(SecureRegistryStore::create());
  // The text consists of valid digits, so decoding succeeds and it is the RSA decryption that
  // fails. Unlike the stub with undecodable text, this store then reports the key as absent.
  WriteRow("damaged", "YWJjZGVm", "Crypto CNG", "encrypted");
  EXPECT_FALSE(store->exists("damaged"));
  EXPECT_EQ(store->getString("damaged"), "");
  // Removal goes by the row and not by whether its value can be read, so damaged entries can still
  // be cleared.
  EXPECT_TRUE(store->remove("damaged"));
  EXPECT_FALSE(store->remove("damaged"));
}
