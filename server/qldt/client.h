// The one client of the training portal (QLDT) that the server builds at
// start-up and hands to the handlers that talk to the portal.
#pragma once

#include <chrono>
#include <string>

namespace tolvane::qldt {

struct Client {
  std::string baseURL;  // without trailing "/"
  std::string origin;   // sent as the Origin of every request
  std::chrono::seconds timeout{45};  // overall time limit of one request
};

// The portal addresses used when QLDT_BASE_URL / QLDT_ORIGIN are unset.
inline constexpr const char* kDefaultBaseURL = "https://api-qldt.tolvane.edu.vn";
inline constexpr const char* kDefaultOrigin = "https://qldt.tolvane.edu.vn";

}  // namespace tolvane::qldt
