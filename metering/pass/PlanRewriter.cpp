//===- PlanRewriter.cpp - Carrying out a metering plan -------------------===//
//
// Pending charges and counters live in stack slots while the code goes in,
// then become SSA values and fold: constants along straight paths, phis of
// one value, flushes of nothing. Every mode's plan goes through this one road;
// the counts derived from the program's variables and the optimisations of
// flushes and commits follow, each in a file of its own.
//
//===----------------------------------------------------------------------===//

#include "PlanRewriter.h"
#include "PlanVerifier.h"
#include "Rewriting.h"
#include "zun_metering/metering_names.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/Analysis/InstructionSimplify.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/GlobalVariable.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/Verifier.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Transforms/Utils/Local.h"
#include "llvm/Transforms/Utils/PromoteMemToReg.h"

#include <string>

using namespace llvm;

namespace zun {

void readWideOperandFromMemory(Instruction *User, const LoopInfo &LI,
                               bool Volatile) {
  auto *Amount = dyn_cast<ConstantInt>(User->getOperand(1));
  if (!Amount || Amount->getValue().isSignedIntN(32) ||
      !LI.getLoopFor(User->getParent()))
    return;
  Module &M = *User->getModule();
  std::string Name =
      ("zun.constant." + Twine::utohexstr(Amount->getZExtValue())).str();
  GlobalVariable *G = M.getNamedGlobal(Name);
  if (!G) {
    G = new GlobalVariable(M, Amount->getType(), /*isConstant=*/true,
                           GlobalValue::PrivateLinkage, Amount, Name);
    G->setAlignment(Align(8));
  }
  User->setOperand(1, new LoadInst(Amount->getType(), G, "", Volatile, Align(8),
                                   User->getIterator()));
}

bool isWord(Type *Ty, const DataLayout &DL) {
  return Ty->isIntegerTy(64) ||
         (Ty->isPointerTy() &&
          DL.getPointerSizeInBits(Ty->getPointerAddressSpace()) == 64);
}

Value *signatureAddress(IRBuilderBase &B, Value *FuelAddress) {
  return B.CreateConstInBoundsGEP1_64(B.getInt8Ty(), FuelAddress,
                                      ZUN_METERING_SIGNATURE_OFFSET);
}

void PlanRewriter::run(const MeteringPlan &Plan, FunctionAnalysisManager &FAM) {
  insertPlan(Plan);
  promoteAndFold(FAM);
  deriveCounts(FAM);
  if (Plan.SetWhereEmpty) {
    setEmptyAccumulators();
    loadLoopConstants();
    inlineKnownCommits();
  }
  readWideChargesFromMemory();
  FAM.invalidate(F, PreservedAnalyses::none());
}

void PlanRewriter::insertPlan(const MeteringPlan &Plan) {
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
  // Each settled cycle's own counters, in the order of its counted charges.
  SmallVector<ArrayRef<AllocaInst *>, 2> CountersOf;
  for (unsigned Next = 0; const SettledCycle &S : Plan.Cycles) {
    CountersOf.push_back(ArrayRef(Counters).slice(Next, S.Counted.size()));
    Next += S.Counted.size();
  }

  // One block on each edge that settles or takes a charge back, by the edge
  // of the untouched code.
  DenseMap<std::pair<BasicBlock *, BasicBlock *>, BasicBlock *> OnEdge;
  for (auto [S, Own] : zip(Plan.Cycles, CountersOf))
    for (auto [From, To] : S.Exits) {
      BasicBlock *Settle = settleOnEdge(From, To);
      OnEdge[{From, To}] = Settle;
      IRBuilder<> B(Settle->getTerminator());
      for (auto [Charge, Counter] : zip(S.Counted, Own)) {
        Instruction *Count = settleCounts(B, Charge, Counter);
        Counts.push_back({Settle, From, WeakTrackingVH(Count)});
      }
    }
  for (const EdgeCharge &E : Plan.EdgeCharges) {
    BasicBlock *&At = OnEdge[{E.From, E.To}];
    if (!At)
      At = settleOnEdge(E.From, E.To);
    IRBuilder<> B(At->getTerminator());
    addCharge(B, E.Charge);
  }

  for (auto [Charge, IP] : zip(Plan.Charges, ChargeAt)) {
    IRBuilder<> B(IP);
    addCharge(B, Charge.Charge);
  }
  for (auto [Counter, IP] : zip(Counters, CountAt)) {
    IRBuilder<> B(IP);
    addToPending(B, Counter, Instruction::Add, B.getInt64(1));
    Increments.emplace_back(Arithmetic.back());
  }
  // After the counts, so that a block's own entry is in what its rare call
  // settles; before the flush that the call has as any observation point.
  for (auto [S, Own] : zip(Plan.Cycles, CountersOf))
    for (Instruction *Call : S.SettleBefore) {
      IRBuilder<> B(Call);
      for (auto [Charge, Counter] : zip(S.Counted, Own))
        settleCounts(B, Charge, Counter, Settling::RunOn);
    }
  // A callee's entry charge, before the flush of its call.
  for (const CallCharge &C : Plan.CallCharges) {
    IRBuilder<> B(C.Call);
    addCharge(B, C.Charge);
  }
  // Flushes go in after the charges, so that a charge and a flush at the
  // same instruction stand in that order.
  for (Instruction *I : Plan.Flushes)
    flushBefore(*I);
  // What a rare call's settling flushed is taken back from the pending
  // charges right after the flush, and the counts run on: the exit, or the
  // next rare call, settles the whole count again, so the accumulators gain
  // each block's charge once per execution (invariant 1), and they are exact
  // at the call (invariant 2). Counts that are never restarted inside the
  // cycle can still be derived from its induction variables.
  for (auto [S, Own] : zip(Plan.Cycles, CountersOf))
    for (Instruction *Call : S.SettleBefore) {
      IRBuilder<> B(Call);
      for (auto [Charge, Counter] : zip(S.Counted, Own))
        settleCounts(B, Charge, Counter, Settling::TakeBack);
    }
  for (Instruction *I : Plan.Commits)
    commitBefore(*I);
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
BasicBlock *PlanRewriter::settleOnEdge(BasicBlock *From, BasicBlock *To,
                                       const char *Name) {
  BasicBlock *Settle = BasicBlock::Create(F.getContext(), Name, &F, To);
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
/// the count. RunOn leaves the count running; TakeBack does too, and
/// subtracts the cost (modulo 2^64; the constant folds the same either way).
Instruction *PlanRewriter::settleCounts(IRBuilder<> &B,
                                        const PlannedCharge &Charge,
                                        AllocaInst *Counter, Settling How) {
  LoadInst *Count = B.CreateLoad(B.getInt64Ty(), Counter);
  auto Note = [this](Value *V) {
    if (auto *I = dyn_cast<Instruction>(V))
      Arithmetic.push_back(I);
    return V;
  };
  uint64_t Cost =
      How == Settling::TakeBack ? 0 - Charge.Charge.Cost : Charge.Charge.Cost;
  Value *Fuel = Note(B.CreateMul(Count, B.getInt64(Cost)));
  Value *Odd = Note(B.CreateAnd(Count, B.getInt64(1)));
  // A product rather than a mask: one instruction fewer where the constant
  // needs a register of its own anyway.
  Value *Part = Note(B.CreateMul(Odd, B.getInt64(Charge.Charge.Constant)));
  SignatureParts.emplace_back(Part);
  addToPending(B, PendingFuel, Instruction::Add, Fuel);
  addToPending(B, PendingSignature, Instruction::Xor, Part);
  if (How == Settling::Restart)
    B.CreateStore(B.getInt64(0), Counter);
  return Count;
}

void PlanRewriter::addCharge(IRBuilder<> &B, const BlockCharge &Charge) {
  addToPending(B, PendingFuel, Instruction::Add, B.getInt64(Charge.Cost));
  addToPending(B, PendingSignature, Instruction::Xor,
               B.getInt64(Charge.Constant));
}

void PlanRewriter::addToPending(IRBuilder<> &B, AllocaInst *Slot,
                                Instruction::BinaryOps Op, Value *Amount) {
  Value *Old = B.CreateLoad(B.getInt64Ty(), Slot);
  auto *New =
      cast<Instruction>(B.Insert(BinaryOperator::Create(Op, Old, Amount)));
  B.CreateStore(New, Slot);
  Arithmetic.push_back(New);
  if (Slot == PendingSignature && isa<ConstantInt>(Amount))
    SignatureParts.emplace_back(New);
}

void PlanRewriter::flushBefore(Instruction &I) {
  IRBuilder<> B(&I);
  auto *Address = cast<Instruction>(B.CreateThreadLocalAddress(Hooks.FuelUsed));
  auto *SignatureAddress = cast<Instruction>(signatureAddress(B, Address));
  auto Flush = [&](AllocaInst *Slot, Value *Acc, Instruction::BinaryOps Op) {
    Value *Amount = B.CreateLoad(B.getInt64Ty(), Slot);
    LoadInst *Old = B.CreateLoad(B.getInt64Ty(), Acc);
    auto *New = cast<Instruction>(B.CreateBinOp(Op, Old, Amount));
    StoreInst *Store = B.CreateStore(New, Acc);
    B.CreateStore(B.getInt64(0), Slot);
    return AccumulatorUpdate{Old, New, Store};
  };
  AccumulatorUpdate Fuel = Flush(PendingFuel, Address, Instruction::Add);
  AccumulatorUpdate Signature =
      Flush(PendingSignature, SignatureAddress, Instruction::Xor);
  Flushes.push_back({Address, SignatureAddress, Fuel, Signature});
}
void PlanRewriter::commitBefore(Instruction &I) {
  IRBuilder<> B(&I);
  CallInst *Commit = B.CreateCall(Hooks.Commit);
  // A call that returns here, never a tail jump: the frame's return is what
  // it stands for.
  Commit->setTailCallKind(CallInst::TCK_NoTail);
  Commit->setDoesNotThrow();
  CommitCalls.push_back(Commit);
}

namespace {

/// The one constant that reaches \p Start through \p Promoted phis alone, if
/// nothing else does.
Constant *onlyConstantThrough(PHINode *Start,
                              const SmallPtrSetImpl<PHINode *> &Promoted) {
  constexpr unsigned MaxPhis = 256;
  Constant *Only = nullptr;
  SmallPtrSet<PHINode *, 16> Seen = {Start};
  SmallVector<PHINode *, 16> Work = {Start};
  while (!Work.empty()) {
    PHINode *Phi = Work.pop_back_val();
    for (Value *In : Phi->incoming_values()) {
      auto *InPhi = dyn_cast<PHINode>(In);
      if (InPhi && Promoted.contains(InPhi)) {
        if (Seen.insert(InPhi).second) {
          if (Seen.size() > MaxPhis)
            return nullptr;
          Work.push_back(InPhi);
        }
        continue;
      }
      auto *C = dyn_cast<Constant>(In);
      if (!C || (Only && C != Only))
        return nullptr;
      Only = C;
    }
  }
  return Only;
}

} // namespace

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
  SmallPtrSet<PHINode *, 32> Promoted;
  for (BasicBlock &BB : F)
    for (PHINode &Phi : BB.phis())
      if (!OldPhis.contains(&Phi)) {
        Worklist.push_back(&Phi);
        NewPhis.emplace_back(&Phi);
        Promoted.insert(&Phi);
      }
  foldPromoted(Worklist, Promoted);
  dropEmptyUpdates();
  FAM.invalidate(F, PreservedAnalyses::none());
}

/// Folds the promoted arithmetic and phis: constants along straight paths,
/// phis of one value; then deletes the charges that no flush reads.
void PlanRewriter::foldPromoted(SmallVectorImpl<Instruction *> &Worklist,
                                SmallPtrSetImpl<PHINode *> &Promoted) {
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
    if (Changed)
      continue;
    // Phis that only pass one constant around among themselves (a counter
    // set back to zero wherever its cycle is left, carried round the loops
    // that enclose the cycle): each holds that constant, and no register need
    // carry it. simplifyInstruction sees one phi at a time.
    for (Instruction *&I : Worklist) {
      auto *Phi = dyn_cast_or_null<PHINode>(I);
      if (!Phi || !Promoted.contains(Phi))
        continue;
      if (Constant *Only = onlyConstantThrough(Phi, Promoted)) {
        Phi->replaceAllUsesWith(Only);
        Dead.push_back(Phi);
        Promoted.erase(Phi);
        I = nullptr;
        Changed = true;
      }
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
}

/// A flush of nothing: an update by zero goes, and the address with it.
void PlanRewriter::dropEmptyUpdates() {
  for (AccumulatorFlush &Flush : Flushes) {
    for (AccumulatorUpdate *U : {&Flush.Fuel, &Flush.Signature}) {
      auto *Amount = dyn_cast<ConstantInt>(U->amount());
      if (Amount && Amount->isZero())
        U->erase();
    }
    Flush.eraseUnusedAddresses();
  }
}

void applyMeteringPlan(Function &F, const MeteringPlan &Plan,
                       const RuntimeHooks &Hooks,
                       FunctionAnalysisManager &FAM) {
  if (planVerificationRequested())
    verifyPlanOrDie(F, Plan);
  PlanRewriter(F, Hooks).run(Plan, FAM);
  // The rewrite made blocks, phis and calls of its own: a fault in it is
  // caught here, named by its function, not in the code generator.
  std::string Broken;
  raw_string_ostream OS(Broken);
  if (verifyFunction(F, &OS))
    report_fatal_error(Twine("metering: the rewrite of '") + F.getName() +
                       "' broke the IR: " + OS.str());
}

} // namespace zun
