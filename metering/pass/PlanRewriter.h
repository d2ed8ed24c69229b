//===- PlanRewriter.h - Carrying out a metering plan -----------*- C++ -*-===//
//
// Rewrites one function as its plan says: the charges, the counters of the
// settled cycles, the flushes and the commits.
//
//===----------------------------------------------------------------------===//

#ifndef ZUN_METERING_PLANREWRITER_H
#define ZUN_METERING_PLANREWRITER_H

#include "MeteringPlan.h"

#include "llvm/IR/DerivedTypes.h"
#include "llvm/IR/PassManager.h"

namespace llvm {
class GlobalVariable;
} // namespace llvm

namespace zun {

/// The runtime's entry points, declared once per module.
struct RuntimeHooks {
  llvm::FunctionCallee Commit;
  /// The runtime's accumulator block: the fuel, and the signature part
  /// ZUN_METERING_SIGNATURE_OFFSET bytes after it.
  llvm::GlobalVariable *FuelUsed;
};

void applyMeteringPlan(llvm::Function &F, const MeteringPlan &Plan,
                       const RuntimeHooks &Hooks,
                       llvm::FunctionAnalysisManager &FAM);

} // namespace zun

#endif // ZUN_METERING_PLANREWRITER_H
