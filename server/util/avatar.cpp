/*
 * Normalises avatar addresses and picks the first usable one from a JSON object, trying keys in a
 * fixed order.
 */
#include "util/avatar.h"

#include "util/unicode.h"

namespace tolvane::util {

std::string NormalizeAvatarURL(std::string_view url) {
  std::string s = TrimSpaceUnicode(url);
  if (s.rfind("//", 0) == 0) return "https:" + s;
  return s;
}

std::string PickAvatarFromMap(const nlohmann::json& object) {
  if (!object.is_object()) return "";
  for (const char* key : {"avatar", "avatarUrl", "avatar_url", "profileImage"}) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) continue;
    std::string url = NormalizeAvatarURL(it->get_ref<const std::string&>());
    // A blank value does not stop the search; the next key is tried.
    if (!url.empty()) return url;
  }
  return "";
}

std::string PickAvatarFromMap(const nlohmann::json* object) { return object ? PickAvatarFromMap(*object) : ""; }

}  // namespace tolvane::util
