// Adds two whole numbers, INT_MAX and 1 unless given on the command line: a signed overflow the
// compiler cannot see coming. Built only with the sanitizers, where it must stop the program
// with a failure rather than print a report and exit 0.
#include <climits>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  volatile int a = INT_MAX;
  volatile int b = 1;
  if (argc > 2) {
    a = std::atoi(argv[1]);
    b = std::atoi(argv[2]);
  }
  const int sum = a + b;
  std::printf("%d\n", sum);
  return 0;
}
