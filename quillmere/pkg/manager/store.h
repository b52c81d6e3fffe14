// The in-memory state store of the bundle object.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "quillmere/pkg/types/types.h"
#include "support/error.h"

namespace quillmere::manager {

// Readers that need only the state of a bundle object can depend on this interface; the virtual
// destructor lets a store be deleted through it.
class StateStoreInterface {
 public:
  virtual ~StateStoreInterface() = default;
  virtual support::Result<types::FieldpackState> GetState(const std::string& ns, const std::string& name) = 0;
};

class LocalStore : public StateStoreInterface {
 public:
  support::Result<std::shared_ptr<types::Fieldpack>> GetFieldpack(const std::string& ns, const std::string& name);
  support::Result<types::FieldpackState> GetState(const std::string& ns, const std::string& name) override;

 private:
  // The factory is a friend because it puts the first object straight into the private map.
  friend std::unique_ptr<LocalStore> NewLocalStore(const std::string& ns, const std::string& name);
  support::Result<std::shared_ptr<types::Fieldpack>> getSb(const std::string& ns, const std::string& name);

  // Keyed by "<namespace>-<name>". The map has no lock of its own, and the getters only read it.
  std::map<std::string, std::shared_ptr<types::Fieldpack>> sbs;
};

// A store holding one new bundle object in state "generating".
std::unique_ptr<LocalStore> NewLocalStore(const std::string& ns, const std::string& name);

}  // namespace quillmere::manager
