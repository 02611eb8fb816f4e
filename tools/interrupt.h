// Ctrl-C during a long step: while a guard lives, an interrupt only raises a flag that the step
// reads between rows, so that it can undo what it did and stop cleanly.
#ifndef QBX_TOOLS_INTERRUPT_H_
#define QBX_TOOLS_INTERRUPT_H_

namespace qbx::tools {

class InterruptGuard {
 public:
  InterruptGuard();
  ~InterruptGuard();  // restores what an interrupt did before
  InterruptGuard(const InterruptGuard&) = delete;
  InterruptGuard& operator=(const InterruptGuard&) = delete;

  // True once an interrupt came while the guard lived.
  static bool Requested();

 private:
  void (*previous_)(int);
};

}  // namespace qbx::tools

#endif  // QBX_TOOLS_INTERRUPT_H_
