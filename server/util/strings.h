// Text helpers shared across the server.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::util {

// White space (blank, tab, CR, LF, VT, FF) removed at both ends.
inline std::string TrimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// ASCII letters lower-cased; other bytes unchanged.
inline std::string ToLowerASCII(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace tolvane::util
