//===- PlanVerifier.h - Checking a plan against its invariants -*- C++ -*-===//
//
// Checks a plan on the untouched code of its function, before the rewrite:
// on by default in builds with assertions, under -zun-metering-verify-plan in
// the others.
//
//===----------------------------------------------------------------------===//

#ifndef ZUN_METERING_PLANVERIFIER_H
#define ZUN_METERING_PLANVERIFIER_H

#include "MeteringPlan.h"

#include <string>

namespace llvm {
class Function;
} // namespace llvm

namespace zun {

/// What \p Plan breaks of the invariants in MeteringPlan.h, one fault a
/// line; empty when it keeps them all.
std::string verifyPlan(const llvm::Function &F, const MeteringPlan &Plan);

bool planVerificationRequested();

/// Stops the compilation, naming the function and the fault, where \p Plan
/// breaks an invariant.
void verifyPlanOrDie(const llvm::Function &F, const MeteringPlan &Plan);

} // namespace zun

#endif // ZUN_METERING_PLANVERIFIER_H
