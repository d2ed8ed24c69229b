//===- PlanVerifier.cpp - Checking a plan against its invariants ----------===//
//
// Each check is one invariant of MeteringPlan.h read on the code that the
// plan was made for; a plan that breaks one would meter the function wrongly
// in a way that no later pass notices.
//
//===----------------------------------------------------------------------===//

#include "PlanVerifier.h"

#include "MeteringPlanner.h"

#include "llvm/ADT/DenseSet.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/Twine.h"
#include "llvm/IR/BasicBlock.h"
#include "llvm/IR/CFG.h"
#include "llvm/IR/Function.h"
#include "llvm/IR/InstIterator.h"
#include "llvm/IR/Instructions.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/ErrorHandling.h"
#include "llvm/Support/raw_ostream.h"

using namespace llvm;

namespace zun {
namespace {

#ifdef NDEBUG
constexpr bool VerifyByDefault = false;
#else
constexpr bool VerifyByDefault = true;
#endif

cl::opt<bool> VerifyPlans(
    "zun-metering-verify-plan", cl::init(VerifyByDefault),
    cl::desc("Check every metering plan against its invariants before the "
             "rewrite (on by default in builds with assertions)"));

// Proves that the verifier refuses a broken plan: never for a real build.
cl::opt<std::string> BreakPlan(
    "zun-metering-break-plan", cl::Hidden, cl::init(""),
    cl::desc("Testing the plan verifier: drop the plan's first 'commit' or "
             "'flush', or a settled cycle's first rare call ('settle') or "
             "exit ('exit')"));

std::string where(const Instruction &I) {
  std::string Text;
  raw_string_ostream OS(Text);
  OS << "'" << I.getOpcodeName() << "' in block '" << I.getParent()->getName()
     << "'";
  return Text;
}

bool isEdge(const BasicBlock *From, const BasicBlock *To) {
  return is_contained(successors(From), To);
}

/// Invariant 1: each block charged once, where it is charged at all.
void checkChargesOnce(const Function &F, const MeteringPlan &Plan,
                      raw_ostream &Faults) {
  SmallPtrSet<const BasicBlock *, 32> Charged;
  auto Charge = [&](const PlannedCharge &C, const char *What) {
    if (C.BB->getParent() != &F)
      Faults << What << " of a block of another function\n";
    else if (!Charged.insert(C.BB).second)
      Faults << What << " of block '" << C.BB->getName()
             << "', which is charged already\n";
  };
  for (const PlannedCharge &C : Plan.Charges)
    Charge(C, "a charge");
  for (const SettledCycle &S : Plan.Cycles) {
    for (const PlannedCharge &C : S.Counted)
      Charge(C, "a count");
    for (auto [From, To] : S.Exits)
      if (!isEdge(From, To))
        Faults << "a settled cycle's exit '" << From->getName() << "' -> '"
               << To->getName() << "' is no edge\n";
  }
  for (const EdgeCharge &E : Plan.EdgeCharges)
    if (!isEdge(E.From, E.To))
      Faults << "a charge taken back on '" << E.From->getName() << "' -> '"
             << E.To->getName() << "', which is no edge\n";
}

/// Invariant 2: every observation point flushed, unless nothing is ever
/// pending (every charge flushed where it is made).
void checkFlushes(const Function &F, const MeteringPlan &Plan,
                  raw_ostream &Faults) {
  DenseSet<const Instruction *> Flushed(Plan.Flushes.begin(),
                                        Plan.Flushes.end());
  bool NeverPending = Plan.Cycles.empty() && Plan.CallCharges.empty() &&
                      Plan.EdgeCharges.empty() &&
                      all_of(Plan.Charges, [&](const auto &C) {
                        return Flushed.contains(&*C.BB->getFirstInsertionPt());
                      });
  if (NeverPending)
    return;
  for (const Instruction &I : instructions(F)) {
    if (!isObservationPoint(I) || Flushed.contains(&I))
      continue;
    // The flush of a return after a musttail call stands before the call.
    if (isa<ReturnInst>(I) && I.getParent()->getTerminatingMustTailCall())
      continue;
    Faults << "the observation point " << where(I) << " is not flushed\n";
  }
  for (const SettledCycle &S : Plan.Cycles)
    for (const Instruction *Call : S.SettleBefore)
      if (!Flushed.contains(Call))
        Faults << "the rare call " << where(*Call)
               << " is settled but not flushed\n";
  for (const CallCharge &C : Plan.CallCharges)
    if (!Flushed.contains(C.Call))
      Faults << "the call " << where(*C.Call)
             << " takes a callee's entry charge but is not flushed\n";
}

/// Invariant 2 inside a settled cycle: from a block that counts until an
/// exit edge settles the counts, the accumulators lack the counted charges
/// (they are stale), so nothing may observe them there but a rare call, which
/// settles the counts before its flush.
void checkNoStaleReads(const MeteringPlan &Plan, raw_ostream &Faults) {
  for (const SettledCycle &S : Plan.Cycles) {
    DenseSet<std::pair<const BasicBlock *, const BasicBlock *>> Exits;
    for (auto [From, To] : S.Exits)
      Exits.insert({From, To});
    SmallPtrSet<const Instruction *, 2> Settled(S.SettleBefore.begin(),
                                                S.SettleBefore.end());
    SmallPtrSet<const BasicBlock *, 16> Stale;
    SmallVector<const BasicBlock *, 16> Work;
    for (const PlannedCharge &C : S.Counted)
      if (Stale.insert(C.BB).second)
        Work.push_back(C.BB);
    while (!Work.empty()) {
      const BasicBlock *BB = Work.pop_back_val();
      for (const Instruction &I : *BB)
        if (isObservationPoint(I) && !Settled.contains(&I))
          Faults << "the observation point " << where(I)
                 << " reads the accumulators while a settled cycle's counts "
                    "are pending\n";
      for (const BasicBlock *Succ : successors(BB))
        if (!Exits.contains({BB, Succ}) && Stale.insert(Succ).second)
          Work.push_back(Succ);
    }
  }
}

/// Invariant 3: a commit before every return, or before the musttail call
/// right in front of it, and nowhere else.
void checkCommits(const Function &F, const MeteringPlan &Plan,
                  raw_ostream &Faults) {
  DenseSet<const Instruction *> Committed(Plan.Commits.begin(),
                                          Plan.Commits.end());
  SmallPtrSet<const Instruction *, 4> Expected;
  for (const BasicBlock &BB : F) {
    const auto *Ret = dyn_cast<ReturnInst>(BB.getTerminator());
    if (!Ret)
      continue;
    const Instruction *At = BB.getTerminatingMustTailCall();
    if (!At)
      At = Ret;
    Expected.insert(At);
    if (!Committed.contains(At))
      Faults << "the return in block '" << BB.getName()
             << "' has no commit before "
             << (At == Ret ? "it" : "its musttail call") << "\n";
  }
  for (const Instruction *I : Plan.Commits)
    if (!Expected.contains(I))
      Faults << "a commit before " << where(*I)
             << ", which is no return nor musttail call\n";
}

} // namespace

std::string verifyPlan(const Function &F, const MeteringPlan &Plan) {
  std::string Faults;
  raw_string_ostream OS(Faults);
  checkChargesOnce(F, Plan, OS);
  checkFlushes(F, Plan, OS);
  checkNoStaleReads(Plan, OS);
  checkCommits(F, Plan, OS);
  return Faults;
}

bool planVerificationRequested() { return VerifyPlans; }

void verifyPlanOrDie(const Function &F, const MeteringPlan &Plan) {
  MeteringPlan Broken;
  if (!BreakPlan.empty()) {
    Broken = Plan;
    auto DropFirst = [](auto &Points) {
      if (!Points.empty())
        Points.erase(Points.begin());
    };
    // The first settled cycle's first rare call, or its first exit.
    auto InFirstCycle = [&](auto Points) {
      for (SettledCycle &S : Broken.Cycles)
        if (!(S.*Points).empty())
          return DropFirst(S.*Points);
    };
    if (BreakPlan == "commit")
      DropFirst(Broken.Commits);
    else if (BreakPlan == "settle")
      InFirstCycle(&SettledCycle::SettleBefore);
    else if (BreakPlan == "exit")
      InFirstCycle(&SettledCycle::Exits);
    else
      DropFirst(Broken.Flushes);
  }
  std::string Faults = verifyPlan(F, BreakPlan.empty() ? Plan : Broken);
  if (!Faults.empty())
    report_fatal_error(Twine("metering: the plan of '") + F.getName() +
                       "' breaks its invariants:\n" + Faults);
}

} // namespace zun
