/*
 * Gives an error's text, taking the script error before the plain one.
 */
#include "src/pelidra/engine/script_error.h"

namespace quorvane::pelidra::engine {

std::string ScriptError::Error() const {
  if (pl_ != nullptr) return pl_->Error();
  return plain_.message();
}

}  // namespace quorvane::pelidra::engine
