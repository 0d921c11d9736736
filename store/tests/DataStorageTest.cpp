/*
 * Exercises the plain and encrypted key-value calls of DataStorage on the fixture's database, and
 * the process-wide registry that supplies the current cipher. Tests write through the static
 * DataStorage calls, then check the values read back or, through Stored(), the raw rows, which
 * tells cipher text from plain text. The current provider is shared state: encrypted writes are
 * refused until a test installs a cipher of its own, and TearDown puts the built-in provider back
 * for the next test.
 */
#include "store/DataStorage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/Crypto.h"
#include "store/Librarian.h"
#include "store/tests/StoreTestSupport.h"

using ::testing::StartsWith;

namespace {

// Reversible and recognisable: every byte as two hexadecimal digits, reversed order.
class HexCipher : public TMUtil::Crypto {
 public:
  // The name is a parameter so that a test can register two different objects under one name.
  explicit HexCipher(std::string name = "TestCipher") : name_(std::move(name)) {}
  bool encrypt(const std::string& in, std::string& out) override {
    static const char* digits = "0123456789abcdef";
    out.clear();
    for (auto it = in.rbegin(); it != in.rend(); ++it) {
      // Without the cast a byte from 0x80 up would be negative where char is signed, and c >> 4
      // would index before the start of digits.
      unsigned char c = static_cast<unsigned char>(*it);
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    return true;
  }
  bool decrypt(const std::string& in, std::string& out) override {
    // Two digits make one byte, so an odd length cannot have come from encrypt().
    if (in.size() % 2) return false;
    std::string forward;
    for (size_t i = 0; i < in.size(); i += 2) {
      int hi = Digit(in[i]), lo = Digit(in[i + 1]);
      // One character outside the alphabet fails the whole value. "not-hex-at-all" has 14
      // characters, so it passes the length check and fails here on its first letter.
      if (hi < 0 || lo < 0) return false;
      forward += static_cast<char>(hi * 16 + lo);
    }
    // out is assigned only once every digit has been accepted, so a failed call leaves the
    // caller's string as it was.
    out.assign(forward.rbegin(), forward.rend());
    return true;
  }
  std::string name() const override { return name_; }

 private:
  // Accepts only the lower-case digits that encrypt() writes; upper-case ones give -1 like any
  // other character.
  static int Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }
  std::string name_;
};

class DataStorageTest : public store_test::StoreFixture {
 protected:
  void TearDown() override {
    // The registry must let go of cipher_ while it still exists, since the member is destroyed
    // with the test object soon after this.
    CryptoProviderRegistry::getInstance().setCurrent(
        CryptoProviderRegistry::getInstance().builtIn());
    StoreFixture::TearDown();
  }
  // Reads the values as they lie in the table, with no decryption, one element per row in id
  // order. The key is pasted into the SQL text, so it must not contain a single quote.
  std::vector<std::string> Stored(const std::string& key) {
    store_test::RawDb raw(path_);
    return raw.rows("SELECT value FROM tm_internal_key_value_table WHERE key='" + key +
                    "' ORDER BY id");
  }
  HexCipher cipher_;
};

// With the built-in encoding as the current provider, both setting and appending fail with an
// error that names the key, and no row is left behind.
TEST_F(DataStorageTest, EncryptedWritesAreRefusedWithoutARealCipher) {
  EXPECT_EQ(DataStorage::getCryptoProvider()->name(), "DefaultEncoding");
  ReturnCode rc = DataStorage::setEncryptedValue("accountToken", "secret");
  EXPECT_EQ(rc.GetCode(), kReturnCode_UnknownCrypto);
  EXPECT_THAT(rc.GetInfoText(), StartsWith("Unable to encrypt accountToken"));
  EXPECT_EQ(DataStorage::appendEncryptedValue("accountToken", "secret").GetCode(),
            kReturnCode_UnknownCrypto);
  EXPECT_TRUE(Stored("accountToken").empty());

  // The built-in encoding itself still reads and writes the unreserved alphabet.
  std::string encoded;
  ASSERT_TRUE(CryptoProviderRegistry::getInstance().builtIn()->encrypt("abc", encoded));
  // The three bytes 61 62 63 become four characters of Base64.
  EXPECT_EQ(encoded, "YWJj");
}

TEST_F(DataStorageTest, EncryptedRoundTripStoresOnlyCipherText) {
  ASSERT_EQ(DataStorage::setCryptoProvider(&cipher_).GetCode(), kReturnCode_OK);
  ASSERT_EQ(DataStorage::setEncryptedValue("accountToken", "s3cr3t").GetCode(), kReturnCode_OK);
  std::string plain;
  ASSERT_EQ(DataStorage::getDecryptedValue("accountToken", plain).GetCode(), kReturnCode_OK);
  EXPECT_EQ(plain, "s3cr3t");
  std::string stored;
  ASSERT_EQ(DataStorage::getFirstValue("accountToken", stored).GetCode(), kReturnCode_OK);
  // The bytes of "s3cr3t" in reverse are t 3 r c 3 s, which is 74 33 72 63 33 73 in hexadecimal.
  // getFirstValue does not decrypt, so it returns exactly this text.
  EXPECT_EQ(stored, "743372633373");
  EXPECT_EQ(Stored("accountToken"), (std::vector<std::string>{"743372633373"}));

  ASSERT_EQ(DataStorage::appendEncryptedValue("accountToken", "two").GetCode(), kReturnCode_OK);
  std::vector<std::string> values;
  ASSERT_EQ(DataStorage::getDecryptedValues("accountToken", values).GetCode(), kReturnCode_OK);
  EXPECT_EQ(values, (std::vector<std::string>{"s3cr3t", "two"}));
  // Removal is asked for by plain text although the table holds cipher text.
  ASSERT_EQ(DataStorage::removeEncryptedValue("accountToken", "s3cr3t").GetCode(), kReturnCode_OK);
  ASSERT_EQ(DataStorage::removeEncryptedValue("accountToken", "two").GetCode(), kReturnCode_OK);
  EXPECT_TRUE(Stored("accountToken").empty());
}

TEST_F(DataStorageTest, PlatformCipherRoundTrip) {
  ClassicCrypto classic("a pass phrase of the test");
  ASSERT_EQ(DataStorage::setCryptoProvider(&classic).GetCode(), kReturnCode_OK);
  ASSERT_EQ(DataStorage::setEncryptedValues("userInfo", {"Ada", "ada@example.org"}).GetCode(),
            kReturnCode_OK);
  std::vector<std::string> stored = Stored("userInfo");
  ASSERT_EQ(stored.size(), 2u);
  // Looks at the raw row, because the decrypted value below would be the same even if the address
  // had been stored in the clear.
  EXPECT_EQ(stored[1].find("ada@"), std::string::npos);
  std::vector<std::string> values;
  ASSERT_EQ(DataStorage::getDecryptedValues("userInfo", values).GetCode(), kReturnCode_OK);
  EXPECT_EQ(values, (std::vector<std::string>{"Ada", "ada@example.org"}));
}

TEST_F(DataStorageTest, UndecryptableValueFailsTheRead) {
  // The plain call stores text that no cipher produced, so the encrypted read below finds a row it
  // cannot decode.
  ASSERT_EQ(DataStorage::setSingleValue("userInfo", "not-hex-at-all").GetCode(), kReturnCode_OK);
  ASSERT_EQ(DataStorage::setCryptoProvider(&cipher_).GetCode(), kReturnCode_OK);
  std::string out = "untouched";
  ReturnCode rc = DataStorage::getDecryptedValue("userInfo", out);
  EXPECT_EQ(rc.GetCode(), kReturnCode_UnknownCrypto);
  EXPECT_THAT(rc.GetInfoText(), StartsWith("Unable to decrypt userInfo"));
  EXPECT_EQ(out, "untouched");
}

TEST_F(DataStorageTest, PlainListsAppendRemoveAndMissingKeys) {
  // The list starts with an element to show that a failed read neither clears nor extends it.
  std::vector<std::string> values{"keep"};
  ReturnCode missing = DataStorage::getValueList("recent", values);
  EXPECT_EQ(missing.GetCode(), kReturnCode_NotFoundException);
  EXPECT_THAT(missing.GetInfoText(), StartsWith("Unable to retreive recent"));
  EXPECT_EQ(values, (std::vector<std::string>{"keep"}));
  EXPECT_EQ(DataStorage::removeValue("recent", "x").GetCode(), kReturnCode_NotFoundException);

  ASSERT_EQ(DataStorage::appendValue("recent", "a").GetCode(), kReturnCode_OK);
  ASSERT_EQ(DataStorage::appendValue("recent", "b").GetCode(), kReturnCode_OK);
  ASSERT_EQ(DataStorage::appendValue("recent", "a").GetCode(), kReturnCode_OK);
  EXPECT_EQ(Stored("recent"), (std::vector<std::string>{"a", "b", "a"}));
  // Removes both copies of "a", not just the first.
  ASSERT_EQ(DataStorage::removeValue("recent", "a").GetCode(), kReturnCode_OK);
  EXPECT_EQ(Stored("recent"), (std::vector<std::string>{"b"}));
  ASSERT_EQ(DataStorage::removeKeyValue("recent", "b").GetCode(), kReturnCode_OK);
  EXPECT_TRUE(Stored("recent").empty());

  // The stored key contains quotes and starts with the k removed next. Removing a key that has no
  // rows succeeds, whereas removeValue on a missing key reports not found.
  ASSERT_EQ(DataStorage::setValueList("k' OR '1'='1", {"v"}).GetCode(), kReturnCode_OK);
  EXPECT_EQ(DataStorage::removeKey("k").GetCode(), kReturnCode_OK);
  EXPECT_EQ(DataStorage::setSingleValue("", "v").GetCode(), kReturnCode_DataStoreException);
}

// Thread t appends t * 100 to t * 100 + 24, so the four threads write 4 * 25 = 100 distinct
// values. A count below 100 would mean that one append had overwritten or dropped another.
TEST_F(DataStorageTest, ConcurrentAppendsAreNotLost) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 25; ++i) DataStorage::appendValue("queue", std::to_string(t * 100 + i));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(Stored("queue").size(), 100u);
}

TEST_F(DataStorageTest, FailedSettingsWriteKeepsTheOldValue) {
  // Must exist before Reopen(): a SQLite connection keeps the VFS it was opened with, so the one
  // already open would not see the failures.
  store_test::FailingVfs vfs;
  Reopen();
  ASSERT_EQ(DataStorage::setCryptoProvider(&cipher_).GetCode(), kReturnCode_OK);
  ASSERT_EQ(DataStorage::setEncryptedValue("deviceToken", "old").GetCode(), kReturnCode_OK);
  vfs.arm(true);
  ReturnCode rc = DataStorage::setEncryptedValue("deviceToken", "new");
  // Disarmed before the read, so that what follows tests the state the failed write left and not a
  // second I/O error.
  vfs.arm(false);
  EXPECT_TRUE(rc.IsError());
  EXPECT_THAT(rc.GetInfoText(), StartsWith("Unable to set deviceToken"));
  std::string value;
  ASSERT_EQ(DataStorage::getDecryptedValue("deviceToken", value).GetCode(), kReturnCode_OK);
  EXPECT_EQ(value, "old");
  EXPECT_EQ(DataStorage::appendValue("list", "x").GetCode(), kReturnCode_OK);
}

TEST_F(DataStorageTest, RegistryKeepsProvidersByName) {
  HexCipher first("Twin");
  HexCipher second("Twin");
  EXPECT_EQ(DataStorage::registerCryptoProvider(&first).GetCode(), kReturnCode_OK);
  EXPECT_EQ(DataStorage::registerCryptoProvider(&second).GetCode(), kReturnCode_OK);
  // A later registration under the same name replaces the earlier one, and the lookup returns the
  // caller's own object, not a copy.
  EXPECT_EQ(CryptoProviderRegistry::getInstance().findProvider("Twin"), &second);
  EXPECT_EQ(CryptoProviderRegistry::getInstance().findProvider("None"), nullptr);
  EXPECT_NE(CryptoProviderRegistry::getInstance().findProvider("DefaultEncoding"), nullptr);

  // Null is refused for setting and for registering, and the current provider stays as it was.
  ReturnCode none = DataStorage::setCryptoProvider(nullptr);
  EXPECT_EQ(none.GetCode(), kReturnCode_IllegalArgumentException);
  EXPECT_THAT(none.GetInfoText(), StartsWith("NULL value not allowed for crypto provider"));
  EXPECT_EQ(DataStorage::registerCryptoProvider(nullptr).GetCode(),
            kReturnCode_IllegalArgumentException);
  EXPECT_EQ(DataStorage::getCryptoProvider()->name(), "DefaultEncoding");
}

}  // namespace
