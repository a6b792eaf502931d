#pragma once

// The framework's exception: a standard exception with a message. Nothing in the framework
// raises it; an action handler may, and the framework catches it by reference where it calls
// handlers and callbacks.

#include <stdexcept>
#include <string>

namespace Tavrin {

class TavrinException : public std::runtime_error {
 public:
  explicit TavrinException(const std::string& message) : std::runtime_error(message) {}
  explicit TavrinException(const char* message) : std::runtime_error(message) {}
};

}  // namespace Tavrin
