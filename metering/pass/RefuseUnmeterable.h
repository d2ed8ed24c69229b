//===- RefuseUnmeterable.h - Code the metering pass cannot meter -*- C++
//-*-===//
//
// Fuel is only worth what the cheapest unmetered way of doing work costs: code
// the pass cannot see into (assembly), code that sets the budget or the
// accumulators itself, and ways of leaving a function that skip its commit are
// refused, each with an error naming the function, its line where known, and
// why.
//
//===----------------------------------------------------------------------===//

#ifndef ZUN_METERING_REFUSE_UNMETERABLE_H
#define ZUN_METERING_REFUSE_UNMETERABLE_H

namespace llvm {
class Module;
}

namespace zun {

/// Reports each refusal through the module's context; true when there is none
/// (or when the checks are switched off, as only tests do).
bool refuseUnmeterableCode(llvm::Module &M);

} // namespace zun

#endif // ZUN_METERING_REFUSE_UNMETERABLE_H
