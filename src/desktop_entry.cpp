// The application's start program: the desktop launcher on the per-user configuration document,
// which the first start creates with defaults.
#include <iostream>

#include "cli.hpp"
#include "desktop_app.hpp"

int main() {
  std::ios::sync_with_stdio(true);
  return kestrune::main(kestrune::desktop_entry_arguments(), std::cout, std::cerr);
}
