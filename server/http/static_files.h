// Serving files from a directory (the landing page).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.h"

namespace tolvane::http {

// Maps the raw (percent-encoded) URL path below a static mount to a regular
// file inside root_dir, or nullopt. Refused: a ".." segment in any form
// ("..", "%2e%2e"), an encoded '/' inside a segment, backslashes, NUL bytes
// and malformed escapes. The result, symlinks resolved, must lie inside the
// canonical root_dir. A directory answers with its index.html.
std::optional<std::string> ResolveStaticFile(const std::string& root_dir, std::string_view url_path);

// The whole content of a regular file, nullopt when it cannot be read.
std::optional<std::string> ReadFileContents(const std::string& path);

// The handler behind Router::Static: serves the file that the request path
// (minus its first prefix_segments segments) names under root_dir, or passes
// the request on when there is none.
Handler StaticHandler(std::string root_dir, std::size_t prefix_segments);

}  // namespace tolvane::http
