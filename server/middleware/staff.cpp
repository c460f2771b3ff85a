#include "middleware/staff.h"

#include "auth/auth.h"
#include "http/context.h"

namespace tolvane::middleware {
namespace {

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

http::Middleware RequireStaff() {
  http::Middleware m;
  m.handler = [](http::Context& ctx) {
    const std::string& header = ctx.header("Authorization");
    constexpr std::string_view kPrefix = "Bearer ";
    if (header.empty() || header.compare(0, kPrefix.size(), kPrefix) != 0)
      return ctx.Error(401, "Unauthorized");
    std::string token = TrimSpace(std::string_view(header).substr(kPrefix.size()));
    auth::StaffClaims claims;
    try {
      claims = auth::ParseToken(token);
    } catch (const std::exception&) {
      return ctx.Error(401, "Invalid or expired token");
    }
    ctx.SetLocal("staffId", claims.staffId);
    ctx.SetLocal("staffEmail", claims.email);
    ctx.Next();
  };
  // A request without a token is refused here without reaching later entries.
  m.options.inline_ok = true;
  m.options.ends_walk = [](const http::Context& ctx) {
    return ctx.header("Authorization").rfind("Bearer ", 0) != 0;
  };
  return m;
}

std::uint64_t StaffIDFromCtx(const http::Context& ctx) {
  const std::uint64_t* id = ctx.GetLocal<std::uint64_t>("staffId");
  return id ? *id : 0;
}

}  // namespace tolvane::middleware
