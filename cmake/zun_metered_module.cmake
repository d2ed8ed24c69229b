# Metered code and modules, for this project and, once installed, for algorithm authors.
#   zun_metered_target(TARGET [MODE pending|per-block])
#       compile TARGET's sources at fixed settings with the metering pass
#   zun_add_metered_module(NAME SOURCES ... [DEPS ...] [MODE pending|per-block])
#       a loadable module: NAME's sources provide the algorithm hooks; lib${NAME}.so
#       exports the seven names of the module interface and nothing else

# How metered code keeps its charges when no MODE is given; both modes charge
# alike, per-block is the plain reference.
set(ZUN_METERING_MODE pending CACHE STRING "Default metering mode: pending or per-block")
set_property(CACHE ZUN_METERING_MODE PROPERTY STRINGS pending per-block)

# Fixed optimisation and NDEBUG whatever the build type: fuel and signatures must
# not depend on how the project was configured.
set(ZUN_METERED_COMPILE_OPTIONS -O2 -DNDEBUG -fvisibility=hidden -fno-semantic-interposition)
set(ZUN_MODULE_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/module_exports.map)

# Ours by their build-tree names (the pass is defined before any of them), or
# the installed package's imported targets.
function(_zun_target out name)
  if(TARGET ZunMeteringPass)
    set(${out} ${name} PARENT_SCOPE)
  else()
    set(${out} zun::${name} PARENT_SCOPE)
  endif()
endfunction()

function(zun_metered_target NAME)
  cmake_parse_arguments(ARG "" "MODE" "" ${ARGN})
  if(NOT ARG_MODE)
    set(ARG_MODE ${ZUN_METERING_MODE})
  endif()
  target_compile_options(${NAME} PRIVATE ${ZUN_METERED_COMPILE_OPTIONS})
  if(TARGET ZunMeteringPass)
    set(plugin $<TARGET_FILE:ZunMeteringPass>)
    # clang does not list the plugin among an object's dependencies: a header
    # that is rewritten whenever the plugin is relinked makes metered objects
    # rebuild with the new pass.
    target_compile_options(${NAME} PRIVATE -fpass-plugin=${plugin} -include ${ZUN_METERING_PASS_STAMP})
    add_dependencies(${NAME} zun_metering_pass_stamp)
  else()
    set(plugin ${ZUN_METERING_PASS})
    target_compile_options(${NAME} PRIVATE -fpass-plugin=${plugin})
    # An installed pass replaced by a newer one rebuilds the author's objects.
    get_target_property(sources ${NAME} SOURCES)
    set_source_files_properties(${sources} PROPERTIES OBJECT_DEPENDS ${plugin})
  endif()
  if(NOT ARG_MODE STREQUAL "pending")
    # The plugin's own options exist only once it is loaded, before -mllvm is read.
    target_compile_options(${NAME} PRIVATE
      "SHELL:-Xclang -load -Xclang ${plugin}" "SHELL:-mllvm -zun-metering-mode=${ARG_MODE}")
  endif()
endfunction()

function(zun_add_metered_module NAME)
  cmake_parse_arguments(ARG "" "MODE" "SOURCES;DEPS" ${ARGN})
  add_library(${NAME} SHARED ${ARG_SOURCES})
  target_compile_features(${NAME} PRIVATE cxx_std_20)
  zun_metered_target(${NAME} MODE ${ARG_MODE})
  foreach(lib boundary metering_runtime challenges_metered algorithms_metered)
    _zun_target(zun_${lib} zun_${lib})
  endforeach()
  # The boundary and the runtime are whole archives: nothing in the algorithm
  # refers to entry_point or the globals, yet they must be in the module.
  target_link_libraries(${NAME} PRIVATE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,${zun_boundary},${zun_metering_runtime}>"
    ${zun_challenges_metered} ${zun_algorithms_metered} ${ARG_DEPS})
  target_link_options(${NAME} PRIVATE
    -Wl,--version-script=${ZUN_MODULE_VERSION_SCRIPT} -Wl,-Bsymbolic)
  set_target_properties(${NAME} PROPERTIES LINK_DEPENDS ${ZUN_MODULE_VERSION_SCRIPT})
  # Every module built here gets the disassembly check.
  set_property(GLOBAL APPEND PROPERTY ZUN_METERED_MODULES ${NAME})
endfunction()
