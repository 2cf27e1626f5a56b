# qv_sanitized_copy(<target> <suffix> SANITIZE <sanitizer>... [NO_RECOVER] [OPTIONS <flag>...])
#
# Makes <target>_<suffix>: the library <target> built once more from the same sources, with the
# same include folders, definitions and options, and -fsanitize=<sanitizer>,... besides. The copy
# links what <target> links, except that a library that already has a copy of the same suffix is
# replaced by that copy, so that a program never holds two builds of one library: copy the
# libraries bottom up. Whatever links the copy is compiled and linked with the same sanitizers,
# so that a test's own code is checked with the library's.
#
# NO_RECOVER: the first finding ends the program (-fno-sanitize-recover=all), for the copy and
# what links it. OPTIONS: more flags for the copy's own build only (an optimisation level, say).
#
# <target> is a static library, or an INTERFACE library (a target that gives a library's private
# headers to its tests, say), whose copy gives the same folders and links the copies.
#
# Options that <target>'s folder sets on single source files (set_source_files_properties) go
# with them into the copy.
function(qv_sanitized_copy target suffix)
  cmake_parse_arguments(PARSE_ARGV 2 arg "NO_RECOVER" "" "SANITIZE;OPTIONS")
  if(NOT TARGET ${target})
    message(FATAL_ERROR "qv_sanitized_copy: no target ${target}")
  endif()
  if(NOT arg_SANITIZE)
    message(FATAL_ERROR "qv_sanitized_copy(${target}): SANITIZE names no sanitizer")
  endif()
  set(copy ${target}_${suffix})
  list(JOIN arg_SANITIZE "," sanitizers)
  set(flags -fsanitize=${sanitizers} -fno-omit-frame-pointer)
  if(arg_NO_RECOVER)
    list(APPEND flags -fno-sanitize-recover=all)
  endif()

  get_target_property(type ${target} TYPE)
  set(scope PUBLIC)
  if(type STREQUAL "STATIC_LIBRARY")
    get_target_property(dir ${target} SOURCE_DIR)
    get_target_property(sources ${target} SOURCES)
    set(absolute)
    foreach(source IN LISTS sources)
      if(NOT IS_ABSOLUTE ${source})
        set(source ${dir}/${source})
      endif()
      list(APPEND absolute ${source})
      foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS)
        get_source_file_property(value ${source} DIRECTORY ${dir} ${property})
        if(value)
          set_source_files_properties(${source} PROPERTIES ${property} "${value}")
        endif()
      endforeach()
    endforeach()
    add_library(${copy} STATIC ${absolute})
    foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FEATURES
                     INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS
                     INTERFACE_COMPILE_OPTIONS INTERFACE_LINK_OPTIONS)
      get_target_property(value ${target} ${property})
      if(value)
        set_property(TARGET ${copy} PROPERTY ${property} "${value}")
      endif()
    endforeach()
    _qv_copied_links(${target} LINK_LIBRARIES ${suffix} links)
    set_property(TARGET ${copy} PROPERTY LINK_LIBRARIES "${links}")
    target_compile_options(${copy} PRIVATE ${arg_OPTIONS})
  elseif(type STREQUAL "INTERFACE_LIBRARY")
    set(scope INTERFACE)
    add_library(${copy} INTERFACE)
    foreach(property INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS INTERFACE_COMPILE_OPTIONS
                     INTERFACE_LINK_OPTIONS)
      get_target_property(value ${target} ${property})
      if(value)
        set_property(TARGET ${copy} PROPERTY ${property} "${value}")
      endif()
    endforeach()
  else()
    message(FATAL_ERROR "qv_sanitized_copy(${target}): a ${type} cannot be copied")
  endif()
  _qv_copied_links(${target} INTERFACE_LINK_LIBRARIES ${suffix} links)
  set_property(TARGET ${copy} PROPERTY INTERFACE_LINK_LIBRARIES "${links}")
  target_compile_options(${copy} ${scope} ${flags})
  target_link_options(${copy} ${scope} ${flags})
endfunction()

# What <target>'s <property> links, each library that has a copy of <suffix> replaced by it (also
# inside $<LINK_ONLY:...>, the form a static library's private links take).
function(_qv_copied_links target property suffix out)
  get_target_property(links ${target} ${property})
  set(result)
  if(links)
    foreach(link IN LISTS links)
      if(link MATCHES "^\\$<LINK_ONLY:(.+)>$")
        if(TARGET ${CMAKE_MATCH_1}_${suffix})
          set(link "$<LINK_ONLY:${CMAKE_MATCH_1}_${suffix}>")
        endif()
      elseif(TARGET ${link}_${suffix})
        set(link ${link}_${suffix})
      endif()
      list(APPEND result "${link}")
    endforeach()
  endif()
  set(${out} "${result}" PARENT_SCOPE)
endfunction()
