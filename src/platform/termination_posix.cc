#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "platform/process.h"
#include "platform/system_error.h"
#include "platform/termination.h"

namespace zevu {

namespace {
std::atomic<bool> stopping{false};
}  // namespace

bool terminationStarted() { return stopping.load(); }

Status endChildrenOnTermination() {
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, sig);
  // Blocked here, before any other thread starts, and so in every thread started later; the
  // children get their own signal mask at launch.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &stops, nullptr); rc != 0) {
    return fail("block termination signals: " + systemErrorText(static_cast<unsigned long>(rc)));
  }
  std::thread([stops] {
    int sig = 0;
    while (::sigwait(&stops, &sig) != 0) {
    }
    // Set before any agent is ended, so that a run which sees its agent end sees this too.
    stopping.store(true);
    endChildProcessGroups();
    // The process ends as the signal would have ended it: default action, delivered to this
    // thread, the only one where it is not blocked.
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
  }).detach();
  return {};
}

}  // namespace zevu
