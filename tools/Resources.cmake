# qv_add_resource_object(<name> [<rc file>...])
#
# Compiles each resource script with the resource compiler and embeds all the
# resulting .res files, in order, in the object library <name>. Link <name> into
# an executable that needs the resources; the run-time resource functions find
# them between the symbols qv_resources_begin and qv_resources_end. An
# executable links at most one such library. With no scripts the library is
# valid and holds no resources.
#
# Include directories searched by the scripts' #include lines and for their data
# files: platform/win32/include (winres.h), ui (resource.h), res, app and the
# script's own directory. Convention: a script names its data files relative to
# the source root, e.g. ICON "res/console.ico"; the compiler runs there. A name
# relative to one of the include directories (e.g. "console.ico") also resolves.
#
# Dependencies: a .res is rebuilt when its script, any header it includes, or
# any data file it names changes (a depfile written by tools/compile_rc.cmake).

find_program(QV_WINDRES NAMES x86_64-w64-mingw32-windres windres REQUIRED)
find_program(QV_RC_CPP NAMES cpp REQUIRED)

set(QV_RESOURCES_TOOLS_DIR ${CMAKE_CURRENT_LIST_DIR})
get_filename_component(QV_RESOURCES_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

function(qv_add_resource_object name)
  set(out_dir ${CMAKE_CURRENT_BINARY_DIR}/${name}.dir.res)
  file(MAKE_DIRECTORY ${out_dir})

  set(res_files)
  set(incbins "")
  set(index 0)
  foreach(rc IN LISTS ARGN)
    get_filename_component(rc ${rc} ABSOLUTE)
    if(NOT EXISTS ${rc})
      message(FATAL_ERROR "qv_add_resource_object(${name}): no resource script ${rc}")
    endif()
    get_filename_component(rc_dir ${rc} DIRECTORY)
    get_filename_component(rc_stem ${rc} NAME_WE)
    # The index keeps two scripts of the same name apart.
    set(res ${out_dir}/${index}_${rc_stem}.res)
    set(dirs
        ${QV_RESOURCES_SOURCE_ROOT}/platform/win32/include
        ${QV_RESOURCES_SOURCE_ROOT}/ui
        ${QV_RESOURCES_SOURCE_ROOT}/res
        ${QV_RESOURCES_SOURCE_ROOT}/app
        ${rc_dir})
    list(REMOVE_DUPLICATES dirs)
    string(REPLACE ";" "|" dirs_arg "${dirs}")
    add_custom_command(
      OUTPUT ${res}
      COMMAND ${CMAKE_COMMAND}
              -DRC=${rc} -DOUT=${res} -DDEPFILE=${res}.d
              -DWINDRES=${QV_WINDRES} -DCPP=${QV_RC_CPP}
              -DSOURCE_ROOT=${QV_RESOURCES_SOURCE_ROOT} "-DINCLUDE_DIRS=${dirs_arg}"
              -P ${QV_RESOURCES_TOOLS_DIR}/compile_rc.cmake
      MAIN_DEPENDENCY ${rc}
      DEPENDS ${QV_RESOURCES_TOOLS_DIR}/compile_rc.cmake
      DEPFILE ${res}.d
      COMMENT "Compiling resources ${rc}"
      VERBATIM)
    list(APPEND res_files ${res})
    string(APPEND incbins "    .incbin \"${res}\"\n    .balign 4\n")
    math(EXPR index "${index} + 1")
  endforeach()

  set(QV_INCBINS "${incbins}")
  set(asm ${out_dir}/${name}_embed.S)
  configure_file(${QV_RESOURCES_TOOLS_DIR}/embed_resources.S.in ${asm} @ONLY)
  # The assembler reads the .res files through .incbin, which CMake cannot see.
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS "${res_files}")
  # Listed as sources too, so that the target owns the commands that make them.
  set_source_files_properties(${res_files} PROPERTIES HEADER_FILE_ONLY ON)
  add_library(${name} OBJECT ${asm} ${res_files})
  # Resources are data only: keep the object usable in any executable.
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
endfunction()
