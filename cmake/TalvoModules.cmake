# The module graph check.
#
# Every library of the project is registered with talvo_register_library(<target> <folders...>),
# naming the folders whose sources and headers belong to it. At the end of configuration
# talvo_check_module_graph() reads each library's #include lines and checks that
#   - a library that includes a header of another of the project's libraries links it directly,
#   - a library links none of the project's libraries whose headers it never includes,
#   - the links between the project's libraries form no cycle.
# A violation stops configuration with a message naming the library, the header and the fix.

# Which library a header belongs to, by the first part of its include path.
#   <talvo/protocol/...>  talvo_protocol    "config/..."  talvo_config   (clientd modules)
#   <talvo/expected.h>, <talvo/error.h>, <talvo/handle.h>, <talvo/utf8.h>  talvo_compat
# A later, longer prefix wins over an earlier one (talvo/testing/log_capture.h over talvo/testing/).
set(TALVO_INCLUDE_PREFIXES
  "talvo/protocol/=talvo_protocol" "talvo/cbor/=talvo_cbor" "talvo/dcap/=talvo_dcap" "talvo/os/=talvo_os"
  "talvo/wasm/=talvo_wasm" "talvo/http/=talvo_http" "talvo/testing/=talvo_test_support"
  "talvo/gateway_sim/=talvo_gateway_sim" "talvo/gateway_sim_testing/=talvo_gateway_sim_testing"
  "talvo/testing/log_capture.h=talvo_log_capture")

function(talvo_register_library target)
  set_property(GLOBAL APPEND PROPERTY TALVO_LIBRARIES ${target})
  talvo_unity_build(${target})
  set(folders)
  foreach(folder ${ARGN})
    get_filename_component(abs "${folder}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND folders "${abs}")
  endforeach()
  set_property(GLOBAL PROPERTY TALVO_FOLDERS_${target} "${folders}")
endfunction()

# A library's files compile in batches, each batch one translation unit: the headers (Asio, Beast,
# nlohmann) are parsed and their templates instantiated once per batch instead of once per file.
# File-local names (anonymous namespaces, static functions, macros) must therefore be unique
# within a library. A file with options of its own (COMPILE_OPTIONS) stays on its own.
# g++'s -Wsubobject-linkage assumes that a file which is included is a header shared between files,
# which a batched source file is not.
function(talvo_unity_build target)
  get_target_property(type ${target} TYPE)
  if(NOT TALVO_UNITY_BUILD OR type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# The project library that `header` (as written between the quotes or angle brackets) belongs to,
# or "" for a header of the same library or of a system or outside library.
function(_talvo_owner_of header out)
  set(owner "")
  if(header MATCHES "^talvo/[a-z0-9_]+\\.h$")
    set(owner talvo_compat)
  else()
    foreach(pair ${TALVO_INCLUDE_PREFIXES})
      string(REPLACE "=" ";" parts "${pair}")
      list(GET parts 0 prefix)
      list(GET parts 1 lib)
      string(FIND "${header}" "${prefix}" at)
      if(at EQUAL 0)
        set(owner ${lib})
      endif()
    endforeach()
    if(owner STREQUAL "" AND header MATCHES "^([a-z_]+)/[^/]+\\.h$")
      get_property(modules GLOBAL PROPERTY TALVO_CLIENTD_MODULES)
      if(CMAKE_MATCH_1 IN_LIST modules)
        set(owner talvo_${CMAKE_MATCH_1})
      endif()
    endif()
  endif()
  set(${out} "${owner}" PARENT_SCOPE)
endfunction()

function(_talvo_project_links target out)
  get_property(libraries GLOBAL PROPERTY TALVO_LIBRARIES)
  get_target_property(type ${target} TYPE)
  set(links)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(direct ${target} LINK_LIBRARIES)
    if(direct)
      list(APPEND links ${direct})
    endif()
  endif()
  get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
  if(interface)
    list(APPEND links ${interface})
  endif()
  set(own)
  foreach(link ${links})
    if(link IN_LIST libraries)
      list(APPEND own ${link})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES own)
  set(${out} "${own}" PARENT_SCOPE)
endfunction()

function(_talvo_visit target path)
  get_property(done GLOBAL PROPERTY TALVO_VISITED_${target})
  if(done)
    return()
  endif()
  if(target IN_LIST path)
    list(JOIN path " -> " shown)
    message(FATAL_ERROR "the project's libraries form a cycle: ${shown} -> ${target}")
  endif()
  list(APPEND path ${target})
  _talvo_project_links(${target} links)
  foreach(link ${links})
    _talvo_visit(${link} "${path}")
  endforeach()
  set_property(GLOBAL PROPERTY TALVO_VISITED_${target} TRUE)
endfunction()

function(talvo_check_module_graph)
  get_property(libraries GLOBAL PROPERTY TALVO_LIBRARIES)
  foreach(target ${libraries})
    _talvo_visit(${target} "")
  endforeach()
  foreach(target ${libraries})
    get_property(folders GLOBAL PROPERTY TALVO_FOLDERS_${target})
    set(files)
    foreach(folder ${folders})
      file(GLOB_RECURSE found "${folder}/*.h" "${folder}/*.cpp")
      list(APPEND files ${found})
    endforeach()
    set(included)
    foreach(file ${files})
      file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
      foreach(line ${lines})
        if(line MATCHES "include[ \t]*[<\"]([^>\"]+)[>\"]")
          _talvo_owner_of("${CMAKE_MATCH_1}" owner)
          if(owner AND NOT owner STREQUAL target)
            list(APPEND included ${owner})
            _talvo_project_links(${target} links)
            if(NOT owner IN_LIST links)
              file(RELATIVE_PATH shown "${CMAKE_SOURCE_DIR}" "${file}")
              message(FATAL_ERROR "${shown} includes ${CMAKE_MATCH_1}, but ${target} does not link ${owner}: "
                                  "add it to the target_link_libraries of ${target}")
            endif()
          endif()
        endif()
      endforeach()
    endforeach()
    _talvo_project_links(${target} links)
    foreach(link ${links})
      if(NOT link IN_LIST included)
        message(FATAL_ERROR "${target} links ${link} but includes none of its headers: drop the link")
      endif()
    endforeach()
  endforeach()
endfunction()
