#pragma once
// The two refusals of the cloud workspace store: a store error carries the
// Chinese message that the storage routes answer (a validation error), and a
// frozen workspace refuses a business write with the reason of the freeze.
#include <stdexcept>
#include <string>

#include "app/core/errors.h"

namespace app::services::cloud_store {

class CloudWorkspaceStoreError : public ValidationError {
 public:
  explicit CloudWorkspaceStoreError(const std::string& message) : ValidationError(message) {}
};

// reason: "restore" while a restore owns the freeze, "migration" for any
// other freeze, empty when only this process's gate is closed.
class CloudWriteFrozen : public std::runtime_error {
 public:
  explicit CloudWriteFrozen(std::string reason)
      : std::runtime_error("cloud writes are paused"), reason_(std::move(reason)) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

}  // namespace app::services::cloud_store
