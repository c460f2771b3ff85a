#include "handlers/exam_send.h"

#include "db/db.h"

namespace tolvane::handlers {

void ProcessScheduledExamSends(db::DB& /*db*/) {
  // Nothing is scheduled yet: exam rooms and paper delivery come later.
}

}  // namespace tolvane::handlers
