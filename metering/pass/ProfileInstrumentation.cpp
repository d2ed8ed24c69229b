//===- ProfileInstrumentation.cpp - Hooks of a profiling build -----------===//
//
// Runs after the metering pass and leaves each function's code as the normal
// build compiles it, so that its frame, its unwinding records and its
// call-site table are the normal build's too: a panic is unwound at the same
// cost. Only symbols change. A profiled function's body is renamed and made
// local; its symbol goes to a thunk in assembly that tells the profile runtime
// of the entry and jumps to the body (no frame of its own, no unwinding
// record); and the body's commits call the runtime's commit-then-leave, a call
// of the same type at the same place. Every reference to the function, from
// calls, tables or unprofiled code, reaches the thunk. The hooks are not
// metered; they read how much the thread has charged.
//
//===----------------------------------------------------------------------===//

#include "ProfileInstrumentation.h"

#include "zun_metering/metering_names.h"
#include "zun_metering/profile_names.h"

#include "llvm/ADT/SmallVector.h"
#include "llvm/ADT/StringExtras.h"
#include "llvm/IR/Constants.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/Module.h"
#include "llvm/Support/CommandLine.h"
#include "llvm/Support/raw_ostream.h"
#include "llvm/TargetParser/Triple.h"
#include "llvm/Transforms/Utils/ModuleUtils.h"

using namespace llvm;

namespace zun {
namespace {

cl::opt<bool> ProfileHooks(
    "zun-profile-hooks",
    cl::desc("After metering, route every function's entry and returns "
             "through the profile runtime (profiling builds only)"),
    cl::init(false));

/// What a thunk stands for: the symbol it takes over and the body it enters.
struct Thunk {
  std::string Symbol;
  GlobalValue::LinkageTypes Linkage;
  GlobalValue::VisibilityTypes Visibility;
  const Comdat *Group;
  Function *Body;
};

/// Names that the assembly below can spell without quoting trouble.
bool isPlainSymbol(StringRef Name) {
  if (Name.empty() || isDigit(Name.front()))
    return false;
  return all_of(Name, [](char C) {
    return isAlnum(C) || C == '_' || C == '.' || C == '$';
  });
}

/// The functions that the metering pass metered; the runtime's own, and what
/// a thunk cannot stand in front of, are left alone (their fuel counts to the
/// profiled function calling them).
bool shouldProfileFunction(const Function &F) {
  if (F.isDeclarationForLinker() || F.hasFnAttribute(Attribute::Naked))
    return false;
  StringRef Name = F.getName();
  if (Name == ZUN_METERING_COMMIT || Name == ZUN_METERING_CHECK_FUEL ||
      Name.starts_with("__zun_profile_") || !isPlainSymbol(Name))
    return false;
  // The thunk keeps the C convention's registers and its own section.
  CallingConv::ID CC = F.getCallingConv();
  if (CC != CallingConv::C && CC != CallingConv::Fast &&
      CC != CallingConv::Cold)
    return false;
  if (F.hasSection() || F.hasPrefixData() || F.hasPrologueData() ||
      F.hasFnAttribute(Attribute::ReturnsTwice) ||
      F.hasFnAttribute("patchable-function-entry"))
    return false;
  if (F.hasComdat() && !isPlainSymbol(F.getComdat()->getName()))
    return false;
  // A block's address names the function itself, not its symbol.
  return none_of(F.users(), [](const User *U) { return isa<BlockAddress>(U); });
}

/// A declaration that codegen treats as it treats \p Like: same type,
/// convention and attributes, so that every call of it compiles alike.
Function *declareLike(Module &M, const Function &Like, StringRef Name,
                      GlobalValue::VisibilityTypes Visibility) {
  Function *Decl =
      Function::Create(Like.getFunctionType(), GlobalValue::ExternalLinkage,
                       Like.getAddressSpace(), Name, &M);
  Decl->setCallingConv(Like.getCallingConv());
  Decl->setAttributes(Like.getAttributes());
  Decl->setVisibility(Visibility);
  Decl->setDSOLocal(true);
  Decl->setUnnamedAddr(Like.getUnnamedAddr());
  return Decl;
}

Function *declareCommitLeave(Module &M) {
  Function *Commit = M.getFunction(ZUN_METERING_COMMIT);
  if (!Commit)
    return nullptr;
  if (Function *Existing = M.getFunction(ZUN_PROFILE_COMMIT_LEAVE)) {
    if (Existing->getFunctionType() == Commit->getFunctionType())
      return Existing;
    M.getContext().emitError(Twine("profile: '") + ZUN_PROFILE_COMMIT_LEAVE +
                             "' is already declared with another type");
    return nullptr;
  }
  return declareLike(M, *Commit, ZUN_PROFILE_COMMIT_LEAVE,
                     GlobalValue::HiddenVisibility);
}

/// The body's commits tell the runtime of the return, after committing.
void routeCommits(Function &F, Function &Commit, Function &CommitLeave) {
  for (BasicBlock &BB : F)
    for (Instruction &I : BB)
      if (auto *Call = dyn_cast<CallInst>(&I))
        if (Call->getCalledFunction() == &Commit)
          Call->setCalledFunction(&CommitLeave);
}

/// Renames \p F to its body, local, and gives its symbol (and those of its
/// aliases) to declarations that the thunks will define.
void splitOffBody(Module &M, Function &F, SmallVectorImpl<Thunk> &Thunks) {
  std::string Symbol = F.getName().str();
  GlobalValue::LinkageTypes Linkage = F.getLinkage();
  if (Linkage == GlobalValue::PrivateLinkage)
    Linkage = GlobalValue::InternalLinkage;
  GlobalValue::VisibilityTypes Visibility =
      F.hasLocalLinkage() ? GlobalValue::HiddenVisibility : F.getVisibility();
  const Comdat *Group = F.getComdat();

  // An alias (a constructor's complete-object name for its base-object body)
  // enters the same body through a thunk of its own.
  SmallVector<GlobalAlias *, 2> Aliases;
  for (GlobalAlias &A : M.aliases())
    if (A.getAliaseeObject() == &F && A.getAliasee() == &F &&
        isPlainSymbol(A.getName()))
      Aliases.push_back(&A);

  F.setName(Symbol + ZUN_PROFILE_BODY_SUFFIX);
  Function *Entry = declareLike(M, F, Symbol, Visibility);
  F.replaceAllUsesWith(Entry);
  F.setLinkage(GlobalValue::InternalLinkage);
  F.setVisibility(GlobalValue::DefaultVisibility);
  F.setDSOLocal(true);
  Thunks.push_back({Symbol, Linkage, Visibility, Group, &F});

  for (GlobalAlias *A : Aliases) {
    std::string AliasSymbol = A->getName().str();
    GlobalValue::LinkageTypes AliasLinkage = A->getLinkage();
    GlobalValue::VisibilityTypes AliasVisibility =
        A->hasLocalLinkage() ? GlobalValue::HiddenVisibility
                             : A->getVisibility();
    A->setName("");
    Function *AliasEntry = declareLike(M, F, AliasSymbol, AliasVisibility);
    // The alias now names the declaration of F's symbol; every use of it
    // goes to its own thunk.
    A->replaceAllUsesWith(AliasEntry);
    A->eraseFromParent();
    Thunks.push_back({AliasSymbol, AliasLinkage, AliasVisibility, Group, &F});
  }
}

/// The fuel of the entry charge that the callers of \p F make before each
/// call (the metering pass notes it), 0 if F makes it itself.
uint64_t entryChargeOf(const Function &F) {
  uint64_t Cost = 0;
  Attribute A = F.getFnAttribute(ZUN_METERING_ENTRY_CHARGE_ATTRIBUTE);
  if (A.isStringAttribute())
    A.getValueAsString().getAsInteger(10, Cost);
  return Cost;
}

/// Each thunk, and the name the profile shows for it (after the entry charge
/// that the profile moves from the caller to the entered function), in
/// module assembly, in
/// sections of their own that the linker places after the module's code and
/// data: those keep the normal build's layout (a metered strlen's fuel
/// depends on how its string is aligned).
std::string thunkAssembly(ArrayRef<Thunk> Thunks) {
  std::string Text;
  raw_string_ostream OS(Text);
  unsigned Index = 0;
  for (const Thunk &T : Thunks) {
    const std::string Name = ".Lzun_profile_name." + std::to_string(Index++);
    if (T.Group)
      OS << "\t.section zun_profile_thunks,\"axG\",@progbits,"
         << T.Group->getName() << ",comdat\n";
    else
      OS << "\t.section zun_profile_thunks,\"ax\",@progbits\n";
    OS << "\t.p2align 4\n";
    if (GlobalValue::isWeakForLinker(T.Linkage))
      OS << "\t.weak " << T.Symbol << "\n";
    else if (!GlobalValue::isLocalLinkage(T.Linkage))
      OS << "\t.globl " << T.Symbol << "\n";
    if (T.Visibility == GlobalValue::HiddenVisibility)
      OS << "\t.hidden " << T.Symbol << "\n";
    else if (T.Visibility == GlobalValue::ProtectedVisibility)
      OS << "\t.protected " << T.Symbol << "\n";
    OS << "\t.type " << T.Symbol << ",@function\n"
       << T.Symbol << ":\n"
       << "\tleaq " << Name << "(%rip), %r11\n"
       << "\tcall " ZUN_PROFILE_ENTER_THUNK "\n"
       << "\tjmp " << T.Body->getName() << "\n"
       << "\t.size " << T.Symbol << ", .-" << T.Symbol << "\n"
       << "\t.section zun_profile_names,\"a\",@progbits\n"
       << "\t.p2align 3\n"
       << "\t.quad " << entryChargeOf(*T.Body) << "\n"
       << Name << ":\n"
       << "\t.asciz \"" << T.Symbol << "\"\n";
  }
  OS << "\t.text\n";
  return Text;
}

} // namespace

PreservedAnalyses ProfileInstrumentation::run(Module &M,
                                              ModuleAnalysisManager &) {
  if (Triple(M.getTargetTriple()).getArch() != Triple::x86_64 &&
      !M.getTargetTriple().empty()) {
    M.getContext().emitError("profile: profiling builds are for x86-64 only");
    return PreservedAnalyses::all();
  }
  SmallVector<Function *, 64> Profiled;
  for (Function &F : M)
    if (shouldProfileFunction(F))
      Profiled.push_back(&F);
  if (Profiled.empty())
    return PreservedAnalyses::all();

  if (Function *Commit = M.getFunction(ZUN_METERING_COMMIT)) {
    Function *CommitLeave = declareCommitLeave(M);
    if (!CommitLeave)
      return PreservedAnalyses::all();
    for (Function *F : Profiled)
      routeCommits(*F, *Commit, *CommitLeave);
  }
  SmallVector<Thunk, 64> Thunks;
  for (Function *F : Profiled)
    splitOffBody(M, *F, Thunks);
  // The bodies are referred to from the assembly alone.
  SmallVector<GlobalValue *, 64> Bodies(Profiled.begin(), Profiled.end());
  appendToCompilerUsed(M, Bodies);
  M.appendModuleInlineAsm(thunkAssembly(Thunks));
  return PreservedAnalyses::none();
}

void addProfileInstrumentationIfRequested(ModulePassManager &MPM) {
  if (ProfileHooks)
    MPM.addPass(ProfileInstrumentation());
}

} // namespace zun
