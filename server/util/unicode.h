// UTF-8 text helpers that work on code points rather than bytes: white space
// in the Unicode sense and lower case for every script, the way the client
// and the legacy tables treat process and network names.
//
// Bytes that are not valid UTF-8 are never dropped or replaced: they pass
// through unchanged, and trimming stops at them.
#pragma once

#include <string>
#include <string_view>

namespace tolvane::util {

// True for the Unicode white space characters: blank, tab, LF, VT, FF, CR,
// U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool IsUnicodeSpace(char32_t c);

// Unicode white space removed at both ends.
std::string TrimSpaceUnicode(std::string_view s);

// Every letter in lower case (simple case mapping of the C.UTF-8 locale);
// ASCII goes the fast way.
std::string ToLowerUnicode(std::string_view s);

// Trimmed and lower-cased: the key under which a name is compared and stored
// (process names of the application pool, network names of the Wi-Fi tables).
inline std::string FoldKey(std::string_view s) { return ToLowerUnicode(TrimSpaceUnicode(s)); }

}  // namespace tolvane::util
