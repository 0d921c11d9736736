/*
 * Checks the AES, MD5, Base64 and SimpleCrypto coders against published vectors, round trips and
 * malformed input. FromHex and Of turn literals into Bytes, and ToHex turns results back into text
 * that a failing expectation can print. The AES, MD5 and SimpleCrypto calls report success as a
 * bool and fill an output argument; several failing calls get an output that already holds data,
 * to show that failure empties it. Base64JavaCryptoBytes returns its result directly, so there a
 * refused input shows only as an empty value.
 */
#include "foundation/ByteCrypto.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using TMUtil::Bytes;

// Two digits make one byte. A digit left over at the end is ignored: "abc" gives the single byte
// 0xAB.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::string ToHex(const Bytes& b) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    // High half first, so 0x69 becomes "69". The byte is unsigned, which keeps both indexes within
    // 0 to 15.
    s.push_back(d[c >> 4]);
    s.push_back(d[c & 15]);
  }
  return s;
}

Bytes Of(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST(AesCryptoBytesTest, PublishedVectorAndPaddingBlock) {
  // FIPS-197 appendix C.1 (AES-128): the first cipher block is the published one; the second is
  // the whole padding block added to a 16-byte input.
  TMUtil::AesCryptoBytes aes;
  ASSERT_TRUE(aes.setKey(FromHex("000102030405060708090a0b0c0d0e0f")));
  Bytes cipher;
  ASSERT_TRUE(aes.encode(FromHex("00112233445566778899aabbccddeeff"), cipher));
  ASSERT_EQ(cipher.size(), 32u);
  EXPECT_EQ(ToHex(cipher).substr(0, 32), "69c4e0d86a7b0430d8cdb78070b4c55a");

  Bytes plain;
  ASSERT_TRUE(aes.decode(cipher, plain));
  EXPECT_EQ(ToHex(plain), "00112233445566778899aabbccddeeff");

  // The contexts are reused across messages.
  ASSERT_TRUE(aes.encode(Of("hello"), cipher));
  // Five bytes of text plus eleven of padding make one block.
  EXPECT_EQ(cipher.size(), 16u);
  ASSERT_TRUE(aes.decode(cipher, plain));
  EXPECT_EQ(plain, Of("hello"));
}

TEST(AesCryptoBytesTest, WrongKeyIsAFailureNotGarbage) {
  TMUtil::AesCryptoBytes right, wrong;
  ASSERT_TRUE(right.setKey(Of("0123456789abcdef")));
  ASSERT_TRUE(wrong.setKey(Of("fedcba9876543210")));
  Bytes cipher, plain = Of("stale");
  ASSERT_TRUE(right.encode(Of("a secret worth keeping"), cipher));
  // A wrong key almost never yields valid padding; try a few messages so a lucky pad cannot hide
  // an unreported failure.
  int failures = 0;
  // Three of the four messages must fail, which leaves room for one lucky pad.
  for (const char* msg : {"a secret worth keeping", "x", "0123456789abcdef", "lorem ipsum"}) {
    ASSERT_TRUE(right.encode(Of(msg), cipher));
    if (!wrong.decode(cipher, plain)) {
      ++failures;
      EXPECT_TRUE(plain.empty());
    } else {
      EXPECT_NE(plain, Of(msg));
    }
  }
  EXPECT_GE(failures, 3);

  // Truncated cipher text is not a whole block either.
  ASSERT_TRUE(right.encode(Of("abc"), cipher));
  // The three letters were padded to one block of 16; dropping a byte leaves 15.
  cipher.pop_back();
  EXPECT_FALSE(right.decode(cipher, plain));
}

TEST(AesCryptoBytesTest, NoKeyOrShortKeyGivesNothing) {
  TMUtil::AesCryptoBytes aes;
  Bytes out = Of("x");
  EXPECT_FALSE(aes.encode(Of("abc"), out));
  EXPECT_TRUE(out.empty());
  // The input is exactly one block long, so the missing key is what makes this fail, not the
  // length.
  EXPECT_FALSE(aes.decode(Of("0123456789abcdef"), out));
  EXPECT_FALSE(aes.setKey(Of("short")));
  // A refused key leaves the object without a key, so encoding still fails.
  EXPECT_FALSE(aes.encode(Of("abc"), out));
  EXPECT_EQ(aes.name(), "Aes128Encryption_EBC_NoSalt_NoHash__Bytes");
}

TEST(Md5CryptoBytesTest, PublishedDigests) {
  TMUtil::Md5CryptoBytes md5;
  Bytes out;
  ASSERT_TRUE(md5.encode(Of("abc"), out));
  EXPECT_EQ(ToHex(out), "900150983cd24fb0d6963f7d28e17f72");
  ASSERT_TRUE(md5.encode(Of("message digest"), out));
  EXPECT_EQ(ToHex(out), "f96b697d7cb7938d525a2f31aaf161d0");
  // Input and output are the same object here; the refusal must still empty it.
  EXPECT_FALSE(md5.decode(out, out));
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(md5.name(), "Md5Decoding__Bytes");
}

TEST(Base64Test, Rfc4648VectorsBothWays) {
  TMUtil::Base64JavaCryptoBytes b64;
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : cases) {
    EXPECT_EQ(b64.encode(Of(plain)), coded) << plain;
    EXPECT_EQ(b64.decode(coded), Of(plain)) << coded;
  }
  // 0xFF splits into the six-bit values 63 and 48, which are '/' and 'w'; two pads fill the group.
  EXPECT_EQ(b64.encode({0xFF}), "/w==");
  EXPECT_EQ(b64.decode("/w=="), Bytes{0xFF});
  // Missing padding is accepted when decoding.
  EXPECT_EQ(b64.decode("/w"), Bytes{0xFF});
  EXPECT_EQ(b64.name(), "JavaBase64Decoding_bytes");
}

TEST(Base64Test, AnyForeignCharacterEmptiesTheResult) {
  TMUtil::Base64JavaCryptoBytes b64;
  // What was decoded before the bad character is given up too: "/w==\n" does not yield 0xFF.
  for (const char* bad : {"/w==\n", "Zm 9v", "Zm=9v", "Zm9v_-", "===="})
    EXPECT_TRUE(b64.decode(bad).empty()) << bad;
}

TEST(SimpleCryptoTest, UrlishAlphabetWithoutPadding) {
  TMUtil::SimpleCrypto c;
  std::string out;
  ASSERT_TRUE(c.encrypt(std::string("\xFB\xFF"), out));
  // FB FF splits into 62, 63 and 60. Here 62 is '_' and 63 is '-', the reverse of the usual URL
  // alphabet, so a standard URL decoder would read other bytes.
  EXPECT_EQ(out, "_-8");
  std::string back;
  ASSERT_TRUE(c.decrypt(out, back));
  EXPECT_EQ(back, "\xFB\xFF");

  const std::string text = "user@example.com:pa$$word";
  ASSERT_TRUE(c.encrypt(text, out));
  // The text has 25 bytes, one more than a multiple of three, so ordinary Base64 would end in two
  // pads.
  EXPECT_EQ(out.find('='), std::string::npos);
  ASSERT_TRUE(c.decrypt(out, back));
  EXPECT_EQ(back, text);

  // The standard '+' and '/' are refused, and so is padding, which Base64JavaCryptoBytes accepts.
  for (const char* bad : {"_-+", "ab/c", "Zg=="}) {
    back = "stale";
    EXPECT_FALSE(c.decrypt(bad, back)) << bad;
    EXPECT_TRUE(back.empty());
  }
  EXPECT_EQ(c.name(), "DefaultEncoding");
}

}  // namespace
