// The proxy's handlers on the server engine (support/http): each request becomes a util::Request
// whose body reads through the engine. The handler is first offered the request as a coroutine on
// the connection's loop (ServeAsync); one that declines runs on a bounded worker pool, with a
// response writer that hands header, body and flushes to the connection's loop and waits for the
// socket to take them. Headers go out in the order of their canonical names. A handler may take
// the connection over (Hijacker) for WebSocket proxying.
#pragma once

#include <memory>

#include "portreeve/util/http.h"
#include "support/http/server.h"

namespace portreeve::util {

// Head limit of the proxy's listeners; 431 beyond.
constexpr size_t kMaxHeaderBytes = (1 << 20) + 4096;

// The engine handler that serves h, running it on pool.
support::http::Handler EngineHandler(std::shared_ptr<Handler> h, std::shared_ptr<support::http::WorkerPool> pool);

// Engine options for the proxy's listeners: its head limit, its reason phrases and its
// diagnostic log.
support::http::ServerOptions EngineOptions();

}  // namespace portreeve::util
