// HTTP/2 towards TLS upstreams that chose "h2" by ALPN, on libnghttp2. A connection carries one
// request at a time (streams follow each other on it); the pool of the transport keeps it for
// the next request.
#pragma once

#include <memory>

#include "portreeve/upstream/transport.h"

namespace portreeve::upstream {

// Takes over a connection on which the TLS handshake agreed on "h2".
std::unique_ptr<conn> newH2Conn(std::unique_ptr<Stream> s, const TransportOptions& o);

}  // namespace portreeve::upstream
