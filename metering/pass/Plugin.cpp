//===- Plugin.cpp - Registers the metering pass with the pass builder ----===//
//
// clang: -fpass-plugin=ZunMeteringPass.so
//   The plugin's options exist only once it is loaded, before -mllvm is read:
//   -fpass-plugin=ZunMeteringPass.so -Xclang -load -Xclang ZunMeteringPass.so
//   -mllvm -zun-metering-mode=per-block (-fplugin=ZunMeteringPass.so loads it
//   too); without the load, clang stops at an unknown command line argument.
// opt:   -load-pass-plugin=ZunMeteringPass.so -passes='zun-metering<per-block>'
// A profiling build adds -mllvm -zun-profile-hooks, loaded alike
//   (opt: -passes='zun-metering,zun-profile').
//
//===----------------------------------------------------------------------===//

#include "MeteringPass.h"
#include "ProfileInstrumentation.h"

#include "llvm/Passes/PassBuilder.h"
#include "llvm/Passes/PassPlugin.h"
#include "llvm/Support/CommandLine.h"

using namespace llvm;

namespace {

cl::opt<zun::MeteringMode> ModeOption(
    "zun-metering-mode", cl::desc("How the metering pass charges blocks"),
    cl::init(zun::MeteringMode::Pending),
    cl::values(clEnumValN(zun::MeteringMode::Pending, "pending",
                          "keep charges in registers until a call or return"),
               clEnumValN(zun::MeteringMode::PerBlock, "per-block",
                          "update the thread's accumulators in every block")));

bool parsePipelineElement(StringRef Name, ModulePassManager &MPM) {
  if (Name == "zun-metering") {
    MPM.addPass(zun::MeteringPass(zun::MeteringMode::Pending));
    return true;
  }
  if (Name == "zun-metering<per-block>") {
    MPM.addPass(zun::MeteringPass(zun::MeteringMode::PerBlock));
    return true;
  }
  if (Name == "zun-profile") {
    MPM.addPass(zun::ProfileInstrumentation());
    return true;
  }
  return false;
}

void registerCallbacks(PassBuilder &PB) {
  // Last in the optimizer: after inlining, so that an inlined body makes no
  // commit of its own and its blocks are charged as the caller's.
  PB.registerOptimizerLastEPCallback(
      [](ModulePassManager &MPM, OptimizationLevel) {
        MPM.addPass(zun::MeteringPass(ModeOption));
        zun::addProfileInstrumentationIfRequested(MPM);
      });
  PB.registerPipelineParsingCallback(
      [](StringRef Name, ModulePassManager &MPM,
         ArrayRef<PassBuilder::PipelineElement>) {
        return parsePipelineElement(Name, MPM);
      });
}

} // namespace

extern "C" LLVM_ATTRIBUTE_WEAK
    LLVM_ATTRIBUTE_VISIBILITY_DEFAULT PassPluginLibraryInfo
    llvmGetPassPluginInfo() {
  return {LLVM_PLUGIN_API_VERSION, "ZunMetering", LLVM_VERSION_STRING,
          registerCallbacks};
}
