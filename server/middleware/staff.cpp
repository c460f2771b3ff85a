#include "middleware/staff.h"

#include "auth/auth.h"
#include "http/context.h"
#include "util/strings.h"

namespace tolvane::middleware {
namespace {

constexpr std::string_view kBearer = "Bearer ";

// The header begins with "Bearer " (this word, this case, one blank). The
// HTTP parser drops blanks at the end of a field value, so a lone "Bearer"
// is what "Bearer" followed only by blanks arrives as: a bearer header with an
// empty token.
bool HasBearerWord(std::string_view header) {
  return header.rfind(kBearer, 0) == 0 || header == kBearer.substr(0, kBearer.size() - 1);
}

}  // namespace

http::Middleware RequireStaff() {
  http::Middleware m;
  m.handler = [](http::Context& ctx) {
    const std::string& header = ctx.header("Authorization");
    if (!HasBearerWord(header)) return ctx.Error(401, "Unauthorized");
    std::string token = util::TrimSpace(std::string_view(header).substr(kBearer.size() - 1));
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
    return !HasBearerWord(ctx.header("Authorization"));
  };
  return m;
}

std::uint64_t StaffIDFromCtx(const http::Context& ctx) {
  const std::uint64_t* id = ctx.GetLocal<std::uint64_t>("staffId");
  return id ? *id : 0;
}

}  // namespace tolvane::middleware
