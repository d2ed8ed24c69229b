//===- CountDerivations.cpp - Counts read from the program's variables ----===//
//
// After promotion, a settled cycle's counter is an SSA web: "+ 1" in its
// block, phis round the loops, reads where the cycle is left. Where the
// program already keeps a value that moves in step with the counter (an
// induction variable, a trip count, a variable raised in the counted block
// itself), each read of the count reads that value instead and the counter
// goes. Each derivation names the invariant it keeps ("once per execution":
// the value read is the counter's own). Every derivation can be switched off,
// and in check mode every derived read is compared, as the program runs, with
// the plain counter it replaces, which then stays.
//
//===----------------------------------------------------------------------===//

#include "Rewriting.h"
#include "zun_metering/metering_names.h"

#include "llvm/ADT/DenseMap.h"
#include "llvm/ADT/STLExtras.h"
#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/Statistic.h"
#include "llvm/Analysis/InstSimplifyFolder.h"
#include "llvm/Analysis/LoopInfo.h"
#include "llvm/Analysis/ScalarEvolution.h"
#include "llvm/Analysis/ScalarEvolutionExpressions.h"
#include "llvm/Analysis/TargetTransformInfo.h"
#include "llvm/IR/CFG.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Dominators.h"
#include "llvm/IR/IRBuilder.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/Debug.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/Transforms/Utils/Local.h"
#include "llvm/Transforms/Utils/ScalarEvolutionExpander.h"

#include <optional>
#include <utility>

#define DEBUG_TYPE "zun-metering"

using namespace llvm;

STATISTIC(NumGuardedBlocks, "Counts read from a guard's bound and trip count");
STATISTIC(NumAtExits, "Counts read from a trip count at a loop's exit");
STATISTIC(NumVariableWebs, "Counts read from a variable web's distance");
STATISTIC(NumInductionVariables, "Counts read from an induction variable");
STATISTIC(NumTwinVariables, "Counts read from a twin variable's distance");
STATISTIC(NumDistances, "Counts read from distances carried by outer loops");

namespace zun {
namespace {

enum class Derivation {
  GuardedBlocks,
  AtExits,
  VariableWebs,
  InductionVariables,
  TwinVariables,
  Distances,
};

const char *nameOf(Derivation D) {
  switch (D) {
  case Derivation::GuardedBlocks:
    return "guarded-blocks";
  case Derivation::AtExits:
    return "exits";
  case Derivation::VariableWebs:
    return "variable-webs";
  case Derivation::InductionVariables:
    return "induction-variables";
  case Derivation::TwinVariables:
    return "twin-variables";
  case Derivation::Distances:
    return "distances";
  }
  llvm_unreachable("every derivation is named");
}

cl::opt<bool> DeriveGuardedBlocks(
    "zun-metering-derive-guarded-blocks", cl::init(true),
    cl::desc("Derive the count of a block guarded by a bound on an induction "
             "variable from the bound and the trip count"));
cl::opt<bool> DeriveAtExits(
    "zun-metering-derive-exits", cl::init(true),
    cl::desc("Derive a count from the trip count where its loop is left"));
cl::opt<bool> DeriveVariableWebs(
    "zun-metering-derive-variable-webs", cl::init(true),
    cl::desc("Derive a count carried by enclosing loops from the matching web "
             "of an induction variable"));
cl::opt<bool> DeriveInductionVariables(
    "zun-metering-derive-induction-variables", cl::init(true),
    cl::desc("Derive a loop's count from an induction variable where the loop "
             "is left"));
cl::opt<bool> DeriveTwinVariables(
    "zun-metering-derive-twin-variables", cl::init(true),
    cl::desc("Derive a count from a variable that the counted block moves by "
             "a constant step"));
cl::opt<bool> DeriveDistances(
    "zun-metering-derive-distances", cl::init(true),
    cl::desc("Count an inner loop's passes carried by an enclosing loop as its "
             "variable's distance"));

cl::opt<bool> CheckMode(
    "zun-metering-check", cl::init(false),
    cl::desc("Keep every derived count's plain counter too, and end the "
             "process where the two differ"));

// The statistics and the debug output exist only where LLVM was built with
// assertions; this line per derived read is there in every build.
cl::opt<bool> PrintDerivations(
    "zun-metering-print-derivations", cl::init(false),
    cl::desc("Print to stderr each read of a count that a derivation gives"));

// Proves that check mode catches a wrong derivation: never for a real build.
cl::opt<std::string> BreakDerivation(
    "zun-metering-break-derivation", cl::Hidden, cl::init(""),
    cl::desc("Testing check mode: add one to every count that the named "
             "derivation gives"));

bool enabled(Derivation D) {
  switch (D) {
  case Derivation::GuardedBlocks:
    return DeriveGuardedBlocks;
  case Derivation::AtExits:
    return DeriveAtExits;
  case Derivation::VariableWebs:
    return DeriveVariableWebs;
  case Derivation::InductionVariables:
    return DeriveInductionVariables;
  case Derivation::TwinVariables:
    return DeriveTwinVariables;
  case Derivation::Distances:
    return DeriveDistances;
  }
  llvm_unreachable("every derivation has its option");
}

void countDerived(Derivation D) {
  switch (D) {
  case Derivation::GuardedBlocks:
    ++NumGuardedBlocks;
    break;
  case Derivation::AtExits:
    ++NumAtExits;
    break;
  case Derivation::VariableWebs:
    ++NumVariableWebs;
    break;
  case Derivation::InductionVariables:
    ++NumInductionVariables;
    break;
  case Derivation::TwinVariables:
    ++NumTwinVariables;
    break;
  case Derivation::Distances:
    ++NumDistances;
    break;
  }
}

/// Where a read of a value is made: before its user, or where a phi's
/// incoming block ends.
Instruction *readPoint(const Use &U) {
  auto *User = cast<Instruction>(U.getUser());
  if (auto *Phi = dyn_cast<PHINode>(User))
    return Phi->getIncomingBlock(U)->getTerminator();
  return User;
}

/// A comparison that check mode made: not a read of the count that any
/// derivation may take over, since it must keep reading the plain counter.
bool isCountCheck(const User *U) {
  const auto *Call = dyn_cast<CallInst>(U);
  const Function *Callee = Call ? Call->getCalledFunction() : nullptr;
  return Callee && Callee->getName() == ZUN_METERING_CHECK_COUNT;
}

/// The runtime's comparison of a derived count with the plain one; it ends
/// the process, naming the function and the derivation, where they differ.
void checkDerivedCount(Instruction *At, Value *Derived, Value *Plain,
                       Derivation D) {
  Module &M = *At->getModule();
  IRBuilder<> B(At);
  Type *I64 = B.getInt64Ty();
  FunctionCallee Check = M.getOrInsertFunction(
      ZUN_METERING_CHECK_COUNT,
      FunctionType::get(B.getVoidTy(), {I64, I64, B.getPtrTy(), B.getPtrTy()},
                        /*isVarArg=*/false));
  if (auto *Callee = dyn_cast<Function>(Check.getCallee())) {
    Callee->setVisibility(GlobalValue::HiddenVisibility);
    Callee->setDSOLocal(true);
    Callee->setDoesNotThrow();
  }
  auto Text = [&](StringRef S) -> Constant * {
    std::string Name = ("zun.check." + S).str();
    if (GlobalVariable *G = M.getNamedGlobal(Name))
      return G;
    return B.CreateGlobalString(S, Name);
  };
  B.CreateCall(Check, {Derived, Plain, Text(At->getFunction()->getName()),
                       Text(nameOf(D))});
}

/// Makes \p U read the count that \p D derived; in check mode the plain
/// count, which \p U read so far, is compared with it there, and stays.
void readDerivedCount(Use &U, Value *Derived, Derivation D) {
  Instruction *At = readPoint(U);
  if (BreakDerivation == nameOf(D))
    Derived = IRBuilder<>(At).CreateAdd(
        Derived, ConstantInt::get(Derived->getType(), 1));
  if (CheckMode && Derived->getType()->isIntegerTy(64) &&
      U->getType()->isIntegerTy(64))
    checkDerivedCount(At, Derived, U.get(), D);
  LLVM_DEBUG(dbgs() << DEBUG_TYPE ": " << At->getFunction()->getName() << ": "
                    << nameOf(D) << " gives the count read by " << *U.getUser()
                    << "\n");
  if (PrintDerivations)
    errs() << "zun-metering: " << At->getFunction()->getName() << ": "
           << nameOf(D) << "\n";
  countDerived(D);
  U.set(Derived);
}

/// Instructions that only one another read (a counter's web once its reads
/// read something else), erased. In check mode they stay: the comparisons
/// read them.
template <class Range> void eraseClosedWeb(const Range &Web) {
  if (CheckMode)
    return;
  for (Instruction *I : Web)
    I->replaceAllUsesWith(PoisonValue::get(I->getType()));
  for (Instruction *I : Web)
    I->eraseFromParent();
}

/// The candidate of every derivation: a counter's "+ 1" in a loop, and the
/// phi of that loop's header that it raises, if it raises one directly.
struct CounterCandidate {
  BinaryOperator *Inc;
  Loop *L;
  /// Inc's operand where it is a phi of L's header, or null.
  PHINode *Counter;
  /// The one block that enters L (not always a preheader: it may branch
  /// elsewhere too), and L's one latch; either may be null.
  BasicBlock *Preheader;
  BasicBlock *Latch;

  /// Whether Counter takes Inc round L's one back edge.
  bool raisedEachPass() const {
    return Counter && Latch && Counter->getIncomingValueForBlock(Latch) == Inc;
  }
};

std::optional<CounterCandidate> matchCounterCandidate(Value *Handle,
                                                      const LoopInfo &LI) {
  auto *Inc = dyn_cast_or_null<BinaryOperator>(Handle);
  if (!Inc || Inc->getOpcode() != Instruction::Add)
    return std::nullopt;
  auto *One = dyn_cast<ConstantInt>(Inc->getOperand(1));
  Loop *L = LI.getLoopFor(Inc->getParent());
  if (!One || !One->isOne() || !L)
    return std::nullopt;
  auto *Counter = dyn_cast<PHINode>(Inc->getOperand(0));
  if (Counter && Counter->getParent() != L->getHeader())
    Counter = nullptr;
  return CounterCandidate{Inc, L, Counter, L->getLoopPredecessor(),
                          L->getLoopLatch()};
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
      if (Web.Match.count(U.getUser()) || isCountCheck(U.getUser()))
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
                           int64_t Step, bool Freeze, const DataLayout &DL,
                           Derivation D) {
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
    Value *Distance = Step > 0
                          ? B.CreateSub(AsWord(Now), AsWord(Web.StartValue))
                          : B.CreateSub(AsWord(Web.StartValue), AsWord(Now));
    if (Magnitude > 1)
      Distance =
          B.CreateLShr(Distance, Log2_64(Magnitude), "", /*isExact=*/true);
    readDerivedCount(*U, Distance, D);
  }
  SmallVector<Instruction *, 8> Dead;
  for (auto &Pair : Web.Match)
    Dead.push_back(cast<Instruction>(Pair.first));
  eraseClosedWeb(Dead);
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

/// The branch that guards \p B, the one successor of its one predecessor A,
/// if A runs once on every pass of \p L and branches on a comparison of
/// 64-bit integers. Every pass ends at the latch, the one way out: a block
/// that dominates it, in no loop inside L, runs once on every pass.
BranchInst *guardOnEveryPass(BasicBlock *B, Loop &L, const LoopInfo &LI,
                             const DominatorTree &DT) {
  BasicBlock *Latch = L.getLoopLatch();
  BasicBlock *A = B->getSinglePredecessor();
  if (L.getExitingBlock() != Latch ||
      Latch->getTerminator()->getNumSuccessors() != 2 || !A || A == B ||
      LI.getLoopFor(A) != &L || !DT.dominates(A, Latch))
    return nullptr;
  auto *Branch = dyn_cast<BranchInst>(A->getTerminator());
  auto *Cmp = Branch && Branch->isConditional()
                  ? dyn_cast<ICmpInst>(Branch->getCondition())
                  : nullptr;
  if (!Cmp || Branch->getSuccessor(0) == Branch->getSuccessor(1) ||
      !Cmp->getOperand(0)->getType()->isIntegerTy(64))
    return nullptr;
  return Branch;
}

/// The counter round \p L that \p Inc raises: the one header phi that the
/// promotion made and that reaches Inc within the pass.
PHINode *headerPhiRaising(BinaryOperator &Inc, Loop &L,
                          ArrayRef<WeakTrackingVH> NewPhis) {
  BasicBlock *Header = L.getHeader();
  for (PHINode &Phi : Header->phis()) {
    if (Phi.getType() != Inc.getType() ||
        !is_contained(NewPhis, WeakTrackingVH(&Phi)))
      continue;
    SmallPtrSet<Value *, 8> Seen;
    SmallVector<Value *, 8> Work = {Inc.getOperand(0)};
    while (!Work.empty()) {
      Value *V = Work.pop_back_val();
      if (V == &Phi)
        return &Phi;
      auto *VPhi = dyn_cast<PHINode>(V);
      if (!VPhi || VPhi->getParent() == Header || !L.contains(VPhi) ||
          !Seen.insert(V).second)
        continue;
      append_range(Work, VPhi->incoming_values());
    }
  }
  return nullptr;
}

/// The passes of a loop on which a guarded block runs: those where an
/// induction variable is below a bound that holds still (or those where it
/// is not), the variable rising by a constant step without wrapping.
struct GuardedPasses {
  const SCEV *Start;
  const SCEV *Bound;
  const SCEV *Taken;
  uint64_t Step;
  bool Below;
};

std::optional<GuardedPasses> guardedPasses(BranchInst &Branch, BasicBlock *B,
                                           Loop &L, ScalarEvolution &SE) {
  auto *Cmp = cast<ICmpInst>(Branch.getCondition());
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
    Below = Branch.getSuccessor(0) == B;
  else if (Pred == ICmpInst::ICMP_UGE)
    Below = Branch.getSuccessor(1) == B;
  else
    return std::nullopt;
  const SCEV *Taken = SE.getBackedgeTakenCount(&L);
  if (!Var || Var->getLoop() != &L || !Var->isAffine() ||
      !Var->hasNoUnsignedWrap() || !SE.isLoopInvariant(Right, &L) ||
      isa<SCEVCouldNotCompute>(Taken) || !Taken->getType()->isIntegerTy() ||
      Taken->getType()->getIntegerBitWidth() > 64)
    return std::nullopt;
  const auto *StepC = dyn_cast<SCEVConstant>(Var->getStepRecurrence(SE));
  if (!StepC || !StepC->getAPInt().isStrictlyPositive())
    return std::nullopt;
  // A few passes at a time: a count or two per entry costs less than the
  // derivation on every leaving.
  constexpr unsigned MinPasses = 8;
  if (const auto *Few = dyn_cast<SCEVConstant>(Taken);
      Few && Few->getAPInt().ult(MinPasses))
    return std::nullopt;
  return GuardedPasses{Var->getStart(), Right, Taken,
                       StepC->getAPInt().getZExtValue(), Below};
}

/// The uses of \p AtEnd past \p L, if every one reads the value that the
/// loop leaves with, on the exit edge, and inside the loop nothing but the
/// counter's own phis and \p Inc reads it.
bool readsPastLoop(Value &AtEnd, BinaryOperator &Inc, Loop &L, BasicBlock *Exit,
                   BasicBlock *ExitFrom, SmallVectorImpl<Use *> &Outside) {
  bool Clean = true;
  for (Use &U : AtEnd.uses()) {
    auto *User = cast<Instruction>(U.getUser());
    if (isCountCheck(User))
      continue;
    if (L.contains(User)) {
      Clean &= isa<PHINode>(User) || User == &Inc;
      continue;
    }
    // In the exit block (which the loop's value dominates only if it is
    // entered from the loop alone), or in one of its phis for the exit edge.
    auto *Phi = dyn_cast<PHINode>(User);
    Clean &= User->getParent() == Exit &&
             (!Phi || Phi->getIncomingBlock(U) == ExitFrom);
    Outside.push_back(&U);
  }
  return Clean && !Outside.empty();
}

/// Where the loop is left: Start plus the passes on which the guarded block
/// ran, of N passes in all,
///   K = bound > start ? min(N, (bound - start - 1) / step + 1) : 0
/// (or N - K).
Value *guardedCount(Instruction *IP, Value *Start, Value *N, Value *S,
                    Value *Bound, uint64_t StepValue, bool Below,
                    const DataLayout &DL) {
  IRBuilder<InstSimplifyFolder> Bld(IP->getContext(), InstSimplifyFolder(DL));
  Bld.SetInsertPoint(IP);
  Type *I64 = Start->getType();
  Value *Step = ConstantInt::get(I64, StepValue);
  Value *Reach =
      Bld.CreateAdd(Bld.CreateUDiv(Bld.CreateSub(Bld.CreateSub(Bound, S),
                                                 ConstantInt::get(I64, 1)),
                                   Step),
                    ConstantInt::get(I64, 1));
  Value *K =
      Bld.CreateSelect(Bld.CreateICmpUGT(Bound, S),
                       Bld.CreateBinaryIntrinsic(Intrinsic::umin, N, Reach),
                       ConstantInt::get(I64, 0));
  Value *Runs = Below ? K : Bld.CreateSub(N, K);
  return Bld.CreateAdd(Start, Runs);
}

/// Inside the loop the counter now feeds only itself: its phis and its
/// increment, which go.
void eraseCounterIfClosed(PHINode &Counter, BinaryOperator &Inc, Loop &L) {
  SmallPtrSet<Instruction *, 8> Web;
  SmallVector<Instruction *, 8> Work = {&Counter};
  bool Closed = true;
  while (Closed && !Work.empty()) {
    Instruction *I = Work.pop_back_val();
    if (!Web.insert(I).second)
      continue;
    for (User *U : I->users()) {
      auto *UI = cast<Instruction>(U);
      Closed &= L.contains(UI) && (isa<PHINode>(UI) || UI == &Inc);
      Work.push_back(UI);
    }
  }
  if (Closed)
    eraseClosedWeb(Web);
}

/// The values of an inner loop's counter that enclosing loops carry: phis
/// outside the inner loop, joined through their operands and their users
/// from the value that the inner loop starts with, and the reads of them.
struct CarriedCounter {
  SmallVector<PHINode *, 8> Web;
  SmallVector<Use *, 8> Reads;
};

std::optional<CarriedCounter>
carriedCounter(BinaryOperator *Inc, PHINode *Counter, Loop *L, Value *Start) {
  constexpr unsigned MaxWeb = 64;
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
  CarriedCounter Carried;
  SmallVector<PHINode *, 8> &Web = Carried.Web;
  SmallPtrSet<Value *, 16> InWeb;
  SmallVector<Use *, 8> &Reads = Carried.Reads;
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
    if (User == Counter || User == Inc || isCountCheck(User))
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
    return std::nullopt;
  return Carried;
}

/// The carried web again, in the variable's units: each value the counter's
/// own times the step's magnitude, each read divided by it; the counter's
/// own web then goes.
void countInVariableUnits(const CarriedCounter &Carried, BinaryOperator *Inc,
                          PHINode *Counter, Value *Start, PHINode *Anchor,
                          Value *AnchorStart, int64_t Step,
                          const DataLayout &DL) {
  uint64_t Magnitude = Step > 0 ? Step : -Step;
  ArrayRef<PHINode *> Web = Carried.Web;
  ArrayRef<Use *> Reads = Carried.Reads;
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
    readDerivedCount(*U, Distance, Derivation::Distances);
  }
  // The counter's own values are read by nothing but each other now.
  SmallVector<Instruction *, 16> Dead(Web.begin(), Web.end());
  Dead.push_back(Counter);
  Dead.push_back(Inc);
  eraseClosedWeb(Dead);
}

/// What a derivation from the program's own variables reads first: the
/// analyses of the code as the derivation before left it, and the phis of
/// the counters (another block's counter moves in step too, but may itself
/// go, so none is a variable to derive from).
struct VariableAnalyses {
  LoopInfo &LI;
  ScalarEvolution &SE;
  DominatorTree &DT;
  const DataLayout &DL;
  SmallPtrSet<PHINode *, 32> CounterPhis;
};

VariableAnalyses variableAnalyses(Function &F, FunctionAnalysisManager &FAM,
                                  SmallPtrSet<PHINode *, 32> CounterPhis) {
  return {FAM.getResult<LoopAnalysis>(F),
          FAM.getResult<ScalarEvolutionAnalysis>(F),
          FAM.getResult<DominatorTreeAnalysis>(F), F.getDataLayout(),
          std::move(CounterPhis)};
}

/// A counter that its loop's header raises on every pass, and the loop's
/// induction variable that moves in step with it.
struct SteppedCounter {
  CounterCandidate C;
  PHINode *Anchor;
  int64_t Step;
};

/// Gives \p Derive each counter of \p Increments that its loop raises on
/// every pass, that \p Wanted takes and whose loop has an induction variable
/// to derive from; whether \p Derive derived any count.
bool deriveFromSteppedCounters(
    ArrayRef<WeakTrackingVH> Increments, VariableAnalyses &A,
    function_ref<bool(const CounterCandidate &)> Wanted,
    function_ref<bool(const SteppedCounter &)> Derive) {
  bool Derived = false;
  for (const WeakTrackingVH &Handle : Increments) {
    std::optional<CounterCandidate> C = matchCounterCandidate(Handle, A.LI);
    if (!C || !C->raisedEachPass() || !Wanted(*C))
      continue;
    auto [Anchor, Step] =
        findStepVariable(*C->L, C->Counter, A.SE, A.DL, &A.CounterPhis);
    if (!Anchor)
      continue;
    Derived |= Derive({*C, Anchor, Step});
  }
  return Derived;
}

} // namespace

void PlanRewriter::deriveCounts(FunctionAnalysisManager &FAM) {
  using Step = bool (PlanRewriter::*)(FunctionAnalysisManager &);
  // In this order, each for a reason:
  //  - a guarded block's count first: what it leaves, the passes of a counted
  //    loop, the next derivations take;
  //  - a count from the trip count next: it leaves the loop's own variables
  //    free for the code generator, where one read past the loop would not;
  //  - a web before a single loop's variable: the web reads the scan's last
  //    value, which the code past the loop keeps anyway, where a count
  //    derived per scan would keep each scan's start live through the
  //    enclosing loop;
  //  - a variable that the program raises in the counted block itself gives
  //    the count for nothing, where a distance costs each leaving of a loop;
  //  - last, what an enclosing loop carries of an inner loop's counter that
  //    no derivation above could take.
  static constexpr std::pair<Derivation, Step> Chain[] = {
      {Derivation::GuardedBlocks, &PlanRewriter::deriveCountsOfGuardedBlocks},
      {Derivation::AtExits, &PlanRewriter::deriveCountsAtExits},
      {Derivation::VariableWebs, &PlanRewriter::deriveCountsFromVariableWebs},
      {Derivation::InductionVariables,
       &PlanRewriter::deriveCountsFromInductionVariables},
      {Derivation::TwinVariables, &PlanRewriter::deriveCountsFromTwinVariables},
      {Derivation::Distances, &PlanRewriter::deriveCountsAsDistances},
  };
  // Each derivation reads the analyses of the code as the one before left it;
  // they are made again only after one that changed it.
  bool Derived = false;
  for (auto [D, Derive] : Chain) {
    if (!enabled(D) || !(this->*Derive)(FAM))
      continue;
    Derived = true;
    FAM.invalidate(F, PreservedAnalyses::none());
  }
  if (Derived)
    deleteDeadCounters();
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
    // The settlement's own reads, which a derived count takes over.
    SmallVector<Use *, 4> Reads;
    if (Count)
      for (Use &U : Count->uses())
        if (cast<Instruction>(U.getUser())->getParent() == C.Settle &&
            !isCountCheck(U.getUser()))
          Reads.push_back(&U);
    if (Reads.empty() || !L)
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
    for (Use *U : Reads)
      readDerivedCount(*U, Value, Derivation::AtExits);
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
    std::optional<CounterCandidate> C = matchCounterCandidate(Handle, LI);
    if (!C)
      continue;
    BinaryOperator *Inc = C->Inc;
    Loop *L = C->L;
    BasicBlock *Latch = C->Latch;
    BasicBlock *Preheader = C->Preheader;
    auto [OnExit, Exit] = ExitEdgeOf.lookup(L);
    if (!OnExit)
      Exit = L->getExitBlock();
    // The exit block's phis name the block on the edge once there is one.
    BasicBlock *ExitFrom = OnExit ? OnExit : Latch;
    BranchInst *Branch = Latch && Preheader && Exit
                             ? guardOnEveryPass(Inc->getParent(), *L, LI, DT)
                             : nullptr;
    PHINode *Counter = Branch ? headerPhiRaising(*Inc, *L, NewPhis) : nullptr;
    std::optional<GuardedPasses> Passes =
        Counter ? guardedPasses(*Branch, Inc->getParent(), *L, SE)
                : std::nullopt;
    if (!Passes)
      continue;
    Value *AtEnd = Counter->getIncomingValueForBlock(Latch);
    Value *Start = Counter->getIncomingValueForBlock(Preheader);
    SmallVector<Use *, 4> Outside;
    if (!readsPastLoop(*AtEnd, *Inc, *L, Exit, ExitFrom, Outside))
      continue;
    Type *I64 = Inc->getType();
    const SCEV *N = SE.getAddExpr(
        SE.getTruncateOrZeroExtend(Passes->Taken, I64), SE.getOne(I64));
    // What holds still is expanded before the loop, once per entry as per
    // leaving; the rest on a block of its own on the exit edge.
    Instruction *Before = Preheader->getTerminator();
    if (!Expander.isSafeToExpandAt(N, Before) ||
        !Expander.isSafeToExpandAt(Passes->Start, Before) ||
        !Expander.isSafeToExpandAt(Passes->Bound, Before) ||
        Expander.isHighCostExpansion({N}, L, SCEVCheapExpansionBudget, &TTI,
                                     Before))
      continue;
    Value *NV = Expander.expandCodeFor(N, I64, Before);
    Value *S = Expander.expandCodeFor(Passes->Start, I64, Before);
    Value *Bound = Expander.expandCodeFor(Passes->Bound, I64, Before);
    if (!OnExit) {
      OnExit = settleOnEdge(Latch, Exit, "zun.exit");
      ExitEdgeOf[L] = {OnExit, Exit};
    }
    Value *Count = guardedCount(OnExit->getTerminator(), Start, NV, S, Bound,
                                Passes->Step, Passes->Below, DL);
    for (Use *U : Outside)
      readDerivedCount(*U, Count, Derivation::GuardedBlocks);
    Derived = true;
    eraseCounterIfClosed(*Counter, *Inc, *L);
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

/// A counter that its loop's header raises by one on every pass runs in step
/// with any induction variable of that loop: where the loop is left, the
/// count is its start plus the variable's distance from its start divided by
/// its step. The loop then keeps no counter of its own, whatever its exit
/// condition. Keeps "once per execution": the value is the counter's own.
bool PlanRewriter::deriveCountsFromInductionVariables(
    FunctionAnalysisManager &FAM) {
  if (Increments.empty())
    return false;
  VariableAnalyses A = variableAnalyses(F, FAM, counterPhis());
  // The one block that enters the loop gives the start values.
  auto Entered = [](const CounterCandidate &C) { return C.Preheader; };
  return deriveFromSteppedCounters(
      Increments, A, Entered, [&](const SteppedCounter &SC) {
        auto [Inc, L, Counter, Preheader, Latch] = SC.C;
        PHINode *Anchor = SC.Anchor;
        int64_t Step = SC.Step;
        Value *Start = Counter->getIncomingValueForBlock(Preheader);
        Value *AnchorStart = Anchor->getIncomingValueForBlock(Preheader);
        SmallVector<Use *, 4> Outside;
        // A loop that ends on what it reads (a scan for a pivot) may run only a
        // pass or two each time an enclosing loop runs it: there a count
        // derived on every leaving costs more than the counter it replaces.
        Loop *Enclosing = L->getParentLoop();
        bool CountedTrips = A.SE.hasLoopInvariantBackedgeTakenCount(L);
        // Uses past the loop's end, where the count is read once per leaving;
        // not the edges that leave it, whose source runs on every pass.
        for (Use &U : Inc->uses()) {
          auto *User = cast<Instruction>(U.getUser());
          if (isCountCheck(User))
            continue;
          BasicBlock *At = User->getParent();
          if (auto *Phi = dyn_cast<PHINode>(User))
            At = Phi->getIncomingBlock(U);
          // Inside the loop itself, only a rare call's settling reads the count
          // (the increment's phis aside): there the variable gives it too, in
          // the same pass, and the counter leaves the usual path.
          if (!isa<PHINode>(User) && A.LI.getLoopFor(At) == L) {
            Outside.push_back(&U);
            continue;
          }
          if (!CountedTrips && Enclosing && Enclosing->contains(At))
            continue;
          if (!L->contains(At) && A.DT.dominates(L->getHeader(), At))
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
          Instruction *IP =
              Phi ? At->getTerminator() : &*At->getFirstInsertionPt();
          Value *&Count = CountAt[{At, Phi ? 1u : 0u}];
          if (!Count) {
            IRBuilder<InstSimplifyFolder> B(IP->getContext(),
                                            InstSimplifyFolder(A.DL));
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
            Value *Distance =
                Step > 0 ? B.CreateSub(AsWord(Last), AsWord(AnchorStart))
                         : B.CreateSub(AsWord(AnchorStart), AsWord(Last));
            uint64_t Magnitude = Step > 0 ? Step : -Step;
            Value *Passes = B.CreateLShr(Distance, Log2_64(Magnitude), "",
                                         /*isExact=*/true);
            Count = B.CreateAdd(B.CreateAdd(Start, B.getInt64(1)), Passes);
          }
          readDerivedCount(*U, Count, Derivation::InductionVariables);
        }
        return !Outside.empty();
      });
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
  VariableAnalyses A = variableAnalyses(F, FAM, counterPhis());
  auto Any = [](const CounterCandidate &) { return true; };
  return deriveFromSteppedCounters(
      Increments, A, Any, [&](const SteppedCounter &SC) {
        auto [Inc, L, Counter, Preheader, Latch] = SC.C;
        CounterWeb Web;
        Web.Match[Inc] = SC.Anchor->getIncomingValueForBlock(Latch);
        if (!matchCounterWeb(Web, Counter, SC.Anchor, A.LI, Inc,
                             [](Value *) { return false; }))
          return false;
        auto Reads = readsOfCounterWeb(Web, A.LI, A.DT);
        if (Reads.empty())
          return false;
        // Frozen, as above: loop strength reduction leaves it alone.
        readCountsAsDistances(Web, Reads, SC.Step, /*Freeze=*/true, A.DL,
                              Derivation::VariableWebs);
        return true;
      });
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
  VariableAnalyses A = variableAnalyses(F, FAM, counterPhis());
  auto Nested = [](const CounterCandidate &C) {
    return C.Preheader && C.L->getParentLoop() &&
           C.Counter->getNumIncomingValues() == 2;
  };
  return deriveFromSteppedCounters(
      Increments, A, Nested, [&](const SteppedCounter &SC) {
        auto [Inc, L, Counter, Preheader, Latch] = SC.C;
        uint64_t Magnitude = SC.Step > 0 ? SC.Step : -SC.Step;
        if (Magnitude > 8)
          return false;
        Value *Start = Counter->getIncomingValueForBlock(Preheader);
        Value *AnchorStart = SC.Anchor->getIncomingValueForBlock(Preheader);
        std::optional<CarriedCounter> Carried =
            carriedCounter(Inc, Counter, L, Start);
        // In check mode the web of a count already derived stays, read by the
        // comparisons alone: nothing to take over there.
        if (!Carried || (CheckMode && Carried->Reads.empty()))
          return false;
        countInVariableUnits(*Carried, Inc, Counter, Start, SC.Anchor,
                             AnchorStart, SC.Step, A.DL);
        return true;
      });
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
  VariableAnalyses A = variableAnalyses(F, FAM, counterPhis());
  auto &[LI, SE, DT, DL, CounterPhis] = A;
  bool Derived = false;
  for (WeakTrackingVH &Handle : Increments) {
    std::optional<CounterCandidate> C = matchCounterCandidate(Handle, LI);
    if (!C || !C->Counter)
      continue;
    auto [Inc, L, Counter, Preheader, Latch] = *C;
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
      readCountsAsDistances(Web, Reads, *Step, /*Freeze=*/false, DL,
                            Derivation::TwinVariables);
      Derived = true;
      break;
    }
  }
  return Derived;
}

} // namespace zun
