/*
 * Tests the avatar URL helpers. NormalizeAvatarURL trims ASCII and Unicode white space and
 * prefixes "https:" to a scheme-relative "//" address, passing any other text through unchecked.
 * PickAvatarFromMap tries fixed keys and returns the first string value that normalises to
 * something non-empty.
 */
#include <gtest/gtest.h>

#include "util/avatar.h"

namespace tolvane {
namespace {

using nlohmann::json;

TEST(NormalizeAvatarURL, Cases) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  //cdn.school.vn/a.png \t", "https://cdn.school.vn/a.png"},
      {"https://cdn.school.vn/a.png", "https://cdn.school.vn/a.png"},
      {"http://x/a.png", "http://x/a.png"},
      {"/relative/a.png", "/relative/a.png"},  // one slash: not scheme-relative
      {"not a url", "not a url"},              // no validation
      {" \t\r\n ", ""},
      {"\u00a0//x/a.png\u3000", "https://x/a.png"},  // Unicode blanks count as white space
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::NormalizeAvatarURL(c.in), c.out) << c.in;
}

// "avatar" is tried before the other keys whatever their order in the object. A value that is not
// a string, a blank string, an unknown key, input that is not an object, null and a null pointer
// all give "".
TEST(PickAvatarFromMap, FirstUsableKeyInOrder) {
  struct {
    json object;
    const char* out;
  } cases[] = {
      {{{"avatar", nullptr}, {"avatarUrl", "https://x/1.png"}}, "https://x/1.png"},
      {{{"avatar", "   "}, {"profileImage", "//x/2.png"}}, "https://x/2.png"},
      {{{"profileImage", "p"}, {"avatar_url", "u"}, {"avatarUrl", "a"}, {"avatar", "first"}}, "first"},
      {{{"avatar", 42}, {"avatarUrl", json::array({"x"})}, {"avatar_url", {{"u", "x"}}}, {"profileImage", true}}, ""},
      {{{"photo", "https://x/3.png"}}, ""},
      {json::object(), ""},
      {nullptr, ""},
      {json::array({"https://x/4.png"}), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(util::PickAvatarFromMap(c.object), c.out) << c.object.dump();
  EXPECT_EQ(util::PickAvatarFromMap(static_cast<const json*>(nullptr)), "");
}

}  // namespace
}  // namespace tolvane
