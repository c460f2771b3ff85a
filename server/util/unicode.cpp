#include "util/unicode.h"

#include <locale.h>
#include <wctype.h>

namespace tolvane::util {
namespace {

// Decodes one UTF-8 sequence at s[i] and advances i; an invalid byte comes
// back as itself with *ok false (i then advances by one).
char32_t DecodeUtf8(std::string_view s, size_t& i, bool* ok) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  *ok = true;
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
    *ok = false;
    ++i;
    return b0;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) {
      *ok = false;
      ++i;
      return b0;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += static_cast<size_t>(len);
  return cp;
}

void EncodeUtf8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool AllASCII(std::string_view s) {
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

bool IsASCIISpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

bool IsUnicodeSpace(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string TrimSpaceUnicode(std::string_view s) {
  if (AllASCII(s)) {
    size_t b = 0, e = s.size();
    while (b < e && IsASCIISpace(s[b])) ++b;
    while (e > b && IsASCIISpace(s[e - 1])) --e;
    return std::string(s.substr(b, e - b));
  }
  // Forward: skip leading spaces; remember where the last non-space ends.
  size_t i = 0, begin = s.size(), end = 0;
  bool leading = true;
  while (i < s.size()) {
    size_t from = i;
    bool ok = true;
    char32_t c = DecodeUtf8(s, i, &ok);
    bool space = ok && IsUnicodeSpace(c);
    if (leading && space) continue;
    if (leading) {
      leading = false;
      begin = from;
    }
    if (!space) end = i;
  }
  if (leading) return "";
  return std::string(s.substr(begin, end - begin));
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  if (AllASCII(s)) {
    for (char c : s) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    return out;
  }
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  for (size_t i = 0; i < s.size();) {
    size_t from = i;
    bool ok = true;
    char32_t c = DecodeUtf8(s, i, &ok);
    if (!ok) {
      out.append(s.substr(from, i - from));
    } else if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
    } else {
      EncodeUtf8(utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8)) : c, out);
    }
  }
  return out;
}

}  // namespace tolvane::util
