// Settings come from the process environment, optionally filled from a .env
// file whose values never override what the environment already holds.
#pragma once

#include <string>

namespace tolvane::env {

// Loads KEY=VALUE lines from path into the environment without overriding
// variables that are already set. Accepts blank lines, "#" comments, an
// optional "export " prefix and values in single or double quotes (double
// quotes understand \n, \t, \" and \\). Returns false when the file is
// missing or unreadable.
bool LoadDotEnv(const std::string& path);

// The variable's value; an unset variable reads as "".
std::string Get(const char* name);

// The variable's value, or def when it is unset or empty.
std::string GetOr(const char* name, const std::string& def);

// A positive integer setting, or def when unset, empty or not a positive number.
int GetPositiveInt(const char* name, int def);

}  // namespace tolvane::env
