/*
 * Implements the text helpers declared in url.h. Both percent decoders share one loop, which
 * differs only in whether a malformed escape is kept literally or fails the whole decode;
 * ParseQuery builds on the lenient form. Comparison, lower-casing and trimming touch ASCII only
 * and leave every other byte as it is.
 */
#include "http/url.h"

namespace tolvane::http {
namespace {

// -1 marks a non-hex character, which makes the escape malformed.
int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only 'A' to 'Z' change; bytes of 0x80 and above stay as they are.
char LowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// Shared loop of the two decoders; returns false on a malformed escape when strict.
bool Decode(std::string_view s, bool plus_as_space, bool strict, std::string& out) {
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape cut short by the end counts as malformed: "%4" at the end gives hi = 4 and lo =
      // -1.
      int hi = (i + 1 < s.size()) ? HexValue(s[i + 1]) : -1;
      int lo = (i + 2 < s.size()) ? HexValue(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, i.e. 'A'; i then skips the two hex digits.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
      // When lenient, only the '%' is kept, and the following characters are read again as plain
      // text, so "%zz" stays "%zz".
      if (strict) return false;
      out.push_back(c);
    } else if (c == '+' && plus_as_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return true;
}

}  // namespace

std::string PercentDecode(std::string_view s, bool plus_as_space) {
  std::string out;
  Decode(s, plus_as_space, false, out);
  return out;
}

std::optional<std::string> PercentDecodeStrict(std::string_view s, bool plus_as_space) {
  std::string out;
  if (!Decode(s, plus_as_space, true, out)) return std::nullopt;
  return out;
}

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // "a=1&&b" leaves an empty piece between the two '&', which adds no pair.
    if (piece.empty()) continue;
    // The split is at the first '=', so "k=a=b" gives the key "k" and the value "a=b".
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(PercentDecode(piece, true), std::string{});
    } else {
      out.emplace_back(PercentDecode(piece.substr(0, eq), true), PercentDecode(piece.substr(eq + 1), true));
    }
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  // Strings of different length can never match, so the loop compares equal lengths only.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

std::string_view TrimSpace(std::string_view s) noexcept {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool HasToken(std::string_view header_value, std::string_view token) noexcept {
  while (true) {
    std::size_t comma = header_value.find(',');
    // Each comma-separated piece is trimmed before the comparison, so " Upgrade " matches
    // "upgrade"; the last piece runs to the end of the value.
    if (EqualsIgnoreCase(TrimSpace(header_value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    header_value.remove_prefix(comma + 1);
  }
}

std::string MediaType(std::string_view content_type) {
  // Without ';' the whole value is used.
  return ToLower(TrimSpace(content_type.substr(0, content_type.find(';'))));
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      // Quotes become numeric entities.
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace tolvane::http
