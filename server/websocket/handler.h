// The socket endpoint of GET /ws (behind the upgrade gate): accepts the
// WebSocket, registers it in the process-wide hub and serves its incoming
// events until it closes.
//
//  - Query: role ("student" by default, or "teacher"), studentId, classId,
//    staffId (see websocket/protocol.h for the reading rules).
//  - A student socket's class is the class in session for the student at
//    connect time (db::FindActiveClassForStudent, run off the I/O threads);
//    when there is none, the classId parameter.
//  - A teacher socket must present a valid staff token, as
//    "Authorization: Bearer <token>" or as the query parameter "token"; its
//    staff id is the token's. Without one the upgrade is accepted and the
//    socket is closed at once with code 1008 (policy violation) and the
//    reason "invalid staff token", never registered: a browser panel learns
//    from the close code that it must log in again, which a refused upgrade
//    (seen by scripts only as code 1006) would not tell it.
//  - Incoming messages up to 8 MiB, text or binary; larger ones close the
//    socket. Dead peers are found with pings (Beast's suggested server
//    timeouts). Any read failure unregisters the socket, then closes it.
//  - Writes never block: each socket has its own strand and a bounded queue.
//    A watcher that falls behind loses stream frames: a newer frame of a
//    stream replaces the one still queued, and at most 64 wait in all (the
//    newest); a socket that lets 1024 other messages or 32 MiB pile up is
//    closed.
#pragma once

#include "http/server.h"

namespace tolvane::db {
class DB;
}

namespace tolvane::websocket {

// The database handle must outlive the server the endpoint is given to.
http::WebSocketEndpoint WebSocketHandler(db::DB& db);

}  // namespace tolvane::websocket
