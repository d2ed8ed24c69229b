//===- RefuseUnmeterable.cpp - Code the metering pass cannot meter --------===//
//
// Runs on the untouched module, before any plan: what it refuses would be
// unmetered work (assembly), forged figures (writes of the budget, the
// signature, the counters or the accumulators) or charges that never reach the
// budget (a function left by a long jump, past its commit). The metering
// runtime's own translation unit, which defines the commit, and the memory
// accounting's, which defines the counters, are what may write them.
//
//===----------------------------------------------------------------------===//

#include "RefuseUnmeterable.h"

#include "zun_metering/metering_names.h"

#include "llvm/ADT/SmallPtrSet.h"
#include "llvm/ADT/StringSet.h"
#include "llvm/Analysis/ValueTracking.h"
#include "llvm/Demangle/Demangle.h"
#include "llvm/IR/DebugInfoMetadata.h"
#include "llvm/IR/DiagnosticInfo.h"
#include "llvm/IR/InlineAsm.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/IR/Module.h"
#include "llvm/IR/Operator.h"
#include "llvm/Support/CommandLine.h"

using namespace llvm;

namespace {

// Only for tests, which build modules the checks would refuse to show that
// the loader refuses them too.
cl::opt<bool> AllowUnmeterable(
    "zun-metering-allow-unmeterable", cl::Hidden, cl::init(false),
    cl::desc("Meter what can be metered and accept the rest (tests only)"));

// The metering runtime's figures: the budget and signature by both names, the
// thread's accumulators, and the memory counters.
constexpr const char *kRuntimeGlobals[] = {"__fuel_remaining",
                                           "__runtime_signature",
                                           ZUN_METERING_FUEL_REMAINING_HERE,
                                           ZUN_METERING_RUNTIME_SIGNATURE_HERE,
                                           ZUN_METERING_FUEL_USED,
                                           ZUN_METERING_SIGNATURE_PART};
constexpr const char *kMemoryCounters[] = {
    "__curr_memory_usage", "__total_memory_usage", "__max_memory_usage"};

// The host allocator's entry points, which only the memory accounting calls:
// it keeps the counters.
constexpr const char *kAllocator[] = {"__zun_alloc", "__zun_alloc_zeroed",
                                      "__zun_realloc", "__zun_dealloc"};

// Functions that leave a frame without returning through it, or return to one
// twice: the commit before the function's return is skipped.
constexpr const char *kLongJumps[] = {
    "setjmp",      "_setjmp",       "__setjmp",       "sigsetjmp",
    "__sigsetjmp", "longjmp",       "_longjmp",       "__longjmp",
    "siglongjmp",  "__longjmp_chk", "__libc_longjmp", "__libc_siglongjmp",
    "getcontext",  "setcontext",    "swapcontext",    "makecontext"};

class Refusals {
public:
  explicit Refusals(Module &M) : M(M) {}

  bool any() const { return Count != 0; }

  void at(const Instruction &I, const Twine &Why) {
    ++Count;
    M.getContext().emitError("metering: " + where(I) + ": " + Why);
  }

  void inModule(const Twine &Why) {
    ++Count;
    M.getContext().emitError("metering: " + M.getSourceFileName() + ": " + Why);
  }

  void inlineAsm(const CallBase &Call, const Twine &Why) {
    ++Count;
    // Carries the asm's own source location, which clang reports without
    // debug information.
    M.getContext().diagnose(DiagnosticInfoInlineAsm(
        Call, "metering: " + where(Call) + ": " + Why, DS_Error));
  }

private:
  static std::string where(const Instruction &I) {
    std::string Text =
        "in '" + demangle(I.getFunction()->getName().str()) + "'";
    if (const DILocation *Loc = I.getDebugLoc().get()) {
      // The outermost frame is the source line the author wrote in this
      // function.
      while (const DILocation *Outer = Loc->getInlinedAt())
        Loc = Outer;
      Text += " (" + Loc->getFilename().str() + ":" +
              std::to_string(Loc->getLine()) + ")";
    }
    return Text;
  }

  Module &M;
  unsigned Count = 0;
};

bool isEmptyAsm(const InlineAsm &Asm) {
  return StringRef(Asm.getAsmString()).trim().empty();
}

bool onlyReadsThrough(const CallBase &Call, const Use &U) {
  if (!Call.isArgOperand(&U))
    return false;
  unsigned Arg = Call.getArgOperandNo(&U);
  return Call.onlyReadsMemory(Arg) || Call.doesNotAccessMemory(Arg) ||
         Call.onlyReadsMemory();
}

/// Every use of \p Global and of the pointers derived from it: reading is
/// allowed, writing and handing the address to code that may write it are not.
/// An address stored to memory cannot be followed, except into a local slot.
void refuseWrites(GlobalValue &Global, Refusals &Out) {
  const std::string Name = Global.getName().str();
  SmallVector<const Value *, 16> Work{&Global};
  SmallPtrSet<const Value *, 16> Seen{&Global};
  auto follow = [&](const Value *V) {
    if (Seen.insert(V).second)
      Work.push_back(V);
  };
  while (!Work.empty()) {
    const Value *V = Work.pop_back_val();
    for (const Use &U : V->uses()) {
      const User *User = U.getUser();
      if (isa<GEPOperator>(User) || isa<BitCastOperator>(User) ||
          isa<AddrSpaceCastOperator>(User) || isa<SelectInst>(User) ||
          isa<PHINode>(User) || isa<GlobalAlias>(User)) {
        follow(User);
        continue;
      }
      if (isa<LoadInst>(User) || isa<ICmpInst>(User))
        continue;
      const auto *I = dyn_cast<Instruction>(User);
      if (!I) {
        // A constant holding the address (a table of pointers, say).
        if (!isa<ConstantExpr>(User) && !isa<ConstantAggregate>(User) &&
            !isa<GlobalVariable>(User))
          continue;
        Out.inModule(
            "the address of '" + Name +
            "' is kept in a constant, where writes through it cannot be seen");
        continue;
      }
      if (const auto *Store = dyn_cast<StoreInst>(I)) {
        if (Store->getPointerOperand() == V) {
          Out.at(*I,
                 "writes '" + Name + "', which only the metering runtime may");
        } else if (const auto *Slot = dyn_cast<AllocaInst>(
                       Store->getPointerOperand()->stripPointerCasts())) {
          // A local pointer to it (a volatile one, say): what is loaded back
          // is the address again.
          for (const auto *SlotUser : Slot->users())
            if (isa<LoadInst>(SlotUser))
              follow(SlotUser);
        }
        continue;
      }
      if (isa<AtomicRMWInst>(I) || isa<AtomicCmpXchgInst>(I)) {
        if (U.getOperandNo() == 0)
          Out.at(*I, "writes '" + Name +
                         "' atomically, which only the metering runtime may");
        continue;
      }
      if (const auto *Call = dyn_cast<CallBase>(I)) {
        if (const auto *Transfer = dyn_cast<MemTransferInst>(Call);
            Transfer && &U == &Transfer->getRawSourceUse())
          continue;
        if (isa<MemIntrinsic>(Call)) {
          Out.at(*I, "writes '" + Name +
                         "' with a memory function, which only the metering "
                         "runtime may");
          continue;
        }
        const auto *Intrinsic = dyn_cast<IntrinsicInst>(Call);
        // A thread-local's address, or the same pointer passed through.
        if (Intrinsic &&
            (Intrinsic->getIntrinsicID() == Intrinsic::threadlocal_address ||
             Intrinsic->getIntrinsicID() ==
                 Intrinsic::launder_invariant_group ||
             Intrinsic->getIntrinsicID() == Intrinsic::strip_invariant_group)) {
          follow(Call);
          continue;
        }
        if (Intrinsic && (Intrinsic->isAssumeLikeIntrinsic() ||
                          Intrinsic->getIntrinsicID() == Intrinsic::prefetch))
          continue;
        if (onlyReadsThrough(*Call, U))
          continue;
        Out.at(*I, "hands the address of '" + Name +
                       "' to a call that may write it, which only the metering "
                       "runtime may");
        continue;
      }
      if (isa<PtrToIntInst>(I))
        Out.at(*I,
               "turns the address of '" + Name +
                   "' into an integer, where writes through it cannot be seen");
    }
  }
}

bool isLongJump(const Function &F) {
  if (F.hasFnAttribute(Attribute::ReturnsTwice))
    return true;
  switch (F.getIntrinsicID()) {
  case Intrinsic::eh_sjlj_setjmp:
  case Intrinsic::eh_sjlj_longjmp:
  case Intrinsic::eh_sjlj_setup_dispatch:
  case Intrinsic::eh_return_i32:
  case Intrinsic::eh_return_i64:
    return true;
  default:
    break;
  }
  return is_contained(kLongJumps, F.getName());
}

void refuseLongJumps(Module &M, Refusals &Out) {
  for (Function &F : M) {
    if (!isLongJump(F))
      continue;
    // An intrinsic by the builtin that the author wrote.
    std::string Name = demangle(F.getName().str());
    switch (F.getIntrinsicID()) {
    case Intrinsic::eh_sjlj_setjmp:
      Name = "__builtin_setjmp";
      break;
    case Intrinsic::eh_sjlj_longjmp:
      Name = "__builtin_longjmp";
      break;
    case Intrinsic::eh_return_i32:
    case Intrinsic::eh_return_i64:
      Name = "__builtin_eh_return";
      break;
    default:
      break;
    }
    for (const User *U : F.users()) {
      const auto *I = dyn_cast<Instruction>(U);
      if (I)
        Out.at(*I,
               "uses '" + Name +
                   "': a function left by a long jump, or returned to twice, "
                   "skips the commit of the fuel it spent");
      else
        Out.inModule("takes the address of '" + Name +
                     "', which modules may not use");
    }
  }
}

void refuseAllocatorCalls(Module &M, Refusals &Out) {
  for (const char *Name : kAllocator) {
    Function *F = M.getFunction(Name);
    if (!F)
      continue;
    for (const User *U : F->users()) {
      if (const auto *I = dyn_cast<Instruction>(U))
        Out.at(*I, Twine("uses the host allocator's '") + Name +
                       "' itself: only the memory accounting may, which keeps "
                       "the counters "
                       "(allocate with new or malloc)");
      else
        Out.inModule(Twine("takes the address of the host allocator's '") +
                     Name + "'");
    }
  }
}

/// Looking functions up by name hands a module code the pass never saw: the
/// module's own dlsym answers only the unwinder's question for _dl_find_object.
void refuseLookups(Module &M, Refusals &Out) {
  for (const char *Name : {"dlsym", "dlvsym", "dlopen", "dlmopen"}) {
    Function *F = M.getFunction(Name);
    if (!F || !F->isDeclaration())
      continue;
    for (const User *U : F->users()) {
      const auto *Call = dyn_cast<CallBase>(U);
      if (Call && Call->getCalledOperand() == F && Call->arg_size() >= 2 &&
          std::string(Name) == "dlsym") {
        StringRef Asked;
        if (getConstantStringInfo(Call->getArgOperand(1), Asked) &&
            Asked == "_dl_find_object")
          continue;
      }
      if (const auto *I = dyn_cast<Instruction>(U))
        Out.at(*I, Twine("uses '") + Name +
                       "': modules may not look up or load other code");
      else
        Out.inModule(Twine("takes the address of '") + Name +
                     "', which modules may not use");
    }
  }
}

void refuseAssembly(Module &M, Refusals &Out) {
  if (!StringRef(M.getModuleInlineAsm()).trim().empty()) {
    StringRef First =
        StringRef(M.getModuleInlineAsm()).trim().split('\n').first.trim();
    Out.inModule("module-level assembly ('" + First +
                 "') is code the metering pass cannot see into");
  }
  for (Function &F : M)
    for (BasicBlock &BB : F)
      for (Instruction &I : BB) {
        const auto *Call = dyn_cast<CallBase>(&I);
        if (!Call || !Call->isInlineAsm())
          continue;
        // An empty one (an optimisation barrier) runs nothing.
        if (isEmptyAsm(*cast<InlineAsm>(Call->getCalledOperand())))
          continue;
        Out.inlineAsm(*Call,
                      "inline assembly is code the metering pass cannot meter");
      }
}

} // namespace

namespace zun {

bool refuseUnmeterableCode(Module &M) {
  if (AllowUnmeterable)
    return true;
  // The runtime's own translation unit: it writes the figures and keeps its
  // accumulators laid out in assembly.
  const Function *Commit = M.getFunction(ZUN_METERING_COMMIT);
  if (Commit && !Commit->isDeclaration())
    return true;
  Refusals Out(M);
  refuseAssembly(M, Out);
  refuseLongJumps(M, Out);
  refuseLookups(M, Out);
  for (const char *Name : kRuntimeGlobals)
    if (GlobalValue *Global = M.getNamedValue(Name))
      refuseWrites(*Global, Out);
  // The memory accounting defines the counters it keeps.
  const GlobalValue *Counter = M.getNamedValue(kMemoryCounters[0]);
  if (!Counter || Counter->isDeclaration()) {
    for (const char *Name : kMemoryCounters)
      if (GlobalValue *Global = M.getNamedValue(Name))
        refuseWrites(*Global, Out);
    refuseAllocatorCalls(M, Out);
  }
  return !Out.any();
}

} // namespace zun
