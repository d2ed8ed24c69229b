//===- ProfileInstrumentation.h - Hooks of a profiling build ---*- C++ -*-===//
//
// The profiling build's second step, after metering: every metered function
// tells the profile runtime when it is entered, when it returns (after its
// commit) and when a landing pad of its own runs.
//
//===----------------------------------------------------------------------===//

#ifndef ZUN_PROFILE_INSTRUMENTATION_H
#define ZUN_PROFILE_INSTRUMENTATION_H

#include "llvm/IR/PassManager.h"

namespace zun {

class ProfileInstrumentation
    : public llvm::PassInfoMixin<ProfileInstrumentation> {
public:
  llvm::PreservedAnalyses run(llvm::Module &M, llvm::ModuleAnalysisManager &);

  // Like the metering itself, optnone functions too.
  static bool isRequired() { return true; }
};

/// Adds the step when clang was asked for a profiling build
/// (-mllvm -zun-profile-hooks).
void addProfileInstrumentationIfRequested(llvm::ModulePassManager &MPM);

} // namespace zun

#endif // ZUN_PROFILE_INSTRUMENTATION_H
