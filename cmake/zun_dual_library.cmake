# zun_add_dual_library(NAME SOURCES ... [INCLUDE dir...] [DEPS lib...])
# Builds one set of sources twice: NAME, plain, for host-side tools (which define
# the allocator symbols themselves), and NAME_metered, compiled with the metering
# pass for modules. DEPS name dual libraries or plain targets; a dual dependency
# is linked in its matching variant. NAME_profiled, the metered variant with the
# profile hooks, is for profiling modules.
function(zun_add_dual_library NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;INCLUDE;DEPS" ${ARGN})
  add_library(${NAME} STATIC ${ARG_SOURCES})
  add_library(${NAME}_metered STATIC ${ARG_SOURCES})
  # Aliases drop the project prefix that the namespace already gives: zun_challenges is zun::challenges.
  string(REGEX REPLACE "^zun_" "" alias ${NAME})
  add_library(zun::${alias} ALIAS ${NAME})
  add_library(zun::${alias}_metered ALIAS ${NAME}_metered)
  foreach(dir IN LISTS ARG_INCLUDE)
    target_include_directories(${NAME} PUBLIC $<BUILD_INTERFACE:${dir}>)
    target_include_directories(${NAME}_metered PUBLIC $<BUILD_INTERFACE:${dir}>)
  endforeach()
  target_include_directories(${NAME} INTERFACE $<INSTALL_INTERFACE:include>)
  target_include_directories(${NAME}_metered INTERFACE $<INSTALL_INTERFACE:include>)
  foreach(dep IN LISTS ARG_DEPS)
    if(TARGET ${dep}_metered)
      target_link_libraries(${NAME} PUBLIC ${dep})
      target_link_libraries(${NAME}_metered PUBLIC ${dep}_metered)
    else()
      target_link_libraries(${NAME} PUBLIC ${dep})
      target_link_libraries(${NAME}_metered PUBLIC ${dep})
    endif()
  endforeach()
  zun_host_target(${NAME})
  zun_metered_target(${NAME}_metered)
  zun_add_profiled_twin(${NAME}_metered)
endfunction()

# Host-side code: optionally sanitized.
function(zun_host_target NAME)
  if(ZUN_HOST_SANITIZE_FLAGS)
    target_compile_options(${NAME} PRIVATE ${ZUN_HOST_SANITIZE_FLAGS})
    get_target_property(type ${NAME} TYPE)
    if(NOT type STREQUAL "STATIC_LIBRARY" AND NOT type STREQUAL "OBJECT_LIBRARY")
      target_link_options(${NAME} PRIVATE ${ZUN_HOST_SANITIZE_FLAGS})
    endif()
  endif()
endfunction()
