// The desktop program's entry point: no command-line options; everything happens in run().
#include "app/run.hpp"

int main() {
  return dayfold::run();
}
