//===- MeteringPass.cpp - Fuel and signature metering --------------------===//
//
// Charges the metered blocks of every function and commits before each
// return; which blocks and how much is BlockCharge's business.
//
//===----------------------------------------------------------------------===//

#include "MeteringPass.h"

#include "BlockCharge.h"
#include "zun/metering_names.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/PostOrderIterator.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/SmallVector.h"
#include "llvm/Analysis/InstructionSimplify.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/PostDominators.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/ValueHandle.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Transforms/Utils/Local.h"
#include "llvm/Transforms/Utils/PromoteMemToReg.h"

#include <optional>

using namespace llvm;

namespace zun {
namespace {

cl::opt<bool> PrintCharges(
    "zun-metering-print-charges",
    cl::desc("Print each metered block's cost and constant to stderr"),
    cl::init(false));

/// The runtime's entry points, declared once per module.
struct RuntimeHooks {
  FunctionCallee Commit;
  GlobalVariable *FuelUsed;
  GlobalVariable *SignaturePart;
};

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

/// Where another function can observe the thread's accumulators: a call
/// runs code that may commit, unwind this frame, or never come back.
/// Intrinsics run no code of the module.
bool isObservationPoint(const Instruction &I) {
  if (isa<ReturnInst, ResumeInst>(I))
    return true;
  const auto *Call = dyn_cast<CallBase>(&I);
  return Call && !isa<IntrinsicInst>(Call);
}

/// One read-modify-write of a thread's accumulator; kept so that an update
/// by a constant zero can be dropped once pending charges are promoted.
struct AccumulatorUpdate {
  Instruction *Load;
  Instruction *Update;
  Instruction *Store;
  CallInst *Address;
};

AccumulatorUpdate updateAccumulator(IRBuilder<> &B, GlobalVariable *Acc,
                                    Instruction::BinaryOps Op, Value *Amount) {
  Type *Int64Ty = B.getInt64Ty();
  CallInst *Address = B.CreateThreadLocalAddress(Acc);
  LoadInst *Old = B.CreateLoad(Int64Ty, Address);
  Value *New = B.CreateBinOp(Op, Old, Amount);
  StoreInst *Store = B.CreateStore(New, Address);
  return {Old, cast<Instruction>(New), Store, Address};
}

bool hasObservationPoint(const BasicBlock &BB) {
  return any_of(BB, [](const Instruction &I) { return isObservationPoint(I); });
}

/// Whether B's charge may be made at A instead: A runs exactly once for each
/// run of B, and nothing that runs from A's entry to B's can observe the
/// accumulators (no call, so no commit, no unwinding, no exit).
bool runsOnceWith(BasicBlock *A, BasicBlock *B, const PostDominatorTree &PDT,
                  const LoopInfo &LI) {
  if (LI.getLoopFor(A) != LI.getLoopFor(B) || !PDT.dominates(B, A) ||
      hasObservationPoint(*A) || A->getFirstInsertionPt() == A->end())
    return false;
  // The blocks between them: none may call, and none may lead back to A
  // without passing B (A would run again first).
  constexpr unsigned MaxRegion = 64;
  SmallPtrSet<BasicBlock *, 16> Seen;
  SmallVector<BasicBlock *, 16> Work(successors(A));
  while (!Work.empty()) {
    BasicBlock *Next = Work.pop_back_val();
    if (Next == B || !Seen.insert(Next).second)
      continue;
    if (Next == A || Seen.size() > MaxRegion || hasObservationPoint(*Next))
      return false;
    append_range(Work, successors(Next));
  }
  return true;
}

struct ChargeSite {
  BasicBlock *BB;
  BasicBlock::iterator IP;
  BlockCharge Charge;
};

/// The charge sites of a function while charges move between blocks: at most
/// one site per block, found by its block.
class ChargeSites {
public:
  explicit ChargeSites(SmallVectorImpl<ChargeSite> &Sites)
      : Sites(Sites), Dropped(Sites.size(), false) {
    for (size_t I = 0; I < Sites.size(); ++I)
      SiteOf[Sites[I].BB] = I;
  }

  /// BB's own charge, if it has a site.
  std::optional<BlockCharge> chargeOf(BasicBlock *BB) const {
    auto It = SiteOf.find(BB);
    if (It == SiteOf.end())
      return std::nullopt;
    return Sites[It->second].Charge;
  }

  /// Adds Charge to BB's site; a block without one (pure control transfer)
  /// takes on the charge at a new site.
  void addTo(BasicBlock *BB, const BlockCharge &Charge) {
    auto [It, Inserted] = SiteOf.try_emplace(BB, Sites.size());
    if (Inserted) {
      Sites.push_back({BB, BB->getFirstInsertionPt(), {0, 0}});
      Dropped.push_back(false);
    }
    BlockCharge &Into = Sites[It->second].Charge;
    Into.Cost += Charge.Cost;
    Into.Constant ^= Charge.Constant;
  }

  /// BB's site, whose charge is made elsewhere now, goes.
  void drop(BasicBlock *BB) { Dropped[SiteOf.lookup(BB)] = true; }

  void removeDropped() {
    size_t Kept = 0;
    for (size_t I = 0; I < Sites.size(); ++I)
      if (!Dropped[I])
        Sites[Kept++] = Sites[I];
    Sites.truncate(Kept);
  }

private:
  SmallVectorImpl<ChargeSite> &Sites;
  DenseMap<BasicBlock *, size_t> SiteOf;
  SmallVector<bool, 32> Dropped;
};

/// Blocks that always run together are charged once, by the first of them.
void mergeChargesThatRunTogether(Function &F,
                                 SmallVectorImpl<ChargeSite> &Sites,
                                 const DominatorTree &DT, const LoopInfo &LI) {
  PostDominatorTree PDT(F);
  ChargeSites Charges(Sites);
  // Where a block's charge now stands: its own site, or a dominator's.
  DenseMap<BasicBlock *, BasicBlock *> ChargedAt;
  for (BasicBlock *BB : ReversePostOrderTraversal<Function *>(&F)) {
    std::optional<BlockCharge> Own = Charges.chargeOf(BB);
    DomTreeNode *Node = DT.getNode(BB);
    if (!Own || !Node || !Node->getIDom())
      continue;
    BasicBlock *A = Node->getIDom()->getBlock();
    if (!runsOnceWith(A, BB, PDT, LI))
      continue;
    BasicBlock *Target = ChargedAt.lookup(A);
    if (!Target)
      Target = A;
    Charges.addTo(Target, *Own);
    Charges.drop(BB);
    ChargedAt[BB] = Target;
  }
  Charges.removeDropped();
}

/// A call-free block whose every successor is entered only from it charges
/// nothing itself: each successor makes its charge too. On a branchy path this
/// leaves one charge per path instead of one per block.
void sinkChargesIntoSuccessors(Function &F,
                               SmallVectorImpl<ChargeSite> &Sites) {
  constexpr unsigned MaxSuccessors = 8;
  ChargeSites Charges(Sites);
  for (BasicBlock *BB : ReversePostOrderTraversal<Function *>(&F)) {
    std::optional<BlockCharge> Own = Charges.chargeOf(BB);
    if (!Own || hasObservationPoint(*BB))
      continue;
    const Instruction *Term = BB->getTerminator();
    if (!isa<BranchInst, SwitchInst>(Term) || Term->getNumSuccessors() == 0 ||
        Term->getNumSuccessors() > MaxSuccessors)
      continue;
    bool Sinkable = all_of(successors(BB), [BB](BasicBlock *Succ) {
      return Succ->getSinglePredecessor() == BB &&
             Succ->getFirstInsertionPt() != Succ->end();
    });
    if (!Sinkable)
      continue;
    for (BasicBlock *Succ : successors(BB))
      Charges.addTo(Succ, *Own);
    Charges.drop(BB);
  }
  Charges.removeDropped();
}

/// Blocks that end by flushing what they have pending, so that a block that
/// flushes anyway finds nothing pending on entry rather than values merged
/// from its predecessors: each predecessor then adds a constant in one
/// instruction. Never inside a loop that the block is not in.
SmallVector<Instruction *, 8> flushesBeforeMerges(Function &F,
                                                  const LoopInfo &LI) {
  SmallPtrSet<BasicBlock *, 8> Chosen;
  for (BasicBlock &BB : F) {
    if (BB.hasNPredecessorsOrMore(2) && hasObservationPoint(BB))
      for (BasicBlock *Pred : predecessors(&BB)) {
        const Loop *L = LI.getLoopFor(Pred);
        if (isa<BranchInst, SwitchInst>(Pred->getTerminator()) &&
            (!L || L->contains(&BB)))
          Chosen.insert(Pred);
      }
  }
  SmallVector<Instruction *, 8> Terminators;
  for (BasicBlock &BB : F)
    if (Chosen.contains(&BB))
      Terminators.push_back(BB.getTerminator());
  return Terminators;
}

class FunctionMeter {
public:
  FunctionMeter(Function &F, const RuntimeHooks &Hooks, MeteringMode Mode)
      : F(F), Hooks(Hooks), Mode(Mode) {}

  void run();

private:
  void chargeBlock(BasicBlock &BB, BasicBlock::iterator IP,
                   const BlockCharge &Charge);
  void flushBefore(Instruction &I);
  void commitAtReturn(ReturnInst &Ret);
  void promotePending();

  Function &F;
  const RuntimeHooks &Hooks;
  MeteringMode Mode;
  AllocaInst *PendingFuel = nullptr;
  AllocaInst *PendingSignature = nullptr;
  SmallVector<Instruction *, 32> PendingArithmetic;
  SmallVector<AccumulatorUpdate, 16> Flushes;
};

void FunctionMeter::run() {
  // Decide everything on the code as it came in, then change it.
  SmallVector<ChargeSite, 32> Charged;
  SmallVector<Instruction *, 32> Observations;
  SmallVector<ReturnInst *, 4> Returns;
  unsigned Ordinal = 0;
  for (BasicBlock &BB : F) {
    unsigned ThisOrdinal = Ordinal++;
    for (Instruction &I : BB) {
      if (Mode == MeteringMode::Pending && isObservationPoint(I))
        Observations.push_back(&I);
      if (auto *Ret = dyn_cast<ReturnInst>(&I))
        Returns.push_back(Ret);
    }
    if (!isMeteredBlock(BB))
      continue;
    BasicBlock::iterator IP = BB.getFirstInsertionPt();
    // A block that cannot hold code (a funclet switch) has nothing to charge.
    if (IP == BB.end())
      continue;
    BlockCharge Charge = chargeFor(BB, ThisOrdinal, F.getName());
    if (PrintCharges)
      errs() << "zun-metering: " << F.getName() << " block " << ThisOrdinal
             << " cost " << Charge.Cost << " constant "
             << format_hex(Charge.Constant, 18) << "\n";
    Charged.push_back({&BB, IP, Charge});
  }

  if (Mode == MeteringMode::Pending) {
    DominatorTree DT(F);
    LoopInfo LI(DT);
    mergeChargesThatRunTogether(F, Charged, DT, LI);
    sinkChargesIntoSuccessors(F, Charged);
    append_range(Observations, flushesBeforeMerges(F, LI));
  }

  if (Mode == MeteringMode::Pending) {
    BasicBlock &Entry = F.getEntryBlock();
    IRBuilder<> B(&Entry, Entry.begin());
    PendingFuel = B.CreateAlloca(B.getInt64Ty(), nullptr, "zun.fuel");
    PendingSignature = B.CreateAlloca(B.getInt64Ty(), nullptr, "zun.sig");
    B.CreateStore(B.getInt64(0), PendingFuel);
    B.CreateStore(B.getInt64(0), PendingSignature);
  }
  for (ChargeSite &S : Charged)
    chargeBlock(*S.BB, S.IP, S.Charge);
  for (Instruction *I : Observations)
    flushBefore(*I);
  for (ReturnInst *Ret : Returns)
    commitAtReturn(*Ret);
  if (Mode == MeteringMode::Pending)
    promotePending();
}

void FunctionMeter::chargeBlock(BasicBlock &BB, BasicBlock::iterator IP,
                                const BlockCharge &Charge) {
  IRBuilder<> B(&BB, IP);
  if (Mode == MeteringMode::PerBlock) {
    updateAccumulator(B, Hooks.FuelUsed, Instruction::Add,
                      B.getInt64(Charge.Cost));
    updateAccumulator(B, Hooks.SignaturePart, Instruction::Xor,
                      B.getInt64(Charge.Constant));
    return;
  }
  auto Accumulate = [&](AllocaInst *Pending, Instruction::BinaryOps Op,
                        uint64_t Amount) {
    Value *Old = B.CreateLoad(B.getInt64Ty(), Pending);
    auto *New = cast<Instruction>(
        B.Insert(BinaryOperator::Create(Op, Old, B.getInt64(Amount))));
    B.CreateStore(New, Pending);
    PendingArithmetic.push_back(New);
  };
  Accumulate(PendingFuel, Instruction::Add, Charge.Cost);
  Accumulate(PendingSignature, Instruction::Xor, Charge.Constant);
}

void FunctionMeter::flushBefore(Instruction &I) {
  IRBuilder<> B(&I);
  auto Flush = [&](AllocaInst *Pending, GlobalVariable *Acc,
                   Instruction::BinaryOps Op) {
    Value *Amount = B.CreateLoad(B.getInt64Ty(), Pending);
    Flushes.push_back(updateAccumulator(B, Acc, Op, Amount));
    B.CreateStore(B.getInt64(0), Pending);
  };
  Flush(PendingFuel, Hooks.FuelUsed, Instruction::Add);
  Flush(PendingSignature, Hooks.SignaturePart, Instruction::Xor);
}

void FunctionMeter::commitAtReturn(ReturnInst &Ret) {
  // A musttail call must stay right before its return; the callee, metered
  // too, commits at its own return what this frame leaves pending.
  Instruction *Before = &Ret;
  if (CallInst *Tail = Ret.getParent()->getTerminatingMustTailCall())
    Before = Tail;
  IRBuilder<> B(Before);
  CallInst *Commit = B.CreateCall(Hooks.Commit);
  // The commit must be a call that returns here, never a tail jump: the
  // frame's return is what it stands for.
  Commit->setTailCallKind(CallInst::TCK_NoTail);
  Commit->setDoesNotThrow();
}

void FunctionMeter::promotePending() {
  SmallPtrSet<PHINode *, 32> OldPhis;
  for (BasicBlock &BB : F)
    for (PHINode &Phi : BB.phis())
      OldPhis.insert(&Phi);
  DominatorTree DT(F);
  PromoteMemToReg({PendingFuel, PendingSignature}, DT);

  // Fold the promoted charges: constants along straight paths, phis of one
  // value, and flushes of nothing.
  SmallVector<Instruction *, 64> Worklist(PendingArithmetic.begin(),
                                          PendingArithmetic.end());
  for (BasicBlock &BB : F)
    for (PHINode &Phi : BB.phis())
      if (!OldPhis.contains(&Phi))
        Worklist.push_back(&Phi);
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
}

} // namespace

PreservedAnalyses MeteringPass::run(Module &M, ModuleAnalysisManager &) {
  std::optional<RuntimeHooks> Hooks = declareHooks(M);
  if (!Hooks)
    return PreservedAnalyses::all();
  bool Changed = false;
  for (Function &F : M) {
    if (!shouldMeterFunction(F))
      continue;
    if (F.hasFnAttribute(Attribute::Naked)) {
      M.getContext().emitError("metering: naked function '" + F.getName() +
                               "' cannot be metered");
      continue;
    }
    FunctionMeter(F, *Hooks, Mode).run();
    Changed = true;
  }
  return Changed ? PreservedAnalyses::none() : PreservedAnalyses::all();
}

} // namespace zun
