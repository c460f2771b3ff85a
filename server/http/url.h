// Small text helpers of the web layer: percent-decoding, query strings and
// case-insensitive comparisons of header names and tokens. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::http {

// Decodes %XX escapes (and '+' as a blank when plus_as_space). Malformed
// escapes are kept literally, as browsers and most servers do for queries.
std::string PercentDecode(std::string_view s, bool plus_as_space = false);

// Like PercentDecode but refuses a malformed escape ("%4", "%zz").
std::optional<std::string> PercentDecodeStrict(std::string_view s, bool plus_as_space = false);

// Splits "a=1&b=x+y" into decoded pairs in their order. Empty pieces are
// skipped; a key without '=' has the value "".
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query);

// ASCII case-insensitive equality (header names, path segments, tokens).
bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept;

std::string ToLower(std::string_view s);

// Cuts blanks and tabs at both ends.
std::string_view TrimSpace(std::string_view s) noexcept;

// True when the comma-separated header value holds token (case-insensitive),
// e.g. HasToken("keep-alive, Upgrade", "upgrade").
bool HasToken(std::string_view header_value, std::string_view token) noexcept;

// The media type of a Content-Type value, lower-cased, without parameters:
// "Multipart/Form-Data; boundary=x" -> "multipart/form-data".
std::string MediaType(std::string_view content_type);

// Escapes & < > " ' for inclusion in an HTML or plain-text answer.
std::string HtmlEscape(std::string_view s);

}  // namespace tolvane::http
