//===- MeteringPass.cpp - Fuel and signature metering --------------------===//
//
// Plans each function on its untouched code (MeteringPlanner), then rewrites
// it as planned (PlanRewriter). Every plan keeps three invariants, on which
// the fuel, the signature and the exhaustion boundary rest; every merge, sink
// or deferral of a charge names the one it keeps:
//
//  1. Each block's charge is added once per execution of that block.
//  2. Pending charges reach the thread's accumulators before every point
//     where another function can observe them: a call that can run module
//     code, a return, a resume.
//  3. A commit stands before every return (before the musttail call that ends
//     a function, which must stay right in front of its return).
//
//===----------------------------------------------------------------------===//

#include "MeteringPass.h"

#include "MeteringPlanner.h"
#include "PlanRewriter.h"
#include "zun/metering_names.h"

#include "llvm/Analysis/CycleAnalysis.h"
#include "llvm/Analysis/PostDominators.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/Module.h"

#include <optional>

using namespace llvm;

namespace zun {
namespace {

GlobalVariable *declareAccumulator(Module &M, StringRef Name) {
  Type *Int64Ty = Type::getInt64Ty(M.getContext());
  GlobalValue *Existing = M.getNamedValue(Name);
  if (!Existing) {
    auto *GV = new GlobalVariable(M, Int64Ty, /*isConstant=*/false,
                                  GlobalValue::ExternalLinkage, nullptr, Name,
                                  nullptr, GlobalValue::InitialExecTLSModel);
    GV->setVisibility(GlobalValue::HiddenVisibility);
    return GV;
  }
  // The runtime's own translation unit defines it.
  auto *GV = dyn_cast<GlobalVariable>(Existing);
  if (GV && GV->isThreadLocal() && GV->getValueType() == Int64Ty)
    return GV;
  M.getContext().emitError(Twine("metering: '") + Name +
                           "' is already defined as something other than a "
                           "thread-local 64-bit integer");
  return nullptr;
}

std::optional<RuntimeHooks> declareHooks(Module &M) {
  LLVMContext &Ctx = M.getContext();
  auto *CommitTy = FunctionType::get(Type::getVoidTy(Ctx), /*isVarArg=*/false);
  Function *Commit = M.getFunction(ZUN_METERING_COMMIT);
  if (!Commit) {
    Commit = Function::Create(CommitTy, GlobalValue::ExternalLinkage,
                              ZUN_METERING_COMMIT, M);
    Commit->setVisibility(GlobalValue::HiddenVisibility);
    Commit->setDoesNotThrow();
  } else if (Commit->getFunctionType() != CommitTy) {
    Ctx.emitError("metering: '" ZUN_METERING_COMMIT
                  "' is already declared with another type");
    return std::nullopt;
  }
  GlobalVariable *FuelUsed = declareAccumulator(M, ZUN_METERING_FUEL_USED);
  GlobalVariable *SignaturePart =
      declareAccumulator(M, ZUN_METERING_SIGNATURE_PART);
  if (!FuelUsed || !SignaturePart)
    return std::nullopt;
  return RuntimeHooks{FunctionCallee(Commit), FuelUsed, SignaturePart};
}

bool shouldMeterFunction(const Function &F) {
  if (F.isDeclaration())
    return false;
  // The runtime itself: metering it would recurse.
  StringRef Name = F.getName();
  return Name != ZUN_METERING_COMMIT && Name != ZUN_METERING_CHECK_FUEL;
}

} // namespace

PreservedAnalyses MeteringPass::run(Module &M, ModuleAnalysisManager &MAM) {
  std::optional<RuntimeHooks> Hooks = declareHooks(M);
  if (!Hooks)
    return PreservedAnalyses::all();
  FunctionAnalysisManager &FAM =
      MAM.getResult<FunctionAnalysisManagerModuleProxy>(M).getManager();
  // Registered by every standard pipeline; a bare one (a unit test's) may
  // lack them, and registering again keeps the first.
  FAM.registerPass([] { return DominatorTreeAnalysis(); });
  FAM.registerPass([] { return PostDominatorTreeAnalysis(); });
  FAM.registerPass([] { return CycleAnalysis(); });
  bool Changed = false;
  for (Function &F : M) {
    if (!shouldMeterFunction(F))
      continue;
    if (F.hasFnAttribute(Attribute::Naked)) {
      M.getContext().emitError("metering: naked function '" + F.getName() +
                               "' cannot be metered");
      continue;
    }
    MeteringPlan Plan = planMetering(F, Mode, FAM);
    applyMeteringPlan(F, Plan, *Hooks, FAM);
    Changed = true;
  }
  return Changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
}

} // namespace zun
