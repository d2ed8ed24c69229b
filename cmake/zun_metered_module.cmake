# Metered code and modules, for this project and, once installed, for algorithm authors.
#   zun_metered_target(TARGET [MODE pending|per-block] [PROFILE])
#       compile TARGET's sources at fixed settings with the metering pass
#       (PROFILE: and then with the profile hooks)
#   zun_add_metered_module(NAME SOURCES ... [DEPS ...] [MODE pending|per-block] [PROFILE])
#       a loadable module: NAME's sources provide the algorithm hooks; lib${NAME}.so
#       exports the seven names of the module interface and nothing else.
#       PROFILE adds lib${NAME}_profiled.so beside it for `zun profile`: the same
#       fuel and signature, and a record of where the fuel goes
#   zun_add_profiled_twin(TARGET [LINKS ...])
#       TARGET_profiled: the metered static library TARGET again, with the profile
#       hooks; a profiling module links it in place of TARGET

# How metered code keeps its charges when no MODE is given; both modes charge
# alike, per-block is the plain reference.
set(ZUN_METERING_MODE pending CACHE STRING "Default metering mode: pending or per-block")
set_property(CACHE ZUN_METERING_MODE PROPERTY STRINGS pending per-block)

# Fixed optimisation and NDEBUG whatever the build type: fuel and signatures must
# not depend on how the project was configured.
set(ZUN_METERED_COMPILE_OPTIONS -O2 -DNDEBUG -fvisibility=hidden -fno-semantic-interposition)
set(ZUN_MODULE_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/module_exports.map)
# A profiling module also exports the two calls that start and finish its profile.
set(ZUN_PROFILE_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/module_profile_exports.map)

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
  cmake_parse_arguments(ARG "PROFILE" "MODE" "" ${ARGN})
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
  if(ARG_PROFILE)
    target_compile_options(${NAME} PRIVATE
      "SHELL:-Xclang -load -Xclang ${plugin}" "SHELL:-mllvm -zun-profile-hooks")
  endif()
endfunction()

# The profiled variant of a metered library or dependency, if there is one.
function(_zun_profiled out name)
  string(REGEX REPLACE "_metered$" "" base "${name}")
  if(TARGET ${base}_profiled)
    set(${out} ${base}_profiled PARENT_SCOPE)
  else()
    set(${out} ${name} PARENT_SCOPE)
  endif()
endfunction()

function(zun_add_profiled_twin NAME)
  # zun_x_metered's twin is zun_x_profiled.
  string(REGEX REPLACE "_metered$" "" twin "${NAME}")
  set(twin ${twin}_profiled)
  get_target_property(sources ${NAME} SOURCES)
  add_library(${twin} STATIC ${sources})
  add_library(zun::${twin} ALIAS ${twin})
  foreach(property INCLUDE_DIRECTORIES INTERFACE_INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_FEATURES)
    get_target_property(value ${NAME} ${property})
    if(value)
      set_property(TARGET ${twin} PROPERTY ${property} "${value}")
    endif()
  endforeach()
  # LINKS names twins that are defined only later; otherwise each metered
  # dependency is replaced by its twin where there is one.
  cmake_parse_arguments(ARG "" "" "LINKS" ${ARGN})
  get_target_property(links ${NAME} INTERFACE_LINK_LIBRARIES)
  if(ARG_LINKS)
    target_link_libraries(${twin} PUBLIC ${ARG_LINKS})
  elseif(links)
    foreach(link IN LISTS links)
      _zun_profiled(link ${link})
      target_link_libraries(${twin} PUBLIC ${link})
    endforeach()
  endif()
  zun_metered_target(${twin} PROFILE)
endfunction()

function(zun_add_metered_module NAME)
  cmake_parse_arguments(ARG "PROFILE" "MODE" "SOURCES;DEPS" ${ARGN})
  add_library(${NAME} SHARED ${ARG_SOURCES})
  target_compile_features(${NAME} PRIVATE cxx_std_20)
  zun_metered_target(${NAME} MODE ${ARG_MODE})
  foreach(lib boundary metering_runtime challenges_metered algorithms_metered
          boundary_profiled challenges_profiled algorithms_profiled profile_runtime)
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
  if(NOT ARG_PROFILE)
    return()
  endif()

  # The same sources and libraries, metered alike, each function then hooked;
  # a dependency without a profiled variant counts to the function calling it.
  add_library(${NAME}_profiled SHARED ${ARG_SOURCES})
  target_compile_features(${NAME}_profiled PRIVATE cxx_std_20)
  zun_metered_target(${NAME}_profiled MODE ${ARG_MODE} PROFILE)
  set(deps "")
  foreach(dep IN LISTS ARG_DEPS)
    _zun_profiled(dep ${dep})
    list(APPEND deps ${dep})
  endforeach()
  target_link_libraries(${NAME}_profiled PRIVATE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,${zun_boundary_profiled},${zun_metering_runtime},${zun_profile_runtime}>"
    ${zun_challenges_profiled} ${zun_algorithms_profiled} ${deps})
  target_link_options(${NAME}_profiled PRIVATE
    -Wl,--version-script=${ZUN_PROFILE_VERSION_SCRIPT} -Wl,-Bsymbolic)
  set_target_properties(${NAME}_profiled PROPERTIES LINK_DEPENDS ${ZUN_PROFILE_VERSION_SCRIPT})
endfunction()
