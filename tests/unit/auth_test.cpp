/*
 * Tests the auth helpers: random passwords and tokens, password hashing, e-mail domain extraction
 * and signed tokens. Token tests set JWT_SECRET through SecretGuard and pin the clock with
 * clock::SetForTesting. The guard's destructor unsets the secret and resets the clock, so a test
 * leaves neither behind. Forge builds tokens with any header, payload and key, to check which ones
 * ParseToken refuses.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "auth/auth.h"
#include "models/models.h"
#include "util/clock.h"

namespace tolvane {
namespace {

using namespace std::chrono;

class SecretGuard {
 public:
  explicit SecretGuard(const char* secret) {
    if (secret) ::setenv("JWT_SECRET", secret, 1);
    else ::unsetenv("JWT_SECRET");
  }
  ~SecretGuard() {
    ::unsetenv("JWT_SECRET");
    clock::ResetForTesting();
  }
};

models::StaffAccount Account() {
  models::StaffAccount a;
  a.id = 42;
  a.email = "gv@school.edu.vn";
  return a;
}

// Returns the i-th dot-separated part. For "h.p.s" and i = 1, a becomes 2 and b becomes 3, giving
// "p". After the last dot, find returns npos and the substring runs to the end.
std::string Segment(const std::string& token, int i) {
  size_t a = 0;
  for (int k = 0; k < i; ++k) a = token.find('.', a) + 1;
  size_t b = token.find('.', a);
  return token.substr(a, b == std::string::npos ? std::string::npos : b - a);
}

TEST(Random, LengthsAndAlphabet) {
  std::regex hex("^[0-9a-f]*$");
  struct {
    std::string value;
    size_t size;
  } cases[] = {{auth::RandomPassword(5), 8}, {auth::RandomPassword(12), 12}, {auth::RandomToken(24), 48},
               {auth::RandomToken(0), 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.value.size(), c.size);
    EXPECT_TRUE(std::regex_match(c.value, hex)) << c.value;
  }
  // Two draws must differ.
  EXPECT_NE(auth::RandomToken(24), auth::RandomToken(24));
}

TEST(Passwords, HashAndCheck) {
  std::string hash = auth::HashPassword("12345678");
  // rfind at position 0 acts as a starts-with test. The prefix is the bcrypt $2a$ form with cost
  // 10.
  EXPECT_EQ(hash.rfind("$2a$10$", 0), 0u) << hash;
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_TRUE(auth::CheckPassword(hash, "12345678"));
  EXPECT_FALSE(auth::CheckPassword(hash, "12345679"));
  EXPECT_FALSE(auth::CheckPassword("not a hash", "12345678"));
  EXPECT_FALSE(auth::CheckPassword("", ""));
  // 72 bytes is the longest password accepted; one byte more throws instead of being cut short.
  EXPECT_NO_THROW(auth::HashPassword(std::string(72, 'x')));
  EXPECT_THROW(auth::HashPassword(std::string(73, 'x')), auth::Error);
}

TEST(EmailDomain, DomainPart) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"  GV@School.EDU.vn ", "school.edu.vn"}, {"a@b@c", ""}, {"nobody", ""}, {"ends@", ""}, {"@only", "only"},
  };
  for (const auto& c : cases) EXPECT_EQ(auth::EmailDomainPart(c.in), c.want) << c.in;
}

TEST(Tokens, IssuedTokenHasTheClaimsInOrderAndParses) {
  SecretGuard g("test-secret");
  const std::int64_t t0 = 1714959000;
  // The 700 ms are dropped: iat is whole seconds, 1714959000, and exp is 604800 s later,
  // 1715563800.
  clock::SetForTesting(Time(seconds(t0)) + milliseconds(700));
  std::string token = auth::IssueToken(Account());
  EXPECT_EQ(*auth::Base64URLDecode(Segment(token, 0)), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(*auth::Base64URLDecode(Segment(token, 1)),
            R"({"staffId":42,"email":"gv@school.edu.vn","exp":1715563800,"iat":1714959000})");
  auth::StaffClaims c = auth::ParseToken(token);
  EXPECT_EQ(c.staffId, 42u);
  EXPECT_EQ(c.email, "gv@school.edu.vn");
  EXPECT_EQ(c.exp, t0 + 7 * 24 * 3600);
}

TEST(Tokens, ExpiryIsExactToTheSecond) {
  SecretGuard g("test-secret");
  const std::int64_t t0 = 1714959000;
  clock::SetForTesting(Time(seconds(t0)));
  std::string token = auth::IssueToken(Account());
  // One millisecond before iat plus the lifetime, the token still parses; at that exact second it
  // has expired.
  clock::SetForTesting(Time(seconds(t0 + auth::kTokenLifetimeSeconds)) - milliseconds(1));
  EXPECT_NO_THROW(auth::ParseToken(token));
  clock::SetForTesting(Time(seconds(t0 + auth::kTokenLifetimeSeconds)));
  EXPECT_THROW(auth::ParseToken(token), auth::Error);
}

// Signs header.payload with the given algorithm name and key, HS256 digest.
std::string Forge(const std::string& header, const std::string& payload, const std::string& key) {
  std::string input = auth::Base64URLEncode(header) + "." + auth::Base64URLEncode(payload);
  std::string hex = auth::HmacHex(key, input);
  std::string raw;
  // HmacHex returns hex text. Each pair of digits is turned back into a byte, so the signature is
  // the raw digest in base64url.
  for (size_t i = 0; i < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return input + "." + auth::Base64URLEncode(raw);
}

TEST(Tokens, ForgedOrMalformedTokensAreRejected) {
  SecretGuard g("test-secret");
  const std::string payload = R"({"staffId":1,"email":"a@b.c"})";
  // A token without exp is accepted (the system never issues one).
  EXPECT_EQ(auth::ParseToken(Forge(R"({"alg":"HS256","typ":"JWT"})", payload, "test-secret")).staffId, 1u);

  const std::string good = auth::IssueToken(Account());
  std::string tampered = good;
  // Flips one bit in the third character of the payload (the header, its dot, then two
  // characters), leaving the signature unchanged.
  tampered[Segment(good, 0).size() + 3] ^= 1;
  // Refused: a wrong key, alg none with an empty signature, a non-HS256 alg, a string or negative
  // staffId, an nbf far in the future, a tampered payload, the wrong number of segments, and extra
  // bytes after the signature.
  const std::string cases[] = {
      Forge(R"({"alg":"HS256","typ":"JWT"})", payload, "other-secret"),
      auth::Base64URLEncode(R"({"alg":"none","typ":"JWT"})") + "." + auth::Base64URLEncode(payload) + ".",
      Forge(R"({"alg":"RS256","typ":"JWT"})", payload, "test-secret"),
      Forge(R"({"alg":"HS256"})", R"({"staffId":"1"})", "test-secret"),
      Forge(R"({"alg":"HS256"})", R"({"staffId":-1})", "test-secret"),
      Forge(R"({"alg":"HS256"})", R"({"staffId":1,"nbf":99999999999})", "test-secret"),
      tampered,
      "",
      "a.b",
      "a.b.c.d",
      good + "x",
  };
  for (const auto& t : cases) EXPECT_THROW(auth::ParseToken(t), auth::Error) << t;
}

TEST(Tokens, NoSecretMeansNoTokens) {
  std::string token;
  {
    SecretGuard g("test-secret");
    token = auth::IssueToken(Account());
  }
  // A token issued while the secret was set no longer parses once the secret is unset.
  SecretGuard none(nullptr);
  EXPECT_THROW(auth::IssueToken(Account()), auth::Error);
  EXPECT_THROW(auth::ParseToken(token), auth::Error);
}

}  // namespace
}  // namespace tolvane
