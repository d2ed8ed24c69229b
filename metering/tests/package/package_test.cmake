# Installs the module kit into a prefix inside the build tree, builds the
# one-file algorithm against it as a separate project, and checks the module:
# the disassembly check, the hygiene check against the installed import list,
# a run that answers and spends fuel, and a profile of the profiling build that
# adds up to the normal module's fuel.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DCXX=... -DPYTHON=...
#         -DCHECKER=... -DHYGIENE=... -DREPORT=... -DZUN=... -P package_test.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed (${status}): ${ARGN}\n${out}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --component module_kit --prefix ${prefix})
# A module written against the former zun/ header names still compiles.
file(GLOB former RELATIVE ${prefix}/include ${prefix}/include/zun/*.h ${prefix}/include/zun/*.hpp)
set(former_includes "")
foreach(header IN LISTS former)
  string(APPEND former_includes "#include \"${header}\"\n")
endforeach()
file(WRITE ${WORK_DIR}/former_names.cpp "${former_includes}")
run(${CXX} -std=c++20 -fsyntax-only -nostdinc++ -isystem ${prefix}/include/zun/c++/v1
    -I${prefix}/include ${WORK_DIR}/former_names.cpp)
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G Ninja
    -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_BUILD_TYPE=Debug)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
set(module ${WORK_DIR}/build/libone_file_algorithm.so)
run(${PYTHON} ${CHECKER} ${module})
message(STATUS "${output}")
# The kit's metered runtime, not the system's: only the allowed imports.
file(GLOB_RECURSE import_list ${prefix}/*/module_imports.list)
run(${PYTHON} ${HYGIENE} ${import_list} ${module})
run(${REPORT} ${module})
message(STATUS "${output}")
# label, fuel, signature part, exit status, message
if(NOT output MATCHES "absent +[1-9][0-9]* +[1-9][0-9]* +0 No items to choose from\\.")
  message(FATAL_ERROR "the module did not answer with its own message while spending fuel")
endif()
if(NOT output MATCHES "help +[1-9][0-9]* +[1-9][0-9]* +0")
  message(FATAL_ERROR "help spent no fuel")
endif()

run(${ZUN} run --module ${module} --json)
string(JSON fuel_used GET "${output}" fuel_used)
run(${ZUN} profile --module ${WORK_DIR}/build/libone_file_algorithm_profiled.so --out ${WORK_DIR}/profile)
message(STATUS "${output}")
if(NOT output MATCHES "Profile: ${fuel_used} fuel" OR NOT output MATCHES "zun::module_algorithm::solve_challenge")
  message(FATAL_ERROR "the profile of the author's module does not add up to its ${fuel_used} fuel")
endif()
