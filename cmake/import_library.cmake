# Writes the executable's export names into a .def and builds the import
# library from it. Run with -DEXE=... -DDEF=... -DLIB=...
execute_process(COMMAND x86_64-w64-mingw32-objdump -p ${EXE}
  OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump failed on ${EXE}")
endif()
# The name table section lists "[ ordinal] name" rows.
string(FIND "${dump}" "[Ordinal/Name Pointer] Table" start)
if(start LESS 0)
  message(FATAL_ERROR "${EXE} has no export name table")
endif()
string(SUBSTRING "${dump}" ${start} -1 table)
string(REGEX MATCHALL "\n\t\\[[ 0-9]+\\] [^\n]+" rows "${table}")
set(def "LIBRARY Varnix.exe\nEXPORTS\n")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "^\n\t\\[[ 0-9]+\\] " "" name "${row}")
  string(APPEND def "${name}\n")
endforeach()
file(WRITE ${DEF} "${def}")
execute_process(COMMAND /usr/lib/llvm-16/bin/llvm-dlltool -m i386:x86-64 -d ${DEF} -l ${LIB}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "llvm-dlltool failed")
endif()
