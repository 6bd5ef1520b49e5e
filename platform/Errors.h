#pragma once
// The errors that leave an event handler and reach the default error report.
// Their texts say what failed: which file and the system's reason, or which
// text is not a number.
#include <stdexcept>
#include <string>

namespace tavlo {

// A file could not be opened, read, written or closed.
class EInOutError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// A text is not the number it should be.
class EConvertError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// "<what> "<file>": <strerror(err)>" for a failed file operation.
EInOutError FileError(const std::string& what, const std::string& file, int err);

}  // namespace tavlo
