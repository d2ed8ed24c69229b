//===- Rewriting.h - The rewriter's state, shared by its parts -*- C++ -*-===//
//
// One function's rewrite is made in three parts, each in a file of its own:
// the mechanical rewriting of the plan into the code (PlanRewriter.cpp), the
// counts derived from the program's own variables (CountDerivations.cpp), and
// the optimisations of flushes and commits (FlushAndCommit.cpp). They share
// this state, which lives for one function's rewrite.
//
//===----------------------------------------------------------------------===//

#ifndef ZUN_METERING_REWRITING_H
#define ZUN_METERING_REWRITING_H

#include "PlanRewriter.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/ValueHandle.h"

namespace llvm {
class DataLayout;
class LoopInfo;
} // namespace llvm

namespace zun {

/// One read-modify-write of a thread's accumulator; kept so that an update by
/// a constant zero can be dropped once the pending charges are promoted.
struct AccumulatorUpdate {
  llvm::Instruction *Load = nullptr;
  llvm::Instruction *Update = nullptr;
  llvm::Instruction *Store = nullptr;

  explicit operator bool() const { return Store; }
  llvm::Value *amount() const { return Update->getOperand(1); }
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
  llvm::Instruction *Address;
  llvm::Instruction *SignatureAddress;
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

/// A count read where a cycle is left, through the block that settles it.
struct SettledCount {
  llvm::BasicBlock *Settle;
  llvm::BasicBlock *From;
  llvm::WeakTrackingVH Count;
};

class PlanRewriter {
public:
  PlanRewriter(llvm::Function &F, const RuntimeHooks &Hooks)
      : F(F), Hooks(Hooks) {}

  void run(const MeteringPlan &Plan, llvm::FunctionAnalysisManager &FAM);

private:
  // The mechanical rewriting (PlanRewriter.cpp).
  void insertPlan(const MeteringPlan &Plan);
  void createSlots(unsigned NumCounters);
  llvm::BasicBlock *settleOnEdge(llvm::BasicBlock *From, llvm::BasicBlock *To,
                                 const char *Name = "zun.settle");
  enum class Settling { Restart, RunOn, TakeBack };
  llvm::Instruction *settleCounts(llvm::IRBuilder<> &B,
                                  const PlannedCharge &Charge,
                                  llvm::AllocaInst *Counter,
                                  Settling How = Settling::Restart);
  void addCharge(llvm::IRBuilder<> &B, const BlockCharge &Charge);
  void addToPending(llvm::IRBuilder<> &B, llvm::AllocaInst *Slot,
                    llvm::Instruction::BinaryOps Op, llvm::Value *Amount);
  void flushBefore(llvm::Instruction &I);
  void commitBefore(llvm::Instruction &I);
  void promoteAndFold(llvm::FunctionAnalysisManager &FAM);
  void foldPromoted(llvm::SmallVectorImpl<llvm::Instruction *> &Worklist,
                    llvm::SmallPtrSetImpl<llvm::PHINode *> &Promoted);
  void dropEmptyUpdates();

  // The flush and commit optimisations (FlushAndCommit.cpp).
  void setEmptyAccumulators();
  void inlineKnownCommits();
  void commitInline(llvm::Instruction *At, llvm::StoreInst *Set, uint64_t Fuel,
                    uint64_t Signature);
  void loadLoopConstants();
  void readWideChargesFromMemory();

  // The derivations of counts (CountDerivations.cpp).
  void deriveCounts(llvm::FunctionAnalysisManager &FAM);
  bool deriveCountsFromInductionVariables(llvm::FunctionAnalysisManager &FAM);
  bool deriveCountsAtExits(llvm::FunctionAnalysisManager &FAM);
  bool deriveCountsOfGuardedBlocks(llvm::FunctionAnalysisManager &FAM);
  bool deriveCountsFromVariableWebs(llvm::FunctionAnalysisManager &FAM);
  bool deriveCountsAsDistances(llvm::FunctionAnalysisManager &FAM);
  bool deriveCountsFromTwinVariables(llvm::FunctionAnalysisManager &FAM);
  void deleteDeadCounters();
  llvm::SmallPtrSet<llvm::PHINode *, 32> counterPhis() const;

  llvm::Function &F;
  const RuntimeHooks &Hooks;
  llvm::AllocaInst *PendingFuel = nullptr;
  llvm::AllocaInst *PendingSignature = nullptr;
  llvm::SmallVector<llvm::AllocaInst *, 8> Counters;
  /// Arithmetic on promoted values, folded once they are SSA values.
  llvm::SmallVector<llvm::Instruction *, 64> Arithmetic;
  llvm::SmallVector<AccumulatorFlush, 16> Flushes;
  /// The additions of flushes moved onto edges.
  llvm::SmallVector<llvm::Instruction *, 8> EdgeUpdates;
  llvm::SmallVector<SettledCount, 8> Counts;
  /// Each counter's "count += 1", by a handle: promotion replaces the slot.
  llvm::SmallVector<llvm::WeakTrackingVH, 8> Increments;
  /// The commits, each right before its function's return or musttail call.
  llvm::SmallVector<llvm::CallInst *, 4> CommitCalls;
  /// Blocks made on the edges into a flush's block, which set the
  /// accumulators (true) or add to them (false).
  llvm::DenseMap<llvm::BasicBlock *, bool> FlushEdges;
  /// Phis made by the promotion: a counter's, once no settlement reads it.
  llvm::SmallVector<llvm::WeakTrackingVH, 32> NewPhis;
  /// Each charge's signature part, by a handle: "xor pending, constant" of a
  /// charge made in place, "odd x constant" of a settled count.
  llvm::SmallVector<llvm::WeakTrackingVH, 32> SignatureParts;
};

/// Where \p User, inside a loop, takes as its second operand a constant that
/// no instruction can hold as an immediate, it reads it from the module's
/// private constant instead (made on first use). A volatile read stays at the
/// user; a plain one folds into it and may still be hoisted. Changes no value.
void readWideOperandFromMemory(llvm::Instruction *User,
                               const llvm::LoopInfo &LI, bool Volatile);

/// A 64-bit integer or address: what a count can be read from.
bool isWord(llvm::Type *Ty, const llvm::DataLayout &DL);

/// The signature part's accumulator, given the fuel's.
llvm::Value *signatureAddress(llvm::IRBuilderBase &B, llvm::Value *FuelAddress);

} // namespace zun

#endif // ZUN_METERING_REWRITING_H
