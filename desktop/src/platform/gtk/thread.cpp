// A thread with a chosen stack size (std::thread cannot set one), joined before returning.
#include <pthread.h>

#include <cstring>

#include "../host.hpp"

namespace dayfold {
namespace {

void* run_work(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

}  // namespace

Status run_on_thread(std::size_t stack_size, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return Error{std::strerror(rc)};
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  if (rc == 0) {
    rc = pthread_create(&thread, &attr, run_work,
                        const_cast<void*>(static_cast<const void*>(&work)));
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return Error{std::strerror(rc)};
  pthread_join(thread, nullptr);
  return Ok{};
}

}  // namespace dayfold
