// Binding JSON, form and multipart bodies to typed targets.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/context.h"
#include "http/json_body.h"

namespace tolvane::http {
namespace {

// One target of every kind, each starting at a recognisable value.
struct Targets {
  // Each field starts at a value that the tests can tell apart from a decoded one.
  std::string s = "unset";
  bool b = false;
  std::int64_t i64 = -1;
  int i32 = -1;
  std::uint64_t u64 = 99;
  double d = -1;
  std::optional<std::string> os;
  std::optional<std::int64_t> oi;
  std::vector<std::string> vs;
  std::vector<std::int64_t> vi;
  std::vector<std::uint64_t> vu;
  // A json target takes any value as it is.
  nlohmann::json raw;

  // The bindings live in the call: an initializer list must not outlive it.
  template <class Decoder>
  bool With(Decoder decode, std::string_view body) {
    // Each key is bound to the field of the same name; the pointer's target type decides which
    // JSON values are accepted.
    return decode(body, {{"s", &s},   {"b", &b},   {"i64", &i64}, {"i32", &i32}, {"u64", &u64}, {"d", &d},
                         {"os", &os}, {"oi", &oi}, {"vs", &vs},   {"vi", &vi},   {"vu", &vu},   {"raw", &raw}});
  }
  // Both decoders get the same binding list, so they are tested on the same targets.
  bool Json(std::string_view body) { return With(DecodeJSON, body); }
  bool Form(std::string_view body) { return With(DecodeForm, body); }
};

// Each parameter is a body that DecodeJSON must refuse.
class JsonRejects : public ::testing::TestWithParam<const char*> {};

TEST_P(JsonRejects, Body) {
  Targets t;
  EXPECT_FALSE(t.Json(GetParam())) << GetParam();
}

// Refused: bodies that are not exactly one JSON object; strings mixed with numbers or booleans;
// integers out of width or sign, or written with a fraction or exponent; a double that overflows;
// and vectors of the wrong shape or element type.
INSTANTIATE_TEST_SUITE_P(
    WrongShapeOrType, JsonRejects,
    ::testing::Values(
        // not an object
        "", "   ", "[]", "[{\"s\":\"x\"}]", "\"text\"", "1", "true", "nul", "{", "{\"s\":\"x\"",
        "{\"s\":\"x\"} trailing", "{} {}",
        // strings and numbers do not mix
        "{\"s\":1}", "{\"s\":true}", "{\"s\":{}}", "{\"os\":5}", "{\"i64\":\"1\"}", "{\"d\":\"1.5\"}",
        "{\"b\":\"true\"}", "{\"b\":1}",
        // integers must be integers of the right width and sign
        "{\"i64\":1.0}", "{\"i64\":1.5}", "{\"i64\":1e2}", "{\"i64\":9223372036854775808}",
        "{\"i32\":2147483648}", "{\"i32\":-2147483649}", "{\"oi\":2.5}", "{\"u64\":-1}",
        "{\"u64\":18446744073709551616}", "{\"d\":1e400}",
        // vectors
        "{\"vs\":\"a\"}", "{\"vs\":{}}", "{\"vs\":[1]}", "{\"vi\":[1.5]}", "{\"vi\":[\"1\"]}", "{\"vu\":[-1]}",
        "{\"vu\":[1,-2]}"));

TEST(JsonDecode, AcceptedValues) {
  Targets t;
  // The extreme value of each integer width is accepted, and so is an exponent for the double.
  // Keys with no binding are ignored, however deeply they nest.
  ASSERT_TRUE(t.Json(R"({"s":"text","b":true,"i64":-9223372036854775808,"i32":-2147483648,
                            "u64":18446744073709551615,"d":1e2,"os":"o","oi":0,
                            "vs":["a","b"],"vi":[1,null,-3],"vu":[],"raw":{"k":[1,"x"]},
                            "unknown":[{"deep":1}]})"));
  EXPECT_EQ(t.s, "text");
  EXPECT_TRUE(t.b);
  EXPECT_EQ(t.i64, INT64_MIN);
  EXPECT_EQ(t.i32, INT32_MIN);
  EXPECT_EQ(t.u64, UINT64_MAX);
  EXPECT_EQ(t.d, 100.0);
  EXPECT_EQ(t.os, "o");
  EXPECT_EQ(t.oi, 0);
  EXPECT_EQ(t.vs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.vi, (std::vector<std::int64_t>{1, 0, -3}));  // a null element is the zero value
  EXPECT_TRUE(t.vu.empty());
  EXPECT_EQ(t.raw, nlohmann::json::parse(R"({"k":[1,"x"]})"));
}

TEST(JsonDecode, NullAndMissingLeaveTargetsAlone) {
  // A body of JSON null is accepted like an empty object. A null value leaves its target as it
  // was, optionals included.
  for (const char* body : {"null", " null ", "{}", R"({"s":null,"os":null,"i64":null,"vs":null,"raw":null})"}) {
    Targets t;
    ASSERT_TRUE(t.Json(body)) << body;
    EXPECT_EQ(t.s, "unset") << body;
    EXPECT_EQ(t.i64, -1) << body;
    EXPECT_FALSE(t.os.has_value()) << body;
    EXPECT_TRUE(t.vs.empty()) << body;
    EXPECT_TRUE(t.raw.is_null()) << body;
  }
}

TEST(JsonDecode, KeysMatchExactlyFirstThenIgnoringCase) {
  std::string email, other;
  // When no key matches exactly, the match ignores case.
  ASSERT_TRUE(DecodeJSON(R"({"EMAIL":"a@x"})", {{"email", &email}}));
  EXPECT_EQ(email, "a@x");

  // Keys apply in body order: a later case-variant overrides an exact key.
  ASSERT_TRUE(DecodeJSON(R"({"email":"exact","Email":"folded"})", {{"email", &email}}));
  EXPECT_EQ(email, "folded");
  ASSERT_TRUE(DecodeJSON(R"({"Email":"folded","email":"exact"})", {{"email", &email}}));
  EXPECT_EQ(email, "exact");

  // With two bindings differing only in case, each key finds its exact one.
  ASSERT_TRUE(DecodeJSON(R"({"email":"lower","Email":"upper"})", {{"email", &email}, {"Email", &other}}));
  EXPECT_EQ(email, "lower");
  EXPECT_EQ(other, "upper");
}

TEST(JsonDecode, InvalidUtf8IsReplacedNotRefused) {
  std::string s;
  // The literal is split so that b is not read as part of the \xFF escape. \xFF is never valid
  // UTF-8 and \xC3 is cut off by the quote, so each one becomes U+FFFD, encoded as EF BF BD.
  ASSERT_TRUE(DecodeJSON("{\"s\":\"a\xFF" "b\xC3\"}", {{"s", &s}}));
  EXPECT_EQ(s, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(JsonDecode, NestedDecoders) {
  struct Item {
    std::int64_t id = 0;
    std::string name;
  };
  std::vector<Item> items;
  // A callable binding gets the raw value and reports success. A false return makes the whole
  // decode fail, as the two later calls show.
  auto decode_items = [&](const nlohmann::json& v) {
    if (!v.is_array()) return false;
    for (const auto& el : v) {
      Item item;
      // DecodeJSONValue binds an object that is already parsed. The second item's "ID" reaches id
      // through the case-insensitive match.
      if (!el.is_object() || !DecodeJSONValue(el, {{"id", &item.id}, {"name", &item.name}})) return false;
      items.push_back(item);
    }
    return true;
  };
  ASSERT_TRUE(DecodeJSON(R"({"items":[{"id":1,"name":"a"},{"ID":2}]})", {{"items", decode_items}}));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].id, 2);

  items.clear();
  EXPECT_FALSE(DecodeJSON(R"({"items":[{"id":1},{"id":"2"}]})", {{"items", decode_items}}));
  EXPECT_FALSE(DecodeJSON(R"({"items":{"id":1}})", {{"items", decode_items}}));
}

TEST(FormDecode, TextValuesParsedByTargetType) {
  Targets t;
  // Form values are URL-decoded (+ becomes a space, %21 becomes !) and then parsed by target type.
  // A leading + is allowed on integers, and keys match ignoring case. Repeated keys append to
  // vectors, and unknown keys are ignored.
  ASSERT_TRUE(t.Form("s=hello+world%21&B=true&i64=-5&i32=%2B7&u64=&d=2.5&os=&vs=a&vs=b&vi=1&vi=-2&unknown=x"));
  EXPECT_EQ(t.s, "hello world!");
  EXPECT_TRUE(t.b);
  EXPECT_EQ(t.i64, -5);
  EXPECT_EQ(t.i32, 7);
  EXPECT_EQ(t.u64, 99u);  // empty value: unchanged
  EXPECT_EQ(t.d, 2.5);
  EXPECT_EQ(t.os, "");  // an empty string is still a string
  EXPECT_EQ(t.vs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t.vi, (std::vector<std::int64_t>{1, -2}));

  // Each body fails on one value: non-digits, a fraction, two signs, an i32 overflow, a negative
  // unsigned, "yes" as a boolean, a bad double, and one bad list element.
  for (const char* bad : {"i64=abc", "i64=1.0", "i64=+-1", "i32=3000000000", "u64=-1", "b=yes", "d=x", "vi=1&vi=z"}) {
    Targets u;
    EXPECT_FALSE(u.Form(bad)) << bad;
  }
}

TEST(BodyDecode, ChoosesByContentType) {
  auto decode = [](std::string content_type, std::string body, std::string& name, std::int64_t& n) {
    // The Context is built from a bare Request whose only header is Content-Type.
    Context ctx(Request{"POST", "/", {{"Content-Type", std::move(content_type)}}, std::move(body), ""}, nullptr);
    return DecodeBody(ctx, {{"name", &name}, {"n", &n}});
  };
  std::string name;
  std::int64_t n = 0;
  ASSERT_TRUE(decode("application/x-www-form-urlencoded", "name=form&n=3", name, n));
  EXPECT_EQ(name, "form");
  EXPECT_EQ(n, 3);
  ASSERT_TRUE(decode("multipart/form-data; boundary=b",
                     "--b\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\nmulti\r\n"
                     "--b\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\n4\r\n--b--\r\n",
                     name, n));
  EXPECT_EQ(name, "multi");
  EXPECT_EQ(n, 4);
  // A multipart body that fails to parse makes DecodeBody fail.
  EXPECT_FALSE(decode("multipart/form-data; boundary=b", "garbage", name, n));
  ASSERT_TRUE(decode("application/json; charset=utf-8", R"({"name":"json","n":5})", name, n));
  EXPECT_EQ(name, "json");
  ASSERT_TRUE(decode("text/plain", R"({"name":"other"})", name, n));  // anything else reads as JSON
  EXPECT_EQ(name, "other");
  // An empty content type with a form body fails.
  EXPECT_FALSE(decode("", "name=x", name, n));
}

}  // namespace
}  // namespace tolvane::http
