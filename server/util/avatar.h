// Student picture addresses in the one form stored in students.avatar,
// whether they come from the student client or from a QLDT student object.
// Pure functions: no state, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane::util {

// White space removed at both ends; a scheme-relative address ("//host/p")
// gets "https:" in front; anything else comes back as it is (no validation).
// Blank input gives "".
std::string NormalizeAvatarURL(std::string_view url);

// The first of the keys "avatar", "avatarUrl", "avatar_url", "profileImage"
// whose value is a JSON string that normalises to a non-empty address, in
// that form; "" when none does. Values of other types are passed over. A
// value that is not an object (null included) stands for an absent object.
std::string PickAvatarFromMap(const nlohmann::json& object);
std::string PickAvatarFromMap(const nlohmann::json* object);

}  // namespace tolvane::util
