//===- BlockCharge.h - Which blocks are charged, and how much --*- C++ -*-===//
//
// The rules that fix a block's fuel cost and signature constant when the
// module is built, from the block's code alone.
//
//===----------------------------------------------------------------------===//

#ifndef ZUN_METERING_BLOCKCHARGE_H
#define ZUN_METERING_BLOCKCHARGE_H

#include "llvm/ADT/StringRef.h"
#include <cstdint>

namespace llvm {
class BasicBlock;
class Instruction;
} // namespace llvm

namespace zun {

struct BlockCharge {
  uint64_t Cost;
  uint64_t Constant;
};

/// Whether \p I is an operation of the program, as opposed to a marker that
/// emits no code of its own or the transfer of control that ends a block.
bool isOperation(const llvm::Instruction &I);

/// False for a block of pure control transfer: nothing but its terminator.
bool isMeteredBlock(const llvm::BasicBlock &BB);

/// The charge of a metered block, the \p Ordinal-th of function
/// \p FunctionName before instrumentation.
BlockCharge chargeFor(const llvm::BasicBlock &BB, unsigned Ordinal,
                      llvm::StringRef FunctionName);

} // namespace zun

#endif // ZUN_METERING_BLOCKCHARGE_H
