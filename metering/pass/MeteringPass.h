//===- MeteringPass.h - Fuel and signature metering ------------*- C++ -*-===//
//
// The metering pass: every function of a module charges each of its metered
// blocks and commits the thread's accumulators before each of its returns.
//
//===----------------------------------------------------------------------===//

#ifndef ZUN_METERING_PASS_H
#define ZUN_METERING_PASS_H

#include "llvm/IR/PassManager.h"

namespace zun {

enum class MeteringMode {
  /// A function keeps its pending charges in registers and adds them to the
  /// thread's accumulators only where another function can observe them.
  Pending,
  /// Every metered block updates the thread's accumulators itself.
  PerBlock,
};

class MeteringPass : public llvm::PassInfoMixin<MeteringPass> {
public:
  explicit MeteringPass(MeteringMode Mode) : Mode(Mode) {}

  llvm::PreservedAnalyses run(llvm::Module &M, llvm::ModuleAnalysisManager &);

  // Metering is part of what the module computes: optnone functions too.
  static bool isRequired() { return true; }

private:
  MeteringMode Mode;
};

} // namespace zun

#endif // ZUN_METERING_PASS_H
