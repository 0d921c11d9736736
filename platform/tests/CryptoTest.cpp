/*
 * Checks the two ciphers for stored secrets and the choice between them. Creating a cipher takes
 * RSA with a key file in the user's data folder, unless the settings already demand the classic
 * cipher or no usable key can be had, and it records the choice so later starts follow it.
 * Encrypted values travel as Base64 text, and each test begins in an empty home, so no key or
 * choice exists yet.
 */
#include "platform/Crypto.h"

#include <gtest/gtest.h>
#include <openssl/provider.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/SettingsFile.h"
#include "platform/tests/PlatformFixture.h"

namespace fs = std::filesystem;

namespace lumo::test {
namespace {

class CryptoTest : public PlatformFixture {
 protected:
  std::string KeyPath() { return Home() + ".local/share/Tallmark/T&M EBook Reader.key"; }
  // The raw stored text, with no value when no choice was ever written; that keeps "not chosen"
  // apart from "0".
  std::optional<std::string> Choice() {
    return TMRVP::ReadSetting("Software/Tallmark", "UseClassicCrypto");
  }
  // A failure is reported without ending the test, so callers go on with whatever text came back.
  static std::string Encrypt(TMUtil::Crypto& c, const std::string& text) {
    std::string out;
    EXPECT_TRUE(c.encrypt(text, out));
    return out;
  }
  static std::string Decrypt(TMUtil::Crypto& c, const std::string& text) {
    std::string out;
    EXPECT_TRUE(c.decrypt(text, out));
    return out;
  }
};

// Covers no text, plain ASCII, UTF-8, a zero byte in the middle and 200 bytes, which still fit
// into one RSA block.
const std::string kSamples[] = {"", "hunter2", "p\xC3\xA4ss w\xC3\xB6rd", std::string("a\0b", 3),
                                std::string(200, 'z')};

TEST_F(CryptoTest, TheRsaCipherIsChosenFirstAndKeepsItsKey) {
  std::unique_ptr<TMRVP_Crypto> first = TMRVP_CreateCrypto();
  EXPECT_EQ(first->name(), "Crypto CNG");
  EXPECT_EQ(Choice().value_or("missing"), "0");
  EXPECT_EQ(TMRVP_GetPersistedKeyPath(), KeyPath());
  struct stat st {};
  ASSERT_EQ(stat(KeyPath().c_str(), &st), 0);
  // Only the owner may read or write the key file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::map<std::string, std::string> stored;
  for (const std::string& s : kSamples) {
    std::string cipher = Encrypt(*first, s);
    if (!s.empty()) {
      // A 256-byte block means a 2048-bit key. The padding takes at least 11 bytes of it, which
      // leaves 245 for the text; the limit is tested below.
      EXPECT_EQ(TMUtil::Base64JavaCryptoBytes().decode(cipher).size(), 256u);  // one block
      EXPECT_NE(Encrypt(*first, s), cipher);                                   // random padding
    } else {
      EXPECT_EQ(cipher, "");
    }
    stored[s] = cipher;
  }
  // The next start opens the same key and reads what the first one wrote.
  std::unique_ptr<TMRVP_Crypto> second = TMRVP_CreateCrypto();
  EXPECT_EQ(second->name(), "Crypto CNG");
  for (const auto& [plain, cipher] : stored) EXPECT_EQ(Decrypt(*second, cipher), plain);

  // Too long for one block: refused, and nothing that looks encrypted comes back.
  std::string out = "left over";
  EXPECT_FALSE(second->encrypt(std::string(246, 'x'), out));
  EXPECT_EQ(out, "");
  EXPECT_TRUE(second->encrypt(std::string(245, 'x'), out));

  // Not Base64: answered as it is. Another key's value: a failure, not garbage.
  EXPECT_EQ(Decrypt(*second, "not base64"), "not base64");
  // Given a path without a file, the cipher creates its own key there, different from the one
  // under test.
  CNGCrypto other(home_.File("other.key"));
  ASSERT_TRUE(other.HasKey());
  std::string wrong = "left over";
  EXPECT_FALSE(other.decrypt(stored["hunter2"], wrong));
  EXPECT_EQ(wrong, "");
}

TEST_F(CryptoTest, TheClassicCipherIsRc4KeyedWithTheMd5OfThePassPhrase) {
  ClassicCrypto classic;
  for (const std::string& s : kSamples) {
    std::string cipher = Encrypt(classic, s);
    // RC4 adds no random part and no padding: equal text gives equal output, of exactly the text's
    // length.
    EXPECT_EQ(Encrypt(classic, s), cipher);
    EXPECT_EQ(TMUtil::Base64JavaCryptoBytes().decode(cipher).size(), s.size());
    EXPECT_EQ(Decrypt(classic, cipher), s);
  }
  EXPECT_EQ(Decrypt(classic, "with a blank"), "with a blank");

  // A value as an installation stored it reads back: RC4 under the MD5 of the default phrase,
  // worked out here with the system library's own RC4.
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
  OSSL_PROVIDER* deflt = OSSL_PROVIDER_load(nullptr, "default");
  if (!legacy) GTEST_SKIP() << "no legacy provider for the reference RC4";
  unsigned char key[16];
  unsigned int keyLen = 0;
  std::string phrase = kTMRVP_DefaultClassicPassPhrase;
  // The 16 bytes of the MD5 digest are the whole 128-bit RC4 key.
  EVP_Digest(phrase.data(), phrase.size(), key, &keyLen, EVP_md5(), nullptr);
  EVP_CIPHER* rc4 = EVP_CIPHER_fetch(nullptr, "RC4", nullptr);
  ASSERT_NE(rc4, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string plain = "my stored secret";
  std::string reference(plain.size(), '\0');
  int n = 0;
  ASSERT_EQ(EVP_EncryptInit_ex2(ctx, rc4, key, nullptr, nullptr), 1);
  ASSERT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(reference.data()), &n,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())),
            1);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(rc4);
  OSSL_PROVIDER_unload(legacy);
  if (deflt) OSSL_PROVIDER_unload(deflt);
  std::string written =
      TMUtil::Base64JavaCryptoBytes().encode(TMUtil::Bytes(reference.begin(), reference.end()));
  EXPECT_EQ(Decrypt(classic, written), plain);
  EXPECT_EQ(Encrypt(classic, plain), written);

  // Another pass phrase cannot read it.
  ClassicCrypto otherPhrase("0123456789abcdef0123456789abcdef");
  // RC4 cannot notice a wrong key: decryption still reports success and yields other bytes, so
  // only the text is compared.
  EXPECT_NE(Decrypt(otherPhrase, written), plain);
}

TEST_F(CryptoTest, ClassicOnceChosenStaysChosen) {
  TMRVP_SetClassicCryptoForced(true);
  std::unique_ptr<TMRVP_Crypto> crypto = TMRVP_CreateCrypto();
  EXPECT_EQ(crypto->name(), "Crypto API");
  // The forced choice is honoured before RSA is tried, so no key file appears.
  EXPECT_FALSE(fs::exists(KeyPath()));
  EXPECT_TRUE(TMRVP_IsClassicCryptoForced());

  // The pass phrase is a setting of the installation.
  std::string value = Encrypt(*crypto, "secret");
  TMRVP::WriteSetting("Software/Tallmark", "ClassicPassPhrase", "another phrase of 32 characters.");
  std::unique_ptr<TMRVP_Crypto> changed = TMRVP_CreateCrypto();
  // The cipher has no randomness, so a different result can only come from the new phrase, read
  // when the object was created.
  EXPECT_NE(Encrypt(*changed, "secret"), value);
}

TEST_F(CryptoTest, NoRsaKeyFallsBackToTheClassicCipherAndRemembersIt) {
  EXPECT_FALSE(TMRVP_IsClassicCryptoForced());
  // Something that is no key sits where the key file belongs; it is left alone.
  fs::create_directories(fs::path(KeyPath()).parent_path());
  // An existing file that holds no key must not be overwritten: it might be damaged but still be
  // the only copy.
  std::ofstream(KeyPath()) << "not a key";
  std::unique_ptr<TMRVP_Crypto> crypto = TMRVP_CreateCrypto();
  EXPECT_EQ(crypto->name(), "Crypto API");
  EXPECT_EQ(Choice().value_or("missing"), "1");
  EXPECT_EQ(TempDir::Read(KeyPath()), "not a key");

  // With the obstacle gone an RSA key could be created, but the remembered "1" keeps the classic
  // cipher, so values written with it stay readable.
  fs::remove(KeyPath());
  EXPECT_EQ(TMRVP_CreateCrypto()->name(), "Crypto API");
  EXPECT_FALSE(fs::exists(KeyPath()));
}

}  // namespace
}  // namespace lumo::test
