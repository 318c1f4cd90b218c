#pragma once

#include <stdexcept>

// The failures a user may meet and act on. Their text is what the user reads: it names what
// went wrong and why. The command line prints them in one place (cli.cpp); loops that must
// survive catch a base, not a list.
namespace kestrune {

// Every expected failure: configuration, files, the event store, the platform helpers.
class UserError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A platform helper family failed: the screen, text recognition, the accessibility interface,
// input automation, the notification database. Each family has a type of its own below this.
class PlatformError : public UserError {
 public:
  using UserError::UserError;
};

}  // namespace kestrune
