/*
 * Fills a Settings from environment variables, falling back to fixed defaults where a variable is
 * missing.
 */
#include "app/settings.h"

#include <thread>

#include "qldt/client.h"
#include "util/env.h"

namespace tolvane::app {

std::string TrimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

Settings ReadSettings() {
  Settings s;
  s.db_host = env::GetOr("DB_HOST", "127.0.0.1");
  s.db_port = env::GetOr("DB_PORT", "3306");
  s.db_user = env::GetOr("DB_USER", "vorn");
  s.db_password = env::Get("DB_PASSWORD");
  s.db_name = env::GetOr("DB_NAME", "tolvane");
  s.qldt_token = env::Get("QLDT_TOKEN");
  s.qldt_base_url = TrimTrailingSlashes(env::GetOr("QLDT_BASE_URL", qldt::kDefaultBaseURL));
  s.qldt_origin = env::GetOr("QLDT_ORIGIN", qldt::kDefaultOrigin);
  s.port = env::GetOr("PORT", "8080");
  // hardware_concurrency may report 0 when the core count is unknown; the IO thread default then
  // falls back to 2.
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  s.io_threads = env::GetPositiveInt("IO_THREADS", cores > 0 ? cores : 2);
  s.worker_threads = env::GetPositiveInt("WORKER_THREADS", 32);
  s.db_pool_size = env::GetPositiveInt("DB_POOL_SIZE", 32);
  return s;
}

}  // namespace tolvane::app
