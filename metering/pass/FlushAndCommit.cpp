//===- FlushAndCommit.cpp - Cheaper flushes and commits -------------------===//
//
// Once the charges are SSA values: a flush that finds the accumulators empty
// sets them instead of adding to them, a commit whose flush set known
// constants is made inline, and a wide constant inside a loop is read from
// memory. None changes a value that the accumulators reach.
//
//===----------------------------------------------------------------------===//

#include "Rewriting.h"
#include "zun_metering/metering_names.h"

#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/IR/CFG.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/MDBuilder.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/CommandLine.h"

#include <optional>
#include <utility>

using namespace llvm;

namespace zun {
namespace {

// Inline commits without a lock while the process has one thread, as the
// runtime's commit does: a plain add or xor costs a few percent of a locked
// one. Off only to measure the locked commits; the runtime's own unlocked
// path is on either way.
cl::opt<bool> UnlockedInlineCommits(
    "zun-metering-unlocked-inline-commits", cl::Hidden, cl::init(true),
    cl::desc("Commit inline without a locked operation while the process "
             "has one thread"));

/// Whether the accumulators are empty once \p Call returns normally: it calls
/// the commit, or a function that this pass meters here and that the call
/// reaches for certain (not a body kept for inlining only, whose call goes to
/// another definition, nor one that another module may replace), whose last
/// act before returning is its commit. The fuel pending at a commit is what
/// the blocks since the last one cost, never below zero, so the commit leaves
/// both accumulators at zero.
bool returnsCommitted(const CallBase &Call) {
  const Function *Callee = Call.getCalledFunction();
  if (!Callee)
    return false;
  if (Callee->getName() == ZUN_METERING_COMMIT)
    return true;
  return !Callee->isDeclarationForLinker() && !Callee->isIntrinsic() &&
         !Callee->isInterposable() && Callee->isDSOLocal() &&
         !Callee->hasFnAttribute(Attribute::Naked) &&
         Callee->getName() != ZUN_METERING_CHECK_FUEL;
}

/// Whether the accumulators are empty right before \p I, judged within its
/// block: true after such a call with nothing since that writes memory or
/// calls; false after anything else that could change them; no answer where
/// the block's start is reached.
std::optional<bool> emptyBefore(const Instruction &I) {
  for (const Instruction *P = I.getPrevNode(); P; P = P->getPrevNode()) {
    if (const auto *Call = dyn_cast<CallBase>(P)) {
      if (returnsCommitted(*Call))
        return true;
      const auto *Intrinsic = dyn_cast<IntrinsicInst>(Call);
      if (Intrinsic && (!Intrinsic->mayWriteToMemory() ||
                        Intrinsic->isAssumeLikeIntrinsic() ||
                        Intrinsic->isLifetimeStartOrEnd()))
        continue;
      return false;
    }
    if (P->mayWriteToMemory())
      return false;
  }
  return std::nullopt;
}

/// Whether the accumulators are empty on the edge from \p From to \p To, and
/// whether the edge can have a block of its own.
std::pair<bool, bool> emptyOnEdge(BasicBlock *From, BasicBlock *To) {
  Instruction *Term = From->getTerminator();
  if (auto *Invoke = dyn_cast<InvokeInst>(Term)) {
    bool Normal = Invoke->getUnwindDest() != To;
    return {Normal && returnsCommitted(*Invoke), Normal};
  }
  if (!isa<BranchInst, SwitchInst>(Term))
    return {false, false};
  return {emptyBefore(*Term).value_or(false), true};
}

/// Sets the accumulators, known empty, to the amounts (either may be absent,
/// its accumulator staying zero): one 16-byte store where both are constants.
void setAccumulators(IRBuilder<> &B, Value *Address, Value *Fuel,
                     Value *Signature) {
  auto *FuelC = dyn_cast_or_null<ConstantInt>(Fuel);
  auto *SignatureC = dyn_cast_or_null<ConstantInt>(Signature);
  if (FuelC && SignatureC) {
    B.CreateAlignedStore(ConstantVector::get({FuelC, SignatureC}), Address,
                         Align(8));
    return;
  }
  if (Fuel)
    B.CreateAlignedStore(Fuel, Address, Align(8));
  if (Signature)
    B.CreateAlignedStore(Signature, signatureAddress(B, Address), Align(8));
}

/// A hidden name of the runtime's, reached %rip-relative.
Constant *runtimeHere(Module &M, StringRef Name, Type *Ty) {
  if (GlobalValue *Existing = M.getNamedValue(Name))
    return Existing;
  auto *GV = new GlobalVariable(M, Ty, /*isConstant=*/false,
                                GlobalValue::ExternalLinkage, nullptr, Name);
  GV->setVisibility(GlobalValue::HiddenVisibility);
  GV->setDSOLocal(true);
  return GV;
}

/// The set that a flush made right before \p I: a store of constants into
/// the accumulators, known empty, with the fuel's amount at least one (what a
/// commit subtracts at all). Its fuel and signature amounts.
std::optional<std::pair<uint64_t, uint64_t>>
constantSetBefore(Instruction &I, const GlobalVariable *FuelUsed,
                  StoreInst *&Set) {
  Set = dyn_cast_or_null<StoreInst>(I.getPrevNode());
  auto *Address =
      Set ? dyn_cast<IntrinsicInst>(Set->getPointerOperand()) : nullptr;
  if (!Address || Address->getIntrinsicID() != Intrinsic::threadlocal_address ||
      Address->getArgOperand(0) != FuelUsed || Set->isVolatile())
    return std::nullopt;
  uint64_t Fuel, Signature = 0;
  Constant *Value = dyn_cast<Constant>(Set->getValueOperand());
  if (auto *Both = dyn_cast_or_null<ConstantDataVector>(Value);
      Both && Both->getNumElements() == 2 &&
      Both->getElementType()->isIntegerTy(64)) {
    Fuel = Both->getElementAsInteger(0);
    Signature = Both->getElementAsInteger(1);
  } else if (auto *Only = dyn_cast_or_null<ConstantInt>(Value);
             Only && Only->getType()->isIntegerTy(64)) {
    // A set of the fuel alone: the signature part pending was zero.
    Fuel = Only->getZExtValue();
  } else {
    return std::nullopt;
  }
  if (static_cast<int64_t>(Fuel) < 1)
    return std::nullopt;
  return std::make_pair(Fuel, Signature);
}

/// One update of a shared global by \p Amount where \p B stands: a plain
/// read and write when \p Plain, a relaxed atomic read-modify-write
/// otherwise. The value before.
Value *updateShared(IRBuilder<> &B, bool Plain, AtomicRMWInst::BinOp Op,
                    Constant *Global, uint64_t Amount) {
  if (!Plain)
    return B.CreateAtomicRMW(Op, Global, B.getInt64(Amount), MaybeAlign(8),
                             AtomicOrdering::Monotonic);
  LoadInst *Old = B.CreateAlignedLoad(B.getInt64Ty(), Global, Align(8));
  Old->setAtomic(AtomicOrdering::Monotonic);
  Value *New = Op == AtomicRMWInst::Sub ? B.CreateSub(Old, B.getInt64(Amount))
                                        : B.CreateXor(Old, B.getInt64(Amount));
  B.CreateAlignedStore(New, Global, Align(8))
      ->setAtomic(AtomicOrdering::Monotonic);
  return Old;
}

/// The commit's updates where \p B stands, plain or locked, on a path of
/// their own up to \p Rest: the locked subtraction's flags then give the
/// overdraft, with no value to merge from the other path. \p Path names its
/// blocks apart from the other's.
void commitPath(IRBuilder<> &B, bool Plain, StringRef Path, Constant *Remaining,
                Constant *RuntimeSignature, uint64_t Fuel, uint64_t Signature,
                BasicBlock *Overdrawn, BasicBlock *Rest) {
  Function *F = B.GetInsertBlock()->getParent();
  LLVMContext &Ctx = F->getContext();
  Value *Before = updateShared(B, Plain, AtomicRMWInst::Sub, Remaining, Fuel);
  Value *After = B.CreateSub(Before, B.getInt64(Fuel));
  BasicBlock *Part =
      Signature
          ? BasicBlock::Create(Ctx, "zun.commit.signature" + Path, F, Rest)
          : Rest;
  MDBuilder MDB(Ctx);
  B.CreateCondBr(B.CreateICmpSLT(After, B.getInt64(0)), Overdrawn, Part,
                 MDB.createUnlikelyBranchWeights());
  if (Signature) {
    B.SetInsertPoint(Part);
    updateShared(B, Plain, AtomicRMWInst::Xor, RuntimeSignature, Signature);
    B.CreateBr(Rest);
  }
}

} // namespace

/// A flush that finds the accumulators empty stores the pending values instead
/// of adding them: the same accumulators at the next observation point, so it
/// keeps every invariant. Where only some edges into the flush's block come
/// right from such a call, the flush moves onto the edges, a set on those and
/// the usual addition on the others; the block does nothing before the flush
/// that could observe, so each edge's flush stands, like the one it replaces,
/// after the charges it carries and before the next observation point.
void PlanRewriter::setEmptyAccumulators() {
  constexpr unsigned MaxEdges = 8;
  DominatorTree DT(F);
  for (AccumulatorFlush &Flush : Flushes) {
    if (!Flush.Fuel && !Flush.Signature)
      continue;
    Value *Fuel = Flush.Fuel ? Flush.Fuel.amount() : nullptr;
    Value *Signature = Flush.Signature ? Flush.Signature.amount() : nullptr;
    std::optional<bool> Empty = emptyBefore(*Flush.Address);
    BasicBlock *BB = Flush.Address->getParent();
    SmallVector<std::pair<BasicBlock *, bool>, 4> Edges;
    bool Split = false;
    if (!Empty) {
      // The block's start: judged on each edge into it, if every one can
      // have a block of its own (a landing pad's cannot).
      Empty = false;
      bool Splittable = !BB->isEHPad();
      SmallPtrSet<BasicBlock *, 8> Seen;
      for (BasicBlock *Pred : predecessors(BB)) {
        if (!Seen.insert(Pred).second)
          continue;
        auto [EmptyHere, CanSplit] = emptyOnEdge(Pred, BB);
        Edges.push_back({Pred, EmptyHere});
        // Not a loop's back edge: a block of its own there costs the loop
        // its shape, more than the set saves.
        Splittable &= CanSplit && !DT.dominates(BB, Pred);
      }
      auto EmptyOn = [](const std::pair<BasicBlock *, bool> &E) {
        return E.second;
      };
      if (!Edges.empty() && all_of(Edges, EmptyOn))
        Empty = true;
      else
        Split = any_of(Edges, EmptyOn) && Splittable &&
                Edges.size() <= MaxEdges && (!Fuel || isa<Constant>(Fuel)) &&
                (!Signature || isa<Constant>(Signature));
    }
    if (*Empty) {
      Instruction *At = Flush.Fuel ? Flush.Fuel.Load : Flush.Signature.Load;
      IRBuilder<> B(At);
      setAccumulators(B, Flush.Address, Fuel, Signature);
    } else if (Split) {
      for (auto [Pred, EmptyHere] : Edges) {
        BasicBlock *At = settleOnEdge(Pred, BB, "zun.flush");
        FlushEdges[At] = EmptyHere;
        IRBuilder<> B(At->getTerminator());
        Value *Address = B.CreateThreadLocalAddress(Hooks.FuelUsed);
        if (EmptyHere) {
          setAccumulators(B, Address, Fuel, Signature);
          continue;
        }
        if (Fuel) {
          Value *New = B.CreateAdd(B.CreateLoad(B.getInt64Ty(), Address), Fuel);
          B.CreateStore(New, Address);
          EdgeUpdates.push_back(cast<Instruction>(New));
        }
        if (Signature) {
          Value *Part = signatureAddress(B, Address);
          Value *New =
              B.CreateXor(B.CreateLoad(B.getInt64Ty(), Part), Signature);
          B.CreateStore(New, Part);
          EdgeUpdates.push_back(cast<Instruction>(New));
        }
      }
    } else {
      continue;
    }
    if (Flush.Fuel)
      Flush.Fuel.erase();
    if (Flush.Signature)
      Flush.Signature.erase();
    Flush.eraseUnusedAddresses();
    // The new blocks, for the back edges of later flushes.
    if (Split)
      DT.recalculate(F);
  }
}

/// A constant that an update inside a loop adds and that no instruction can
/// hold as an immediate is read from memory at the update: materialized, the
/// code generator would hoist it out of the loop into a callee-saved register
/// across the loop's calls, saved and restored by every run of the function.
/// A volatile read stays where it is. Changes no value.
void PlanRewriter::loadLoopConstants() {
  SmallVector<Instruction *, 16> Updates(EdgeUpdates.begin(),
                                         EdgeUpdates.end());
  for (AccumulatorFlush &Flush : Flushes)
    for (AccumulatorUpdate *U : {&Flush.Fuel, &Flush.Signature})
      if (*U)
        Updates.push_back(U->Update);
  if (Updates.empty())
    return;
  DominatorTree DT(F);
  LoopInfo LI(DT);
  for (Instruction *Update : Updates)
    readWideOperandFromMemory(Update, LI, /*Volatile=*/true);
}
/// Where a commit's flush set the accumulators to known constants, the commit
/// is made inline: the subtraction from the budget and the xor into the
/// signature, as the runtime's commit makes them, with the runtime's own rest
/// (__check_fuel, the accumulators holding what is committed) where the
/// budget is overdrawn. The accumulators were empty before the set and stay
/// so, as after the call. Where the flush's block was split onto its incoming
/// edges and nothing between the block's start and the commit touches memory,
/// the commit moves onto those edges, inline where the edge sets. Keeps "a
/// commit stands before every return": the same commit at the same point,
/// with nothing that can observe between it and the return.
void PlanRewriter::inlineKnownCommits() {
  for (CallInst *Commit : CommitCalls) {
    if (!isa<ReturnInst>(Commit->getNextNode()))
      continue;
    StoreInst *Set;
    if (auto Known = constantSetBefore(*Commit, Hooks.FuelUsed, Set)) {
      commitInline(Commit, Set, Known->first, Known->second);
      Commit->eraseFromParent();
      continue;
    }
    BasicBlock *BB = Commit->getParent();
    bool Quiet = true;
    for (Instruction &I : *BB) {
      if (&I == Commit)
        break;
      Quiet &= !I.mayReadOrWriteMemory() && !isa<CallBase>(I);
    }
    bool AllEdges =
        Quiet && !pred_empty(BB) &&
        all_of(predecessors(BB), [&](BasicBlock *P) {
          return FlushEdges.count(P) && P->getSingleSuccessor() == BB;
        });
    if (!AllEdges)
      continue;
    SmallVector<BasicBlock *, 4> Preds(predecessors(BB));
    bool AnyKnown = any_of(Preds, [&](BasicBlock *P) {
      StoreInst *S;
      return constantSetBefore(*P->getTerminator(), Hooks.FuelUsed, S)
          .has_value();
    });
    if (!AnyKnown)
      continue;
    for (BasicBlock *P : Preds) {
      Instruction *Term = P->getTerminator();
      StoreInst *S;
      if (auto Known = constantSetBefore(*Term, Hooks.FuelUsed, S)) {
        commitInline(Term, S, Known->first, Known->second);
      } else {
        IRBuilder<> B(Term);
        CallInst *Call = B.CreateCall(Hooks.Commit);
        Call->setTailCallKind(CallInst::TCK_NoTail);
        Call->setDoesNotThrow();
      }
    }
    Commit->eraseFromParent();
  }
}

/// The commit of \p Fuel and \p Signature, which \p Set stored into the
/// empty accumulators right before \p At; the set goes to the overdrawn path.
void PlanRewriter::commitInline(Instruction *At, StoreInst *Set, uint64_t Fuel,
                                uint64_t Signature) {
  Module &M = *F.getParent();
  LLVMContext &Ctx = F.getContext();
  Type *I64 = Type::getInt64Ty(Ctx);
  Constant *Remaining = runtimeHere(M, ZUN_METERING_FUEL_REMAINING_HERE, I64);
  Constant *RuntimeSignature =
      runtimeHere(M, ZUN_METERING_RUNTIME_SIGNATURE_HERE, I64);
  FunctionCallee CheckFuel = M.getOrInsertFunction(
      ZUN_METERING_CHECK_FUEL, FunctionType::get(Type::getVoidTy(Ctx), false));
  if (auto *Callee = dyn_cast<Function>(CheckFuel.getCallee())) {
    Callee->setVisibility(GlobalValue::HiddenVisibility);
    Callee->setDSOLocal(true);
  }

  BasicBlock *Head = At->getParent();
  BasicBlock *Rest = Head->splitBasicBlock(At, "zun.committed");
  BasicBlock *Overdrawn = BasicBlock::Create(Ctx, "zun.overdrawn", &F, Rest);
  Head->getTerminator()->eraseFromParent();
  IRBuilder<> B(Head);
  // While the process has one thread, the runtime's commit updates the
  // globals without a lock, and so does this one: the same values.
  if (UnlockedInlineCommits) {
    GlobalVariable *SingleThreaded =
        M.getNamedGlobal(ZUN_METERING_SINGLE_THREADED);
    if (!SingleThreaded)
      SingleThreaded = new GlobalVariable(
          M, B.getInt8Ty(), /*isConstant=*/false, GlobalValue::ExternalLinkage,
          nullptr, ZUN_METERING_SINGLE_THREADED);
    Value *Alone = B.CreateICmpNE(
        B.CreateLoad(B.getInt8Ty(), SingleThreaded, "zun.alone"), B.getInt8(0));
    BasicBlock *Plain = BasicBlock::Create(Ctx, "zun.commit.plain", &F, Rest);
    BasicBlock *Locked = BasicBlock::Create(Ctx, "zun.commit.locked", &F, Rest);
    B.CreateCondBr(Alone, Plain, Locked);
    B.SetInsertPoint(Plain);
    commitPath(B, /*Plain=*/true, ".plain", Remaining, RuntimeSignature, Fuel,
               Signature, Overdrawn, Rest);
    B.SetInsertPoint(Locked);
  }
  commitPath(B, /*Plain=*/false, UnlockedInlineCommits ? ".locked" : "",
             Remaining, RuntimeSignature, Fuel, Signature, Overdrawn, Rest);
  // The runtime's rest finds in the accumulators what it commits, and
  // commits the signature part too.
  Set->removeFromParent();
  Set->insertInto(Overdrawn, Overdrawn->end());
  B.SetInsertPoint(Overdrawn);
  CallInst *Call = B.CreateCall(CheckFuel);
  Call->setDoesNotThrow();
  Call->addFnAttr(Attribute::Cold);
  B.CreateBr(Rest);
}

/// A block's signature constant is a full 64-bit word, which x86 cannot give
/// an arithmetic instruction as an immediate: materialized, it costs a move
/// of its own on every pass of a loop, or a register held across the loop.
/// Read from a constant in memory, the load folds into the xor or the
/// multiplication, and the code generator may still hoist it where registers
/// are free. Changes no value, so every invariant holds as before.
void PlanRewriter::readWideChargesFromMemory() {
  if (SignatureParts.empty())
    return;
  DominatorTree DT(F);
  LoopInfo LI(DT);
  for (WeakTrackingVH &Handle : SignatureParts) {
    auto *Part = dyn_cast_or_null<BinaryOperator>(Handle);
    if (Part && (Part->getOpcode() == Instruction::Xor ||
                 Part->getOpcode() == Instruction::Mul))
      readWideOperandFromMemory(Part, LI, /*Volatile=*/false);
  }
}

} // namespace zun
