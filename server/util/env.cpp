/*
 * Reads .env files line by line into the process environment through setenv without overwrite. The
 * getters turn unset, empty or malformed values into defaults.
 */
#include "util/env.h"

#include "util/strings.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tolvane::env {
namespace {

// Parses the value part of a line: quoted values keep their inner text,
// unquoted ones end at an inline " #" comment.
std::string ParseValue(const std::string& raw) {
  std::string v = util::TrimSpace(raw);
  // Single quotes keep the text as written up to the next quote, with no escapes, and text after
  // the closing quote is dropped. An unclosed single quote falls through to the unquoted rules.
  if (v.size() >= 2 && v.front() == '\'') {
    size_t end = v.find('\'', 1);
    if (end != std::string::npos) return v.substr(1, end - 1);
  }
  if (v.size() >= 2 && v.front() == '"') {
    std::string out;
    for (size_t i = 1; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') return out;
      if (c == '\\' && i + 1 < v.size()) {
        char n = v[++i];
        switch (n) {
          case 'n': out.push_back('\n'); break;
          case 't': out.push_back('\t'); break;
          case 'r': out.push_back('\r'); break;
          default: out.push_back(n); break;
        }
        continue;
      }
      out.push_back(c);
    }
    return v;  // unterminated quote: keep the text as written
  }
  // Only " #" starts a comment, so "a#b" keeps its #.
  size_t hash = v.find(" #");
  if (hash != std::string::npos) v = util::TrimSpace(v.substr(0, hash));
  return v;
}

}  // namespace

bool LoadDotEnv(const std::string& path) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    std::string t = util::TrimSpace(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.rfind("export ", 0) == 0) t = util::TrimSpace(t.substr(7));
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    // The key ends at the first '=', so values may themselves contain '='.
    std::string key = util::TrimSpace(t.substr(0, eq));
    if (key.empty()) continue;
    std::string value = ParseValue(t.substr(eq + 1));
    ::setenv(key.c_str(), value.c_str(), /*overwrite=*/0);
  }
  // Reaching end of file is not an error; only a failed read (badbit) returns false.
  return !in.bad();
}

std::string Get(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string GetOr(const char* name, const std::string& def) {
  std::string v = Get(name);
  return v.empty() ? def : v;
}

int GetPositiveInt(const char* name, int def) {
  std::string v = Get(name);
  if (v.empty()) return def;
  char* end = nullptr;
  long n = std::strtol(v.c_str(), &end, 10);
  // The text must parse completely, so "12abc" and "0" give def, as does anything above 1,000,000.
  if (end == v.c_str() || *end != '\0' || n <= 0 || n > 1'000'000) return def;
  return static_cast<int>(n);
}

}  // namespace tolvane::env
