//===- MeteringPlanner.cpp - Deciding where charges are made -------------===//
//
// Both modes charge every metered block and commit before every return. The
// per-block plan charges each block in place; the pending plan keeps charges
// in the function's own values, combines those that always run together, and
// lets cycles that nothing can observe count their blocks instead.
//
//===----------------------------------------------------------------------===//

#include "MeteringPlanner.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/MapVector.h"
#include "llvm/ADT/PostOrderIterator.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/Analysis/CycleAnalysis.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/PostDominators.h"
#include "llvm/Analysis/ScalarEvolution.h"
#include "llvm/Analysis/ScalarEvolutionExpressions.h"
#include "llvm/IR/DataLayout.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/Format.h"
#include "llvm/Support/raw_ostream.h"

#include <optional>

using namespace llvm;

namespace zun {

bool isObservationPoint(const Instruction &I) {
  if (isa<ReturnInst, ResumeInst, CleanupReturnInst>(I))
    return true;
  const auto *Call = dyn_cast<CallBase>(&I);
  if (!Call)
    return false;
  if (const auto *Intrinsic = dyn_cast<IntrinsicInst>(Call))
    return isa<MemIntrinsic>(Intrinsic) &&
           Intrinsic->getIntrinsicID() != Intrinsic::memcpy_inline &&
           Intrinsic->getIntrinsicID() != Intrinsic::memset_inline;
  return true;
}

namespace {

cl::opt<bool> PrintCharges(
    "zun-metering-print-charges",
    cl::desc("Print each metered block's cost and constant to stderr"),
    cl::init(false));

bool hasObservationPoint(const BasicBlock &BB) {
  return any_of(BB, [](const Instruction &I) { return isObservationPoint(I); });
}

/// A charge is made at a block's first insertion point; a funclet switch has
/// none.
bool canHoldCharge(const BasicBlock &BB) {
  return BB.getFirstInsertionPt() != BB.end();
}

/// The charge of every metered block, fixed from the untouched code.
SmallVector<PlannedCharge, 32> chargeEveryMeteredBlock(Function &F) {
  SmallVector<PlannedCharge, 32> Charges;
  unsigned Ordinal = 0;
  for (BasicBlock &BB : F) {
    unsigned ThisOrdinal = Ordinal++;
    if (!isMeteredBlock(BB) || !canHoldCharge(BB))
      continue;
    BlockCharge Charge = chargeFor(BB, ThisOrdinal, F.getName());
    if (PrintCharges)
      errs() << "zun-metering: " << F.getName() << " block " << ThisOrdinal
             << " cost " << Charge.Cost << " constant "
             << format_hex(Charge.Constant, 18) << "\n";
    Charges.push_back({&BB, Charge});
  }
  return Charges;
}

/// The commit of a return stands before it, or before the musttail call that
/// must stay right in front of it: the callee, metered too, commits at its own
/// return what this frame leaves pending.
Instruction *commitPointOf(ReturnInst &Ret) {
  if (CallInst *Tail = Ret.getParent()->getTerminatingMustTailCall())
    return Tail;
  return &Ret;
}

SmallVector<Instruction *, 4> commitPoints(Function &F) {
  SmallVector<Instruction *, 4> Commits;
  for (BasicBlock &BB : F)
    if (auto *Ret = dyn_cast<ReturnInst>(BB.getTerminator()))
      Commits.push_back(commitPointOf(*Ret));
  return Commits;
}

//===----------------------------------------------------------------------===//
// The per-block plan: the reference that the pending plan must agree with.
//===----------------------------------------------------------------------===//

MeteringPlan planPerBlock(Function &F) {
  MeteringPlan Plan;
  Plan.Charges = chargeEveryMeteredBlock(F);
  // Each charge reaches the accumulators in its own block, so nothing is ever
  // pending at an observation point.
  for (const PlannedCharge &C : Plan.Charges)
    Plan.Flushes.push_back(&*C.BB->getFirstInsertionPt());
  Plan.Commits = commitPoints(F);
  return Plan;
}

//===----------------------------------------------------------------------===//
// The pending plan.
//===----------------------------------------------------------------------===//

/// The charges of a function while they move between blocks: at most one per
/// block, found by its block.
class ChargeTable {
public:
  explicit ChargeTable(SmallVectorImpl<PlannedCharge> &Charges)
      : Charges(Charges), Dropped(Charges.size(), false) {
    for (size_t I = 0; I < Charges.size(); ++I)
      IndexOf[Charges[I].BB] = I;
  }

  std::optional<BlockCharge> chargeOf(BasicBlock *BB) const {
    auto It = IndexOf.find(BB);
    if (It == IndexOf.end() || Dropped[It->second])
      return std::nullopt;
    return Charges[It->second].Charge;
  }

  /// Adds \p Charge to BB's; a block without one (pure control transfer)
  /// takes it on as its own.
  void addTo(BasicBlock *BB, const BlockCharge &Charge) {
    auto [It, Inserted] = IndexOf.try_emplace(BB, Charges.size());
    if (Inserted) {
      Charges.push_back({BB, {0, 0}});
      Dropped.push_back(false);
    }
    BlockCharge &Into = Charges[It->second].Charge;
    Into.Cost += Charge.Cost;
    Into.Constant ^= Charge.Constant;
  }

  /// BB's charge is made elsewhere now.
  void drop(BasicBlock *BB) { Dropped[IndexOf.lookup(BB)] = true; }

  ~ChargeTable() {
    size_t Kept = 0;
    for (size_t I = 0; I < Charges.size(); ++I)
      if (!Dropped[I])
        Charges[Kept++] = Charges[I];
    Charges.truncate(Kept);
  }

private:
  SmallVectorImpl<PlannedCharge> &Charges;
  DenseMap<BasicBlock *, size_t> IndexOf;
  SmallVector<bool, 32> Dropped;
};

struct FunctionAnalyses {
  DominatorTree &DT;
  PostDominatorTree &PDT;
  CycleInfo &CI;
};

/// Whether B's charge may be made at A, its immediate dominator, instead:
/// A and B run equally often, and nothing that runs from A's entry to B's can
/// observe the accumulators.
///  - B post-dominates A: every run of A is followed by a run of B.
///  - A dominates B, and both lie in the same innermost cycle of the real CFG,
///    so B cannot run again without A running first: a cycle through B that
///    avoids A would be a smaller cycle holding B.
///  - No block from A to B calls, and none leads back to A without passing B.
bool runsOnceWith(BasicBlock *A, BasicBlock *B, const FunctionAnalyses &FA) {
  if (FA.CI.getCycle(A) != FA.CI.getCycle(B) || !FA.PDT.dominates(B, A) ||
      hasObservationPoint(*A) || !canHoldCharge(*A))
    return false;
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

using Edge = std::pair<BasicBlock *, BasicBlock *>;

/// The outermost cycles whose only observation points are rare calls and whose
/// exits can each have a block of their own: where cycles may be settled.
SmallPtrSet<const Cycle *, 8> settleCandidates(const CycleInfo &CI);

/// Whether B's charge may be made at A, its immediate dominator, ahead of it,
/// and taken back on each edge in \p Skips: A and B lie in the same innermost
/// cycle C, which is reducible; every path from A either reaches B or leaves C
/// first, over an edge in Skips; nothing from A up to B or a skip edge can
/// observe the accumulators; and no skip edge can be taken once B ran, before
/// A runs again. Left, C is entered again only through its header, so B runs
/// again only after A does: B runs once per run of A, save the runs that left
/// over a skip edge. A skip edge may not stay inside the outermost cycle that
/// could be settled (its correction would have to be counted).
bool runsWithUnlessLeft(BasicBlock *A, BasicBlock *B,
                        const FunctionAnalyses &FA,
                        const SmallPtrSetImpl<const Cycle *> &Candidates,
                        SmallVectorImpl<Edge> &Skips) {
  const Cycle *C = FA.CI.getCycle(A);
  if (!C || FA.CI.getCycle(B) != C || !C->isReducible() ||
      hasObservationPoint(*A) || !canHoldCharge(*A))
    return false;
  const Cycle *Candidate = nullptr;
  for (const Cycle *Up = C; Up; Up = Up->getParentCycle())
    if (Candidates.contains(Up))
      Candidate = Up;
  constexpr unsigned MaxRegion = 64;
  Skips.clear();
  SmallPtrSet<BasicBlock *, 16> Seen;
  SmallVector<BasicBlock *, 16> Work = {A};
  bool First = true;
  while (!Work.empty()) {
    BasicBlock *From = Work.pop_back_val();
    if (!First && (From == A || !Seen.insert(From).second))
      continue;
    First = false;
    if (Seen.size() > MaxRegion || hasObservationPoint(*From) ||
        !isa<BranchInst, SwitchInst>(From->getTerminator()))
      return false;
    SmallPtrSet<BasicBlock *, 4> Targets;
    for (BasicBlock *To : successors(From)) {
      if (To == B || !Targets.insert(To).second)
        continue;
      if (To == A)
        return false;
      if (C->contains(To)) {
        Work.push_back(To);
        continue;
      }
      if (To->isEHPad() || (Candidate && Candidate->contains(To)))
        return false;
      Skips.push_back({From, To});
    }
  }
  if (Skips.empty())
    return false;
  // Once B ran, no skip edge before A runs again.
  SmallPtrSet<BasicBlock *, 8> Sources;
  for (const Edge &E : Skips)
    Sources.insert(E.first);
  SmallPtrSet<BasicBlock *, 16> After;
  SmallVector<BasicBlock *, 16> Next(successors(B));
  if (Sources.contains(B))
    return false;
  while (!Next.empty()) {
    BasicBlock *BB = Next.pop_back_val();
    if (BB == A || !C->contains(BB) || !After.insert(BB).second)
      continue;
    if (Sources.contains(BB) || After.size() > MaxRegion)
      return false;
    append_range(Next, successors(BB));
  }
  return true;
}

/// Blocks that always run together are charged once, by the first of them.
/// Keeps "each block's charge is added once per execution": the combined
/// charge runs exactly as often as each of its parts, and no observation
/// point lies between them. A block that runs with its dominator unless the
/// cycle is left first is charged by the dominator too, and its charge taken
/// back on the edges that leave without it (the same invariant: on every path
/// to the next observation point, the charge is added once per run of the
/// block, and nothing between can observe the charge made ahead).
void mergeChargesThatRunTogether(Function &F, MeteringPlan &Plan,
                                 const FunctionAnalyses &FA) {
  SmallPtrSet<const Cycle *, 8> Candidates = settleCandidates(FA.CI);
  ChargeTable Table(Plan.Charges);
  // Where a block's charge now stands: its own block, or a dominator; and the
  // edges on which it is taken back.
  DenseMap<BasicBlock *, BasicBlock *> ChargedAt;
  DenseMap<BasicBlock *, SmallVector<Edge, 2>> TakenBackOn;
  MapVector<Edge, BlockCharge> Corrections;
  SmallVector<Edge, 4> Skips;
  for (BasicBlock *BB : ReversePostOrderTraversal<Function *>(&F)) {
    std::optional<BlockCharge> Own = Table.chargeOf(BB);
    DomTreeNode *Node = FA.DT.getNode(BB);
    if (!Own || !Node || !Node->getIDom())
      continue;
    // The nearest dominator in BB's own innermost cycle, past the cycles
    // nested in it that lie between (a loop's latch behind its inner loops):
    // any cycle through BB passes that cycle's header, so it passes A too.
    const Cycle *OwnCycle = FA.CI.getCycle(BB);
    DomTreeNode *Up = Node->getIDom();
    while (Up->getIDom() && FA.CI.getCycle(Up->getBlock()) != OwnCycle &&
           (!OwnCycle || OwnCycle->contains(Up->getBlock())))
      Up = Up->getIDom();
    BasicBlock *A = Up->getBlock();
    Skips.clear();
    if (!runsOnceWith(A, BB, FA) &&
        !runsWithUnlessLeft(A, BB, FA, Candidates, Skips))
      continue;
    BasicBlock *Target = ChargedAt.lookup(A);
    if (!Target)
      Target = A;
    Table.addTo(Target, *Own);
    Table.drop(BB);
    ChargedAt[BB] = Target;
    SmallVector<Edge, 2> Back;
    auto Inherited = TakenBackOn.find(A);
    if (Inherited != TakenBackOn.end())
      Back = Inherited->second;
    append_range(Back, Skips);
    for (const Edge &E : Back) {
      BlockCharge &Into =
          Corrections.try_emplace(E, BlockCharge{0, 0}).first->second;
      Into.Cost -= Own->Cost;
      Into.Constant ^= Own->Constant;
    }
    if (!Back.empty())
      TakenBackOn[BB] = std::move(Back);
  }
  for (auto &[E, Charge] : Corrections)
    if (Charge.Cost != 0 || Charge.Constant != 0)
      Plan.EdgeCharges.push_back({E.first, E.second, Charge});
}

/// A call-free block whose every successor is entered only from it charges
/// nothing itself: each successor makes its charge too. On a branchy path this
/// leaves one charge per path instead of one per block. Keeps "once per
/// execution": each run of the block is followed by exactly one run of one
/// successor, with nothing in between that can observe.
void sinkChargesIntoSuccessors(Function &F,
                               SmallVectorImpl<PlannedCharge> &Charges) {
  constexpr unsigned MaxSuccessors = 8;
  ChargeTable Table(Charges);
  for (BasicBlock *BB : ReversePostOrderTraversal<Function *>(&F)) {
    std::optional<BlockCharge> Own = Table.chargeOf(BB);
    if (!Own || hasObservationPoint(*BB))
      continue;
    const Instruction *Term = BB->getTerminator();
    if (!isa<BranchInst, SwitchInst>(Term) || Term->getNumSuccessors() == 0 ||
        Term->getNumSuccessors() > MaxSuccessors)
      continue;
    bool Sinkable = all_of(successors(BB), [BB](BasicBlock *Succ) {
      return Succ->getSinglePredecessor() == BB && canHoldCharge(*Succ);
    });
    if (!Sinkable)
      continue;
    for (BasicBlock *Succ : successors(BB))
      Table.addTo(Succ, *Own);
    Table.drop(BB);
  }
}

/// A call that a cycle makes only on a rare path: into code marked cold, such
/// as the growth of a container.
bool isRareCall(const Instruction &I) {
  const auto *Call = dyn_cast<CallInst>(&I);
  return Call && !isa<IntrinsicInst>(Call) && !Call->isMustTailCall() &&
         Call->hasFnAttr(Attribute::Cold);
}

/// The observation points of \p C if all of them are rare calls.
std::optional<SmallVector<Instruction *, 2>> rareObservations(const Cycle &C) {
  SmallVector<Instruction *, 2> Rare;
  for (BasicBlock *BB : C.blocks())
    for (Instruction &I : *BB)
      if (isObservationPoint(I)) {
        if (!isRareCall(I))
          return std::nullopt;
        Rare.push_back(&I);
      }
  return Rare;
}

/// The edges that leave \p C, if the rewriter can give each a block of its
/// own (an indirect branch's cannot).
std::optional<SmallVector<std::pair<BasicBlock *, BasicBlock *>, 4>>
splittableExits(const Cycle &C) {
  SmallVector<std::pair<BasicBlock *, BasicBlock *>, 4> Exits;
  SmallPtrSet<BasicBlock *, 8> Seen;
  for (BasicBlock *BB : C.blocks()) {
    Seen.clear();
    for (BasicBlock *Succ : successors(BB)) {
      if (C.contains(Succ) || !Seen.insert(Succ).second)
        continue;
      if (!isa<BranchInst, SwitchInst>(BB->getTerminator()) || Succ->isEHPad())
        return std::nullopt;
      Exits.push_back({BB, Succ});
    }
  }
  return Exits;
}

SmallPtrSet<const Cycle *, 8> settleCandidates(const CycleInfo &CI) {
  SmallPtrSet<const Cycle *, 8> Candidates;
  SmallVector<const Cycle *, 8> Work(CI.toplevel_cycles());
  while (!Work.empty()) {
    const Cycle *C = Work.pop_back_val();
    if (rareObservations(*C) && splittableExits(*C))
      Candidates.insert(C);
    else
      append_range(Work, C->children());
  }
  return Candidates;
}

/// Whether \p C is a walk down a chain: one loop, nested in no other cycle of
/// the function and holding none, that no induction variable of its own
/// moves through (its header's values come from memory or from the data).
/// Such a walk is presumed short, a few links: its counters, each set up on
/// entry and settled on every exit, would cost more than the charges per
/// block they replace.
bool isChainWalk(const Cycle &C, LoopInfo &LI, ScalarEvolution &SE) {
  if (C.getParentCycle() || !C.children().empty() || !C.isReducible())
    return false;
  Loop *L = LI.getLoopFor(C.getHeader());
  if (!L || L->getHeader() != C.getHeader() || !L->getSubLoops().empty())
    return false;
  for (PHINode &Phi : C.getHeader()->phis()) {
    if (!SE.isSCEVable(Phi.getType()))
      continue;
    if (const auto *AR = dyn_cast<SCEVAddRecExpr>(SE.getSCEV(&Phi));
        AR && AR->getLoop() == L)
      return false;
  }
  return !SE.hasLoopInvariantBackedgeTakenCount(L);
}

/// Whether the natural loop headed by \p Header has an induction variable
/// that a count of the header can be derived from: a header phi of 64 bits
/// moving by a power of two of at most 8 on each pass.
bool hasStepVariable(BasicBlock *Header, LoopInfo &LI, ScalarEvolution &SE) {
  Loop *L = LI.getLoopFor(Header);
  if (!L || L->getHeader() != Header || !L->getLoopLatch() ||
      !L->getLoopPredecessor())
    return false;
  const DataLayout &DL = Header->getDataLayout();
  for (PHINode &Phi : Header->phis()) {
    if (!(Phi.getType()->isIntegerTy(64) ||
          (Phi.getType()->isPointerTy() &&
           DL.getPointerSizeInBits(Phi.getType()->getPointerAddressSpace()) ==
               64)))
      continue;
    const auto *AR = dyn_cast<SCEVAddRecExpr>(SE.getSCEV(&Phi));
    const auto *Step = AR && AR->getLoop() == L && AR->isAffine()
                           ? dyn_cast<SCEVConstant>(AR->getStepRecurrence(SE))
                           : nullptr;
    if (!Step || Step->getAPInt().getSignificantBits() > 63)
      continue;
    int64_t S = Step->getAPInt().getSExtValue();
    if (S != 0 && S >= -8 && S <= 8 && isPowerOf2_64(S > 0 ? S : -S))
      return true;
  }
  return false;
}

// Every counter is a register carried round the cycle, and where a rare
// call reads them all, no more than the header's follows an induction
// variable: past a few, they cost more than the two pending values, so a
// cycle with more blocks keeps only that many counters.
constexpr unsigned MaxCountersWithRareCalls = 4;
// Each counter is an induction variable to the code generator, whose loop
// strength reduction grows much faster than the counters: the 101 of
// libc++'s __next_prime took its source from 0.8 s to 6.7 s to compile, on
// the critical path of a build. Such a cycle's children are settled instead
// (a capped cycle keeps only a few counters anyway).
constexpr unsigned MaxCounters = 32;

/// The settled cycles chosen, disjoint (a cycle's children are looked at
/// only when it is not settled), each with its index in Plan.Cycles, and
/// those of them that are capped.
struct ChosenCycles {
  DenseMap<const Cycle *, size_t> IndexOf;
  SmallPtrSet<const Cycle *, 8> Capped;
};

ChosenCycles chooseSettledCycles(const CycleInfo &CI, LoopInfo &LI,
                                 ScalarEvolution &SE, MeteringPlan &Plan) {
  SmallVector<const Cycle *, 8> Work(CI.toplevel_cycles());
  ChosenCycles Chosen;
  DenseMap<const Cycle *, size_t> &IndexOf = Chosen.IndexOf;
  SmallPtrSet<const Cycle *, 8> &CappedCycles = Chosen.Capped;
  auto CountersFor = [&](const Cycle &C) {
    return count_if(Plan.Charges,
                    [&](const PlannedCharge &P) { return C.contains(P.BB); });
  };
  while (!Work.empty()) {
    const Cycle *C = Work.pop_back_val();
    std::optional<SmallVector<Instruction *, 2>> Rare = rareObservations(*C);
    bool Capped =
        Rare && !Rare->empty() && CountersFor(*C) > MaxCountersWithRareCalls;
    if (Rare && isChainWalk(*C, LI, SE))
      Rare.reset();
    if (Rare && !Capped && CountersFor(*C) > MaxCounters)
      Rare.reset();
    std::optional<SmallVector<std::pair<BasicBlock *, BasicBlock *>, 4>> Exits;
    if (Rare)
      Exits = splittableExits(*C);
    if (!Exits) {
      append_range(Work, C->children());
      continue;
    }
    if (Capped)
      CappedCycles.insert(C);
    IndexOf[C] = Plan.Cycles.size();
    Plan.Cycles.push_back({{}, std::move(*Exits), std::move(*Rare)});
  }
  return Chosen;
}

/// Moves each charge of a settled cycle into the cycle's counted charges.
void countChargesOfSettledCycles(const CycleInfo &CI, LoopInfo &LI,
                                 ScalarEvolution &SE, MeteringPlan &Plan,
                                 const ChosenCycles &Chosen) {
  const DenseMap<const Cycle *, size_t> &IndexOf = Chosen.IndexOf;
  const SmallPtrSet<const Cycle *, 8> &CappedCycles = Chosen.Capped;
  // The settled cycle that holds BB, if any.
  auto SettledAround = [&](BasicBlock *BB) -> const Cycle * {
    for (const Cycle *C = CI.getCycle(BB); C; C = C->getParentCycle())
      if (IndexOf.count(C))
        return C;
    return nullptr;
  };
  // A capped cycle counts the charges of its deepest blocks only (inner
  // loops run most often); the rest are charged in place, into the pending
  // values that its rare calls flush and its exits carry on. Keeps "once per
  // execution" (each charge is counted or made in place, never both) and
  // "pending charges reach the accumulators before every observation point"
  // (a rare call's flush takes the in-place charges with the settled counts,
  // and takes back only the counts).
  DenseMap<const Cycle *, unsigned> CountedSoFar;
  SmallVector<const PlannedCharge *, 32> ByDepth;
  for (const PlannedCharge &Charge : Plan.Charges)
    ByDepth.push_back(&Charge);
  std::stable_sort(ByDepth.begin(), ByDepth.end(),
                   [&](const PlannedCharge *X, const PlannedCharge *Y) {
                     return CI.getCycleDepth(X->BB) > CI.getCycleDepth(Y->BB);
                   });
  SmallPtrSet<const PlannedCharge *, 32> Counted;
  for (const PlannedCharge *Charge : ByDepth) {
    const Cycle *C = SettledAround(Charge->BB);
    if (!C)
      continue;
    // The header of the capped cycle's own loop, when an induction variable
    // moves through it, is counted beyond the cap: its count is derived from
    // the variable where it is read, so it holds no register round the loop.
    // So is its latch, where every pass ends (the loop's only exit). Either
    // is a counted charge like the others, settled before each rare call and
    // on each exit, so "once per execution" and "pending charges reach the
    // accumulators before every observation point" hold as for those.
    Loop *Own = LI.getLoopFor(C->getHeader());
    bool HeaderOrLatch = Charge->BB == C->getHeader() ||
                         (Own && Own->getHeader() == C->getHeader() &&
                          Charge->BB == Own->getLoopLatch() &&
                          Own->getExitingBlock() == Charge->BB);
    bool Free = CappedCycles.contains(C) && HeaderOrLatch &&
                hasStepVariable(C->getHeader(), LI, SE);
    if (CappedCycles.contains(C) && !Free &&
        CountedSoFar[C]++ >= MaxCountersWithRareCalls)
      continue;
    Counted.insert(Charge);
  }
  SmallVector<PlannedCharge, 32> Remaining;
  for (const PlannedCharge &Charge : Plan.Charges) {
    if (Counted.contains(&Charge))
      Plan.Cycles[IndexOf.lookup(SettledAround(Charge.BB))].Counted.push_back(
          Charge);
    else
      Remaining.push_back(Charge);
  }
  Plan.Charges = std::move(Remaining);
}

/// The outermost cycles whose usual paths cannot observe the accumulators:
/// their charges are counted and settled on exit, so they run at native
/// speed. Keeps "pending charges reach the accumulators before every
/// observation point": the only ones inside are rare calls, before which the
/// counts are settled and flushed (and taken back after, the counts running
/// on), and every other way out passes a settling exit edge (no other call,
/// so no unwinding; no return). Returns the settled cycles.
SmallPtrSet<const Cycle *, 8> settleUnobservedCycles(const CycleInfo &CI,
                                                     LoopInfo &LI,
                                                     ScalarEvolution &SE,
                                                     MeteringPlan &Plan) {
  ChosenCycles Chosen = chooseSettledCycles(CI, LI, SE, Plan);
  SmallPtrSet<const Cycle *, 8> Settled;
  for (const auto &Entry : Chosen.IndexOf)
    Settled.insert(Entry.first);
  if (!Plan.Cycles.empty())
    countChargesOfSettledCycles(CI, LI, SE, Plan, Chosen);
  return Settled;
}

/// Blocks that end by flushing what they have pending, so that a block that
/// flushes anyway finds nothing pending on entry rather than values merged
/// from its predecessors: each predecessor then adds a constant in one
/// instruction. Never inside a cycle that the block is not in, where the
/// flush would run on every pass, nor inside a settled cycle, whose usual
/// path flushes nothing and where the pending values carry what its rare
/// calls took back. Keeps every invariant: a flush may stand anywhere, it only
/// brings forward what the next observation point would flush.
/// Whether the pending charges at the end of each block are known constants
/// once promoted, given the blocks in \p FlushAtEnd: a block's own charges
/// are constants, and so is what it finds on entry where it is the entry
/// block, where its one predecessor ends with constants, or where every
/// predecessor ends with nothing pending (a flush at its end, or an
/// observation point, after which a block adds nothing). What a settled
/// cycle's exit edge brings (cost times count) is not known.
DenseMap<const BasicBlock *, bool>
constantAtEnd(Function &F, const SmallPtrSetImpl<BasicBlock *> &FlushAtEnd,
              const DenseSet<std::pair<BasicBlock *, BasicBlock *>> &Settles) {
  auto Empty = [&](BasicBlock *Pred, BasicBlock *BB) {
    return !Settles.contains({Pred, BB}) &&
           (FlushAtEnd.contains(Pred) || hasObservationPoint(*Pred));
  };
  DenseMap<const BasicBlock *, bool> Known;
  // The least fixpoint: a run of single predecessors round a cycle that no
  // merge or entry starts stays unknown.
  for (bool Changed = true; Changed;) {
    Changed = false;
    for (BasicBlock &BB : F) {
      if (Known.lookup(&BB))
        continue;
      BasicBlock *Single = BB.getSinglePredecessor();
      bool OnEntry =
          BB.isEntryBlock() ||
          (Single && !Settles.contains({Single, &BB}) &&
           Known.lookup(Single)) ||
          (!pred_empty(&BB) && all_of(predecessors(&BB), [&](BasicBlock *P) {
            return Empty(P, &BB);
          }));
      if (OnEntry || hasObservationPoint(BB)) {
        Known[&BB] = true;
        Changed = true;
      }
    }
  }
  return Known;
}

void flushBeforeMerges(Function &F, const CycleInfo &CI,
                       const SmallPtrSetImpl<const Cycle *> &Settled,
                       const MeteringPlan &Plan,
                       SmallVectorImpl<Instruction *> &Flushes) {
  auto InSettled = [&](const BasicBlock *BB) {
    for (const Cycle *C = CI.getCycle(BB); C; C = C->getParentCycle())
      if (Settled.contains(C))
        return true;
    return false;
  };
  // A block that flushes anyway, or that only branches to such blocks (the
  // test of a call's result before a return or a failure path): there every
  // successor's flush then adds constants too.
  auto FlushesAnyway = [](const BasicBlock &BB) {
    if (hasObservationPoint(BB))
      return true;
    return !succ_empty(&BB) && all_of(successors(&BB), [](const BasicBlock *S) {
      return hasObservationPoint(*S);
    });
  };
  SmallPtrSet<BasicBlock *, 8> Chosen;
  for (BasicBlock &BB : F) {
    if (!BB.hasNPredecessorsOrMore(2) || !FlushesAnyway(BB))
      continue;
    for (BasicBlock *Pred : predecessors(&BB)) {
      const Cycle *C = CI.getCycle(Pred);
      if (isa<BranchInst, SwitchInst>(Pred->getTerminator()) &&
          (!C || C->contains(&BB)) && !InSettled(Pred))
        Chosen.insert(Pred);
    }
  }
  // A flush of values merged from several paths costs a load, an addition
  // and a store for each accumulator, more than the phi it spares the merge:
  // only a block that ends with known constants flushes (unless a successor
  // carries them on, below), or one inside a cycle, or one from which the
  // pending values would be carried through a cycle that it is not in (held
  // in a register all through it). Leaving one out may leave its successors'
  // values unknown in turn.
  auto EntersCycle = [&](BasicBlock *From) {
    SmallVector<BasicBlock *, 8> Work(successors(From));
    SmallPtrSet<BasicBlock *, 16> Seen;
    while (!Work.empty()) {
      BasicBlock *BB = Work.pop_back_val();
      if (!Seen.insert(BB).second)
        continue;
      const Cycle *C = CI.getCycle(BB);
      if (C && !C->contains(From))
        return true;
      if (!hasObservationPoint(*BB) && !Chosen.contains(BB))
        append_range(Work, successors(BB));
    }
    return false;
  };
  // Constants that a successor entered only from the block takes on into its
  // own charges, free, and keeps pending past its end, are better left
  // pending where every merge that the block reaches takes merged values from
  // another predecessor anyway: the merge's flush then costs no more.
  auto MergesAnyway = [&](BasicBlock *From, BasicBlock *Merge) {
    return any_of(predecessors(Merge), [&](BasicBlock *P) {
      return P != From && !Chosen.contains(P) && !hasObservationPoint(*P);
    });
  };
  auto CarriesOn = [&](BasicBlock *From) {
    return any_of(successors(From),
                  [&](BasicBlock *S) {
                    return S->getSinglePredecessor() == From &&
                           !hasObservationPoint(*S) && !Chosen.contains(S);
                  }) &&
           all_of(successors(From), [&](BasicBlock *S) {
             return S->getSinglePredecessor() || MergesAnyway(From, S);
           });
  };
  DenseSet<std::pair<BasicBlock *, BasicBlock *>> Settles;
  for (const SettledCycle &S : Plan.Cycles)
    Settles.insert(S.Exits.begin(), S.Exits.end());
  // Where cycles are settled, their counters already crowd the registers:
  // values kept pending for longer there cost the loops more than the
  // flushes save, so every flush stays.
  for (bool Changed = Plan.Cycles.empty(); Changed;) {
    DenseMap<const BasicBlock *, bool> Known =
        constantAtEnd(F, Chosen, Settles);
    Changed = false;
    for (BasicBlock *BB :
         SmallVector<BasicBlock *, 8>(Chosen.begin(), Chosen.end()))
      if ((!Known.lookup(BB) || CarriesOn(BB)) && !CI.getCycle(BB) &&
          !EntersCycle(BB)) {
        Chosen.erase(BB);
        Changed = true;
      }
  }
  for (BasicBlock &BB : F)
    if (Chosen.contains(&BB))
      Flushes.push_back(BB.getTerminator());
}

MeteringPlan planPending(Function &F, FunctionAnalysisManager &FAM) {
  FunctionAnalyses FA{FAM.getResult<DominatorTreeAnalysis>(F),
                      FAM.getResult<PostDominatorTreeAnalysis>(F),
                      FAM.getResult<CycleAnalysis>(F)};
  MeteringPlan Plan;
  Plan.Charges = chargeEveryMeteredBlock(F);
  mergeChargesThatRunTogether(F, Plan, FA);
  sinkChargesIntoSuccessors(F, Plan.Charges);
  SmallPtrSet<const Cycle *, 8> Settled =
      settleUnobservedCycles(FA.CI, FAM.getResult<LoopAnalysis>(F),
                             FAM.getResult<ScalarEvolutionAnalysis>(F), Plan);
  // "Pending charges reach the accumulators before every observation point",
  // save the return after a musttail call: the flush stands before the call,
  // and nothing may come between the two.
  for (Instruction &I : instructions(F))
    if (isObservationPoint(I) &&
        !(isa<ReturnInst>(I) && I.getParent()->getTerminatingMustTailCall()))
      Plan.Flushes.push_back(&I);
  flushBeforeMerges(F, FA.CI, Settled, Plan, Plan.Flushes);
  Plan.Commits = commitPoints(F);
  Plan.SetWhereEmpty = true;
  return Plan;
}

} // namespace

MeteringPlan planMetering(Function &F, MeteringMode Mode,
                          FunctionAnalysisManager &FAM) {
  switch (Mode) {
  case MeteringMode::PerBlock:
    return planPerBlock(F);
  case MeteringMode::Pending:
    return planPending(F, FAM);
  }
  llvm_unreachable("unknown metering mode");
}

} // namespace zun
