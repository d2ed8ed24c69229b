//===- BlockCharge.cpp - Which blocks are charged, and how much ----------===//
//
// Costs and constants depend on nothing but the code: the function's name,
// the block's place in it and the kinds of its operations.
//
//===----------------------------------------------------------------------===//

#include "BlockCharge.h"

#include "llvm/IR/BasicBlock.h"
#include "llvm/IR/Instructions.h"
#include "llvm/IR/IntrinsicInst.h"
#include "llvm/Support/Endian.h"
#include "llvm/Support/xxhash.h"

using namespace llvm;

namespace zun {

bool isOperation(const Instruction &I) {
  // Values merged on the incoming edge: no code of the block's own.
  if (isa<PHINode>(I))
    return false;
  // The marker that opens a clean-up block.
  if (I.isEHPad())
    return false;
  // Control transfer: a jump, a branch, a switch, a return, an invoke (its
  // normal continuation and unwinding path are separate blocks), resuming an
  // unwind, or a place that is never reached.
  if (isa<BranchInst, SwitchInst, IndirectBrInst, ReturnInst, InvokeInst,
          ResumeInst, UnreachableInst, CleanupReturnInst, CatchReturnInst>(I))
    return false;
  if (const auto *Intrinsic = dyn_cast<IntrinsicInst>(&I)) {
    // Debug information: -g must not change the fuel.
    if (isa<DbgInfoIntrinsic>(Intrinsic))
      return false;
    // Annotations for the optimizer that emit no code.
    switch (Intrinsic->getIntrinsicID()) {
    case Intrinsic::lifetime_start:
    case Intrinsic::lifetime_end:
    case Intrinsic::assume:
    case Intrinsic::experimental_noalias_scope_decl:
    case Intrinsic::pseudoprobe:
    case Intrinsic::donothing:
      return false;
    default:
      break;
    }
  }
  return true;
}

bool isMeteredBlock(const BasicBlock &BB) {
  return any_of(BB, [](const Instruction &I) { return isOperation(I); });
}

BlockCharge chargeFor(const BasicBlock &BB, unsigned Ordinal,
                      StringRef FunctionName) {
  // Cost: one per operation. The terminator and the markers are free, so a
  // block with one operation costs 1 and fuel follows the work done.
  uint64_t Cost = 0;
  // Constant: a hash of the function's name, the block's ordinal and its
  // operations' opcodes; no address, path or time enters it, so one source
  // and one toolchain give one signature everywhere.
  SmallVector<uint8_t, 128> Bytes(FunctionName.bytes_begin(),
                                  FunctionName.bytes_end());
  auto AppendWord = [&Bytes](uint32_t Word) {
    uint8_t Little[4];
    support::endian::write32le(Little, Word);
    Bytes.append(std::begin(Little), std::end(Little));
  };
  AppendWord(Ordinal);
  for (const Instruction &I : BB) {
    if (!isOperation(I))
      continue;
    ++Cost;
    AppendWord(I.getOpcode());
  }
  uint64_t Constant = xxh3_64bits(Bytes);
  // A zero constant would leave no trace of the block in the signature.
  if (Constant == 0)
    Constant = 0x9e3779b97f4a7c15ull;
  return {Cost, Constant};
}

} // namespace zun
