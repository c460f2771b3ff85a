/*
 * Parses decimal integers taken from request text and tells whether the current staff member is
 * the super-administrator, by comparing the e-mail the staff guard stored with an environment
 * setting.
 */
#include "handlers/common.h"

#include <charconv>

#include "http/context.h"
#include "util/env.h"

namespace tolvane::handlers {

std::optional<std::uint64_t> ParseUint(std::string_view s, int bits) {
  if (s.empty() || s.front() == '+' || s.front() == '-') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  // Shifting by 64 or more is undefined, so the width check runs only below 64 bits; with bits =
  // 32, "4294967295" passes and "4294967296" gives 1 after the shift and is rejected.
  if (bits < 64 && v >> bits) return std::nullopt;
  return v;
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  // Only one leading '+' is dropped: "+" becomes empty and "++5" still starts with '+', so both
  // give nullopt.
  if (s.empty() || s.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool isSuperAdmin(const http::Context& ctx) {
  std::string admin = env::Get("SUPER_ADMIN_EMAIL");
  if (admin.empty()) return false;
  const std::string* email = ctx.GetLocal<std::string>("staffEmail");
  return email && *email == admin;
}

}  // namespace tolvane::handlers
