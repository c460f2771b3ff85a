// The settings of the process, read once at start-up from the environment
// (after .env has filled in what the environment lacks). Empty counts as unset.
#pragma once

#include <string>

namespace tolvane::app {

struct Settings {
  std::string db_host;      // DB_HOST, default "127.0.0.1"
  std::string db_port;      // DB_PORT, default "3306"
  std::string db_user;      // DB_USER, default "vorn"
  std::string db_password;  // DB_PASSWORD, default empty
  std::string db_name;      // DB_NAME, default "tolvane"
  std::string qldt_token;   // QLDT_TOKEN, only tested for emptiness here
  std::string qldt_base_url;  // QLDT_BASE_URL, trailing "/" removed
  std::string qldt_origin;    // QLDT_ORIGIN, used unchanged
  std::string port;           // PORT, default "8080"

  // Sizes of the process (not part of the public settings table).
  int io_threads = 2;       // IO_THREADS: threads running the network I/O
  int worker_threads = 32;  // WORKER_THREADS: threads running request handlers
  int db_pool_size = 32;    // DB_POOL_SIZE: database connections at most
};

// Reads the settings in a fixed order, applying the defaults.
Settings ReadSettings();

// Removes every trailing "/" ("https://x//" -> "https://x").
std::string TrimTrailingSlashes(std::string s);

}  // namespace tolvane::app
