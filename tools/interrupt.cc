// The interrupt flag, through the C library's signal(), which both platforms have.
#include "tools/interrupt.h"

#include <csignal>

namespace qbx::tools {
namespace {

volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void OnInterrupt(int) { g_interrupted = 1; }

}  // namespace

InterruptGuard::InterruptGuard() {
  g_interrupted = 0;
  previous_ = std::signal(SIGINT, OnInterrupt);
}

InterruptGuard::~InterruptGuard() {
  std::signal(SIGINT, previous_ == SIG_ERR ? SIG_DFL : previous_);
}

bool InterruptGuard::Requested() { return g_interrupted != 0; }

}  // namespace qbx::tools
