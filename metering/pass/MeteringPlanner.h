//===- MeteringPlanner.h - Deciding where charges are made -----*- C++ -*-===//
//
// Reads a function that the pass has not touched yet and returns its plan:
// each metering mode is one way of planning.
//
//===----------------------------------------------------------------------===//

#ifndef ZUN_METERING_METERINGPLANNER_H
#define ZUN_METERING_METERINGPLANNER_H

#include "MeteringPass.h"
#include "MeteringPlan.h"

#include "llvm/IR/PassManager.h"

namespace llvm {
class Instruction;
} // namespace llvm

namespace zun {

/// Where another function can observe the thread's accumulators: a call runs
/// code that may commit, unwind this frame or never come back; a return
/// commits; a resume hands the frame's charges to whoever catches. Intrinsics
/// run no code of the module, except the memory ones that may become calls of
/// a metered memcpy, memmove or memset.
bool isObservationPoint(const llvm::Instruction &I);

MeteringPlan planMetering(llvm::Function &F, MeteringMode Mode,
                          llvm::FunctionAnalysisManager &FAM);

} // namespace zun

#endif // ZUN_METERING_METERINGPLANNER_H
