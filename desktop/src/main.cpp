// The desktop program's entry point: no command-line options; everything happens in run().
#include "lib/run.hpp"

int main() {
  return dayfold::run();
}
