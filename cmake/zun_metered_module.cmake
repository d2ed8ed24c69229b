# Metered code and modules.
#   zun_metered_target(TARGET)                 compile TARGET's sources with the metering pass
#   zun_add_metered_module(NAME SOURCES ...)   a loadable module: NAME's sources provide the
#                                              algorithm hooks; lib${NAME}.so exports the seven
#                                              names of the module interface and nothing else

# Fixed optimisation and NDEBUG whatever the build type: fuel and signatures must
# not depend on how the project was configured.
set(ZUN_METERED_COMPILE_OPTIONS -O2 -DNDEBUG -fvisibility=hidden -fno-semantic-interposition)
set(ZUN_MODULE_VERSION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/module_exports.map)

function(zun_metered_target NAME)
  target_compile_options(${NAME} PRIVATE ${ZUN_METERED_COMPILE_OPTIONS})
  if(TARGET ZunMeteringPass AND ZUN_METERING_PASS_WIRED)
    target_compile_options(${NAME} PRIVATE -fpass-plugin=$<TARGET_FILE:ZunMeteringPass>)
    add_dependencies(${NAME} ZunMeteringPass)
  endif()
endfunction()

function(zun_add_metered_module NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${NAME} SHARED ${ARG_SOURCES})
  zun_metered_target(${NAME})
  # The boundary and the runtime are whole archives: nothing in the algorithm
  # refers to entry_point or the globals, yet they must be in the module.
  target_link_libraries(${NAME} PRIVATE
    "$<LINK_LIBRARY:WHOLE_ARCHIVE,zun_boundary,zun_metering_runtime>"
    zun_challenges_metered zun_algorithms_metered ${ARG_DEPS})
  target_link_options(${NAME} PRIVATE
    -Wl,--version-script=${ZUN_MODULE_VERSION_SCRIPT} -Wl,-Bsymbolic)
  set_target_properties(${NAME} PROPERTIES LINK_DEPENDS ${ZUN_MODULE_VERSION_SCRIPT})
endfunction()
