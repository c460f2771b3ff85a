// Precompiled header of the web layer: Boost 1.74's awaitable.hpp uses
// std::exchange without including <utility>, so <utility> comes first.
#pragma once
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
