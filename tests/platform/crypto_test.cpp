// The system's cryptography behind one facility: the same answers from OpenSSL and from CNG (this file is
// built for both), by the published test vectors.
#include <gtest/gtest.h>

#include <set>

#include "platform/crypto.h"
#include "platform/timezone.h"

namespace tarnwell::platform {
namespace {

TEST(Crypto, DigestsMatchTheStandardVectors) {
  struct Case {
    HashAlgo algo;
    std::string data;
    std::string hex;
  };
  const Case cases[] = {
      {HashAlgo::Sha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {HashAlgo::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {HashAlgo::Md5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {HashAlgo::Md5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HexOf(Digest(c.algo, c.data)), c.hex) << c.data;
  }
}

TEST(Crypto, HashInPiecesIsTheHashOfTheWholeAndStartsOverAfterFinish) {
  std::string whole;
  for (int i = 0; i < 5000; ++i) whole += static_cast<char>(i * 7);
  for (auto algo : {HashAlgo::Sha256, HashAlgo::Md5}) {
    Hash h(algo);
    for (size_t at = 0; at < whole.size(); at += 333) h.Update(std::string_view(whole).substr(at, 333));
    EXPECT_EQ(h.Finish(), Digest(algo, whole));
    h.Update("abc");
    EXPECT_EQ(h.Finish(), Digest(algo, "abc")) << "Finish must leave a fresh hash";
  }
}

TEST(Crypto, HmacSha256MatchesTheStandardVectors) {
  // RFC 4231 case 2; an empty key (CNG refuses one, so it is padded the way HMAC pads); a key longer
  // than the block, which HMAC hashes first.
  EXPECT_EQ(HexOf(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexOf(HmacSha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(HexOf(HmacSha256(std::string(100, 'k'), "long key")),
            "5903eedefe0bba3f15b658715e41d71f1848739bddf19e497e968df5723dcd56");
}

TEST(Crypto, RandomBytesAreFreshEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    unsigned char b[16] = {};
    ASSERT_TRUE(RandomBytes(b));
    seen.insert(HexOf({reinterpret_cast<const char*>(b), sizeof b}));
  }
  EXPECT_EQ(seen.size(), 20u);
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokeN"));
  EXPECT_FALSE(ConstantTimeEqual("token", "token2"));
  EXPECT_FALSE(ConstantTimeEqual("", "x"));
}

TEST(TimeZones, WindowsNamesMapToIanaNames) {
  EXPECT_EQ(IanaZoneForWindows("E. South America Standard Time"), "America/Sao_Paulo");
  EXPECT_EQ(IanaZoneForWindows("UTC"), "Etc/UTC");
  EXPECT_EQ(IanaZoneForWindows("GMT Standard Time"), "Europe/London");
  EXPECT_EQ(IanaZoneForWindows("No Such Standard Time"), "");
}

}  // namespace
}  // namespace tarnwell::platform
