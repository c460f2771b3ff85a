// Small pieces that many handlers share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/strings.h"

namespace tolvane::http {
class Context;
}

namespace tolvane::handlers {

using util::ToLowerASCII;
using util::TrimSpace;

// A base-10 unsigned integer of at most `bits` bits (no sign, no blanks).
std::optional<std::uint64_t> ParseUint(std::string_view s, int bits = 64);
// A base-10 signed 64-bit integer with an optional sign.
std::optional<std::int64_t> ParseInt(std::string_view s);

// True exactly when the e-mail the staff guard stored for this request equals
// SUPER_ADMIN_EMAIL byte for byte; an empty setting means nobody.
bool isSuperAdmin(const http::Context& ctx);

}  // namespace tolvane::handlers
