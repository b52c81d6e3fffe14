// Upstream routes: the mux that every request the proxy lets through is handed to, with one route
// per configured upstream (reverse-proxied HTTP(S), WebSocket, or static files), and the HMAC
// request signer.
#pragma once

#include <memory>

#include "portreeve/options.h"
#include "portreeve/util/http.h"

namespace portreeve {

// Builds the upstream mux from the validated options, one route per upstream in the configured
// order. Start-up failures (unknown scheme, reverse proxy or CA set-up) end the process with
// status 1 and their fatal line.
std::shared_ptr<util::Handler> NewUpstreamMux(const Options& opts);

}  // namespace portreeve
