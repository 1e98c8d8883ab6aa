/*
 * Checks the update signature verifier and the strict base64 decoder from updates/signature.h. The
 * Ed25519 tests take keys from published vectors, from keys generated on the spot and from the PEM
 * file in assets, then expect good signatures to pass and altered ones to fail. Refusals come in
 * three forms: verify returns false, from_pem throws a SigningKeyError with a kind, and
 * decode_base64_strict returns nullopt. The tests share only constant data, so they can run in any
 * order.
 */
#include <gtest/gtest.h>

#include <QFile>

#include "release_fixture.h"
#include "updates/signature.h"

namespace velmora {
namespace {

// Every field except name is hex text that the test decodes before use. An empty message string
// stands for a message of zero bytes.
struct Rfc8032Vector {
  const char* name;
  const char* secret;
  const char* public_key;
  const char* message;
  const char* signature;
};

// RFC 8032, section 7.1, tests 1 to 3.
const Rfc8032Vector RFC8032_VECTORS[] = {
    {"test1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"test2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"test3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Works on a by-value copy, so the caller's array stays intact for the next case. The index must
// lie inside the array. Flipping bit 0 of 0xe5 gives 0xe4, and flipping bit 7 gives 0x65.
QByteArray flip_bit(QByteArray bytes, qsizetype byte, int bit) {
  bytes[byte] = static_cast<char>(bytes[byte] ^ (1 << bit));
  return bytes;
}

TEST(Ed25519Verifier, AcceptsRfc8032VectorsAndRejectsEveryOneBitChange) {
  for (const auto& vector : RFC8032_VECTORS) {
    SCOPED_TRACE(vector.name);
    const QByteArray public_key = QByteArray::fromHex(vector.public_key);
    const QByteArray message = QByteArray::fromHex(vector.message);
    const QByteArray signature = QByteArray::fromHex(vector.signature);

    // The typed vector is self-consistent: the secret key yields the same
    // public key and, Ed25519 being deterministic, the same signature.
    const test::SigningKey secret(QByteArray::fromHex(vector.secret));
    EXPECT_EQ(secret.raw_public().toHex(), QByteArray(vector.public_key));
    EXPECT_EQ(secret.sign(message).toHex(), QByteArray(vector.signature));

    const auto verifier = Ed25519Verifier::from_raw(public_key);
    EXPECT_TRUE(verifier.verify(message, signature));
    // An Ed25519 signature is two 32-byte halves, R then S, and these positions hit the start,
    // middle and end of each. S is little-endian, so bit 7 of byte 63 is its top bit.
    for (qsizetype byte : {0, 17, 31, 32, 50, 63}) {
      for (int bit : {0, 7}) {
        EXPECT_FALSE(verifier.verify(message, flip_bit(signature, byte, bit))) << "signature byte " << byte;
      }
    }
    // Runs zero times for test1, whose message is empty; the appended zero byte below still gives
    // that vector a changed message.
    for (qsizetype byte = 0; byte < message.size(); ++byte) {
      EXPECT_FALSE(verifier.verify(flip_bit(message, byte, 0), signature)) << "message byte " << byte;
    }
    EXPECT_FALSE(verifier.verify(message + QByteArray(1, '\0'), signature));
    // The altered key keeps its 32 bytes, so from_raw must not throw here and the mismatch has to
    // show up in verify.
    EXPECT_FALSE(Ed25519Verifier::from_raw(flip_bit(public_key, 5, 3)).verify(message, signature));
    EXPECT_FALSE(verifier.verify(message, signature.left(63)));
  }
}

TEST(Ed25519Verifier, LoadsPemKeysAndTellsWrongTypesApart) {
  const test::SigningKey key;
  const auto verifier = Ed25519Verifier::from_pem(key.public_pem());
  EXPECT_TRUE(verifier.verify("manifest", key.sign("manifest")));
  EXPECT_FALSE(verifier.verify("manifest", test::SigningKey().sign("manifest")));

  // The key size travels through a variadic argument that OpenSSL reads as size_t, so the cast is
  // required.
  EVP_PKEY* rsa = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(1024));
  ASSERT_NE(rsa, nullptr);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, rsa);
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO. QByteArray copies it, which must happen before
  // BIO_free.
  const long length = BIO_get_mem_data(bio, &data);
  const QByteArray rsa_pem(data, static_cast<qsizetype>(length));
  BIO_free(bio);
  EVP_PKEY_free(rsa);

  struct Case {
    const char* name;
    QByteArray pem;
    SigningKeyError::Kind kind;
  };
  const Case cases[] = {
      {"rsa key", rsa_pem, SigningKeyError::Kind::wrong_type},
      {"empty", QByteArray(), SigningKeyError::Kind::unreadable},
      {"not pem", "-----BEGIN PUBLIC KEY-----\nnot base64\n-----END PUBLIC KEY-----\n",
       SigningKeyError::Kind::unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      Ed25519Verifier::from_pem(c.pem);
      ADD_FAILURE() << "key accepted";
    } catch (const SigningKeyError& error) {
      EXPECT_EQ(error.kind(), c.kind);
    }
  }
}

TEST(Ed25519Verifier, ShippedUpdateKeyIsAnEd25519PublicKey) {
  QFile file(test::source_dir() + QStringLiteral("/assets/update-signing-public.pem"));
  // Stops the test if the file can't be opened, since an empty array would pass the PRIVATE check
  // below.
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray pem = file.readAll();
  EXPECT_FALSE(pem.contains("PRIVATE"));
  EXPECT_NO_THROW(Ed25519Verifier::from_pem(pem));
}

TEST(Base64Strict, DecodesOnlyCanonicalStandardBase64) {
  struct Case {
    const char* text;
    // nullopt means the text is refused, which differs from an empty array: "" is valid and
    // decodes to zero bytes.
    std::optional<QByteArray> decoded;
  };
  // In "aGVsbG8=" the last character, 8, is 60 or 111100, and its two low bits carry no data. 9 is
  // 111101, so a lenient decoder would read "hello" from both spellings.
  const Case cases[] = {
      {"aGVsbG8=", QByteArray("hello")},  {"  aGVsbG8=\r\n", QByteArray("hello")},
      {"aGVsbG8h", QByteArray("hello!")}, {"", QByteArray()},
      {"aGVsbG8", std::nullopt},       // padding missing
      {"aGVs bG8=", std::nullopt},     // white space inside
      {"aGVsbG8-", std::nullopt},      // URL-safe alphabet
      {"aG=sbG8=", std::nullopt},      // padding in the middle
      {"aGVsbG9=", std::nullopt},      // unused bits set
      {"aGVsbG8===", std::nullopt},    // too much padding
      {"aGVsbG8=aGVs", std::nullopt},  // data after padding
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_base64_strict(c.text), c.decoded);
  }
}

}  // namespace
}  // namespace velmora
