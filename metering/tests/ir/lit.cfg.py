# lit configuration of the metering pass's IR tests: opt runs the plugin on each
# .ll file, FileCheck reads the result. Run through ctest (metering_pass_ir).
import os

import lit.formats

config.name = "zun-metering-pass"
config.test_format = lit.formats.ShTest(execute_external=False)
config.suffixes = [".ll"]
config.test_source_root = os.path.dirname(__file__)
config.test_exec_root = os.path.join(config.zun_binary_dir, "ir")
config.substitutions.append(("%plugin", config.zun_plugin))
config.environment["PATH"] = os.pathsep.join([config.llvm_tools_dir, os.environ.get("PATH", "")])
