/*
 * Binds request bodies to caller-supplied field bindings. DecodeBody chooses urlencoded, multipart
 * or JSON decoding from the media type, and anything else is tried as JSON. For JSON, invalid
 * UTF-8 is replaced before parsing, then each object key is matched to a Field (exact name first,
 * then case-insensitive) and converted with strict type rules; unknown keys are skipped and null
 * leaves a target untouched. Form and multipart pairs are grouped per binding so that repeated
 * keys fill vectors, and their text is converted with from_chars. Decoding stops with false at the
 * first value that fails, and fields written before that point keep their new values.
 */
#include "http/json_body.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "http/context.h"
#include "http/url.h"

namespace tolvane::http {
namespace {

// IsOptional and IsVector select the optional and vector branches and name the inner type.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
  using Inner = T;
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
  using Inner = T;
};

// ---- UTF-8 repair ----

// Length of the valid UTF-8 sequence at s[i], 0 when it is invalid.
std::size_t ValidSequence(std::string_view s, std::size_t i) {
  // b reads without a bounds check, and callers pass i < s.size(). cont does check its bounds, so
  // a sequence cut off at the end of the text counts as invalid.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 are excluded because they can only start overlong two-byte forms. 0xF5 and
  // above, and lone continuation bytes, fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    unsigned char c1 = b(i + 1);
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 > 0x8F) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Replaces each byte that starts no valid sequence with U+FFFD; nullopt when
// the text is valid already (the common case costs one scan, no copy).
std::optional<std::string> RepairUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = ValidSequence(s, i);
    if (n == 0) break;
    i += n;
  }
  if (i == s.size()) return std::nullopt;
  // The valid prefix is copied as it is. After that, each invalid byte becomes U+FFFD and scanning
  // resumes at the next byte: lead byte 0xC3 followed by 'A' yields U+FFFD then 'A'.
  std::string out(s.substr(0, i));
  while (i < s.size()) {
    std::size_t n = ValidSequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// ---- JSON values into targets ----

template <class J, class T>
bool ToInteger(const J& v, T& out) {
  // Unsigned JSON numbers are checked against T's maximum, so 300 into std::uint8_t fails instead
  // of wrapping.
  if (v.is_number_unsigned()) {
    auto u = v.template get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  // Negative numbers fail for unsigned T. Signed T is checked against both bounds, so -129 fails
  // for std::int8_t.
  if (v.is_number_integer()) {
    auto i = v.template get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (i < 0) return false;
      if (static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max()) return false;
    } else {
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) return false;
    }
    out = static_cast<T>(i);
    return true;
  }
  return false;  // strings, floats (1.0, 1e2), booleans, containers
}

// Decodes v (never null here) into a scalar target.
template <class J, class T>
bool ToScalar(const J& v, T& out) {
  // Strings and booleans need the matching JSON type, with no coercion: "5" does not fill an int,
  // and 5 does not fill a string. A double accepts any JSON number, integers included.
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return false;
    out = v.template get_ref<const std::string&>();
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return false;
    out = v.template get<bool>();
    return true;
  } else if constexpr (std::is_same_v<T, double>) {
    if (!v.is_number()) return false;
    out = v.template get<double>();
    return true;
  } else {
    return ToInteger(v, out);
  }
}

template <class J>
bool Assign(const J& v, const FieldTarget& target) {
  if (v.is_null()) return true;  // a null leaves the target as it is
  return std::visit(
      [&](auto& t) -> bool {
        using P = std::decay_t<decltype(t)>;
        // A JsonDecoder receives nlohmann::json, so an ordered_json value is converted to that
        // type first.
        if constexpr (std::is_same_v<P, JsonDecoder>) {
          if constexpr (std::is_same_v<J, nlohmann::json>) {
            return t(v);
          } else {
            return t(nlohmann::json(v));
          }
        } else {
          using T = std::remove_pointer_t<P>;
          if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
            *t = T(v);
            return true;
          } else if constexpr (IsOptional<T>::value) {
            // The optional is written only after the inner conversion succeeds, so a bad value
            // leaves it as it was.
            typename IsOptional<T>::Inner inner{};
            if (!ToScalar(v, inner)) return false;
            *t = std::move(inner);
            return true;
          } else if constexpr (IsVector<T>::value) {
            // Null elements keep the default inner value, so [1, null, 3] into vector<int> gives
            // {1, 0, 3}. Any other bad element fails the field and leaves the target untouched.
            if (!v.is_array()) return false;
            T out;
            out.reserve(v.size());
            for (const auto& el : v) {
              typename IsVector<T>::Inner item{};
              if (!el.is_null() && !ToScalar(el, item)) return false;
              out.push_back(std::move(item));
            }
            *t = std::move(out);
            return true;
          } else {
            return ToScalar(v, *t);
          }
        }
      },
      target);
}

// Two passes make an exact match win over a case-insensitive one: with bindings "id" and "ID", the
// key "ID" binds "ID".
const Field* FindField(Fields fields, std::string_view key) {
  for (const Field& f : fields) {
    if (f.name == key) return &f;
  }
  for (const Field& f : fields) {
    if (EqualsIgnoreCase(f.name, key)) return &f;
  }
  return nullptr;
}

template <class J>
bool DecodeObject(const J& value, Fields fields) {
  // A null body succeeds with nothing set; any other non-object fails. Keys without a binding are
  // skipped.
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const Field* f = FindField(fields, it.key());
    if (f != nullptr && !Assign(it.value(), f->target)) return false;
  }
  return true;
}

// ---- text values (forms) into targets ----

bool ParseBoolText(std::string_view s, bool& out) {
  // Only these spellings are accepted, so "yes", "on" and "TrUe" fail.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (s == t) return out = true, true;
  }
  for (auto f : kFalse) {
    if (s == f) return out = false, true;
  }
  return false;
}

template <class T>
bool ParseIntText(std::string_view s, T& out) {
  // One leading '+' is allowed because from_chars rejects it. "+-5" is refused so the sign cannot
  // be doubled, and "12abc" fails because the whole input must be consumed.
  bool plus = !s.empty() && s.front() == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s.front() == '-')) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

template <class T>
bool FromText(std::string_view s, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    out = std::string(s);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    return ParseBoolText(s, out);
  } else if constexpr (std::is_same_v<T, double>) {
    // Signs are handled the same way as for integers. Non-finite results, which from_chars
    // produces for "inf" or "nan", are rejected.
    double d = 0;
    bool plus = !s.empty() && s.front() == '+';
    if (plus) s.remove_prefix(1);
    if (s.empty() || (plus && s.front() == '-')) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
    if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d)) return false;
    out = d;
    return true;
  } else {
    return ParseIntText(s, out);
  }
}

// values: every value of the key, in order (at least one).
bool AssignText(const std::vector<std::string_view>& values, const FieldTarget& target) {
  return std::visit(
      [&](auto& t) -> bool {
        using P = std::decay_t<decltype(t)>;
        if constexpr (std::is_same_v<P, JsonDecoder>) {
          // A JsonDecoder and JSON targets receive the first value as a JSON string, not as parsed
          // JSON: "5" arrives as the string "5".
          return t(nlohmann::json(std::string(values.front())));
        } else {
          using T = std::remove_pointer_t<P>;
          if constexpr (std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>) {
            *t = T(std::string(values.front()));
            return true;
          } else if constexpr (IsVector<T>::value) {
            // Vectors take every value of the key, in order. Empty values are converted too, so an
            // empty entry fails for vector<int>.
            T out;
            for (std::string_view s : values) {
              typename IsVector<T>::Inner item{};
              if (!FromText(s, item)) return false;
              out.push_back(std::move(item));
            }
            *t = std::move(out);
            return true;
          } else if constexpr (IsOptional<T>::value) {
            using Inner = typename IsOptional<T>::Inner;
            // An empty value leaves a non-string target unchanged, so a blank field "age=" keeps
            // the default instead of failing. String targets take the empty text.
            if (values.front().empty() && !std::is_same_v<Inner, std::string>) return true;
            Inner inner{};
            if (!FromText(values.front(), inner)) return false;
            *t = std::move(inner);
            return true;
          } else {
            // When a key repeats, only its first value reaches a scalar target.
            if (values.front().empty() && !std::is_same_v<T, std::string>) return true;
            return FromText(values.front(), *t);
          }
        }
      },
      target);
}

// Applies key/value pairs (form or multipart fields) to the bindings.
bool DecodePairs(const std::vector<std::pair<std::string_view, std::string_view>>& pairs, Fields fields) {
  // Group the values by binding, keeping the order of first appearance.
  std::vector<std::pair<const Field*, std::vector<std::string_view>>> groups;
  for (const auto& [k, v] : pairs) {
    const Field* f = FindField(fields, k);
    if (f == nullptr) continue;
    // Groups are keyed by Field pointer, so "Name" and "name" that find the same binding end up in
    // one group.
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == f; });
    if (it == groups.end()) {
      groups.emplace_back(f, std::vector<std::string_view>{v});
    } else {
      it->second.push_back(v);
    }
  }
  for (const auto& [f, values] : groups) {
    // Conversion starts only after grouping. A failure stops at that binding, and groups handled
    // before it keep their values.
    if (!AssignText(values, f->target)) return false;
  }
  return true;
}

}  // namespace

bool DecodeJSON(std::string_view body, Fields fields) {
  // Repairing before parsing turns invalid UTF-8 into U+FFFD instead of failing the parse. body
  // then views into repaired, which lives until the function returns.
  std::optional<std::string> repaired = RepairUtf8(body);
  if (repaired) body = *repaired;
  // Parsing does not throw: a syntax error yields a discarded value, which is answered with false.
  nlohmann::ordered_json value = nlohmann::ordered_json::parse(body, nullptr, false);
  if (value.is_discarded()) return false;
  return DecodeObject(value, fields);
}

// No UTF-8 repair or parsing happens here; the caller's parsed value goes straight to binding.
bool DecodeJSONValue(const nlohmann::json& value, Fields fields) { return DecodeObject(value, fields); }

bool DecodeForm(std::string_view urlencoded, Fields fields) {
  // decoded owns the strings, and pairs holds views into them, so decoded must stay alive through
  // DecodePairs.
  std::vector<std::pair<std::string, std::string>> decoded = ParseQuery(urlencoded);
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(decoded.size());
  for (const auto& [k, v] : decoded) pairs.emplace_back(k, v);
  return DecodePairs(pairs, fields);
}

bool DecodeBody(const Context& ctx, Fields fields) {
  std::string media = MediaType(ctx.content_type());
  if (media == "application/x-www-form-urlencoded") return DecodeForm(ctx.body(), fields);
  if (media == "multipart/form-data") {
    const MultipartForm* form = ctx.multipart();
    // A multipart body that fails to parse returns false and is not tried as JSON. Each value of a
    // repeated field becomes a pair of its own.
    if (form == nullptr) return false;
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (const auto& [name, values] : form->fields) {
      for (const std::string& v : values) pairs.emplace_back(name, v);
    }
    return DecodePairs(pairs, fields);
  }
  // Any other media type is tried as JSON, including a request with no Content-Type. An empty body
  // then fails to parse and returns false.
  return DecodeJSON(ctx.body(), fields);
}

}  // namespace tolvane::http
