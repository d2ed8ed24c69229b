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

namespace zun {

MeteringPlan planMetering(llvm::Function &F, MeteringMode Mode,
                          llvm::FunctionAnalysisManager &FAM);

} // namespace zun

#endif // ZUN_METERING_METERINGPLANNER_H
