/* A resolver made slow for one made-up name, loaded into a server process through LD_PRELOAD
 * (after the sanitizer's runtime, when there is one). getaddrinfo for the name in
 * DAYFOLD_SLOW_NAME answers 127.0.0.1; while the file DAYFOLD_SLOW_NAME_SWITCH exists, it first
 * waits until the file is gone (at most a minute), as a resolver that does not answer does
 * until it answers again. Every other name goes to the real getaddrinfo. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef int (*getaddrinfo_fn)(const char*, const char*, const struct addrinfo*, struct addrinfo**);

int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints,
                struct addrinfo** res) {
  getaddrinfo_fn real = (getaddrinfo_fn)dlsym(RTLD_NEXT, "getaddrinfo");
  const char* slow = getenv("DAYFOLD_SLOW_NAME");
  const int numeric_only = hints && (hints->ai_flags & AI_NUMERICHOST);
  if (!node || !slow || numeric_only || strcmp(node, slow) != 0) {
    return real(node, service, hints, res);
  }
  const char* switch_file = getenv("DAYFOLD_SLOW_NAME_SWITCH");
  const struct timespec step = {0, 10 * 1000 * 1000};
  for (int i = 0; switch_file && i < 6000 && access(switch_file, F_OK) == 0; ++i) {
    nanosleep(&step, NULL);
  }
  return real("127.0.0.1", service, hints, res);
}
