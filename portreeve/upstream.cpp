#include "portreeve/upstream.h"

namespace portreeve {
namespace {

class noRoutes : public util::Handler {
 public:
  void ServeHTTP(util::ResponseWriter& w, util::Request&) override { util::WriteError(w, "404 page not found", 404); }
};

}  // namespace

// Until the routes land the mux has none.
std::shared_ptr<util::Handler> NewUpstreamMux(const Options&) { return std::make_shared<noRoutes>(); }

}  // namespace portreeve
