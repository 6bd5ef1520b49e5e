/*
 * Builds the exception for a failed file operation; callers throw it.
 */
#include "platform/Errors.h"

#include <cstring>

namespace tavlo {

// Pass errno as saved before any cleanup call.
EInOutError FileError(const std::string& what, const std::string& file, int err) {
  return EInOutError(what + " \"" + file + "\": " + std::strerror(err));
}

}  // namespace tavlo
