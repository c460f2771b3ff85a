// Binding request bodies to local variables.
//
//   std::string email; std::int64_t n = 0; std::optional<std::string> note;
//   if (!http::DecodeJSON(ctx.body(), {{"email", &email}, {"n", &n}, {"note", &note}}))
//     return ctx.Error(400, "Invalid payload");
//
// Rules (strict typing, lenient shape):
//  - The body is a JSON object, or the literal null (success, nothing set).
//    Anything else fails: another top-level value, malformed text, an empty
//    body, trailing garbage.
//  - Keys are matched to bindings exactly first, else ASCII case-insensitively;
//    unknown keys are ignored; keys are applied in the order of the body.
//  - A missing key or a null value leaves the target unchanged.
//  - A value of the wrong type fails: a string for a number, a number for a
//    string, a fraction or exponent (even 1.0) for an integer, a negative
//    number for an unsigned target, a value outside the target's range, a
//    non-array for a vector, a wrong element inside a vector (a null element
//    becomes the element's zero value).
//  - Invalid UTF-8 inside strings is replaced by U+FFFD, not refused.
// Targets hold the values decoded so far when decoding fails; callers answer
// 400 and ignore them.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvane::http {

class Context;

// A nested value decoder: receives the (non-null) JSON value of its key and
// returns false to fail the whole decode.
using JsonDecoder = std::function<bool(const nlohmann::json&)>;

using FieldTarget =
    std::variant<std::string*, bool*, std::int64_t*, int*, std::uint64_t*, double*,
                 std::optional<std::string>*, std::optional<bool>*, std::optional<std::int64_t>*,
                 std::optional<int>*, std::optional<std::uint64_t>*, std::optional<double>*,
                 std::vector<std::string>*, std::vector<std::int64_t>*, std::vector<std::uint64_t>*,
                 nlohmann::json*, nlohmann::ordered_json*, JsonDecoder>;

struct Field {
  std::string_view name;
  FieldTarget target;
};

using Fields = std::initializer_list<Field>;

// Decodes a JSON body (see the rules above).
bool DecodeJSON(std::string_view body, Fields fields);

// The same rules applied to an already parsed value (nested objects inside a
// JsonDecoder): it must be an object or null.
bool DecodeJSONValue(const nlohmann::json& value, Fields fields);

// Decodes an application/x-www-form-urlencoded body. Strings are taken as
// they are; numbers and booleans are parsed from the text (an empty value
// leaves the target unchanged, an unparseable one fails); a repeated key
// fills a vector, a scalar takes the first value; a raw JSON target receives
// the text as a JSON string.
bool DecodeForm(std::string_view urlencoded, Fields fields);

// Decodes the request body by its content type: urlencoded forms as
// DecodeForm, multipart forms from their text fields (a malformed multipart
// body fails), everything else (JSON, none, other) as DecodeJSON.
bool DecodeBody(const Context& ctx, Fields fields);

}  // namespace tolvane::http
