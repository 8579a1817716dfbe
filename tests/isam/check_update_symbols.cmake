# cmake -DNM=<nm> -DOBJECT=<update.o> -P check_update_symbols.cmake
cmake_minimum_required(VERSION 3.25)
# Fails unless OBJECT defines exactly dovik_update and refers to nothing but the engine's
# operations, memcmp, and what the compiler's own instrumentation brings in.
execute_process(COMMAND ${NM} --defined-only --extern-only --format=posix ${OBJECT}
  OUTPUT_VARIABLE defined RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "cannot read ${OBJECT}")
endif()
execute_process(COMMAND ${NM} --undefined-only --format=posix ${OBJECT}
  OUTPUT_VARIABLE undefined)

string(REGEX MATCHALL "[^\n]+" defined_lines "${defined}")
foreach(line IN LISTS defined_lines)
  string(REGEX REPLACE " .*" "" name "${line}")
  if(NOT name STREQUAL "dovik_update")
    message(FATAL_ERROR "update.o defines ${name}")
  endif()
endforeach()
if(NOT defined MATCHES "dovik_update")
  message(FATAL_ERROR "update.o does not define dovik_update")
endif()

set(allowed _kel_thread_var _dovik_readinfo _dovik_writeinfo _dovik_make_key _dovik_ck_delete
  _dovik_ck_write _dovik_log_record dovik_log_file memcmp __stack_chk_fail
  _GLOBAL_OFFSET_TABLE_)
string(REGEX MATCHALL "[^\n]+" undefined_lines "${undefined}")
foreach(line IN LISTS undefined_lines)
  string(REGEX REPLACE " .*" "" name "${line}")
  if(name MATCHES "^__(asan|ubsan|sanitizer)_")
    continue()
  endif()
  if(NOT name IN_LIST allowed)
    message(FATAL_ERROR "update.o refers to ${name}")
  endif()
endforeach()
