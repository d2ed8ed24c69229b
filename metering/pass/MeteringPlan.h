//===- MeteringPlan.h - Where a function's charges are made ----*- C++ -*-===//
//
// What the planner decides on the untouched IR of one function and the
// rewriter carries out: the charges, the counted cycles, the flushes and the
// commits. Nothing in a plan refers to code that the rewriter creates.
//
// Every plan keeps three invariants, on which the fuel, the signature and the
// exhaustion boundary rest; every merge, sink or deferral of a charge, and
// every derivation of a count, names the one it keeps. PlanVerifier checks
// them on the plan, before the rewrite:
//
//  1. Each block's charge is added once per execution of that block.
//  2. Pending charges reach the thread's accumulators before every point
//     where another function can observe them: a call that can run module
//     code, a return, a resume.
//  3. A commit stands before every return (before the musttail call that ends
//     a function, which must stay right in front of its return).
//
// The words used for them, here and in the planner and the rewriter:
//  - charge: a block's cost (added to the fuel) and constant (xored into the
//    signature part). Pending charges are the function's own sum of charges
//    not yet added to the accumulators.
//  - accumulators: the calling thread's fuel and signature part since its
//    last commit, in thread-local storage.
//  - observation point: where another function can read the accumulators
//    (invariant 2).
//  - flush: adds the pending charges to the accumulators, which then hold
//    them, and clears them; a set is a flush that finds the accumulators
//    empty and stores instead of adding.
//  - commit: subtracts the accumulated fuel from the budget, xors the
//    signature part into the runtime signature, and empties the
//    accumulators; where the budget is overdrawn, the process ends.
//  - settled cycle: a cycle that nothing on its usual paths observes, whose
//    blocks count their entries instead of charging; to settle is to add
//    cost times count (and the constant, if the count is odd) to the pending
//    charges where the cycle is left, the count starting again from zero.
//  - stale: the accumulators inside a settled cycle, from a block that
//    counts to the exit edge that settles: they lack the counted charges,
//    so only a rare call, whose counts are settled first, may observe them.
//  - rare call: a call inside a settled cycle into cold code; the counts are
//    settled before its flush and taken back after it (the cost subtracted
//    again, the count running on), so the exit settles the whole count once.
//  - take back: on an edge that leaves a cycle before a block whose charge
//    was made ahead by its dominator, the charge is subtracted again.
//  - capped: a count that a derivation bounds by a trip count (min).
//  - chain walk: following a value through the phis that carry it on.
//  - web: a counter's values, its "+ 1" and the phis that carry them round
//    the loops; a variable's web is the same for a program variable.
//  - derivation: a rule that reads a count from a value the program already
//    keeps (an induction variable, a trip count, a variable's distance from
//    its start) instead of keeping the counter; check mode
//    (-zun-metering-check) compares each such read with the counter, kept.
//  - twin: a program variable that the counted block itself moves by a
//    constant step, in step with the counter.
//
//===----------------------------------------------------------------------===//

#ifndef ZUN_METERING_METERINGPLAN_H
#define ZUN_METERING_METERINGPLAN_H

#include "BlockCharge.h"

#include "llvm/ADT/SmallVector.h"

#include <utility>

namespace llvm {
class BasicBlock;
class CallBase;
class Instruction;
} // namespace llvm

namespace zun {

/// A charge added to the function's pending charges where \p BB can first
/// hold code. Several blocks' charges may stand combined in one.
struct PlannedCharge {
  llvm::BasicBlock *BB;
  BlockCharge Charge;
};

/// A cycle in which nothing on its usual paths can observe the accumulators:
/// each of its charges counts the entries of its block, and every exit edge
/// settles the counts into the pending charges (cost times count, the
/// constant when the count is odd) and starts them again from zero. Every
/// rare call inside settles them before its flush and takes them back after
/// it, the counts running on.
struct SettledCycle {
  llvm::SmallVector<PlannedCharge, 8> Counted;
  /// Source and destination of every edge that leaves the cycle, once each.
  llvm::SmallVector<std::pair<llvm::BasicBlock *, llvm::BasicBlock *>, 4> Exits;
  /// The cycle's rare calls (into cold code), each settled before.
  llvm::SmallVector<llvm::Instruction *, 2> SettleBefore;
};

/// A charge made on the edge from \p From to \p To, in a block of its own
/// there (the settling block where the edge leaves a settled cycle). The
/// edges are those of the untouched code.
struct EdgeCharge {
  llvm::BasicBlock *From;
  llvm::BasicBlock *To;
  BlockCharge Charge;
};

/// The entry charge of the function that \p Call calls, made by the caller
/// right before the call, where the call's flush carries it: a callee that
/// only this module can call and that is only called gives its entry charge
/// to its callers.
struct CallCharge {
  llvm::CallBase *Call;
  BlockCharge Charge;
};

struct MeteringPlan {
  llvm::SmallVector<PlannedCharge, 32> Charges;
  /// Corrections where a cycle is left: a block's charge made ahead of it by
  /// its dominator is taken back (its cost subtracted, modulo 2^64, and its
  /// constant folded again) on each edge that leaves before it ran.
  llvm::SmallVector<EdgeCharge, 8> EdgeCharges;
  llvm::SmallVector<SettledCycle, 2> Cycles;
  /// Added to the pending charges right before each call, before its flush.
  llvm::SmallVector<CallCharge, 4> CallCharges;
  /// The pending charges reach the thread's accumulators right before each.
  llvm::SmallVector<llvm::Instruction *, 16> Flushes;
  /// A commit stands right before each, after any flush there: a call of
  /// __commit_tls, or the same commit made inline where that flush sets known
  /// constants into the empty accumulators.
  llvm::SmallVector<llvm::Instruction *, 4> Commits;
  /// A flush that finds the accumulators empty (right after a call that
  /// returned through a commit) sets them instead of adding to them, and a
  /// flush inside a loop reads its wide constants from memory.
  bool SetWhereEmpty = false;
};

} // namespace zun

#endif // ZUN_METERING_METERINGPLAN_H
