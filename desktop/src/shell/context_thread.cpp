/*
 * Runs a context factory on its own thread with an 8 MiB stack and waits for it, turning a thrown
 * exception into error text. The Job lives on the caller's stack and is read only after
 * pthread_join, so the two threads never touch it at once.
 */
#include <pthread.h>

#include <exception>
#include <optional>

#include "shell/run.h"

namespace quorin::shell {
namespace {

// 8 << 20 = 8,388,608 bytes.
constexpr size_t kContextStack = size_t{8} << 20;

struct Job {
  const ContextFactory* make;
  std::optional<Context> context;
  std::string failure;
};

void* build(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // No exception may leave the start routine, so each one ends up as text in job->failure.
  try {
    job->context = (*job->make)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown failure";
  }
  return nullptr;
}

}  // namespace

Result<Context, std::string> build_context_on_large_stack(const ContextFactory& make) {
  Job job{&make, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0) return Err{std::string("unable to create thread with 8MiB stack")};
  bool started = pthread_attr_setstacksize(&attr, kContextStack) == 0 &&
                 pthread_create(&thread, &attr, build, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) return Err{std::string("unable to create thread with 8MiB stack")};
  pthread_join(thread, nullptr);
  if (!job.context) {
    return Err{"the generated context panicked during its creation: " + job.failure};
  }
  return std::move(*job.context);
}

}  // namespace quorin::shell
