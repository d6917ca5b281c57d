# The official openai npm package, installed with `npm ci` from the committed lock file into the
# build tree, for the end-to-end test that drives the daemon with it (openai_sdk_test.cpp).
#   AUTO (default): installed when node and npm are present; when they are not, or the registry
#                   cannot be reached, the build warns and the test skips, saying why.
#   REQUIRED:       the test command's setting: configure fails without node or npm, the build
#                   fails when the install fails, and the test fails when the package is missing.
#   OFF:            nothing is installed and the test skips.
set(TALVO_OPENAI_SDK AUTO CACHE STRING "Install the openai npm package for its end-to-end test (AUTO, REQUIRED, OFF)")
set_property(CACHE TALVO_OPENAI_SDK PROPERTY STRINGS AUTO REQUIRED OFF)

set(openai_sdk_dir "${CMAKE_CURRENT_BINARY_DIR}/openai_sdk")
set(openai_sdk_required 0)
set(openai_sdk_node "")
if(NOT TALVO_OPENAI_SDK STREQUAL "OFF")
  find_program(TALVO_NODE node)
  find_program(TALVO_NPM npm)
  if(TALVO_OPENAI_SDK STREQUAL "REQUIRED")
    set(openai_sdk_required 1)
    if(NOT TALVO_NODE OR NOT TALVO_NPM)
      message(FATAL_ERROR "TALVO_OPENAI_SDK=REQUIRED needs node and npm on PATH: run scripts/setup")
    endif()
  elseif(NOT TALVO_OPENAI_SDK STREQUAL "AUTO")
    message(FATAL_ERROR "TALVO_OPENAI_SDK is AUTO, REQUIRED or OFF, not '${TALVO_OPENAI_SDK}'")
  endif()
  if(TALVO_NODE AND TALVO_NPM)
    set(openai_sdk_node "${TALVO_NODE}")
    set(sdk_source "${CMAKE_CURRENT_SOURCE_DIR}/openai_sdk")
    # Beside its node_modules, where node's module resolution looks for the package.
    configure_file("${sdk_source}/sdk_check.mjs" "${openai_sdk_dir}/sdk_check.mjs" COPYONLY)
    add_custom_command(
      OUTPUT "${openai_sdk_dir}/installed.stamp"
      COMMAND "${CMAKE_COMMAND}" -DNPM=${TALVO_NPM} -DSOURCE=${sdk_source} -DDEST=${openai_sdk_dir}
              -DREQUIRED=${openai_sdk_required} -P "${sdk_source}/npm_ci.cmake"
      DEPENDS "${sdk_source}/package.json" "${sdk_source}/package-lock.json" "${sdk_source}/npm_ci.cmake"
      COMMENT "Installing the openai npm package for its end-to-end test"
      VERBATIM)
    add_custom_target(talvo_openai_sdk ALL DEPENDS "${openai_sdk_dir}/installed.stamp")
    add_dependencies(tests_e2e_tests talvo_openai_sdk)
  else()
    message(STATUS "openai SDK end-to-end test: no node or npm on PATH, the test will skip (scripts/setup installs them)")
  endif()
endif()

target_compile_definitions(tests_e2e_tests PRIVATE
  TALVO_NODE_BINARY="${openai_sdk_node}"
  TALVO_OPENAI_SDK_DIR="${openai_sdk_dir}"
  TALVO_OPENAI_SDK_REQUIRED=${openai_sdk_required})
