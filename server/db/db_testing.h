// Test hooks of the connection layer; not for production code.
#pragma once

namespace tolvane::db::testhooks {

// While set, a connection leaving the pool skips its liveness check, so a
// connection that died while idle is only noticed when its statement fails
// (the race that the one-time retry covers).
void SkipIdleCheck(bool skip);

}  // namespace tolvane::db::testhooks
