# Compiles one resource script to a .res file and writes a make-style depfile
# listing everything the result depends on: the script, the headers it
# includes and the data files (icons, recordings, ...) it names.
#
# Run as: cmake -DRC=... -DOUT=... -DDEPFILE=... -DWINDRES=... -DCPP=...
#               -DSOURCE_ROOT=... -DINCLUDE_DIRS=a|b|c -P compile_rc.cmake
# Data file names in a script are resolved the way the resource compiler does:
# first against SOURCE_ROOT (the working directory), then against each include
# directory in turn.

foreach(var RC OUT DEPFILE WINDRES CPP SOURCE_ROOT INCLUDE_DIRS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "compile_rc.cmake: ${var} is not set")
  endif()
endforeach()

string(REPLACE "|" ";" include_dirs "${INCLUDE_DIRS}")
set(cpp_args -DRC_INVOKED -nostdinc)
set(include_args)
foreach(dir IN LISTS include_dirs)
  list(APPEND include_args -I${dir})
endforeach()

# Pass 1: the preprocessed text (to find the data files) and the headers.
set(header_deps "${DEPFILE}.headers")
execute_process(
  COMMAND ${CPP} -E -P ${cpp_args} ${include_args} -MD -MF ${header_deps} -MT x ${RC}
  WORKING_DIRECTORY ${SOURCE_ROOT}
  OUTPUT_VARIABLE preprocessed
  ERROR_VARIABLE cpp_errors
  RESULT_VARIABLE cpp_result)
if(NOT cpp_result EQUAL 0)
  file(REMOVE ${header_deps})
  message(FATAL_ERROR "Preprocessing ${RC} failed:\n${cpp_errors}")
endif()

# Pass 2: the resource compiler proper, into a temporary file so that a failed
# run never leaves a half-written .res behind.
set(preproc_args)
foreach(arg IN LISTS cpp_args)
  list(APPEND preproc_args --preprocessor-arg=${arg})
endforeach()
execute_process(
  COMMAND ${WINDRES} --preprocessor=${CPP} ${preproc_args} ${include_args}
          --codepage=65001 -J rc -O res -i ${RC} -o ${OUT}.tmp
  WORKING_DIRECTORY ${SOURCE_ROOT}
  ERROR_VARIABLE rc_errors
  RESULT_VARIABLE rc_result)
if(NOT rc_result EQUAL 0)
  file(REMOVE ${OUT}.tmp ${header_deps})
  message(FATAL_ERROR "Compiling ${RC} failed:\n${rc_errors}")
endif()
file(RENAME ${OUT}.tmp ${OUT})

# Headers, from the preprocessor's own list.
file(READ ${header_deps} header_text)
file(REMOVE ${header_deps})
string(REPLACE "\\\n" " " header_text "${header_text}")
string(REGEX REPLACE "^x:" "" header_text "${header_text}")
string(STRIP "${header_text}" header_text)
separate_arguments(deps UNIX_COMMAND "${header_text}")

# Data files: every quoted string of the script that names an existing file.
# A string that only looks like a file name at worst adds a harmless dependency.
string(REGEX MATCHALL "\"[^\"\n]+\"" quoted "${preprocessed}")
list(REMOVE_DUPLICATES quoted)
foreach(q IN LISTS quoted)
  string(REGEX REPLACE "^\"(.*)\"$" "\\1" name "${q}")
  string(REPLACE "\\\\" "/" name "${name}")
  foreach(dir IN ITEMS ${SOURCE_ROOT} ${include_dirs})
    if(IS_ABSOLUTE "${name}")
      set(candidate "${name}")
    else()
      set(candidate "${dir}/${name}")
    endif()
    if(EXISTS "${candidate}" AND NOT IS_DIRECTORY "${candidate}")
      get_filename_component(candidate "${candidate}" ABSOLUTE)
      list(APPEND deps "${candidate}")
      break()
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES deps)

set(text "${OUT}:")
foreach(dep IN LISTS deps)
  string(REPLACE " " "\\ " dep "${dep}")
  string(APPEND text " \\\n  ${dep}")
endforeach()
file(WRITE ${DEPFILE} "${text}\n")
