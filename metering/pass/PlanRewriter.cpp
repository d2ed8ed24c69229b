//===- PlanRewriter.cpp - Carrying out a metering plan -------------------===//
//
// Pending charges and counters live in stack slots while the code goes in,
// then become SSA values and fold: constants along straight paths, phis of
// one value, flushes of nothing. Every mode's plan goes through this one road.
//
//===----------------------------------------------------------------------===//

#include "PlanRewriter.h"

#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/Analysis/InstructionSimplify.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/ScalarEvolution.h"
#include "llvm/Analysis/TargetTransformInfo.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/ValueHandle.h"
#include "llvm/Transforms/Utils/Local.h"
#include "llvm/Transforms/Utils/PromoteMemToReg.h"
#include "llvm/Transforms/Utils/ScalarEvolutionExpander.h"

using namespace llvm;

namespace zun {
namespace {

/// One read-modify-write of a thread's accumulator; kept so that an update by
/// a constant zero can be dropped once the pending charges are promoted.
struct AccumulatorUpdate {
  Instruction *Address;
  Instruction *Load;
  Instruction *Update;
  Instruction *Store;
};

/// A count read where a cycle is left, through the block that settles it.
struct SettledCount {
  BasicBlock *Settle;
  BasicBlock *From;
  WeakTrackingVH Count;
};

class PlanRewriter {
public:
  PlanRewriter(Function &F, const RuntimeHooks &Hooks) : F(F), Hooks(Hooks) {}

  void run(const MeteringPlan &Plan, FunctionAnalysisManager &FAM);

private:
  void createSlots(unsigned NumCounters);
  BasicBlock *settleOnEdge(BasicBlock *From, BasicBlock *To);
  Instruction *settleCounts(IRBuilder<> &B, const PlannedCharge &Charge,
                           AllocaInst *Counter);
  void addToPending(IRBuilder<> &B, AllocaInst *Slot, Instruction::BinaryOps Op,
                    Value *Amount);
  void flushBefore(Instruction &I);
  void commitBefore(Instruction &I);
  void promoteAndFold(FunctionAnalysisManager &FAM);
  void deriveCountsAtExits(FunctionAnalysisManager &FAM);

  Function &F;
  const RuntimeHooks &Hooks;
  AllocaInst *PendingFuel = nullptr;
  AllocaInst *PendingSignature = nullptr;
  SmallVector<AllocaInst *, 8> Counters;
  /// Arithmetic on promoted values, folded once they are SSA values.
  SmallVector<Instruction *, 64> Arithmetic;
  SmallVector<AccumulatorUpdate, 16> Flushes;
  SmallVector<SettledCount, 8> Counts;
  /// Phis made by the promotion: a counter's, once no settlement reads it.
  SmallVector<WeakTrackingVH, 32> NewPhis;
};

void PlanRewriter::run(const MeteringPlan &Plan, FunctionAnalysisManager &FAM) {
  // Insertion points on the untouched code, before any slot is created.
  auto InsertionPoint = [](const PlannedCharge &C) {
    return &*C.BB->getFirstInsertionPt();
  };
  SmallVector<Instruction *, 32> ChargeAt;
  for (const PlannedCharge &C : Plan.Charges)
    ChargeAt.push_back(InsertionPoint(C));
  SmallVector<Instruction *, 16> CountAt;
  for (const SettledCycle &S : Plan.Cycles)
    for (const PlannedCharge &C : S.Counted)
      CountAt.push_back(InsertionPoint(C));

  createSlots(CountAt.size());

  unsigned CounterIndex = 0;
  for (const SettledCycle &S : Plan.Cycles) {
    ArrayRef<AllocaInst *> Own(Counters.data() + CounterIndex,
                               S.Counted.size());
    for (auto [From, To] : S.Exits) {
      BasicBlock *Settle = settleOnEdge(From, To);
      IRBuilder<> B(Settle->getTerminator());
      for (auto [Charge, Counter] : zip(S.Counted, Own)) {
        Instruction *Count = settleCounts(B, Charge, Counter);
        Counts.push_back({Settle, From, WeakTrackingVH(Count)});
      }
    }
    CounterIndex += S.Counted.size();
  }

  for (auto [Charge, IP] : zip(Plan.Charges, ChargeAt)) {
    IRBuilder<> B(IP);
    addToPending(B, PendingFuel, Instruction::Add,
                 B.getInt64(Charge.Charge.Cost));
    addToPending(B, PendingSignature, Instruction::Xor,
                 B.getInt64(Charge.Charge.Constant));
  }
  for (auto [Counter, IP] : zip(Counters, CountAt)) {
    IRBuilder<> B(IP);
    addToPending(B, Counter, Instruction::Add, B.getInt64(1));
  }
  // Flushes go in after the charges, so that a charge and a flush at the
  // same instruction stand in that order.
  for (Instruction *I : Plan.Flushes)
    flushBefore(*I);
  for (Instruction *I : Plan.Commits)
    commitBefore(*I);
  promoteAndFold(FAM);
  deriveCountsAtExits(FAM);
  FAM.invalidate(F, PreservedAnalyses::none());
}

void PlanRewriter::createSlots(unsigned NumCounters) {
  BasicBlock &Entry = F.getEntryBlock();
  IRBuilder<> B(&Entry, Entry.begin());
  auto Slot = [&](const char *Name) {
    AllocaInst *A = B.CreateAlloca(B.getInt64Ty(), nullptr, Name);
    B.CreateStore(B.getInt64(0), A);
    return A;
  };
  PendingFuel = Slot("zun.fuel");
  PendingSignature = Slot("zun.sig");
  for (unsigned I = 0; I < NumCounters; ++I)
    Counters.push_back(Slot("zun.count"));
}

/// A block of its own on every edge from \p From to \p To (a switch may have
/// several), through which the cycle is left.
BasicBlock *PlanRewriter::settleOnEdge(BasicBlock *From, BasicBlock *To) {
  BasicBlock *Settle =
      BasicBlock::Create(F.getContext(), "zun.settle", &F, To);
  BranchInst::Create(To, Settle);
  Instruction *Term = From->getTerminator();
  for (unsigned I = 0, E = Term->getNumSuccessors(); I < E; ++I)
    if (Term->getSuccessor(I) == To)
      Term->setSuccessor(I, Settle);
  for (PHINode &Phi : To->phis()) {
    bool First = true;
    for (int I = Phi.getNumIncomingValues() - 1; I >= 0; --I) {
      if (Phi.getIncomingBlock(I) != From)
        continue;
      if (First)
        Phi.setIncomingBlock(I, Settle);
      else
        Phi.removeIncomingValue(I, /*DeletePHIIfEmpty=*/false);
      First = false;
    }
  }
  return Settle;
}

/// cost x count into the pending fuel, the constant when the count is odd
/// (an even number of equal parts cancels) into the pending signature, and the
/// count starts again for the next entry into the cycle. Returns the read of
/// the count.
Instruction *PlanRewriter::settleCounts(IRBuilder<> &B,
                                        const PlannedCharge &Charge,
                                        AllocaInst *Counter) {
  LoadInst *Count = B.CreateLoad(B.getInt64Ty(), Counter);
  auto Note = [this](Value *V) {
    if (auto *I = dyn_cast<Instruction>(V))
      Arithmetic.push_back(I);
    return V;
  };
  Value *Fuel = Note(B.CreateMul(Count, B.getInt64(Charge.Charge.Cost)));
  Value *Odd = Note(B.CreateAnd(Count, B.getInt64(1)));
  Value *Mask = Note(B.CreateNeg(Odd));
  Value *Part = Note(B.CreateAnd(Mask, B.getInt64(Charge.Charge.Constant)));
  addToPending(B, PendingFuel, Instruction::Add, Fuel);
  addToPending(B, PendingSignature, Instruction::Xor, Part);
  B.CreateStore(B.getInt64(0), Counter);
  return Count;
}

void PlanRewriter::addToPending(IRBuilder<> &B, AllocaInst *Slot,
                                Instruction::BinaryOps Op, Value *Amount) {
  Value *Old = B.CreateLoad(B.getInt64Ty(), Slot);
  auto *New = cast<Instruction>(
      B.Insert(BinaryOperator::Create(Op, Old, Amount)));
  B.CreateStore(New, Slot);
  Arithmetic.push_back(New);
}

void PlanRewriter::flushBefore(Instruction &I) {
  IRBuilder<> B(&I);
  auto Flush = [&](AllocaInst *Slot, GlobalVariable *Acc,
                   Instruction::BinaryOps Op) {
    Value *Amount = B.CreateLoad(B.getInt64Ty(), Slot);
    CallInst *Address = B.CreateThreadLocalAddress(Acc);
    LoadInst *Old = B.CreateLoad(B.getInt64Ty(), Address);
    auto *New = cast<Instruction>(B.CreateBinOp(Op, Old, Amount));
    StoreInst *Store = B.CreateStore(New, Address);
    Flushes.push_back({Address, Old, New, Store});
    B.CreateStore(B.getInt64(0), Slot);
  };
  Flush(PendingFuel, Hooks.FuelUsed, Instruction::Add);
  Flush(PendingSignature, Hooks.SignaturePart, Instruction::Xor);
}

void PlanRewriter::commitBefore(Instruction &I) {
  IRBuilder<> B(&I);
  CallInst *Commit = B.CreateCall(Hooks.Commit);
  // A call that returns here, never a tail jump: the frame's return is what
  // it stands for.
  Commit->setTailCallKind(CallInst::TCK_NoTail);
  Commit->setDoesNotThrow();
}

void PlanRewriter::promoteAndFold(FunctionAnalysisManager &FAM) {
  SmallPtrSet<PHINode *, 32> OldPhis;
  for (BasicBlock &BB : F)
    for (PHINode &Phi : BB.phis())
      OldPhis.insert(&Phi);
  SmallVector<AllocaInst *, 16> Slots = {PendingFuel, PendingSignature};
  append_range(Slots, Counters);
  // The code changed under every analysis of F.
  FAM.invalidate(F, PreservedAnalyses::none());
  PromoteMemToReg(Slots, FAM.getResult<DominatorTreeAnalysis>(F));

  SmallVector<Instruction *, 64> Worklist(Arithmetic.begin(), Arithmetic.end());
  for (BasicBlock &BB : F)
    for (PHINode &Phi : BB.phis())
      if (!OldPhis.contains(&Phi)) {
        Worklist.push_back(&Phi);
        NewPhis.emplace_back(&Phi);
      }
  const SimplifyQuery SQ(F.getDataLayout());
  SmallVector<Instruction *, 64> Dead;
  bool Changed = true;
  while (Changed) {
    Changed = false;
    for (Instruction *&I : Worklist) {
      if (!I)
        continue;
      Value *Simpler = simplifyInstruction(I, SQ);
      // An unreachable block can define a value through itself.
      if (!Simpler || Simpler == I)
        continue;
      I->replaceAllUsesWith(Simpler);
      Dead.push_back(I);
      I = nullptr;
      Changed = true;
    }
  }
  for (Instruction *I : Dead)
    I->eraseFromParent();
  // Charges that no flush reads: the block ends where nothing returns.
  // Deleting one can delete others of the list, hence the weak handles.
  SmallVector<WeakTrackingVH, 64> Remaining;
  for (Instruction *I : Worklist)
    if (I)
      Remaining.emplace_back(I);
  for (WeakTrackingVH &Handle : Remaining)
    if (auto *I = dyn_cast_or_null<Instruction>(Handle))
      RecursivelyDeleteTriviallyDeadInstructions(I);

  for (AccumulatorUpdate &U : Flushes) {
    auto *Amount = dyn_cast<ConstantInt>(U.Update->getOperand(1));
    if (!Amount || !Amount->isZero())
      continue;
    U.Store->eraseFromParent();
    U.Update->eraseFromParent();
    U.Load->eraseFromParent();
    U.Address->eraseFromParent();
  }
  FAM.invalidate(F, PreservedAnalyses::none());
}

/// Where the induction variable already tells how often a block ran, the count
/// at the exit is computed from it there, and the counter goes: a counted loop
/// then runs exactly its own instructions. Keeps "once per execution": the
/// value is the one the counter would hold.
void PlanRewriter::deriveCountsAtExits(FunctionAnalysisManager &FAM) {
  if (Counts.empty())
    return;
  LoopInfo &LI = FAM.getResult<LoopAnalysis>(F);
  ScalarEvolution &SE = FAM.getResult<ScalarEvolutionAnalysis>(F);
  const TargetTransformInfo &TTI = FAM.getResult<TargetIRAnalysis>(F);
  SCEVExpander Expander(SE, F.getDataLayout(), "zun.count");
  bool Derived = false;
  for (SettledCount &C : Counts) {
    auto *Count = dyn_cast_or_null<Instruction>(C.Count);
    Loop *L = LI.getLoopFor(C.From);
    if (!Count || !L)
      continue;
    // The whole nest that this exit leaves.
    while (L->getParentLoop() && !L->getParentLoop()->contains(C.Settle))
      L = L->getParentLoop();
    if (L->contains(C.Settle))
      continue;
    const SCEV *AtExit =
        SE.getSCEVAtScope(SE.getSCEV(Count), L->getParentLoop());
    Instruction *IP = &*C.Settle->getFirstInsertionPt();
    if (isa<SCEVCouldNotCompute>(AtExit) || !SE.isLoopInvariant(AtExit, L) ||
        !Expander.isSafeToExpandAt(AtExit, IP) ||
        Expander.isHighCostExpansion({AtExit}, L, SCEVCheapExpansionBudget,
                                     &TTI, IP))
      continue;
    Value *Value = Expander.expandCodeFor(AtExit, Count->getType(), IP);
    Count->replaceUsesWithIf(Value, [&](Use &U) {
      return cast<Instruction>(U.getUser())->getParent() == C.Settle;
    });
    Derived = true;
  }
  Expander.clear();
  if (!Derived)
    return;
  for (WeakTrackingVH &Handle : NewPhis)
    if (auto *Phi = dyn_cast_or_null<PHINode>(Handle))
      RecursivelyDeleteDeadPHINode(Phi);
}

} // namespace

void applyMeteringPlan(Function &F, const MeteringPlan &Plan,
                       const RuntimeHooks &Hooks, FunctionAnalysisManager &FAM) {
  PlanRewriter(F, Hooks).run(Plan, FAM);
}

} // namespace zun
