/*
 * Provides the staff credential primitives: bcrypt hashing and checking through crypt(3), random
 * passwords and tokens from getrandom, unpadded base64url coding, HMAC and SHA-256 hex digests,
 * HMAC-signed JWT issuing and verifying, and an email-domain check against the email_domains
 * table. IssueToken and ParseToken share the JWT_SECRET read by Secret, the base64url pair and
 * Hmac, so a token issued here verifies only while that secret is unchanged. Failures in hashing,
 * randomness and token handling are raised as Error. The boolean checks and the decoder report
 * failure through their result instead.
 */
#include "auth/auth.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>
#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "db/db.h"
#include "models/models.h"
#include "util/clock.h"
#include "util/env.h"
#include "util/strings.h"

namespace tolvane::auth {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Each byte becomes two lowercase hex digits, high nibble first: 0xA5 gives "a5".
std::string Hex(const unsigned char* p, std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kHex[p[i] >> 4]);
    out.push_back(kHex[p[i] & 0x0f]);
  }
  return out;
}

// Read on every call, so a missing JWT_SECRET fails each issue or parse rather than start-up.
std::string Secret() {
  std::string secret = env::Get("JWT_SECRET");
  if (secret.empty()) throw Error("JWT_SECRET is not configured");
  return secret;
}

// Only the three HMAC-SHA2 names are accepted; any other algorithm name yields nullptr, and
// ParseToken then rejects the token.
const EVP_MD* DigestFor(const std::string& alg) {
  if (alg == "HS256") return EVP_sha256();
  if (alg == "HS384") return EVP_sha384();
  if (alg == "HS512") return EVP_sha512();
  return nullptr;
}

std::string Hmac(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len))
    throw Error("hmac failed");
  return std::string(reinterpret_cast<char*>(out), len);
}

std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(clock::Now().time_since_epoch()).count();
}

// A NumericDate claim: a JSON number of seconds (fractions allowed).
std::optional<double> NumericDate(const nlohmann::json& payload, const char* key) {
  auto it = payload.find(key);
  // An absent or null claim counts as missing, while a string or any other non-number throws
  // instead of being skipped.
  if (it == payload.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) throw Error(std::string("token is malformed: invalid type for claim ") + key);
  return it->get<double>();
}

}  // namespace

std::string HashPassword(const std::string& password) {
  // bcrypt uses only the first 72 bytes and reads a C string, so longer passwords or embedded NULs
  // are rejected rather than silently truncated.
  if (password.size() > 72) throw Error("bcrypt: password length exceeds 72 bytes");
  if (password.find('\0') != std::string::npos) throw Error("bcrypt: password contains a NUL byte");
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Makes a "$2a$" bcrypt setting with cost 10 (2^10 rounds); passing nullptr and 0 leaves the
  // salt bytes to the library.
  if (!crypt_gensalt_rn("$2a$", 10, nullptr, 0, setting, sizeof setting))
    throw Error(std::string("bcrypt: cannot make a salt: ") + std::strerror(errno));
  crypt_data data{};
  const char* hash = crypt_rn(password.c_str(), setting, &data, sizeof data);
  // crypt_rn signals failure with a null result or a string starting with '*'.
  if (!hash || hash[0] == '*') throw Error("bcrypt: hashing failed");
  return hash;
}

bool CheckPassword(const std::string& hash, const std::string& password) {
  // Anything not shaped like a bcrypt hash ("$2" prefix, at least 7 characters) fails without
  // calling crypt.
  if (hash.size() < 7 || hash[0] != '$' || hash[1] != '2') return false;
  if (password.find('\0') != std::string::npos) return false;
  crypt_data data{};
  const char* got = crypt_rn(password.c_str(), hash.c_str(), &data, sizeof data);
  if (!got || got[0] == '*') return false;
  std::size_t n = std::strlen(got);
  // Re-hashing with the stored setting reproduces the stored hash for the right password; for
  // equal lengths the comparison takes the same time wherever the strings differ.
  return n == hash.size() && CRYPTO_memcmp(got, hash.data(), n) == 0;
}

void RandomBytes(unsigned char* buf, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    // getrandom may return fewer bytes than asked or be interrupted, so the loop retries on EINTR
    // and continues from where it stopped.
    ssize_t r = ::getrandom(buf + done, n - done, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw Error(std::string("random source failed: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(r);
  }
}

std::string RandomPassword(int n) {
  // Example: n = 12 draws 12 bytes, hex-encodes them to 24 characters and keeps the first 12; any
  // n below 8 is raised to 8.
  if (n < 8) n = 8;
  std::string bytes(static_cast<std::size_t>(n), '\0');
  RandomBytes(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  return Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).substr(0, static_cast<size_t>(n));
}

std::string RandomToken(int n) {
  // n counts bytes, so the token is 2n hex characters: n = 32 gives 64, and a negative n gives an
  // empty string.
  if (n < 0) n = 0;
  std::string bytes(static_cast<std::size_t>(n), '\0');
  RandomBytes(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size());
  return Hex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Base64URLEncode(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  // Whole 3-byte groups become 4 characters and no '=' padding is added, so 1 or 2 leftover bytes
  // give 2 or 3 characters; 5 bytes give 4 + 3 = 7.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (bytes.size() - i == 1) {
    unsigned v = b(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64URLDecode(const std::string& text) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  // A length of 4k+1 cannot come from any byte string; '=' padding and characters outside the
  // alphabet also make the decode fail.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = val(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // Each character adds 6 bits and a byte is emitted whenever 8 or more are pending, so 4
    // characters yield 3 bytes and 3 characters yield 2.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // Left-over bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::string HmacHex(const std::string& key, const std::string& data) {
  std::string mac = Hmac(EVP_sha256(), key, data);
  return Hex(reinterpret_cast<const unsigned char*>(mac.data()), mac.size());
}

std::string Sha256Hex(const std::string& data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  return Hex(out, sizeof out);
}

std::string IssueToken(const models::StaffAccount& account) {
  std::string secret = Secret();
  std::int64_t now = UnixNow();
  // ordered_json keeps the claims in insertion order (staffId, email, exp, iat) in the signed
  // payload.
  nlohmann::ordered_json payload;
  payload["staffId"] = account.id;
  payload["email"] = account.email;
  payload["exp"] = now + kTokenLifetimeSeconds;
  payload["iat"] = now;
  std::string signing_input = Base64URLEncode(R"({"alg":"HS256","typ":"JWT"})") + "." +
                              Base64URLEncode(payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  return signing_input + "." + Base64URLEncode(Hmac(EVP_sha256(), secret, signing_input));
}

StaffClaims ParseToken(const std::string& token) {
  std::string secret = Secret();
  size_t d1 = token.find('.');
  size_t d2 = d1 == std::string::npos ? std::string::npos : token.find('.', d1 + 1);
  // Exactly two dots are required: "a.b" and "a.b.c.d" are both malformed.
  if (d1 == std::string::npos || d2 == std::string::npos || token.find('.', d2 + 1) != std::string::npos)
    throw Error("token is malformed: token contains an invalid number of segments");
  auto header_raw = Base64URLDecode(token.substr(0, d1));
  auto payload_raw = Base64URLDecode(token.substr(d1 + 1, d2 - d1 - 1));
  auto signature = Base64URLDecode(token.substr(d2 + 1));
  if (!header_raw || !payload_raw || !signature) throw Error("token is malformed: could not base64 decode");

  nlohmann::json header, payload;
  try {
    header = nlohmann::json::parse(*header_raw);
    payload = nlohmann::json::parse(*payload_raw);
  } catch (const nlohmann::json::exception&) {
    throw Error("token is malformed: could not JSON decode");
  }
  if (!header.is_object() || !payload.is_object()) throw Error("token is malformed: not a JSON object");

  StaffClaims claims;
  // staffId must be a non-negative integer JSON number and email must be a string; either may be
  // absent or null and is then left unset.
  if (auto it = payload.find("staffId"); it != payload.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) throw Error("token is malformed: invalid staffId");
    claims.staffId = it->get<std::uint64_t>();
  }
  if (auto it = payload.find("email"); it != payload.end() && !it->is_null()) {
    if (!it->is_string()) throw Error("token is malformed: invalid email");
    claims.email = it->get<std::string>();
  }

  auto alg_it = header.find("alg");
  const EVP_MD* md = (alg_it != header.end() && alg_it->is_string()) ? DigestFor(alg_it->get<std::string>()) : nullptr;
  if (!md) throw Error("token is unverifiable: signing method is not allowed");
  // The MAC is recomputed over the header and payload text exactly as received, up to the second
  // dot, using the algorithm the header names.
  std::string expected = Hmac(md, secret, token.substr(0, d2));
  if (expected.size() != signature->size() ||
      CRYPTO_memcmp(expected.data(), signature->data(), expected.size()) != 0)
    throw Error("token signature is invalid");

  auto exp = NumericDate(payload, "exp");
  auto nbf = NumericDate(payload, "nbf");
  auto iat = NumericDate(payload, "iat");
  double now = std::chrono::duration<double>(clock::Now().time_since_epoch()).count();
  // A token stops being valid at the exp second itself, and nbf allows use from that second on;
  // fractional claims are truncated when stored.
  if (exp && !(now < *exp)) throw Error("token has invalid claims: token is expired");
  if (nbf && now < *nbf) throw Error("token has invalid claims: token is not valid yet");
  if (exp) claims.exp = static_cast<std::int64_t>(*exp);
  if (iat) claims.iat = static_cast<std::int64_t>(*iat);
  if (nbf) claims.nbf = static_cast<std::int64_t>(*nbf);
  return claims;
}

std::string EmailDomainPart(const std::string& email) {
  std::string e = util::ToLowerASCII(util::TrimSpace(email));
  size_t at = e.find('@');
  if (at == std::string::npos || e.find('@', at + 1) != std::string::npos) return "";
  return e.substr(at + 1);
}

bool IsEmailDomainAllowed(db::Executor& db, const std::string& email) {
  std::string domain = EmailDomainPart(email);
  if (domain.empty()) return false;
  try {
    auto active = db.QueryRow("SELECT COUNT(*) FROM email_domains WHERE is_active = ?", {true});
    if (!active) return false;
    // With no active domain rows, every address with a domain passes; otherwise its domain must
    // match an active row exactly. Any query error denies.
    if (active->Int(0) == 0) return true;
    auto match = db.QueryRow("SELECT COUNT(*) FROM email_domains WHERE domain = ? AND is_active = ?", {domain, true});
    return match && match->Int(0) > 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tolvane::auth
