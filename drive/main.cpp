/*
 * Calls share_one_allocator_pool first, then gives run_cli the arguments after the program name.
 */
#include <string>
#include <vector>

#include "drive/cli.h"
#include "sync/core/memory.h"

int main(int argc, char** argv) {
  velto::share_one_allocator_pool();
  return velto::run_cli(std::vector<std::string>(argv + 1, argv + argc));
}
