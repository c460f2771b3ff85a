// Staff–student chat. Each pair (staff member, student) is one thread of
// chat_messages rows. Staff use the panel (staff token; the staff member is
// the token's); the student client uses the public routes and names itself
// by studentRkId. A message is stored first, then pushed live through the
// socket hub: to the student's socket, or to the addressed staff member's
// panels. Listing a thread marks the other side's messages as read.
#pragma once

#include "db/db.h"
#include "http/router.h"

namespace tolvane::handlers {

// Staff side.
http::Handler SearchChatStudentsHandler(db::DB& db);
http::Handler ListChatConversationsHandler(db::DB& db);
http::Handler ListChatMessagesHandler(db::DB& db);
http::Handler SendChatMessageHandler(db::DB& db);

// Student side (public).
http::Handler StudentListChatConversationsHandler(db::DB& db);
http::Handler StudentListChatHandler(db::DB& db);
http::Handler StudentSendChatHandler(db::DB& db);

}  // namespace tolvane::handlers
