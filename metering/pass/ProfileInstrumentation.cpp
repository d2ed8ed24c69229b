//===- ProfileInstrumentation.cpp - Hooks of a profiling build -----------===//
//
// Runs after the metering pass, so it sees the charges, flushes and commits
// already placed and changes none of them: the profiling build spends the same
// fuel and folds the same constants as the normal build. The hooks it calls
// are not metered; they read how much the thread has charged.
//
//===----------------------------------------------------------------------===//

#include "ProfileInstrumentation.h"

#include "zun_metering/metering_names.h"
#include "zun_metering/profile_names.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/CommandLine.h"

using namespace llvm;

namespace zun {
namespace {

cl::opt<bool> ProfileHooks(
    "zun-profile-hooks",
    cl::desc("After metering, call the profile runtime at every function's "
             "entry, returns and landing pads (profiling builds only)"),
    cl::init(false));

struct ProfileHooksDecl {
  FunctionCallee Enter;
  FunctionCallee Leave;
  FunctionCallee Unwound;
};

FunctionCallee declareHook(Module &M, StringRef Name, FunctionType *Ty) {
  Function *Existing = M.getFunction(Name);
  if (Existing && Existing->getFunctionType() != Ty) {
    M.getContext().emitError(Twine("profile: '") + Name +
                             "' is already declared with another type");
    return {};
  }
  FunctionCallee Hook = M.getOrInsertFunction(Name, Ty);
  auto *F = cast<Function>(Hook.getCallee());
  F->setVisibility(GlobalValue::HiddenVisibility);
  F->setDoesNotThrow();
  return Hook;
}

std::optional<ProfileHooksDecl> declareHooks(Module &M) {
  LLVMContext &Ctx = M.getContext();
  Type *FrameTy = Type::getInt32Ty(Ctx);
  Type *VoidTy = Type::getVoidTy(Ctx);
  auto *EnterTy =
      FunctionType::get(FrameTy, {PointerType::getUnqual(Ctx)}, false);
  auto *FrameHookTy = FunctionType::get(VoidTy, {FrameTy}, false);
  ProfileHooksDecl Hooks{declareHook(M, ZUN_PROFILE_ENTER, EnterTy),
                         declareHook(M, ZUN_PROFILE_LEAVE, FrameHookTy),
                         declareHook(M, ZUN_PROFILE_UNWOUND, FrameHookTy)};
  if (!Hooks.Enter || !Hooks.Leave || !Hooks.Unwound)
    return std::nullopt;
  return Hooks;
}

/// The functions that the metering pass metered; the runtime's own and the
/// hooks are left alone.
bool shouldProfileFunction(const Function &F) {
  if (F.isDeclaration() || F.hasFnAttribute(Attribute::Naked))
    return false;
  StringRef Name = F.getName();
  return Name != ZUN_METERING_COMMIT && Name != ZUN_METERING_CHECK_FUEL &&
         !Name.starts_with("__zun_profile_");
}

CallInst *callHook(IRBuilder<> &B, FunctionCallee Hook,
                   ArrayRef<Value *> Args) {
  CallInst *Call = B.CreateCall(Hook, Args);
  Call->setDoesNotThrow();
  // A hook must stay a call that returns here, like the commit.
  Call->setTailCallKind(CallInst::TCK_NoTail);
  return Call;
}

void instrumentFunction(Function &F, const ProfileHooksDecl &Hooks) {
  // Decide on the code as it came in, then change it.
  SmallVector<ReturnInst *, 4> Returns;
  SmallVector<BasicBlock *, 4> LandingPads;
  for (BasicBlock &BB : F) {
    if (auto *Ret = dyn_cast<ReturnInst>(BB.getTerminator()))
      Returns.push_back(Ret);
    if (BB.isLandingPad())
      LandingPads.push_back(&BB);
  }

  // First of all, before the entry block's own charge: what the thread
  // charged up to here is the caller's.
  BasicBlock &Entry = F.getEntryBlock();
  IRBuilder<> B(&Entry, Entry.getFirstInsertionPt());
  Value *Name = B.CreateGlobalStringPtr(F.getName(), "zun.profile.name");
  Value *Frame = callHook(B, Hooks.Enter, {Name});

  for (ReturnInst *Ret : Returns) {
    // After the commit, which stands right before the return or before a
    // musttail call that must stay last.
    Instruction *Before = Ret;
    if (CallInst *Tail = Ret->getParent()->getTerminatingMustTailCall())
      Before = Tail;
    B.SetInsertPoint(Before);
    callHook(B, Hooks.Leave, {Frame});
  }
  // Before the pad's own charge, which belongs to this frame and not to the
  // frames that were unwound to reach it.
  for (BasicBlock *Pad : LandingPads) {
    B.SetInsertPoint(Pad, Pad->getFirstInsertionPt());
    callHook(B, Hooks.Unwound, {Frame});
  }
}

} // namespace

PreservedAnalyses ProfileInstrumentation::run(Module &M,
                                              ModuleAnalysisManager &) {
  std::optional<ProfileHooksDecl> Hooks = declareHooks(M);
  if (!Hooks)
    return PreservedAnalyses::all();
  SmallVector<Function *, 64> Profiled;
  for (Function &F : M)
    if (shouldProfileFunction(F))
      Profiled.push_back(&F);
  for (Function *F : Profiled)
    instrumentFunction(*F, *Hooks);
  return Profiled.empty() ? PreservedAnalyses::all()
                          : PreservedAnalyses::none();
}

void addProfileInstrumentationIfRequested(ModulePassManager &MPM) {
  if (ProfileHooks)
    MPM.addPass(ProfileInstrumentation());
}

} // namespace zun
