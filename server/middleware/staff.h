// The staff guard: every staff route sits behind it. It checks the bearer
// token and puts the token's staff id ("staffId") and e-mail ("staffEmail")
// into the request for the handlers. It does not consult the database: a
// token stays valid for its lifetime.
#pragma once

#include <cstdint>

#include "http/router.h"

namespace tolvane::middleware {

http::Middleware RequireStaff();

// The staff id that the guard stored, or 0 when there is none.
std::uint64_t StaffIDFromCtx(const http::Context& ctx);

}  // namespace tolvane::middleware
