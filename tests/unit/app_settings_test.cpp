/*
 * Checks how app::ReadSettings fills its fields from the environment and how env::LoadDotEnv
 * merges a file into it. Each test first clears every variable in kAll through EnvGuard, so
 * results do not depend on the shell that runs the tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/settings.h"
#include "support/scoped_env.h"
#include "util/env.h"

namespace tolvane {
namespace {

// Clears the variables a test touches, restoring them afterwards.
struct EnvGuard : testsupport::ScopedEnv {
  explicit EnvGuard(std::initializer_list<const char*> names) {
    // Set with nullptr is how each name gets cleared.
    for (const char* n : names) Set(n, nullptr);
  }
};

// Holds the variables that settings reads, plus the TV_ names that the dot-env test writes, so
// none of them carries over from one test to the next.
const std::initializer_list<const char*> kAll = {"DB_HOST", "DB_PORT", "DB_USER", "DB_PASSWORD", "DB_NAME",
                                                 "QLDT_TOKEN", "QLDT_BASE_URL", "QLDT_ORIGIN", "PORT",
                                                 "TV_QUOTED", "TV_SINGLE", "TV_EXPORTED", "TV_COMMENT"};

TEST(Settings, DefaultsWhenNothingIsSet) {
  EnvGuard g(kAll);
  app::Settings s = app::ReadSettings();
  EXPECT_EQ(s.db_host, "127.0.0.1");
  EXPECT_EQ(s.db_port, "3306");
  EXPECT_EQ(s.db_user, "vorn");
  EXPECT_EQ(s.db_password, "");
  EXPECT_EQ(s.db_name, "tolvane");
  EXPECT_EQ(s.port, "8080");
  EXPECT_EQ(s.qldt_token, "");
  EXPECT_FALSE(s.qldt_base_url.empty());
  // Whatever the default base URL is, it must already have no trailing slash.
  EXPECT_NE(s.qldt_base_url.back(), '/');
}

TEST(Settings, EmptyValuesCountAsUnsetAndBaseUrlLosesEveryTrailingSlash) {
  EnvGuard g(kAll);
  ::setenv("DB_HOST", "", 1);
  ::setenv("PORT", "9090", 1);
  ::setenv("QLDT_BASE_URL", "https://portal.example/api//", 1);
  ::setenv("QLDT_ORIGIN", "https://portal.example/", 1);
  app::Settings s = app::ReadSettings();
  EXPECT_EQ(s.db_host, "127.0.0.1");
  EXPECT_EQ(s.port, "9090");
  // Both trailing slashes are dropped, not just the last one.
  EXPECT_EQ(s.qldt_base_url, "https://portal.example/api");
  EXPECT_EQ(s.qldt_origin, "https://portal.example/");  // the origin is used unchanged
}

TEST(DotEnv, NeverOverridesTheEnvironmentAndParsesCommonForms) {
  EnvGuard g(kAll);
  // The process id gives each running binary its own file name.
  auto path = std::filesystem::temp_directory_path() / ("tolvane-env-" + std::to_string(::getpid()));
  {
    std::ofstream f(path);
    f << "# a comment\n"
         "\n"
         "DB_HOST=10.9.9.9\n"
         "DB_NAME = fromfile\n"
         "TV_QUOTED=\"a b\\nc # not a comment\"\n"
         "TV_SINGLE='x \"y\"'\n"
         "export TV_EXPORTED=yes\n"
         "TV_COMMENT=value # trailing comment\n"
         "not a setting line\n";
  }
  ::setenv("DB_HOST", "from-environment", 1);
  // The file is removed before the checks, so the values must persist after it is gone.
  ASSERT_TRUE(env::LoadDotEnv(path.string()));
  std::filesystem::remove(path);

  // A value already in the environment wins over the file's DB_HOST line.
  EXPECT_EQ(env::Get("DB_HOST"), "from-environment");
  EXPECT_EQ(env::Get("DB_NAME"), "fromfile");
  EXPECT_EQ(env::Get("TV_QUOTED"), "a b\nc # not a comment");
  EXPECT_EQ(env::Get("TV_SINGLE"), "x \"y\"");
  EXPECT_EQ(env::Get("TV_EXPORTED"), "yes");
  // Unquoted values lose a trailing # comment and their surrounding blanks. Inside double quotes a
  // # is kept and \n becomes a newline.
  EXPECT_EQ(env::Get("TV_COMMENT"), "value");
}

TEST(DotEnv, MissingFileIsReported) { EXPECT_FALSE(env::LoadDotEnv("/nonexistent/dir/.env")); }

}  // namespace
}  // namespace tolvane
