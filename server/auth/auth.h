// Credential primitives of staff identity: password hashes, random
// passwords and codes, staff session tokens and the e-mail domain allow-list.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace tolvane::db {
class Executor;
}
namespace tolvane::models {
struct StaffAccount;
}

namespace tolvane::auth {

// Session tokens live for 7 days.
inline constexpr std::int64_t kTokenLifetimeSeconds = 7 * 24 * 3600;

// The claims of a staff session token, in their payload order:
// "staffId", "email", "exp", "iat".
struct StaffClaims {
  std::uint64_t staffId = 0;
  std::string email;
  std::optional<std::int64_t> exp;
  std::optional<std::int64_t> iat;
  std::optional<std::int64_t> nbf;  // never issued, checked when present
};

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// bcrypt "$2a$" with cost 10. Throws auth::Error for a password over 72 bytes
// (the bcrypt limit) or one that holds a NUL byte.
std::string HashPassword(const std::string& password);
// True exactly when password verifies against hash; a malformed hash is false.
bool CheckPassword(const std::string& hash, const std::string& password);

// n (at least 8) lower-case hexadecimal digits from the OS random source.
std::string RandomPassword(int n);
// 2n lower-case hexadecimal digits of n random bytes.
std::string RandomToken(int n);
// Fills buf with n bytes from the OS random source.
void RandomBytes(unsigned char* buf, std::size_t n);

// HS256 JWS over {"staffId","email","exp","iat"} with the secret JWT_SECRET
// (read at each call). Throws auth::Error when the secret is empty.
std::string IssueToken(const models::StaffAccount& account);
// Verifies a token (HS256/HS384/HS512 under JWT_SECRET; "none" and every other
// algorithm are refused), checks exp and nbf against clock::Now() without
// leeway and returns its claims. Throws auth::Error on any failure.
StaffClaims ParseToken(const std::string& token);

// The domain part of an address: trimmed, lower-cased, the second of exactly
// two "@"-separated pieces; "" otherwise.
std::string EmailDomainPart(const std::string& email);
// The allow-list rule: no active domain rows means every domain is allowed;
// otherwise the address's domain must be an active row. A database failure
// means not allowed.
bool IsEmailDomainAllowed(db::Executor& db, const std::string& email);

// Base64 helpers shared with other token and cipher code.
std::string Base64URLEncode(const std::string& bytes);  // no padding
std::optional<std::string> Base64URLDecode(const std::string& text);  // no padding accepted
std::string HmacHex(const std::string& key, const std::string& data);  // HMAC-SHA-256, lower-case hex
std::string Sha256Hex(const std::string& data);

}  // namespace tolvane::auth
