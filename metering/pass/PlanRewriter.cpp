//===- PlanRewriter.cpp - Carrying out a metering plan -------------------===//
//
// Pending charges and counters live in stack slots while the code goes in,
// then become SSA values and fold: constants along straight paths, phis of
// one value, flushes of nothing. Every mode's plan goes through this one road.
//
//===----------------------------------------------------------------------===//

#include "PlanRewriter.h"
#include "zun_metering/metering_names.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/Analysis/InstSimplifyFolder.h"
#include "llvm/Analysis/InstructionSimplify.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/ScalarEvolution.h"
#include "llvm/Analysis/TargetTransformInfo.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/MDBuilder.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/ValueHandle.h"
#include "llvm/Transforms/Utils/Local.h"
#include "llvm/Transforms/Utils/PromoteMemToReg.h"
#include "llvm/Transforms/Utils/ScalarEvolutionExpander.h"

#include <optional>

using namespace llvm;

namespace zun {
namespace {

/// One read-modify-write of a thread's accumulator; kept so that an update by
/// a constant zero can be dropped once the pending charges are promoted.
struct AccumulatorUpdate {
  Instruction *Load = nullptr;
  Instruction *Update = nullptr;
  Instruction *Store = nullptr;

  explicit operator bool() const { return Store; }
  Value *amount() const { return Update->getOperand(1); }
  void erase() {
    Store->eraseFromParent();
    Update->eraseFromParent();
    Load->eraseFromParent();
    *this = {};
  }
};

/// The flush of both pending values at one point, through one thread-local
/// address: the signature part lies right after the fuel.
struct AccumulatorFlush {
  Instruction *Address;
  Instruction *SignatureAddress;
  AccumulatorUpdate Fuel;
  AccumulatorUpdate Signature;

  /// Drops what no update uses any more.
  void eraseUnusedAddresses() {
    if (SignatureAddress && SignatureAddress->use_empty()) {
      SignatureAddress->eraseFromParent();
      SignatureAddress = nullptr;
    }
    if (Address && Address->use_empty()) {
      Address->eraseFromParent();
      Address = nullptr;
    }
  }
};

/// Where \p User, inside a loop, takes as its second operand a constant that
/// no instruction can hold as an immediate, it reads it from the module's
/// private constant instead (made on first use). A volatile read stays at the
/// user; a plain one folds into it and may still be hoisted. Changes no value.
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

/// Instructions that only one another read (a counter's web once its reads
/// read something else), erased.
template <class Range> void eraseClosedWeb(const Range &Web) {
  for (Instruction *I : Web)
    I->replaceAllUsesWith(PoisonValue::get(I->getType()));
  for (Instruction *I : Web)
    I->eraseFromParent();
}

/// A 64-bit integer or address: what a count can be read from.
bool isWord(Type *Ty, const DataLayout &DL) {
  return Ty->isIntegerTy(64) ||
         (Ty->isPointerTy() &&
          DL.getPointerSizeInBits(Ty->getPointerAddressSpace()) == 64);
}

/// The signature part's accumulator, given the fuel's.
Value *signatureAddress(IRBuilderBase &B, Value *FuelAddress) {
  return B.CreateConstInBoundsGEP1_64(B.getInt8Ty(), FuelAddress,
                                      ZUN_METERING_SIGNATURE_OFFSET);
}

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
  BasicBlock *settleOnEdge(BasicBlock *From, BasicBlock *To,
                           const char *Name = "zun.settle");
  enum class Settling { Restart, RunOn, TakeBack };
  Instruction *settleCounts(IRBuilder<> &B, const PlannedCharge &Charge,
                            AllocaInst *Counter,
                            Settling How = Settling::Restart);
  void addToPending(IRBuilder<> &B, AllocaInst *Slot, Instruction::BinaryOps Op,
                    Value *Amount);
  void flushBefore(Instruction &I);
  void commitBefore(Instruction &I);
  void setEmptyAccumulators();
  void inlineKnownCommits();
  void commitInline(Instruction *At, StoreInst *Set, uint64_t Fuel,
                    uint64_t Signature);
  void loadLoopConstants();
  void readWideChargesFromMemory();
  void promoteAndFold(FunctionAnalysisManager &FAM);
  bool deriveCountsFromInductionVariables(FunctionAnalysisManager &FAM);
  bool deriveCountsAtExits(FunctionAnalysisManager &FAM);
  bool deriveCountsOfGuardedBlocks(FunctionAnalysisManager &FAM);
  bool deriveCountsFromVariableWebs(FunctionAnalysisManager &FAM);
  bool deriveCountsAsDistances(FunctionAnalysisManager &FAM);
  bool deriveCountsFromTwinVariables(FunctionAnalysisManager &FAM);
  void deleteDeadCounters();
  SmallPtrSet<PHINode *, 32> counterPhis() const;

  Function &F;
  const RuntimeHooks &Hooks;
  AllocaInst *PendingFuel = nullptr;
  AllocaInst *PendingSignature = nullptr;
  SmallVector<AllocaInst *, 8> Counters;
  /// Arithmetic on promoted values, folded once they are SSA values.
  SmallVector<Instruction *, 64> Arithmetic;
  SmallVector<AccumulatorFlush, 16> Flushes;
  /// The additions of flushes moved onto edges.
  SmallVector<Instruction *, 8> EdgeUpdates;
  SmallVector<SettledCount, 8> Counts;
  /// Each counter's "count += 1", by a handle: promotion replaces the slot.
  SmallVector<WeakTrackingVH, 8> Increments;
  /// The commits, each right before its function's return or musttail call.
  SmallVector<CallInst *, 4> CommitCalls;
  /// Blocks made on the edges into a flush's block, which set the
  /// accumulators (true) or add to them (false).
  DenseMap<BasicBlock *, bool> FlushEdges;
  /// Phis made by the promotion: a counter's, once no settlement reads it.
  SmallVector<WeakTrackingVH, 32> NewPhis;
  /// Each charge's signature part, by a handle: "xor pending, constant" of a
  /// charge made in place, "odd x constant" of a settled count.
  SmallVector<WeakTrackingVH, 32> SignatureParts;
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
    addToPending(B, PendingFuel, Instruction::Add, B.getInt64(E.Charge.Cost));
    addToPending(B, PendingSignature, Instruction::Xor,
                 B.getInt64(E.Charge.Constant));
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
    addToPending(B, PendingFuel, Instruction::Add,
                 B.getInt64(C.Charge.Cost));
    addToPending(B, PendingSignature, Instruction::Xor,
                 B.getInt64(C.Charge.Constant));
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
  promoteAndFold(FAM);
  // Each derivation reads the analyses of the code as the one before left it;
  // they are made again only after one that changed it.
  bool Derived = false;
  auto Derive = [&](bool (PlanRewriter::*Derivation)(FunctionAnalysisManager &)) {
    if ((this->*Derivation)(FAM)) {
      Derived = true;
      FAM.invalidate(F, PreservedAnalyses::none());
    }
  };
  // A guarded block's count first: what it leaves, the passes of a counted
  // loop, the next derivations take.
  Derive(&PlanRewriter::deriveCountsOfGuardedBlocks);
  // A count from the trip count first: it leaves the loop's own variables
  // free for the code generator, where one read past the loop would not.
  Derive(&PlanRewriter::deriveCountsAtExits);
  // A web before a single loop's variable: the web reads the scan's last
  // value, which the code past the loop keeps anyway, where a count derived
  // per scan would keep each scan's start live through the enclosing loop.
  Derive(&PlanRewriter::deriveCountsFromVariableWebs);
  Derive(&PlanRewriter::deriveCountsFromInductionVariables);
  // A variable that the program raises in the counted block itself gives the
  // count for nothing, where a distance costs each leaving of a loop.
  Derive(&PlanRewriter::deriveCountsFromTwinVariables);
  // Last: what an enclosing loop carries of an inner loop's counter that no
  // derivation above could take.
  Derive(&PlanRewriter::deriveCountsAsDistances);
  if (Derived)
    deleteDeadCounters();
  if (Plan.SetWhereEmpty) {
    setEmptyAccumulators();
    loadLoopConstants();
    inlineKnownCommits();
  }
  readWideChargesFromMemory();
  FAM.invalidate(F, PreservedAnalyses::none());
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
      if (Intrinsic &&
          (!Intrinsic->mayWriteToMemory() || Intrinsic->isAssumeLikeIntrinsic() ||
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
          Value *New =
              B.CreateAdd(B.CreateLoad(B.getInt64Ty(), Address), Fuel);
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

void PlanRewriter::commitBefore(Instruction &I) {
  IRBuilder<> B(&I);
  CallInst *Commit = B.CreateCall(Hooks.Commit);
  // A call that returns here, never a tail jump: the frame's return is what
  // it stands for.
  Commit->setTailCallKind(CallInst::TCK_NoTail);
  Commit->setDoesNotThrow();
  CommitCalls.push_back(Commit);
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
  auto *Address = Set ? dyn_cast<IntrinsicInst>(Set->getPointerOperand())
                      : nullptr;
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
    bool AllEdges = Quiet && !pred_empty(BB) && all_of(predecessors(BB), [&](BasicBlock *P) {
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
  BasicBlock *Overdrawn =
      BasicBlock::Create(Ctx, "zun.overdrawn", &F, Rest);
  BasicBlock *Part = Signature
                         ? BasicBlock::Create(Ctx, "zun.commit.signature", &F, Rest)
                         : Rest;
  Head->getTerminator()->eraseFromParent();
  IRBuilder<> B(Head);
  Value *Before = B.CreateAtomicRMW(AtomicRMWInst::Sub, Remaining,
                                    B.getInt64(Fuel), MaybeAlign(8),
                                    AtomicOrdering::Monotonic);
  Value *After = B.CreateSub(Before, B.getInt64(Fuel));
  MDBuilder MDB(Ctx);
  B.CreateCondBr(B.CreateICmpSLT(After, B.getInt64(0)), Overdrawn, Part,
                 MDB.createUnlikelyBranchWeights());
  if (Signature) {
    B.SetInsertPoint(Part);
    B.CreateAtomicRMW(AtomicRMWInst::Xor, RuntimeSignature,
                      B.getInt64(Signature), MaybeAlign(8),
                      AtomicOrdering::Monotonic);
    B.CreateBr(Rest);
  }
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
  // The one constant that reaches \p Start through promoted phis alone, if
  // nothing else does.
  auto onlyConstantThrough = [&Promoted](PHINode *Start) -> Constant * {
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
  };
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
      if (Constant *Only = onlyConstantThrough(Phi)) {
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

  for (AccumulatorFlush &Flush : Flushes) {
    for (AccumulatorUpdate *U : {&Flush.Fuel, &Flush.Signature}) {
      auto *Amount = dyn_cast<ConstantInt>(U->amount());
      if (Amount && Amount->isZero())
        U->erase();
    }
    Flush.eraseUnusedAddresses();
  }
  FAM.invalidate(F, PreservedAnalyses::none());
}

/// Where the induction variable already tells how often a block ran, the count
/// at the exit is computed from it there, and the counter goes: a counted loop
/// then runs exactly its own instructions. Keeps "once per execution": the
/// value is the one the counter would hold.
bool PlanRewriter::deriveCountsAtExits(FunctionAnalysisManager &FAM) {
  if (Counts.empty())
    return false;
  LoopInfo &LI = FAM.getResult<LoopAnalysis>(F);
  ScalarEvolution &SE = FAM.getResult<ScalarEvolutionAnalysis>(F);
  const TargetTransformInfo &TTI = FAM.getResult<TargetIRAnalysis>(F);
  SCEVExpander Expander(SE, F.getDataLayout(), "zun.count");
  bool Derived = false;
  for (SettledCount &C : Counts) {
    auto *Count = dyn_cast_or_null<Instruction>(C.Count);
    Loop *L = LI.getLoopFor(C.From);
    bool ReadHere = Count && any_of(Count->users(), [&](User *U) {
                      return cast<Instruction>(U)->getParent() == C.Settle;
                    });
    if (!ReadHere || !L)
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
  return Derived;
}

/// A block that a counted loop runs on the passes where an induction variable
/// is below a bound that holds still (a row's cells past an item's weight),
/// or on those where it is not: the variable only grows, so those passes are
/// a prefix of the loop's, and where the loop is left their number is
///   K = bound > start ? min(passes, (bound - start - 1) / step + 1) : 0
/// (or passes - K). The count is computed there instead, once per leaving,
/// and the block counts nothing. Keeps "once per execution": the value is the
/// counter's own, the block running exactly on the passes counted.
bool PlanRewriter::deriveCountsOfGuardedBlocks(FunctionAnalysisManager &FAM) {
  if (Increments.empty())
    return false;
  LoopInfo &LI = FAM.getResult<LoopAnalysis>(F);
  ScalarEvolution &SE = FAM.getResult<ScalarEvolutionAnalysis>(F);
  DominatorTree &DT = FAM.getResult<DominatorTreeAnalysis>(F);
  const TargetTransformInfo &TTI = FAM.getResult<TargetIRAnalysis>(F);
  const DataLayout &DL = F.getDataLayout();
  SCEVExpander Expander(SE, DL, "zun.count");
  // The block made on a loop's exit edge, and the exit block behind it: the
  // analyses do not know the block, so it is found here.
  DenseMap<Loop *, std::pair<BasicBlock *, BasicBlock *>> ExitEdgeOf;
  bool Derived = false;
  for (WeakTrackingVH &Handle : Increments) {
    auto *Inc = dyn_cast_or_null<BinaryOperator>(Handle);
    if (!Inc || Inc->getOpcode() != Instruction::Add)
      continue;
    auto *One = dyn_cast<ConstantInt>(Inc->getOperand(1));
    BasicBlock *B = Inc->getParent();
    Loop *L = LI.getLoopFor(B);
    if (!One || !One->isOne() || !L)
      continue;
    BasicBlock *Header = L->getHeader();
    BasicBlock *Latch = L->getLoopLatch();
    // The one block that enters the loop; it may branch elsewhere too.
    BasicBlock *Preheader = L->getLoopPredecessor();
    auto [OnExit, Exit] = ExitEdgeOf.lookup(L);
    if (!OnExit)
      Exit = L->getExitBlock();
    // The exit block's phis name the block on the edge once there is one.
    BasicBlock *ExitFrom = OnExit ? OnExit : Latch;
    // Every pass ends at the latch, the one way out: a block that dominates
    // it, in no loop inside L, runs once on every pass.
    BasicBlock *A = B->getSinglePredecessor();
    if (!Latch || !Preheader || !Exit || L->getExitingBlock() != Latch ||
        Latch->getTerminator()->getNumSuccessors() != 2 ||
        !A || A == B || LI.getLoopFor(A) != L || !DT.dominates(A, Latch))
      continue;
    auto *Branch = dyn_cast<BranchInst>(A->getTerminator());
    auto *Cmp = Branch && Branch->isConditional()
                    ? dyn_cast<ICmpInst>(Branch->getCondition())
                    : nullptr;
    if (!Cmp || Branch->getSuccessor(0) == Branch->getSuccessor(1) ||
        !Cmp->getOperand(0)->getType()->isIntegerTy(64))
      continue;
    // The counter round the loop: its value at the end of a pass, which
    // leaves the loop, and its value on entry.
    PHINode *Counter = nullptr;
    for (PHINode &Phi : Header->phis())
      if (Phi.getType() == Inc->getType() &&
          is_contained(NewPhis, WeakTrackingVH(&Phi))) {
        // The one header phi of this counter reaches Inc within the pass.
        SmallPtrSet<Value *, 8> Seen;
        SmallVector<Value *, 8> Work = {Inc->getOperand(0)};
        while (!Work.empty()) {
          Value *V = Work.pop_back_val();
          if (V == &Phi) {
            Counter = &Phi;
            break;
          }
          auto *VPhi = dyn_cast<PHINode>(V);
          if (!VPhi || VPhi->getParent() == Header || !L->contains(VPhi) ||
              !Seen.insert(V).second)
            continue;
          append_range(Work, VPhi->incoming_values());
        }
        if (Counter)
          break;
      }
    if (!Counter)
      continue;
    Value *AtEnd = Counter->getIncomingValueForBlock(Latch);
    Value *Start = Counter->getIncomingValueForBlock(Preheader);
    // B runs on the passes where "variable < bound" holds, or fails.
    const SCEV *Left = SE.getSCEV(Cmp->getOperand(0));
    const SCEV *Right = SE.getSCEV(Cmp->getOperand(1));
    ICmpInst::Predicate Pred = Cmp->getPredicate();
    if (!isa<SCEVAddRecExpr>(Left)) {
      std::swap(Left, Right);
      Pred = ICmpInst::getSwappedPredicate(Pred);
    }
    const auto *Var = dyn_cast<SCEVAddRecExpr>(Left);
    bool Below;
    if (Pred == ICmpInst::ICMP_ULT)
      Below = Branch->getSuccessor(0) == B;
    else if (Pred == ICmpInst::ICMP_UGE)
      Below = Branch->getSuccessor(1) == B;
    else
      continue;
    const SCEV *Taken = SE.getBackedgeTakenCount(L);
    if (!Var || Var->getLoop() != L || !Var->isAffine() ||
        !Var->hasNoUnsignedWrap() || !SE.isLoopInvariant(Right, L) ||
        isa<SCEVCouldNotCompute>(Taken) ||
        !Taken->getType()->isIntegerTy() ||
        Taken->getType()->getIntegerBitWidth() > 64)
      continue;
    const auto *StepC = dyn_cast<SCEVConstant>(Var->getStepRecurrence(SE));
    if (!StepC || !StepC->getAPInt().isStrictlyPositive())
      continue;
    // A few passes at a time: a count or two per entry costs less than the
    // derivation on every leaving.
    constexpr unsigned MinPasses = 8;
    if (const auto *Few = dyn_cast<SCEVConstant>(Taken);
        Few && Few->getAPInt().ult(MinPasses))
      continue;
    // Every use past the loop reads the value it leaves with, on the exit
    // edge; inside, nothing but the counter's own phis and increment.
    SmallVector<Use *, 4> Outside;
    bool Clean = true;
    for (Use &U : AtEnd->uses()) {
      auto *User = cast<Instruction>(U.getUser());
      if (L->contains(User)) {
        Clean &= isa<PHINode>(User) || User == Inc;
        continue;
      }
      // In the exit block (which the loop's value dominates only if it is
      // entered from the loop alone), or in one of its phis for the exit edge.
      auto *Phi = dyn_cast<PHINode>(User);
      Clean &= User->getParent() == Exit &&
               (!Phi || Phi->getIncomingBlock(U) == ExitFrom);
      Outside.push_back(&U);
    }
    if (!Clean || Outside.empty())
      continue;
    const SCEV *VarStart = Var->getStart();
    Type *I64 = Inc->getType();
    const SCEV *Passes = SE.getAddExpr(SE.getTruncateOrZeroExtend(Taken, I64),
                                       SE.getOne(I64));
    // What holds still is expanded before the loop, once per entry as per
    // leaving; the rest on a block of its own on the exit edge.
    Instruction *Before = Preheader->getTerminator();
    if (!Expander.isSafeToExpandAt(Passes, Before) ||
        !Expander.isSafeToExpandAt(VarStart, Before) ||
        !Expander.isSafeToExpandAt(Right, Before) ||
        Expander.isHighCostExpansion({Passes}, L, SCEVCheapExpansionBudget,
                                     &TTI, Before))
      continue;
    Value *N = Expander.expandCodeFor(Passes, I64, Before);
    Value *S = Expander.expandCodeFor(VarStart, I64, Before);
    Value *Bound = Expander.expandCodeFor(Right, I64, Before);
    if (!OnExit) {
      OnExit = settleOnEdge(Latch, Exit, "zun.exit");
      ExitEdgeOf[L] = {OnExit, Exit};
    }
    Instruction *IP = OnExit->getTerminator();
    IRBuilder<InstSimplifyFolder> Bld(IP->getContext(), InstSimplifyFolder(DL));
    Bld.SetInsertPoint(IP);
    Value *Step = ConstantInt::get(I64, StepC->getAPInt().getZExtValue());
    Value *Reach =
        Bld.CreateAdd(Bld.CreateUDiv(Bld.CreateSub(Bld.CreateSub(Bound, S),
                                                   ConstantInt::get(I64, 1)),
                                     Step),
                      ConstantInt::get(I64, 1));
    Value *K = Bld.CreateSelect(
        Bld.CreateICmpUGT(Bound, S),
        Bld.CreateBinaryIntrinsic(Intrinsic::umin, N, Reach),
        ConstantInt::get(I64, 0));
    Value *Runs = Below ? K : Bld.CreateSub(N, K);
    Value *Count = Bld.CreateAdd(Start, Runs);
    for (Use *U : Outside)
      U->set(Count);
    Derived = true;
    // Inside the loop the counter now feeds only itself: its phis and its
    // increment, which go.
    SmallPtrSet<Instruction *, 8> Web;
    SmallVector<Instruction *, 8> Work = {Counter};
    bool Closed = true;
    while (Closed && !Work.empty()) {
      Instruction *I = Work.pop_back_val();
      if (!Web.insert(I).second)
        continue;
      for (User *U : I->users()) {
        auto *UI = cast<Instruction>(U);
        Closed &= L->contains(UI) && (isa<PHINode>(UI) || UI == Inc);
        Work.push_back(UI);
      }
    }
    if (Closed)
      eraseClosedWeb(Web);
  }
  Expander.clear();
  return Derived;
}

/// The phis that the promotion made of the counters and still stand.
SmallPtrSet<PHINode *, 32> PlanRewriter::counterPhis() const {
  SmallPtrSet<PHINode *, 32> Phis;
  for (const WeakTrackingVH &Phi : NewPhis)
    if (auto *P = dyn_cast_or_null<PHINode>(Phi))
      Phis.insert(P);
  return Phis;
}

void PlanRewriter::deleteDeadCounters() {
  for (WeakTrackingVH &Handle : NewPhis)
    if (auto *Phi = dyn_cast_or_null<PHINode>(Handle))
      RecursivelyDeleteDeadPHINode(Phi);
}

/// The induction variable of \p L that a count can be derived from: a header
/// phi other than \p Counter (and, if given, none of \p Counters) that moves
/// by a constant power of two each pass, exactly modulo 2^64, and that step.
std::pair<PHINode *, int64_t>
findStepVariable(Loop &L, PHINode *Counter, ScalarEvolution &SE,
                 const DataLayout &DL,
                 const SmallPtrSetImpl<PHINode *> *Counters = nullptr) {
  PHINode *Anchor = nullptr;
  int64_t Step = 0;
  for (PHINode &Phi : L.getHeader()->phis()) {
    if (&Phi == Counter || (Counters && Counters->contains(&Phi)) ||
        !isWord(Phi.getType(), DL))
      continue;
    const auto *AR = dyn_cast<SCEVAddRecExpr>(SE.getSCEV(&Phi));
    if (!AR || AR->getLoop() != &L || !AR->isAffine())
      continue;
    const auto *C = dyn_cast<SCEVConstant>(AR->getStepRecurrence(SE));
    if (!C || C->getAPInt().getSignificantBits() > 63)
      continue;
    int64_t S = C->getAPInt().getSExtValue();
    bool Unit = S == 1 || S == -1;
    // The distance is exact modulo 2^64 unless the variable wraps, and a
    // step of at most 8 wraps only after 2^61 passes, decades of running.
    bool Exact = Unit || (S >= -8 && S <= 8) || AR->hasNoSignedWrap() ||
                 AR->hasNoUnsignedWrap();
    if (S == 0 || !isPowerOf2_64(S > 0 ? S : -S) || !Exact)
      continue;
    Anchor = &Phi;
    Step = S;
    if (Unit)
      break;
  }
  return {Anchor, Step};
}

/// A counter that its loop's header raises by one on every pass runs in step
/// with any induction variable of that loop: where the loop is left, the
/// count is its start plus the variable's distance from its start divided by
/// its step. The loop then keeps no counter of its own, whatever its exit
/// condition. Keeps "once per execution": the value is the counter's own.
bool PlanRewriter::deriveCountsFromInductionVariables(
    FunctionAnalysisManager &FAM) {
  if (Increments.empty())
    return false;
  LoopInfo &LI = FAM.getResult<LoopAnalysis>(F);
  ScalarEvolution &SE = FAM.getResult<ScalarEvolutionAnalysis>(F);
  DominatorTree &DT = FAM.getResult<DominatorTreeAnalysis>(F);
  const DataLayout &DL = F.getDataLayout();
  // Another block's counter moves in step too, but may itself go.
  SmallPtrSet<PHINode *, 32> CounterPhis = counterPhis();
  bool Derived = false;
  for (WeakTrackingVH &Handle : Increments) {
    auto *Inc = dyn_cast_or_null<BinaryOperator>(Handle);
    if (!Inc)
      continue;
    Loop *L = LI.getLoopFor(Inc->getParent());
    // The one block that enters the loop (not always a preheader: it may
    // branch elsewhere too) gives the start values.
    BasicBlock *Preheader = L ? L->getLoopPredecessor() : nullptr;
    BasicBlock *Latch = L ? L->getLoopLatch() : nullptr;
    auto *Counter = dyn_cast<PHINode>(Inc->getOperand(0));
    auto *One = dyn_cast<ConstantInt>(Inc->getOperand(1));
    if (!Preheader || !Latch || !Counter || !One || !One->isOne() ||
        Inc->getOpcode() != Instruction::Add ||
        Counter->getParent() != L->getHeader() ||
        Counter->getIncomingValueForBlock(Latch) != Inc)
      continue;
    auto [Anchor, Step] = findStepVariable(*L, Counter, SE, DL, &CounterPhis);
    if (!Anchor)
      continue;
    Value *Start = Counter->getIncomingValueForBlock(Preheader);
    Value *AnchorStart = Anchor->getIncomingValueForBlock(Preheader);
    SmallVector<Use *, 4> Outside;
    // A loop that ends on what it reads (a scan for a pivot) may run only a
    // pass or two each time an enclosing loop runs it: there a count derived
    // on every leaving costs more than the counter it replaces.
    Loop *Enclosing = L->getParentLoop();
    bool CountedTrips = SE.hasLoopInvariantBackedgeTakenCount(L);
    // Uses past the loop's end, where the count is read once per leaving;
    // not the edges that leave it, whose source runs on every pass.
    for (Use &U : Inc->uses()) {
      auto *User = cast<Instruction>(U.getUser());
      BasicBlock *At = User->getParent();
      if (auto *Phi = dyn_cast<PHINode>(User))
        At = Phi->getIncomingBlock(U);
      // Inside the loop itself, only a rare call's settling reads the count
      // (the increment's phis aside): there the variable gives it too, in
      // the same pass, and the counter leaves the usual path.
      if (!isa<PHINode>(User) && LI.getLoopFor(At) == L) {
        Outside.push_back(&U);
        continue;
      }
      if (!CountedTrips && Enclosing && Enclosing->contains(At))
        continue;
      if (!L->contains(At) && DT.dominates(L->getHeader(), At))
        Outside.push_back(&U);
    }
    // One derived count per place it is read.
    // By block: at its start for its instructions, at its end for the phis
    // that it feeds.
    DenseMap<std::pair<BasicBlock *, unsigned>, Value *> CountAt;
    for (Use *U : Outside) {
      auto *User = cast<Instruction>(U->getUser());
      auto *Phi = dyn_cast<PHINode>(User);
      BasicBlock *At = Phi ? Phi->getIncomingBlock(*U) : User->getParent();
      Instruction *IP = Phi ? At->getTerminator() : &*At->getFirstInsertionPt();
      Value *&Count = CountAt[{At, Phi ? 1u : 0u}];
      if (!Count) {
        IRBuilder<InstSimplifyFolder> B(IP->getContext(),
                                        InstSimplifyFolder(DL));
        B.SetInsertPoint(IP);
        auto AsWord = [&](Value *V) {
          return V->getType()->isPointerTy()
                     ? B.CreatePtrToInt(V, B.getInt64Ty())
                     : V;
        };
        // Frozen, the variable's last value is opaque to loop strength
        // reduction, which would otherwise rebuild the count as a variable
        // of its own inside the loop.
        Value *Last = B.CreateFreeze(Anchor);
        Value *Distance = Step > 0
                              ? B.CreateSub(AsWord(Last), AsWord(AnchorStart))
                              : B.CreateSub(AsWord(AnchorStart), AsWord(Last));
        uint64_t Magnitude = Step > 0 ? Step : -Step;
        Value *Passes =
            B.CreateLShr(Distance, Log2_64(Magnitude), "", /*isExact=*/true);
        Count = B.CreateAdd(B.CreateAdd(Start, B.getInt64(1)), Passes);
      }
      U->set(Count);
      Derived = true;
    }
  }
  return Derived;
}

/// A phi of one value (where a loop is left) is that value.
Value *throughSingleValuePhis(Value *V) {
  while (auto *Phi = dyn_cast<PHINode>(V)) {
    Value *One = Phi->hasConstantValue();
    if (!One || One == Phi)
      break;
    V = One;
  }
  return V;
}

/// A counter's web of values (the counter, its increment and the phis that
/// carry them on) matched one for one with a program variable's, and the one
/// edge on which the counter starts from zero: into the header of the
/// outermost loop of the web, from outside it.
struct CounterWeb {
  DenseMap<Value *, Value *> Match;
  PHINode *Root = nullptr;
  Value *StartValue = nullptr; // the variable's value where the counter is 0
};

/// Extends Web from the pair (Counter, Variable) phi by phi, each incoming
/// counter value against the variable's on the same edge; an increment not
/// matched yet is left to MatchIncrement. False where the webs differ.
bool matchCounterWeb(CounterWeb &Web, PHINode *Counter, PHINode *Variable,
                     const LoopInfo &LI, const BinaryOperator *Inc,
                     function_ref<bool(Value *)> MatchIncrement) {
  Web.Match[Counter] = Variable;
  SmallVector<std::pair<PHINode *, PHINode *>, 8> Work = {{Counter, Variable}};
  while (!Work.empty()) {
    auto [C, V] = Work.pop_back_val();
    for (unsigned I = 0, E = C->getNumIncomingValues(); I < E; ++I) {
      BasicBlock *From = C->getIncomingBlock(I);
      Value *CIn = C->getIncomingValue(I);
      int J = V->getBasicBlockIndex(From);
      if (J < 0)
        return false;
      Value *VIn = V->getIncomingValue(J);
      if (auto It = Web.Match.find(CIn); It != Web.Match.end()) {
        if (throughSingleValuePhis(It->second) != throughSingleValuePhis(VIn))
          return false;
        continue;
      }
      if (CIn == Inc) {
        if (!MatchIncrement(VIn))
          return false;
        Web.Match[CIn] = VIn;
        continue;
      }
      if (auto *Zero = dyn_cast<ConstantInt>(CIn); Zero && Zero->isZero()) {
        Loop *Outer = LI.getLoopFor(C->getParent());
        if (!Outer || Outer->getHeader() != C->getParent() ||
            Outer->contains(From) || (Web.Root && Web.Root != C) ||
            (Web.StartValue && Web.StartValue != VIn))
          return false;
        Web.Root = C;
        Web.StartValue = VIn;
        continue;
      }
      auto *CPhi = dyn_cast<PHINode>(CIn);
      auto *VPhi = dyn_cast<PHINode>(VIn);
      if (!CPhi || !VPhi || CPhi->getParent() != VPhi->getParent() ||
          CPhi->getType() != C->getType() || VPhi->getType() != V->getType())
        return false;
      Web.Match[CPhi] = VPhi;
      Work.push_back({CPhi, VPhi});
    }
  }
  return Web.Root != nullptr;
}

/// Where a read of a value is made: before its user, or where a phi's
/// incoming block ends.
Instruction *readPoint(const Use &U) {
  auto *User = cast<Instruction>(U.getUser());
  if (auto *Phi = dyn_cast<PHINode>(User))
    return Phi->getIncomingBlock(U)->getTerminator();
  return User;
}

/// The reads of the counter's web from outside it, each with the variable's
/// value matched to the one read; empty unless all of them stand in the
/// root's loop, or in a block entered only from it (a settling block where it
/// is left), where the matched value and the start value are defined.
/// Inside the root's loop the start value must hold still, and so the
/// relation until the loop is left.
SmallVector<std::pair<Use *, Value *>, 8>
readsOfCounterWeb(const CounterWeb &Web, const LoopInfo &LI,
                  const DominatorTree &DT) {
  Loop *Outer = LI.getLoopFor(Web.Root->getParent());
  auto *StartDef = dyn_cast<Instruction>(Web.StartValue);
  if (StartDef && Outer->contains(StartDef))
    return {};
  if (!all_of(Web.Match, [&](auto &Pair) {
        return Outer->contains(cast<Instruction>(Pair.first)->getParent());
      }))
    return {};
  SmallVector<std::pair<Use *, Value *>, 8> Reads;
  for (auto &[CValue, VValue] : Web.Match)
    for (Use &U : CValue->uses()) {
      if (Web.Match.count(U.getUser()))
        continue;
      Instruction *IP = readPoint(U);
      BasicBlock *At = IP->getParent();
      BasicBlock *Single = At->getSinglePredecessor();
      bool Near = Outer->contains(At) || (Single && Outer->contains(Single));
      auto *VDef = dyn_cast<Instruction>(VValue);
      if (!Near || (VDef && !DT.dominates(VDef, IP)) ||
          (StartDef && !DT.dominates(StartDef, IP)))
        return {};
      Reads.push_back({&U, VValue});
    }
  return Reads;
}

/// Each read of the web made to read the variable's distance from its start
/// value in steps of Step (frozen first where Freeze asks it); the web, read
/// by nothing else then, erased.
void readCountsAsDistances(CounterWeb &Web,
                           ArrayRef<std::pair<Use *, Value *>> Reads,
                           int64_t Step, bool Freeze, const DataLayout &DL) {
  uint64_t Magnitude = Step > 0 ? Step : -Step;
  for (auto [U, VValue] : Reads) {
    Instruction *IP = readPoint(*U);
    IRBuilder<InstSimplifyFolder> B(IP->getContext(), InstSimplifyFolder(DL));
    B.SetInsertPoint(IP);
    auto AsWord = [&](Value *V) {
      return V->getType()->isPointerTy() ? B.CreatePtrToInt(V, B.getInt64Ty())
                                         : V;
    };
    Value *Now = Freeze ? B.CreateFreeze(VValue) : VValue;
    Value *Distance = Step > 0 ? B.CreateSub(AsWord(Now), AsWord(Web.StartValue))
                               : B.CreateSub(AsWord(Web.StartValue), AsWord(Now));
    if (Magnitude > 1)
      Distance = B.CreateLShr(Distance, Log2_64(Magnitude), "", /*isExact=*/true);
    U->set(Distance);
  }
  SmallVector<Instruction *, 8> Dead;
  for (auto &Pair : Web.Match)
    Dead.push_back(cast<Instruction>(Pair.first));
  eraseClosedWeb(Dead);
}

/// A counter of a scan that an enclosing loop runs again and again (a
/// partition's two scans) is carried through the enclosing loop's phis; so is
/// the scan's induction variable, which moves nowhere else. Where the two webs
/// of values match phi for phi, with the counter's one "+ 1" against the
/// variable's one step and the counter's one start from zero against the
/// variable's one start value, every counter value is the distance of its
/// variable's value from that start divided by the step, and the settling
/// past the enclosing loop reads that instead. Keeps "once per execution": the
/// value is the counter's own, by induction over the matched definitions.
bool PlanRewriter::deriveCountsFromVariableWebs(FunctionAnalysisManager &FAM) {
  if (Increments.empty())
    return false;
  LoopInfo &LI = FAM.getResult<LoopAnalysis>(F);
  ScalarEvolution &SE = FAM.getResult<ScalarEvolutionAnalysis>(F);
  DominatorTree &DT = FAM.getResult<DominatorTreeAnalysis>(F);
  const DataLayout &DL = F.getDataLayout();
  // Another block's counter moves in step too, but may itself go.
  SmallPtrSet<PHINode *, 32> CounterPhis = counterPhis();
  bool Derived = false;
  for (WeakTrackingVH &Handle : Increments) {
    auto *Inc = dyn_cast_or_null<BinaryOperator>(Handle);
    if (!Inc || Inc->getOpcode() != Instruction::Add)
      continue;
    Loop *L = LI.getLoopFor(Inc->getParent());
    BasicBlock *Latch = L ? L->getLoopLatch() : nullptr;
    auto *Counter = dyn_cast<PHINode>(Inc->getOperand(0));
    auto *One = dyn_cast<ConstantInt>(Inc->getOperand(1));
    if (!Latch || !Counter || !One || !One->isOne() ||
        Counter->getParent() != L->getHeader() ||
        Counter->getIncomingValueForBlock(Latch) != Inc)
      continue;
    auto [Anchor, Step] = findStepVariable(*L, Counter, SE, DL, &CounterPhis);
    if (!Anchor)
      continue;
    CounterWeb Web;
    Web.Match[Inc] = Anchor->getIncomingValueForBlock(Latch);
    if (!matchCounterWeb(Web, Counter, Anchor, LI, Inc,
                         [](Value *) { return false; }))
      continue;
    auto Reads = readsOfCounterWeb(Web, LI, DT);
    if (Reads.empty())
      continue;
    // Frozen, as above: loop strength reduction leaves it alone.
    readCountsAsDistances(Web, Reads, Step, /*Freeze=*/true, DL);
    Derived = true;
  }
  return Derived;
}

/// A counter of an inner loop that an enclosing loop carries on (an
/// insertion sort's shifts, run again for each element) follows the inner
/// loop's variable within one run only, so no count can be read from the
/// variable where the enclosing loop is left. Counted in the variable's units
/// instead, the web of the counter's values outside the inner loop gains, at
/// each leaving, the distance that the variable moved in that run: two
/// instructions per run of the inner loop in place of one per pass, and each
/// read of the count divides by the step. Keeps "once per execution": every
/// value of the web is the counter's own times the step's magnitude, by
/// induction over its definitions, and a count stays below 2^61 (decades of
/// passes), so the product neither wraps nor loses a bit to the division.
bool PlanRewriter::deriveCountsAsDistances(FunctionAnalysisManager &FAM) {
  if (Increments.empty())
    return false;
  LoopInfo &LI = FAM.getResult<LoopAnalysis>(F);
  ScalarEvolution &SE = FAM.getResult<ScalarEvolutionAnalysis>(F);
  const DataLayout &DL = F.getDataLayout();
  constexpr unsigned MaxWeb = 64;
  SmallPtrSet<PHINode *, 32> CounterPhis = counterPhis();
  bool Derived = false;
  for (WeakTrackingVH &Handle : Increments) {
    auto *Inc = dyn_cast_or_null<BinaryOperator>(Handle);
    if (!Inc || Inc->getOpcode() != Instruction::Add)
      continue;
    auto *Counter = dyn_cast<PHINode>(Inc->getOperand(0));
    auto *One = dyn_cast<ConstantInt>(Inc->getOperand(1));
    Loop *L = Counter ? LI.getLoopFor(Counter->getParent()) : nullptr;
    if (!L || !One || !One->isOne() || Counter->getParent() != L->getHeader() ||
        !L->contains(Inc) || !L->getParentLoop())
      continue;
    BasicBlock *Preheader = L->getLoopPredecessor();
    BasicBlock *Latch = L->getLoopLatch();
    if (!Preheader || !Latch || Counter->getNumIncomingValues() != 2 ||
        Counter->getIncomingValueForBlock(Latch) != Inc)
      continue;
    // Not another block's counter, which may itself go.
    auto [Anchor, Step] = findStepVariable(*L, Counter, SE, DL, &CounterPhis);
    uint64_t Magnitude = Step > 0 ? Step : -Step;
    if (!Anchor || Magnitude > 8)
      continue;
    Value *Start = Counter->getIncomingValueForBlock(Preheader);
    Value *AnchorStart = Anchor->getIncomingValueForBlock(Preheader);
    // Where the inner loop's values are read past it: only in a block entered
    // from the loop alone, where the start values are still those of the run
    // just left.
    auto RightAfter = [&](BasicBlock *BB) {
      return !L->contains(BB) && !pred_empty(BB) &&
             all_of(predecessors(BB),
                    [&](BasicBlock *P) { return L->contains(P); });
    };
    // The counter's values outside the inner loop: phis joined through their
    // operands and their users, from the value the inner loop starts with.
    SmallVector<PHINode *, 8> Web;
    SmallPtrSet<Value *, 16> InWeb;
    SmallVector<Use *, 8> Reads;
    bool Fits = true;
    auto Join = [&](Value *V) {
      if (auto *Zero = dyn_cast<ConstantInt>(V); Zero && Zero->isZero())
        return;
      auto *Phi = dyn_cast<PHINode>(V);
      if (!Phi || L->contains(Phi) || !Phi->getType()->isIntegerTy(64)) {
        Fits = false;
        return;
      }
      if (InWeb.insert(Phi).second)
        Web.push_back(Phi);
      Fits &= Web.size() <= MaxWeb;
    };
    // Each use of a web value, the inner loop's own or another's.
    auto Classify = [&](Use &U, bool Inner) {
      auto *User = cast<Instruction>(U.getUser());
      if (User == Counter || User == Inc)
        return;
      auto *Phi = dyn_cast<PHINode>(User);
      BasicBlock *At = Phi ? Phi->getIncomingBlock(U) : User->getParent();
      if (Inner && !L->contains(At) && !RightAfter(At)) {
        Fits = false;
        return;
      }
      if (Phi) {
        if (L->contains(Phi)) {
          Fits = false;
          return;
        }
        Join(Phi);
        return;
      }
      Reads.push_back(&U);
    };
    Join(Start);
    for (Use &U : Inc->uses())
      Classify(U, true);
    for (Use &U : Counter->uses())
      Classify(U, true);
    for (size_t I = 0; Fits && I < Web.size(); ++I) {
      PHINode *Phi = Web[I];
      for (Use &In : Phi->incoming_values()) {
        if (In == Inc || In == Counter) {
          if (!RightAfter(Phi->getIncomingBlock(In)))
            Fits = false;
          continue;
        }
        Join(In);
      }
      for (Use &U : Phi->uses())
        Classify(U, false);
    }
    if (!Fits)
      continue;

    // The web again, in the variable's units.
    Type *I64 = Inc->getType();
    DenseMap<Value *, Value *> Scaled;
    for (PHINode *Phi : Web)
      Scaled[Phi] = PHINode::Create(I64, Phi->getNumIncomingValues(),
                                    "zun.distance", Phi->getIterator());
    auto ScaledAt = [&](Value *V, Instruction *IP) -> Value * {
      if (V != Inc && V != Counter) {
        Value *S = Scaled.lookup(V);
        return S ? S : ConstantInt::get(I64, 0);
      }
      IRBuilder<InstSimplifyFolder> B(IP->getContext(), InstSimplifyFolder(DL));
      B.SetInsertPoint(IP);
      auto AsWord = [&](Value *W) {
        return W->getType()->isPointerTy() ? B.CreatePtrToInt(W, I64) : W;
      };
      Value *Base = Scaled.lookup(Start);
      Value *Last = AsWord(Anchor);
      Value *First = AsWord(AnchorStart);
      Value *Moved =
          Step > 0 ? B.CreateSub(Last, First) : B.CreateSub(First, Last);
      if (V == Inc)
        Moved = B.CreateAdd(Moved, ConstantInt::get(I64, Magnitude));
      return Base ? B.CreateAdd(Base, Moved) : Moved;
    };
    for (PHINode *Phi : Web) {
      auto *Twin = cast<PHINode>(Scaled[Phi]);
      for (unsigned I = 0, E = Phi->getNumIncomingValues(); I < E; ++I) {
        BasicBlock *From = Phi->getIncomingBlock(I);
        Twin->addIncoming(
            ScaledAt(Phi->getIncomingValue(I), From->getTerminator()), From);
      }
    }
    for (Use *U : Reads) {
      auto *User = cast<Instruction>(U->getUser());
      Value *Distance = ScaledAt(U->get(), User);
      if (Magnitude > 1) {
        IRBuilder<> B(User);
        Distance =
            B.CreateLShr(Distance, Log2_64(Magnitude), "", /*isExact=*/true);
      }
      U->set(Distance);
    }
    // The counter's own values are read by nothing but each other now.
    SmallVector<Instruction *, 16> Dead(Web.begin(), Web.end());
    Dead.push_back(Counter);
    Dead.push_back(Inc);
    eraseClosedWeb(Dead);
    Derived = true;
  }
  return Derived;
}

/// The step by which \p V moves from \p From, if \p V is \p From plus a
/// constant: an integer addition or an address a constant offset away.
std::optional<int64_t> constantStepFrom(Value *V, Value *From,
                                        const DataLayout &DL) {
  if (auto *Add = dyn_cast<BinaryOperator>(V);
      Add && Add->getOpcode() == Instruction::Add && Add->getOperand(0) == From)
    if (auto *C = dyn_cast<ConstantInt>(Add->getOperand(1));
        C && C->getValue().getSignificantBits() <= 63)
      return C->getSExtValue();
  if (auto *GEP = dyn_cast<GetElementPtrInst>(V);
      GEP && GEP->getPointerOperand() == From) {
    APInt Offset(DL.getIndexTypeSizeInBits(GEP->getType()), 0);
    if (GEP->accumulateConstantOffset(DL, Offset) &&
        Offset.getSignificantBits() <= 63)
      return Offset.getSExtValue();
  }
  return std::nullopt;
}

/// A counted block that the program's own code moves a variable in, by the
/// same step each time (an array filled at "out[n++] = x", a tally), counts
/// what the variable's distance from its start tells: where the two webs of
/// values match phi for phi, the counter's one "+ 1" against one step of the
/// variable in its place and the counter's one start from zero against one
/// start value that holds still, every counter value is that distance divided
/// by the step, and each read of the count reads that instead; the counter
/// goes. Unlike an induction variable, the twin may move on some passes only.
/// Keeps "once per execution": the value is the counter's own, by induction
/// over the matched definitions.
bool PlanRewriter::deriveCountsFromTwinVariables(FunctionAnalysisManager &FAM) {
  if (Increments.empty())
    return false;
  LoopInfo &LI = FAM.getResult<LoopAnalysis>(F);
  DominatorTree &DT = FAM.getResult<DominatorTreeAnalysis>(F);
  const DataLayout &DL = F.getDataLayout();
  SmallPtrSet<PHINode *, 32> CounterPhis = counterPhis();
  bool Derived = false;
  for (WeakTrackingVH &Handle : Increments) {
    auto *Inc = dyn_cast_or_null<BinaryOperator>(Handle);
    if (!Inc || Inc->getOpcode() != Instruction::Add)
      continue;
    auto *Counter = dyn_cast<PHINode>(Inc->getOperand(0));
    auto *One = dyn_cast<ConstantInt>(Inc->getOperand(1));
    Loop *L = Counter ? LI.getLoopFor(Counter->getParent()) : nullptr;
    if (!L || !One || !One->isOne() || Counter->getParent() != L->getHeader())
      continue;
    for (PHINode &Twin : L->getHeader()->phis()) {
      if (&Twin == Counter || CounterPhis.contains(&Twin) ||
          !isWord(Twin.getType(), DL))
        continue;
      // The increment against one step of the variable from the value
      // matched to the increment's own operand, in the same block.
      CounterWeb Web;
      std::optional<int64_t> Step;
      auto MatchStep = [&](Value *VIn) {
        auto Before = Web.Match.find(Inc->getOperand(0));
        auto *VStep = dyn_cast<Instruction>(VIn);
        if (Before == Web.Match.end() || !VStep ||
            VStep->getParent() != Inc->getParent())
          return false;
        std::optional<int64_t> S = constantStepFrom(VIn, Before->second, DL);
        uint64_t Magnitude = S ? (*S > 0 ? *S : -*S) : 0;
        if (!S || *S == 0 || Magnitude > 8 || !isPowerOf2_64(Magnitude))
          return false;
        Step = S;
        return true;
      };
      if (!matchCounterWeb(Web, Counter, &Twin, LI, Inc, MatchStep) || !Step)
        continue;
      auto Reads = readsOfCounterWeb(Web, LI, DT);
      if (Reads.empty())
        continue;
      readCountsAsDistances(Web, Reads, *Step, /*Freeze=*/false, DL);
      Derived = true;
      break;
    }
  }
  return Derived;
}

} // namespace

void applyMeteringPlan(Function &F, const MeteringPlan &Plan,
                       const RuntimeHooks &Hooks,
                       FunctionAnalysisManager &FAM) {
  PlanRewriter(F, Hooks).run(Plan, FAM);
}

} // namespace zun
