#include <string>
#include <vector>

#include "drive/cli.h"

int main(int argc, char** argv) {
  return velto::run_cli(std::vector<std::string>(argv + 1, argv + argc));
}
