//===- MeteringPass.cpp - Fuel and signature metering --------------------===//
//
// Plans each function on its untouched code (MeteringPlanner), then rewrites
// it as planned (PlanRewriter). The invariants that every plan keeps, and the
// words used for them, are in MeteringPlan.h.
//
//===----------------------------------------------------------------------===//

#include "MeteringPass.h"

#include "MeteringPlanner.h"
#include "PlanRewriter.h"
#include "RefuseUnmeterable.h"
#include "zun_metering/metering_names.h"

#include "llvm/ADT/MapVector.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/Analysis/CycleAnalysis.h"
#include "llvm/Analysis/PostDominators.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/InstrTypes.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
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
  // The signature part is reached through the fuel's address, at its offset.
  GlobalVariable *FuelUsed = declareAccumulator(M, ZUN_METERING_FUEL_USED);
  if (!FuelUsed)
    return std::nullopt;
  return RuntimeHooks{FunctionCallee(Commit), FuelUsed};
}

bool shouldMeterFunction(const Function &F) {
  if (F.isDeclaration())
    return false;
  // The runtime itself: metering it would recurse.
  StringRef Name = F.getName();
  return Name != ZUN_METERING_COMMIT && Name != ZUN_METERING_CHECK_FUEL &&
         Name != ZUN_METERING_CHECK_COUNT;
}

/// Whether the caller has a charge of its own pending at \p Call, which the
/// call's flush adds anyway: the call's block is charged, the charge stays
/// there (a local function's entry may give its own to its callers), and
/// nothing before the call in the block flushes it.
bool carriesCharge(const CallBase &Call, const MeteringPlan &CallerPlan) {
  const BasicBlock *BB = Call.getParent();
  if (BB->isEntryBlock() && BB->getParent()->hasLocalLinkage())
    return false;
  if (none_of(CallerPlan.Charges,
              [BB](const PlannedCharge &C) { return C.BB == BB; }))
    return false;
  for (const Instruction &I : *BB) {
    if (&I == &Call)
      return true;
    const auto *Other = dyn_cast<CallBase>(&I);
    if (Other && (!isa<IntrinsicInst>(Other) || isa<MemIntrinsic>(Other)))
      return false;
  }
  return false;
}

/// The direct calls of \p F if they are all its uses and each can take its
/// entry charge at no cost: made by a metered function of this module that
/// has a charge of its own to flush there, not a musttail call (whose flush
/// and commit must stay right in front of it).
std::optional<SmallVector<CallBase *, 4>>
callsTakingEntryCharge(Function &F,
                       const MapVector<Function *, MeteringPlan> &Plans) {
  // One that never returns keeps its charge: nothing is gained on a path that
  // runs once, and its code then still shows that it is metered.
  bool Returns = any_of(F, [](const BasicBlock &BB) {
    return isa<ReturnInst>(BB.getTerminator());
  });
  if (!F.hasLocalLinkage() || !Returns)
    return std::nullopt;
  SmallVector<CallBase *, 4> Calls;
  for (Use &U : F.uses()) {
    auto *Call = dyn_cast<CallBase>(U.getUser());
    if (!Call || !Call->isCallee(&U) || Call->isMustTailCall() ||
        Call->getFunctionType() != F.getFunctionType())
      return std::nullopt;
    auto Caller = Plans.find(Call->getFunction());
    if (Caller == Plans.end() || !carriesCharge(*Call, Caller->second))
      return std::nullopt;
    Calls.push_back(Call);
  }
  if (Calls.empty())
    return std::nullopt;
  return Calls;
}

/// A function that only this module's metered code calls, and only directly,
/// has its entry charge made by each caller right before the call, where the
/// caller flushes anyway: on a recursion the two charges become one addition.
/// Keeps "each block's charge is added once per execution" (the entry runs
/// once per call) and "pending charges reach the accumulators before every
/// observation point" (the call's flush carries the charge, and nothing from
/// the call to the entry's charge can observe).
void chargeEntriesAtCalls(MapVector<Function *, MeteringPlan> &Plans) {
  for (auto &[F, Plan] : Plans) {
    BasicBlock *Entry = &F->getEntryBlock();
    auto *It = find_if(Plan.Charges, [Entry](const PlannedCharge &C) {
      return C.BB == Entry;
    });
    if (It == Plan.Charges.end())
      continue;
    std::optional<SmallVector<CallBase *, 4>> Calls =
        callsTakingEntryCharge(*F, Plans);
    if (!Calls)
      continue;
    BlockCharge Charge = It->Charge;
    Plan.Charges.erase(It);
    // For a profile, which gives the charge back to F at its entry.
    F->addFnAttr(ZUN_METERING_ENTRY_CHARGE_ATTRIBUTE, utostr(Charge.Cost));
    for (CallBase *Call : *Calls)
      Plans.find(Call->getFunction())
          ->second.CallCharges.push_back({Call, Charge});
  }
}

} // namespace

PreservedAnalyses MeteringPass::run(Module &M, ModuleAnalysisManager &MAM) {
  if (!refuseUnmeterableCode(M))
    return PreservedAnalyses::all();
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
  // Every plan is made on untouched code before any is carried out: a
  // callee's plan may hand its entry charge to its callers' plans.
  MapVector<Function *, MeteringPlan> Plans;
  for (Function &F : M) {
    if (!shouldMeterFunction(F))
      continue;
    if (F.hasFnAttribute(Attribute::Naked)) {
      M.getContext().emitError("metering: naked function '" + F.getName() +
                               "' cannot be metered");
      continue;
    }
    Plans.insert({&F, planMetering(F, Mode, FAM)});
  }
  if (Mode == MeteringMode::Pending)
    chargeEntriesAtCalls(Plans);
  for (auto &[F, Plan] : Plans) {
    // Metered code writes the accumulators and calls the commit: what the
    // optimizer inferred of its memory before no longer holds, and a pass
    // after this one must not drop, merge or move its calls on that ground.
    F->removeFnAttr(Attribute::Memory);
    for (User *U : F->users())
      if (auto *Call = dyn_cast<CallBase>(U);
          Call && Call->getCalledOperand() == F)
        Call->removeFnAttr(Attribute::Memory);
    applyMeteringPlan(*F, Plan, *Hooks, FAM);
  }
  return Plans.empty() ? PreservedAnalyses::all() : PreservedAnalyses::none();
}

} // namespace zun
